// Produces the batches of a JSON file (argv[2]): {"batches": [{"topic", "partition",
// "compression", "messages": [{"key", "value", "headers": [[k, v]], "timestamp"}]}]}, keys and
// values in hex or null. Each batch is one send; prints what the broker answered for it. With
// "reportRefusals" a send the broker refuses prints {"event": "refused", "topic", "type",
// "code"} (the broker's error) and the batches go on; otherwise it ends the run.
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
    let meta;
    try {
      meta = await producer.send({
        topic: b.topic,
        compression: c.compressionByName[b.compression],
        acks: -1,
        messages,
      });
    } catch (err) {
      if (!plan.reportRefusals) throw err;
      // The client wraps the broker's error; its code and type sit on the innermost cause.
      let cause = err;
      while (cause.code === undefined && cause.cause && cause.cause !== cause) cause = cause.cause;
      c.out({
        event: 'refused',
        topic: b.topic,
        type: cause.type || null,
        code: cause.code === undefined ? null : cause.code,
        message: String(err.message || err),
      });
      continue;
    }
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
