#!/usr/bin/env bash
# Into s3rver (tests/peers): the aws_s3 output of `morva run` uploading files read by the `file`
# input (one message per file), beside `aws s3 cp --recursive` of the same files into the same
# s3rver, once for small and once for large objects; then the aws_s3 input reading a bucket
# into `drop`, beside `aws s3 sync` downloading it. Both sides use their default concurrency
# (the output 64 in flight, the aws program 10 requests). After each run the objects, or the
# downloaded files, are checked against the source: the same count and the same bytes. Each
# side runs MORVA_BENCH_ROUNDS times, taking turns, and its best time counts (the machine is
# shared, so single runs wander).
#   bench/morva_s3/run.sh   (MORVA_BENCH_SMALL=2000 files of MORVA_BENCH_SMALL_SIZE=1024 bytes,
#                            MORVA_BENCH_LARGE=32 files of MORVA_BENCH_LARGE_SIZE=8388608 bytes,
#                            MORVA_BENCH_ROUNDS=3)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
small="${MORVA_BENCH_SMALL:-2000}"
small_size="${MORVA_BENCH_SMALL_SIZE:-1024}"
large="${MORVA_BENCH_LARGE:-32}"
large_size="${MORVA_BENCH_LARGE_SIZE:-8388608}"
rounds="${MORVA_BENCH_ROUNDS:-3}"
modules="$root/tests/peers/node_modules"
[ -f "$modules/s3rver/bin/s3rver.js" ] || { echo "missing s3rver under tests/peers" >&2; exit 1; }
command -v aws >/dev/null || { echo "missing the aws program" >&2; exit 1; }
cd "$root"
cmake --preset default >/dev/null
cmake --build --preset default --target morva -j 6 >/dev/null
morva="$root/build/default/morva/tools/morva/morva"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
dir="$(mktemp -d)"
port="$(free_port)"
ep="http://127.0.0.1:$port"
# The peer makes its listing continuation tokens with DES, which node keeps in its legacy
# provider.
NODE_OPTIONS=--openssl-legacy-provider node "$modules/s3rver/bin/s3rver.js" -d "$dir/s3" \
  -a 127.0.0.1 -p "$port" --silent --no-vhost-buckets \
  --configure-bucket bench-morva --configure-bucket bench-aws >/dev/null 2>&1 &
s3rver=$!
cleanup() { kill "$s3rver" 2>/dev/null || true; wait "$s3rver" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=us-east-1
export AWS_CONFIG_FILE="$dir/aws-config" AWS_SHARED_CREDENTIALS_FILE="$dir/aws-credentials"
unset AWS_SESSION_TOKEN AWS_PROFILE
printf '[default]\ns3 =\n  addressing_style = path\n' > "$AWS_CONFIG_FILE"
: > "$AWS_SHARED_CREDENTIALS_FILE"
awsq() { aws --endpoint-url "$ep" "$@"; }

mkdir -p "$dir/src/small" "$dir/src/large"
python3 - "$dir/src" "$small" "$small_size" "$large" "$large_size" <<'PY'
import os, sys
src, n, nsize, m, msize = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
for sub, count, size in (("small", n, nsize), ("large", m, msize)):
    for i in range(count):
        with open(os.path.join(src, sub, "f%06d.bin" % i), "wb") as f:
            f.write(os.urandom(size))
PY

now() { date +%s.%N; }
rate() {  # what seconds objects bytes -> one line
  printf '%-34s %7d objects of %9d bytes: %9.1f objects/s %8.1f MB/s (%.2f s)\n' "$1" "$3" \
    "$(( $4 / $3 ))" "$(echo "$3 / $2" | bc -l)" "$(echo "$4 / $2 / 1000000" | bc -l)" "$2"
}
ratio() { printf '%-34s %.2fx\n' "ratio morva/aws ($1)" "$(echo "$3 / $2" | bc -l)"; }

# The count and total size of the objects under a prefix, as "count bytes".
bucket_summary() {
  awsq s3 ls --recursive --summarize "s3://$1/$2" |
    awk '/Total Objects:/ {n=$3} /Total Size:/ {s=$3} END {print n+0, s+0}'
}
expect_objects() {  # bucket prefix count bytes
  local got
  got="$(bucket_summary "$1" "$2")"
  [ "$got" = "$3 $4" ] || { echo "s3://$1/$2 holds $got (objects bytes), not $3 $4" >&2; exit 1; }
}

session="    endpoint: '$ep'
    region: us-east-1
    force_path_style_urls: true
    credentials: {id: S3RVER, secret: S3RVER}"

# The wall time of a command in seconds.
timed() { local start end; start="$(now)"; "$@" >/dev/null; end="$(now)"; echo "$end - $start" | bc -l; }
least() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

for class in small large; do
  if [ "$class" = small ]; then count="$small"; size="$small_size"; else count="$large"; size="$large_size"; fi
  bytes=$(( count * size ))
  ours=""; theirs=""
  for round in $(seq "$rounds"); do
    cat > "$dir/out-$class.yaml" <<YAML
logger: {level: WARN}
input:
  file:
    paths: ['$dir/src/$class/*.bin']
    scanner: {to_the_end: {}}
output:
  aws_s3:
    bucket: bench-morva
    path: '$class/r$round/\${! meta("path").filepath_split().index(-1) }'
$session
YAML
    ours="$(least "$(timed "$morva" run -c "$dir/out-$class.yaml")" "$ours")"
    expect_objects bench-morva "$class/r$round/" "$count" "$bytes"
    theirs="$(least "$(timed awsq s3 cp --recursive --only-show-errors "$dir/src/$class" \
      "s3://bench-aws/$class/r$round/")" "$theirs")"
    expect_objects bench-aws "$class/r$round/" "$count" "$bytes"
  done
  rate "morva aws_s3 output ($class)" "$ours" "$count" "$bytes"
  rate "aws s3 cp --recursive ($class)" "$theirs" "$count" "$bytes"
  ratio "output, $class" "$ours" "$theirs"
done

for class in small large; do
  if [ "$class" = small ]; then count="$small"; size="$small_size"; else count="$large"; size="$large_size"; fi
  bytes=$(( count * size ))
  # The timed runs drop what they read; one more, untimed run writes every object to a file so
  # that the count and the bytes can be compared with the source.
  for sink in "drop: {}" "file: {path: '$dir/got-morva/\${! meta(\"s3_key\") }', codec: all-bytes}"; do
    cat > "$dir/in-$class-${sink%%:*}.yaml" <<YAML
logger: {level: WARN}
input:
  aws_s3:
    bucket: bench-morva
    prefix: '$class/r1/'
$session
output:
  $sink
YAML
  done
  "$morva" run -c "$dir/in-$class-file.yaml" >/dev/null
  diff -rq "$dir/src/$class" "$dir/got-morva/$class/r1" >&2 ||
    { echo "the aws_s3 input did not read back the $class files" >&2; exit 1; }
  ours=""; theirs=""
  for round in $(seq "$rounds"); do
    ours="$(least "$(timed "$morva" run -c "$dir/in-$class-drop.yaml")" "$ours")"
    rm -rf "$dir/got-aws"
    theirs="$(least "$(timed awsq s3 sync --only-show-errors "s3://bench-morva/$class/r1/" \
      "$dir/got-aws")" "$theirs")"
    diff -rq "$dir/src/$class" "$dir/got-aws" >&2 ||
      { echo "aws s3 sync did not read back the $class files" >&2; exit 1; }
  done
  rate "morva aws_s3 input ($class)" "$ours" "$count" "$bytes"
  rate "aws s3 sync ($class)" "$theirs" "$count" "$bytes"
  ratio "input, $class" "$ours" "$theirs"
  rm -rf "$dir/got-morva" "$dir/got-aws"
done
