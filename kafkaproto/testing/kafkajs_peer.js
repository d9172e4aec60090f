// Drives kafkajs against a broker on 127.0.0.1 so that the broker can record what kafkajs sends:
// an admin client (create topics, metadata, list groups), a producer (no compression and gzip;
// keys, headers, null values) and a consumer in a group (join, sync, heartbeat, offset commit,
// fetch). Prints one JSON line per consumed record, then "done". Gives up after a bounded time.
//
// Usage: node kafkajs_peer.js <kafkajs module directory> <port> <consumed topic> <records>

'use strict'

const [kafkajsDir, portArg, consumeTopic, wantArg] = process.argv.slice(2)
const { Kafka, CompressionTypes, logLevel } = require(kafkajsDir)

const want = Number(wantArg)
const overall = setTimeout(() => {
  console.error('kafkajs peer: timed out')
  process.exit(3)
}, 40000)

const kafka = new Kafka({
  clientId: 'golden-kafkajs',
  brokers: [`127.0.0.1:${portArg}`],
  logLevel: logLevel.ERROR,
  connectionTimeout: 3000,
  requestTimeout: 5000,
  retry: { retries: 2, initialRetryTime: 100, maxRetryTime: 1000 },
})

// Resolves when every named event has been seen at least once.
function waitFor(names) {
  const seen = new Set()
  let resolve
  const promise = new Promise(r => (resolve = r))
  return {
    promise,
    saw(name) {
      seen.add(name)
      if (names.every(n => seen.has(n))) resolve()
    },
  }
}

async function admin() {
  const a = kafka.admin()
  await a.connect()
  await a.createTopics({
    topics: [
      { topic: 'golden-admin', numPartitions: 2, replicationFactor: 1 },
      { topic: 'golden-compact', configEntries: [{ name: 'cleanup.policy', value: 'compact' }] },
    ],
  })
  const md = await a.fetchTopicMetadata({ topics: ['golden-admin'] })
  if (md.topics.length !== 1) throw new Error(`unexpected metadata: ${JSON.stringify(md)}`)
  await a.listGroups()
  await a.disconnect()
}

async function produce() {
  const p = kafka.producer({ allowAutoTopicCreation: false })
  await p.connect()
  for (const compression of [CompressionTypes.None, CompressionTypes.GZIP]) {
    await p.send({
      topic: 'golden',
      compression,
      messages: [
        { key: 'k1', value: 'first', headers: { h1: 'v1', h2: Buffer.from([0, 1, 2]) } },
        { key: null, value: 'second' },
        { key: 'k3', value: null, headers: { tombstone: 'yes' } },
      ],
    })
  }
  await p.sendBatch({
    acks: 1,
    topicMessages: [
      { topic: 'golden', messages: [{ value: 'batched-1' }] },
      { topic: 'golden-admin', messages: [{ key: 'p1', value: 'batched-2' }] },
    ],
  })
  await p.disconnect()
}

async function consume() {
  const c = kafka.consumer({
    groupId: 'golden-kafkajs-group',
    heartbeatInterval: 100,
    maxWaitTimeInMs: 100,
    retry: { retries: 2, initialRetryTime: 100, maxRetryTime: 1000 },
  })
  const done = waitFor(['records', 'heartbeat', 'commit'])
  c.on(c.events.HEARTBEAT, () => done.saw('heartbeat'))
  c.on(c.events.COMMIT_OFFSETS, () => done.saw('commit'))
  c.on(c.events.CRASH, e => {
    console.error('kafkajs peer: consumer crashed:', e.payload.error)
    process.exit(2)
  })
  let got = 0
  await c.connect()
  await c.subscribe({ topics: [consumeTopic], fromBeginning: true })
  await c.run({
    autoCommitThreshold: 1,
    eachMessage: async ({ message }) => {
      const headers = {}
      for (const [k, v] of Object.entries(message.headers || {})) {
        headers[k] = v === null ? null : v.toString()
      }
      console.log(
        JSON.stringify({
          offset: message.offset,
          key: message.key === null ? null : message.key.toString(),
          value: message.value === null ? null : message.value.toString(),
          headers,
        })
      )
      if (++got >= want) done.saw('records')
    },
  })
  await done.promise
  await c.disconnect()
}

async function main() {
  await admin()
  await produce()
  await consume()
  clearTimeout(overall)
  console.log('done')
}

main().catch(e => {
  console.error('kafkajs peer:', e)
  process.exit(1)
})
