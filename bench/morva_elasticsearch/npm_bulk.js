// The npm Elasticsearch client's bulk helper posting documents of 1 KiB into the bench endpoint:
// `node npm_bulk.js URL DOCS BATCH TEXT`. The helper flushes a body at about BATCH documents and
// keeps 64 bodies in flight. Prints the documents per second of the helper's run alone (the
// process's start is not counted); exits non-zero unless every document was taken in.
'use strict';

const { Client } = require('@elastic/elasticsearch');
const [url, docsArg, batchArg, text] = process.argv.slice(2);
const docs = Number(docsArg);
const batch = Number(batchArg);

async function* documents() {
  for (let i = 0; i < docs; i++) yield { msg: text };
}

async function main() {
  const client = new Client({ node: url, requestTimeout: 60000 });
  let id = 0;
  const dropped = [];
  const start = process.hrtime.bigint();
  const stats = await client.helpers.bulk({
    datasource: documents(),
    onDocument: () => ({ index: { _index: 'bench', _id: String(id++) } }),
    onDrop: (d) => dropped.push(d),
    // An action line and a source line per document, as in the other runs' bodies.
    flushBytes: batch * (text.length + 48),
    concurrency: 64,
  });
  const secs = Number(process.hrtime.bigint() - start) / 1e9;
  await client.close();
  if (stats.successful !== docs || dropped.length > 0 || stats.aborted) {
    console.error('bulk helper:', JSON.stringify(stats), dropped.slice(0, 3));
    process.exit(1);
  }
  console.log(Math.round(docs / secs));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
