# Against the CQL fake with python3-cassandra: a prepared insert, then every row of the table.
import json
import sys

from cassandra.auth import PlainTextAuthProvider
from cassandra.cluster import EXEC_PROFILE_DEFAULT, Cluster, ExecutionProfile
from cassandra.policies import WhiteListRoundRobinPolicy

host, port = sys.argv[1], int(sys.argv[2])
profile = ExecutionProfile(load_balancing_policy=WhiteListRoundRobinPolicy([host]))
cluster = Cluster([host], port=port, protocol_version=4, schema_metadata_enabled=False,
                  token_metadata_enabled=False,
                  execution_profiles={EXEC_PROFILE_DEFAULT: profile},
                  auth_provider=PlainTextAuthProvider("peer", "peer-pw"))
session = cluster.connect()
insert = session.prepare("INSERT INTO foo.bar (id, t, ts) VALUES (?, ?, ?)")
session.execute(insert, (1, "from python", 1605219406000))
rows = session.execute("SELECT * FROM foo.bar")
out = sorted([r.id, r.t, r.ts.isoformat() if r.ts else None] for r in rows)
print(json.dumps(out))
cluster.shutdown()
