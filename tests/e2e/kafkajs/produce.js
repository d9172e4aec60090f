// Produces the batches of a JSON file (argv[2]): {"batches": [{"topic", "partition",
// "compression", "messages": [{"key", "value", "headers": [[k, v]], "timestamp"}]}]}, keys and
// values in hex or null. Each batch is one send; prints what the broker answered for it.
'use strict';

const fs = require('fs');
const c = require('./common');

c.run(async () => {
  const plan = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  await c.registerCodecs();
  const producer = c.kafka('vt-e2e-producer').producer({ allowAutoTopicCreation: true });
  await producer.connect();
  for (const b of plan.batches) {
    const messages = b.messages.map((m) => {
      const headers = {};
      for (const [k, v] of m.headers || []) {
        const value = c.bufOrNull(v);
        if (!(k in headers)) headers[k] = value;
        else headers[k] = [].concat(headers[k], [value]);
      }
      return {
        key: c.bufOrNull(m.key),
        value: c.bufOrNull(m.value),
        headers,
        partition: b.partition,
        timestamp: m.timestamp,
      };
    });
    const meta = await producer.send({
      topic: b.topic,
      compression: c.compressionByName[b.compression],
      acks: -1,
      messages,
    });
    for (const m of meta) {
      c.out({
        event: 'sent',
        topic: m.topicName,
        partition: m.partition,
        error: m.errorCode,
        base: Number(m.baseOffset),
        count: messages.length,
      });
    }
  }
  await producer.disconnect();
});
