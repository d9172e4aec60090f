// A websocket server for the websocket connector tests. Usage: node ws_peer.js PORT PLAN, where
// PLAN is a JSON object:
//   send:        messages sent to each new connection, each {"data": ..., "binary": bool}, or
//                {"bytes": N} for N bytes of "x" sent as one binary message;
//   close_after: close every connection once its messages were sent (code 1000).
// Prints one JSON line per event: {"listening"}, {"connection": n}, {"recv": data, "binary": b,
// "conn": n} and {"closed": code, "conn": n}.
const { WebSocketServer } = require('ws');

const port = Number(process.argv[2]);
const plan = JSON.parse(process.argv[3] || '{}');
const log = (o) => process.stdout.write(JSON.stringify(o) + '\n');

let conns = 0;
const wss = new WebSocketServer({ host: '127.0.0.1', port, maxPayload: 64 << 20 });
wss.on('listening', () => log({ listening: port }));
wss.on('connection', (ws, req) => {
  const n = ++conns;
  log({ connection: n, authorization: req.headers.authorization || null });
  ws.on('message', (data, isBinary) => log({ recv: data.toString(), binary: isBinary, conn: n }));
  ws.on('close', (code) => log({ closed: code, conn: n }));
  ws.on('error', (err) => log({ error: String(err), conn: n }));
  for (const m of plan.send || []) {
    if (m.bytes !== undefined) {
      ws.send(Buffer.alloc(m.bytes, 'x'), { binary: true });
    } else {
      ws.send(m.binary ? Buffer.from(m.data) : m.data, { binary: !!m.binary });
    }
  }
  if (plan.close_after) ws.close(1000, 'done');
});
