// Writes `n` items of `size` bytes into `table` at `endpoint` with BatchWriteItem calls of 25
// items, `inflight` calls at a time, retrying unprocessed items; prints items per second.
//   node sdk_write.js <endpoint> <table> <n> <size> <inflight>
const { DynamoDBClient, BatchWriteItemCommand } = require('@aws-sdk/client-dynamodb');

const [endpoint, table, nText, sizeText, inflightText] = process.argv.slice(2);
const n = Number(nText), size = Number(sizeText), inflight = Number(inflightText);
const client = new DynamoDBClient({
  endpoint, region: 'us-east-1', credentials: { accessKeyId: 'SDK', secretAccessKey: 's' },
});
const body = 'x'.repeat(size);

async function write(batch) {
  let items = batch;
  while (items.length > 0) {
    const out = await client.send(new BatchWriteItemCommand({ RequestItems: { [table]: items } }));
    items = (out.UnprocessedItems && out.UnprocessedItems[table]) || [];
  }
}

(async () => {
  const batches = [];
  for (let i = 0; i < n; i += 25) {
    const b = [];
    for (let j = i; j < Math.min(n, i + 25); j++) {
      b.push({ PutRequest: { Item: { id: { S: 'sdk' + j }, data: { S: body } } } });
    }
    batches.push(b);
  }
  const start = process.hrtime.bigint();
  let next = 0;
  const workers = [];
  for (let w = 0; w < inflight; w++) {
    workers.push((async () => { while (next < batches.length) await write(batches[next++]); })());
  }
  await Promise.all(workers);
  const secs = Number(process.hrtime.bigint() - start) / 1e9;
  console.log((n / secs).toFixed(0));
})().catch((e) => { console.error(e); process.exit(1); });
