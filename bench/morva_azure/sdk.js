// The npm Azure SDKs writing the same load as the morva outputs, against azurite:
//   node sdk.js blob BLOB_ENDPOINT CONTAINER COUNT SIZE IN_FLIGHT
//   node sdk.js queue QUEUE_ENDPOINT QUEUE COUNT SIZE IN_FLIGHT
// Prints the rate as one line.
const [kind, endpoint, target, countText, sizeText, inFlightText] = process.argv.slice(2);
const count = Number(countText), size = Number(sizeText), inFlight = Number(inFlightText);
const account = "devstoreaccount1";
const key =
  "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
const body = "x".repeat(size);

async function run(one) {
  let next = 0;
  const start = process.hrtime.bigint();
  await Promise.all(
    Array.from({ length: inFlight }, async () => {
      for (let i = next++; i < count; i = next++) await one(i);
    })
  );
  return Number(process.hrtime.bigint() - start) / 1e9;
}

(async () => {
  if (kind === "blob") {
    const b = require("@azure/storage-blob");
    const svc = new b.BlobServiceClient(endpoint, new b.StorageSharedKeyCredential(account, key));
    const container = svc.getContainerClient(target);
    await container.createIfNotExists();
    const secs = await run((i) =>
      container.getBlockBlobClient(`sdk-${i}.bin`).upload(body, body.length)
    );
    console.log(
      `npm @azure/storage-blob: ${count} blobs of ${size} bytes, ${inFlight} in flight: ` +
        `${(count / secs).toFixed(0)} blobs/s, ${((count * size) / secs / 1e6).toFixed(1)} MB/s`
    );
  } else {
    const q = require("@azure/storage-queue");
    const svc = new q.QueueServiceClient(endpoint, new q.StorageSharedKeyCredential(account, key));
    const queue = svc.getQueueClient(target);
    await queue.createIfNotExists();
    const secs = await run(() => queue.sendMessage(body));
    console.log(
      `npm @azure/storage-queue: ${count} messages of ${size} bytes, ${inFlight} in flight: ` +
        `${(count / secs).toFixed(0)} messages/s`
    );
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
