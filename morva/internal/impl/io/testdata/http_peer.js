// An HTTP server for the HTTP client connectors' tests. Arguments: the port, then a JSON object
// mapping a path (without its query) to a list of replies {"status", "body", "headers", "hold"}
// given in turn, the last one again once the list is used up; "hold" leaves the answer open
// after its body. Every request is printed on stdout as one JSON line {"method", "url",
// "headers", "body"}, with "form" holding the parts of a multipart body: [{"headers", "data"}].
const http = require('http');

// The parts of a multipart body, each {"headers", "data"}; parts need no Content-Disposition.
function parseParts(ct, buf) {
  const m = /boundary=("?)([^";]+)\1/.exec(ct);
  if (!m) return { error: 'no boundary' };
  const text = buf.toString();
  const delim = '--' + m[2];
  const parts = [];
  const pieces = text.split(delim);
  for (let i = 1; i < pieces.length; i++) {
    const piece = pieces[i];
    if (piece.startsWith('--')) break;
    const head = piece.indexOf('\r\n\r\n');
    if (head < 0) return { error: 'part without a header end' };
    let data = piece.slice(head + 4);
    if (data.endsWith('\r\n')) data = data.slice(0, -2);
    parts.push({ headers: piece.slice(2, head), data });
  }
  return parts;
}

const port = parseInt(process.argv[2], 10);
const rules = JSON.parse(process.argv[3] || '{}');
const served = {};
const held = [];

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (d) => chunks.push(d));
  req.on('end', () => {
    const buf = Buffer.concat(chunks);
    const line = { method: req.method, url: req.url, headers: req.headers, body: buf.toString() };
    const ct = req.headers['content-type'] || '';
    if (ct.startsWith('multipart/')) line.form = parseParts(ct, buf);
    process.stdout.write(JSON.stringify(line) + '\n');
    const key = req.url.split('?')[0];
    const replies = rules[key];
    if (!replies) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('no rule');
      return;
    }
    const n = served[key] || 0;
    served[key] = n + 1;
    const r = replies[Math.min(n, replies.length - 1)];
    res.writeHead(r.status || 200, r.headers || {});
    if (r.hold) {
      res.write(r.body || '');
      held.push(res);
      return;
    }
    res.end(r.body || '');
  });
});
server.listen(port, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ listening: port }) + '\n');
});
