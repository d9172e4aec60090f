// The ordinary user's side of the security test, as a real client would act: one produce
// request to a topic it may write and one it may not, a group consumer of the topic it may read,
// one offset commit naming both topics, and a topic deletion. Prints one JSON line with what each
// step gave.
const { Kafka, logLevel } = require('kafkajs')

const env = process.env
const kafka = new Kafka({
  clientId: 'security-user',
  brokers: [env.BROKER],
  logLevel: logLevel.NOTHING,
  sasl: { mechanism: env.MECHANISM, username: env.USER_NAME, password: env.USER_PASSWORD },
  retry: { retries: 3 },
})

// The Kafka error name of a failure, looked for through kafkajs's wrappers.
function errorType(e) {
  for (let x = e; x; x = x.originalError || x.cause) {
    if (x.type) return x.type
  }
  return String(e && e.message ? e.message : e)
}

async function main() {
  const result = {}
  const producer = kafka.producer({ allowAutoTopicCreation: false })
  await producer.connect()
  try {
    // Both topics live on the one agent, so this is a single Produce request.
    await producer.sendBatch({
      topicMessages: [
        { topic: 'allowed-topic', messages: [{ key: 'a', value: 'a3' }] },
        { topic: 'denied-topic', messages: [{ key: 'd', value: 'd2' }] },
      ],
    })
    result.produce = 'ok'
  } catch (e) {
    result.produce = errorType(e)
  }
  await producer.disconnect()

  const consumer = kafka.consumer({ groupId: 'user-group', maxWaitTimeInMs: 500 })
  await consumer.connect()
  await consumer.subscribe({ topic: 'allowed-topic', fromBeginning: true })
  const values = []
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('timed out consuming: ' + values)), 40000)
    consumer
      .run({
        autoCommit: false,
        eachMessage: async ({ message }) => {
          values.push(message.value.toString())
          if (values.length >= 3) {
            clearTimeout(timer)
            resolve()
          }
        },
      })
      .catch(reject)
  })
  result.consumed = values
  try {
    await consumer.commitOffsets([
      { topic: 'allowed-topic', partition: 0, offset: '3' },
      { topic: 'denied-topic', partition: 0, offset: '1' },
    ])
    result.commit = 'ok'
  } catch (e) {
    result.commit = errorType(e)
  }
  await consumer.disconnect()

  // Topic changes are checked too: this user may not delete topics.
  const admin = kafka.admin()
  await admin.connect()
  try {
    await admin.deleteTopics({ topics: ['denied-topic'], timeout: 5000 })
    result.deleteTopics = 'ok'
  } catch (e) {
    result.deleteTopics = errorType(e)
  }
  await admin.disconnect()
  console.log(JSON.stringify(result))
}

main().catch(e => {
  console.log(JSON.stringify({ error: errorType(e) }))
  process.exit(1)
})
