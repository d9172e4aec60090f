// Feeds the bulk fake with a real search client: `node bulk_clients.js elastic|opensearch URL`.
// Prints one line per answer the client handed back: its health check, the cluster's info, the
// items of one bulk of index, create and delete, and what its bulk helper reported.
'use strict';

const [flavour, url] = process.argv.slice(2);
const { Client } = require(flavour === 'elastic' ? '@elastic/elasticsearch'
                                                 : '@opensearch-project/opensearch');
// The Elasticsearch client hands back the body; the OpenSearch client a response around it.
const body = (r) => (flavour === 'elastic' ? r : r.body);

async function main() {
  const client = new Client({ node: url, requestTimeout: 10000, maxRetries: 0 });
  console.log('ping', body(await client.ping()));
  const info = body(await client.info());
  console.log('info', info.cluster_name, info.version.number);

  const operations = [
    { index: { _index: 'docs', _id: 'a' } }, { msg: 'first' },
    { create: { _index: 'docs', _id: 'b' } }, { msg: 'second' },
    { delete: { _index: 'docs', _id: 'c' } },
  ];
  const bulk = body(await client.bulk(flavour === 'elastic' ? { operations } : { body: operations }));
  console.log('bulk errors', bulk.errors);
  for (const item of bulk.items) {
    const [action, r] = Object.entries(item)[0];
    console.log('item', action, r._id, r.status, r.error ? r.error.type : '-');
  }

  const dropped = [];
  const stats = await client.helpers.bulk({
    datasource: ['h1', 'h2', 'h3', 'h4'].map((id) => ({ id, msg: 'from the helper' })),
    onDocument: (doc) => ({ index: { _index: 'helped', _id: doc.id } }),
    onDrop: (d) => dropped.push(`dropped ${d.document.id} ${d.status} ${d.error.type}`),
    retries: 2,
    wait: 10,
    concurrency: 1,
  });
  console.log('helper', 'total', stats.total, 'successful', stats.successful,
              'failed', stats.failed, 'retry', stats.retry, 'aborted', stats.aborted);
  for (const line of dropped) console.log(line);
  await client.close();
}

main().catch((e) => {
  console.error(e && e.meta ? JSON.stringify(e.meta) : '', e);
  process.exit(1);
});
