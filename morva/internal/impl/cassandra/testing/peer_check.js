// Against the CQL fake with cassandra-driver: a prepared insert, then every row of the table.
const cassandra = require('cassandra-driver');

const host = process.argv[2];
const port = Number(process.argv[3]);
const client = new cassandra.Client({
  contactPoints: [host],
  localDataCenter: 'datacenter1',
  protocolOptions: {port, maxVersion: 4},
  isMetadataSyncEnabled: false,
  authProvider: new cassandra.auth.PlainTextAuthProvider('peer', 'peer-pw'),
});

(async () => {
  await client.connect();
  await client.execute('INSERT INTO foo.bar (id, t, ts) VALUES (?, ?, ?)',
                       [2, 'from node', new Date(1605219406000)], {prepare: true});
  const rs = await client.execute('SELECT * FROM foo.bar');
  const out = rs.rows.map((r) => [r.id, r.t, r.ts ? r.ts.toISOString() : null]);
  out.sort((a, b) => a[0] - b[0]);
  console.log(JSON.stringify(out));
  await client.shutdown();
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
