// The npm @aws-sdk/client-kinesis making the PutRecords calls the aws_kinesis output makes:
//   node sdk.js ENDPOINT STREAM COUNT SIZE IN_FLIGHT      (put COUNT records, 500 a call)
//   node sdk.js ENDPOINT STREAM create                    (make the stream, one shard)
// Prints the rate as one line.
const { KinesisClient, PutRecordsCommand, CreateStreamCommand, DescribeStreamCommand } =
  require("@aws-sdk/client-kinesis");
// The client would speak HTTP/2, which kinesalite does not; AWS serves these calls on HTTP/1.1.
const { NodeHttpHandler } = require("@smithy/node-http-handler");
const [endpoint, stream, countText, sizeText, inFlightText] = process.argv.slice(2);
const client = new KinesisClient({
  region: "us-east-1",
  endpoint,
  credentials: { accessKeyId: "bench", secretAccessKey: "bench" },
  requestHandler: new NodeHttpHandler({ httpAgent: { keepAlive: true, maxSockets: 64 } }),
});

(async () => {
  if (countText === "create") {
    await client.send(new CreateStreamCommand({ StreamName: stream, ShardCount: 1 }));
    for (;;) {
      const d = await client.send(new DescribeStreamCommand({ StreamName: stream }));
      if (d.StreamDescription.StreamStatus === "ACTIVE") return;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  const count = Number(countText), size = Number(sizeText), inFlight = Number(inFlightText);
  const data = Buffer.from("x".repeat(size));
  const calls = Math.ceil(count / 500);
  let next = 0, key = 0;
  const start = process.hrtime.bigint();
  await Promise.all(
    Array.from({ length: inFlight }, async () => {
      for (let c = next++; c < calls; c = next++) {
        const n = Math.min(500, count - c * 500);
        const Records = Array.from({ length: n }, () => ({ Data: data, PartitionKey: String(++key) }));
        const r = await client.send(new PutRecordsCommand({ StreamName: stream, Records }));
        if (r.FailedRecordCount) throw new Error(`${r.FailedRecordCount} records failed`);
      }
    })
  );
  const secs = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(
    `npm @aws-sdk/client-kinesis: ${count} records of ${size} bytes, batches of 500, ` +
      `${inFlight} in flight: ${(count / secs).toFixed(0)} records/s`
  );
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
