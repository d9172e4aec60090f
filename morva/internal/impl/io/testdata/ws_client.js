// A websocket client for the tests of the HTTP server's websocket endpoints. Usage:
// node ws_client.js URL PLAN, where PLAN is a JSON object:
//   headers: extra handshake headers (an "Origin" among them replaces the client's own);
//   send:    messages sent once the connection is open, in order, each {"data": ...} (text) or
//            {"bytes": N} for N bytes of "x" sent as one binary message.
// Prints one JSON line per event: {"open": true}, {"recv": data, "binary": b},
// {"refused": status}, {"closed": code} and {"error": text}; exits once the connection is closed.
const WebSocket = require('ws');

const url = process.argv[2];
const plan = JSON.parse(process.argv[3] || '{}');
const log = (o) => process.stdout.write(JSON.stringify(o) + '\n');

const headers = plan.headers || {};
const opts = { headers, perMessageDeflate: false };
if (headers.Origin) opts.origin = headers.Origin;
const ws = new WebSocket(url, opts);
ws.on('open', () => {
  log({ open: true });
  for (const m of plan.send || []) {
    if (m.bytes !== undefined) {
      ws.send(Buffer.alloc(m.bytes, 'x'), { binary: true });
    } else {
      ws.send(m.data);
    }
  }
});
ws.on('message', (data, isBinary) => log({ recv: data.toString(), binary: isBinary }));
ws.on('unexpected-response', (req, res) => {
  log({ refused: res.statusCode });
  process.exit(0);
});
ws.on('close', (code) => {
  log({ closed: code });
  process.exit(0);
});
ws.on('error', (err) => log({ error: String(err) }));
