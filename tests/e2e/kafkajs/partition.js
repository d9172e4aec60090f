// Prints the partition kafkajs's default partitioner picks for each key and partition count.
// Argument: JSON {"keys": [hex...], "counts": [n...]}. One line per key:
// {"key": hex, "partitions": [choice for each count, in order]}. Needs no broker.
'use strict';

process.env.KAFKAJS_NO_PARTITIONER_WARNING = '1';

const { Partitioners } = require('kafkajs');

const { keys, counts } = JSON.parse(process.argv[2]);
const partitioner = Partitioners.DefaultPartitioner();
for (const hex of keys) {
  const key = Buffer.from(hex, 'hex');
  const partitions = counts.map((n) => {
    const partitionMetadata = [];
    for (let i = 0; i < n; i++) partitionMetadata.push({ partitionId: i, leader: 0 });
    return partitioner({ topic: 't', partitionMetadata, message: { key, value: null } });
  });
  process.stdout.write(JSON.stringify({ key: hex, partitions }) + '\n');
}
