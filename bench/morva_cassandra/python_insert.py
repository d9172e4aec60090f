# N prepared inserts through execute_concurrent_with_args, 64 in flight; prints rows/s.
import sys
import time

from cassandra.cluster import EXEC_PROFILE_DEFAULT, Cluster, ExecutionProfile
from cassandra.concurrent import execute_concurrent_with_args
from cassandra.policies import WhiteListRoundRobinPolicy

host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
profile = ExecutionProfile(load_balancing_policy=WhiteListRoundRobinPolicy([host]))
cluster = Cluster([host], port=port, protocol_version=4, schema_metadata_enabled=False,
                  token_metadata_enabled=False,
                  execution_profiles={EXEC_PROFILE_DEFAULT: profile})
session = cluster.connect()
insert = session.prepare("INSERT INTO foo.bar (id, t) VALUES (?, ?)")
params = [(i, "row") for i in range(count)]
start = time.monotonic()
results = execute_concurrent_with_args(session, insert, params, concurrency=64,
                                       raise_on_first_error=True)
secs = time.monotonic() - start
failed = sum(1 for ok, _ in results if not ok)
print("%.0f" % (count / secs))
cluster.shutdown()
sys.exit(1 if failed else 0)
