#!/usr/bin/env bash
# librdkafka's own broker tests against one agent (not run in CI).
#
#   bench/librdkafka_suite/run.sh [TEST...]     (default: 0093 0102 0113 0092)
#
# Fetches Debian bookworm's librdkafka source package into VT_RDK_DIR (default
# /tmp/vt-librdkafka-suite, outside the repository), builds its test runner, starts tavix-local
# with four partitions per new topic and one agent on a local-file bucket, and runs each named
# broker test (-L: no local-only tests) against it. VT_BUILD picks the build tree whose
# vellumtide and tavix-local run (default build/default, built here when missing). Prints one
# line per test, and exits 1 when any failed; each test's output is kept in VT_RDK_DIR/logs.
# VT_RDK_CONF adds lines to the clients' test.conf (e.g. "debug=cgrp"); SUBTESTS picks subtests.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
rdk=${VT_RDK_DIR:-/tmp/vt-librdkafka-suite}
build=${VT_BUILD:-$root/build/default}
tests=("$@")
[ ${#tests[@]} -gt 0 ] || tests=(0093 0102 0113 0092)

mkdir -p "$rdk"
src=$(ls -d "$rdk"/librdkafka-*/ 2>/dev/null | head -1 || true)
if [ -z "$src" ]; then
  # The source package needs a deb-src line; one is added for the download and removed again.
  list=/etc/apt/sources.list.d/vt-librdkafka-src.sources
  if ! apt-get source --print-uris librdkafka >/dev/null 2>&1; then
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' >"$list"
    apt-get update -qq
  fi
  (cd "$rdk" && apt-get source -qq librdkafka)
  rm -f "$list"
  src=$(ls -d "$rdk"/librdkafka-*/ | head -1)
fi
if [ ! -x "$src/tests/test-runner" ]; then
  (cd "$src" && ./configure >"$rdk/configure.log" 2>&1 && make -j"$(nproc)" libs >"$rdk/make.log" 2>&1 &&
    make -C tests -j"$(nproc)" build >"$rdk/tests-make.log" 2>&1)
fi

if [ ! -x "$build/services/agent/app/vellumtide" ] || [ ! -x "$build/tavix/tavix-local" ]; then
  (cd "$root" && cmake --preset default >/dev/null &&
    cmake --build --preset default -j "$(nproc)" --target vellumtide tavix-local)
fi

run=$(mktemp -d)
mkdir -p "$run/tavix" "$run/bucket" "$rdk/logs"
pids=()
stop() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$run"
}
trap stop EXIT INT TERM

"$build/tavix/tavix-local" --listen 127.0.0.1:0 --data-dir "$run/tavix" --default-partitions 4 \
  --address-file "$run/tavix/address" --credentials-file "$run/tavix/credentials.env" \
  >"$rdk/logs/tavix.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$run/tavix/address" ] && break; sleep 0.1; done
address=$(tr -d '[:space:]' <"$run/tavix/address")
kafka_port=${VT_KAFKA_PORT:-19092}
http_port=${VT_HTTP_PORT:-18080}
(
  set -a
  # shellcheck disable=SC1091
  . "$run/tavix/credentials.env"
  set +a
  VELLUMTIDE_METADATA_URL="http://$address" VELLUMTIDE_BUCKET_URL="file://$run/bucket" \
    VELLUMTIDE_ADVERTISE_HOSTNAME_STRATEGY=local VELLUMTIDE_AVAILABILITY_ZONE=local \
    VELLUMTIDE_KAFKA_PORT="$kafka_port" VELLUMTIDE_HTTP_PORT="$http_port" \
    exec "$build/services/agent/app/vellumtide" agent
) >"$rdk/logs/agent.log" 2>&1 &
pids+=($!)
agent_pid=${pids[-1]}
for _ in $(seq 1 300); do
  (exec 3<>/dev/tcp/127.0.0.1/"$kafka_port") 2>/dev/null && break
  kill -0 "$agent_pid" 2>/dev/null || { echo "the agent ended: $rdk/logs/agent.log" >&2; exit 1; }
  sleep 0.1
done

printf 'metadata.broker.list=127.0.0.1:%s\n%s\n' "$kafka_port" "${VT_RDK_CONF:-}" >"$src/tests/test.conf"
failed=0
for t in "${tests[@]}"; do
  start=$(date +%s.%N)
  if (cd "$src/tests" && TESTS="$t" TEST_KAFKA_VERSION=3.7.0 ./test-runner -L -E \
      >"$rdk/logs/$t.log" 2>&1); then
    result=PASSED
  else
    result=FAILED
    failed=1
  fi
  printf '%s %s (%.1f s, log: %s)\n' "$t" "$result" "$(echo "$(date +%s.%N) - $start" | bc)" \
    "$rdk/logs/$t.log"
done
exit $failed
