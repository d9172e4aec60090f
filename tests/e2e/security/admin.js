// The cluster superuser's side of the security test: topics, records and the ACLs of the
// ordinary user (mode "setup"), and the committed offsets of that user's group (mode "offsets").
// Prints one JSON line; exits 1 on failure.
const {
  Kafka,
  logLevel,
  AclResourceTypes,
  AclOperationTypes,
  AclPermissionTypes,
  ResourcePatternTypes,
} = require('kafkajs')

const env = process.env
const kafka = new Kafka({
  clientId: 'security-admin',
  brokers: [env.BROKER],
  logLevel: logLevel.NOTHING,
  sasl: { mechanism: 'scram-sha-512', username: env.ADMIN_USER, password: env.ADMIN_PASSWORD },
  retry: { retries: 8 },
})

async function setup(admin) {
  await admin.createTopics({
    topics: [
      { topic: 'allowed-topic', numPartitions: 1 },
      { topic: 'denied-topic', numPartitions: 1 },
      { topic: 'unlisted-topic', numPartitions: 1 },
    ],
    waitForLeaders: true,
  })
  const producer = kafka.producer({ allowAutoTopicCreation: false })
  await producer.connect()
  await producer.send({
    topic: 'allowed-topic',
    messages: [
      { key: 'a', value: 'a1' },
      { key: 'a', value: 'a2' },
    ],
  })
  await producer.send({ topic: 'denied-topic', messages: [{ key: 'd', value: 'd1' }] })
  await producer.disconnect()

  const principal = 'User:' + env.USER_NAME
  const acl = (resourceType, resourceName, operation, permissionType) => ({
    resourceType,
    resourceName,
    resourcePatternType: ResourcePatternTypes.LITERAL,
    principal,
    host: '*',
    operation,
    permissionType,
  })
  const T = AclResourceTypes.TOPIC
  const O = AclOperationTypes
  const P = AclPermissionTypes
  await admin.createAcls({
    acl: [
      acl(T, 'allowed-topic', O.READ, P.ALLOW),
      acl(T, 'allowed-topic', O.WRITE, P.ALLOW),
      acl(T, 'denied-topic', O.DESCRIBE, P.ALLOW),
      acl(T, 'denied-topic', O.READ, P.DENY),
      acl(AclResourceTypes.GROUP, 'user-group', O.READ, P.ALLOW),
    ],
  })
  const described = await admin.describeAcls({
    resourceType: AclResourceTypes.ANY,
    resourcePatternType: ResourcePatternTypes.ANY,
    operation: O.ANY,
    permissionType: P.ANY,
    principal,
  })
  let count = 0
  for (const r of described.resources) count += r.acls.length
  return { acls: count }
}

async function offsets(admin) {
  const out = {}
  const got = await admin.fetchOffsets({
    groupId: 'user-group',
    topics: ['allowed-topic', 'denied-topic'],
  })
  for (const t of got) out[t.topic] = t.partitions.map(p => p.offset)
  return out
}

async function main() {
  const admin = kafka.admin()
  await admin.connect()
  try {
    const mode = process.argv[2]
    const result = mode === 'setup' ? await setup(admin) : await offsets(admin)
    console.log(JSON.stringify(result))
  } finally {
    await admin.disconnect()
  }
}

main().catch(e => {
  console.log(JSON.stringify({ error: String(e && e.message ? e.message : e) }))
  process.exit(1)
})
