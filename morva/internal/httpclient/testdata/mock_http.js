// A mockttp server for the HTTP client's tests. Arguments: the port, then a JSON list of rules
// {"path", "status", "body", "headers"} answered every time. Every request is printed on stdout
// as one JSON line {"method", "url", "headers", "body", "form"}, where "form" holds what busboy
// read of a multipart/form-data body: [{"name", "filename", "mimeType", "data"}].
const path = require('path');
const modules = process.env.VT_PEERS_NODE_MODULES || path.join(__dirname, '../../../../tests/peers/node_modules');
const mockttp = require(path.join(modules, 'mockttp'));
const busboy = require(path.join(modules, 'busboy'));

function parseForm(headers, buf) {
  return new Promise((resolve) => {
    const parts = [];
    let bb;
    try {
      bb = busboy({ headers });
    } catch (e) {
      resolve({ error: String(e) });
      return;
    }
    bb.on('file', (name, stream, info) => {
      const chunks = [];
      stream.on('data', (d) => chunks.push(d));
      stream.on('end', () => parts.push({ name, filename: info.filename, mimeType: info.mimeType,
                                          data: Buffer.concat(chunks).toString() }));
    });
    bb.on('field', (name, value, info) => parts.push({ name, mimeType: info.mimeType, data: value }));
    bb.on('close', () => resolve(parts));
    bb.on('error', (e) => resolve({ error: String(e) }));
    bb.end(buf);
  });
}

(async () => {
  const port = parseInt(process.argv[2], 10);
  const rules = JSON.parse(process.argv[3] || '[]');
  const server = mockttp.getLocal();
  await server.start(port);
  for (const r of rules) {
    await server.forAnyRequest().withUrlMatching(new RegExp('^[^?]*' + r.path.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '(\\?.*)?$'))
      .always().thenReply(r.status, r.body || '', r.headers || {});
  }
  await server.forUnmatchedRequest().thenReply(404, 'no rule');
  await server.on('request', async (req) => {
    const buf = req.body.buffer;
    const line = { method: req.method, url: req.url, headers: req.headers, body: buf.toString() };
    const ct = req.headers['content-type'] || '';
    if (ct.startsWith('multipart/form-data')) line.form = await parseForm(req.headers, buf);
    process.stdout.write(JSON.stringify(line) + '\n');
  });
  process.stdout.write(JSON.stringify({ listening: port }) + '\n');
})().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
