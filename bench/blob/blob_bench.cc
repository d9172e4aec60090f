// PUT and ranged-GET throughput of the object store against a local directory and against the
// s3rver peer, beside the same transfers made by the AWS SDK for JavaScript (npm), as a ratio.
//
//   build/<dir>/bench/blob/vt_blob_bench
//
// The s3rver rows are skipped when the peer (tests/peers) or node is missing.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "pkg/blob/s3_test_peer.h"
#include "pkg/blob/store.h"
#include "pkg/blob/test_util.h"

namespace vt::blob {
namespace {

// The 16 MiB object is two parts of the 8 MiB hint set in PutBytes. Both sizes are also handed to
// the SDK script through in.json, so changing them here changes both sides of the ratio alike.
constexpr size_t kObjectSize = 16 * 1024 * 1024;
constexpr size_t kRangeSize = 1024 * 1024;

const std::string& Payload() {
  static const std::string p = [] {
    std::string s(kObjectSize, '\0');
    uint32_t x = 1;
    // The unsigned multiply wraps modulo 2^32, which is well defined, and only the top byte of
    // each new state is kept. The start value is fixed, so every run uploads the same bytes.
    for (auto& c : s) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    return s;
  }();
  return p;
}

testing::S3TestPeer* Peer() {
  // The static runs Start() once and keeps its result, a null one included, so a missing peer is
  // not looked for again by later rows.
  static std::unique_ptr<testing::S3TestPeer> peer = testing::S3TestPeer::Start();
  return peer.get();
}

std::string URLFor(const std::string& kind) {
  // The directory is static so that it outlives the call; every "file" row in the process shares
  // this one bucket.
  static testing::TempDir dir;
  if (kind == "file") return "file://" + dir.path();
  auto* p = Peer();
  return p ? p->BucketURL() : "";
}

void PutBytes(benchmark::State& state, const std::string& kind) {
  std::string url = URLFor(kind);
  if (url.empty()) {
    state.SkipWithError("s3rver not installed");
    return;
  }
  auto store = NewStore(testing::NoopScope());
  PutStreamOptions opts;
  opts.PartSizeHint = 8 * 1024 * 1024;
  opts.Concurrency = 2;
  int i = 0;
  for (auto _ : state) {
    // The keys cycle through put-0 to put-3, so later iterations overwrite earlier objects and the
    // bucket stays at four objects however many iterations run. The SDK script cycles its keys the
    // same way.
    Error err = store->PutBytes(testing::TestCtx(), url, "bench/put-" + std::to_string(i++ % 4),
                                NewUnpooledBytes(Payload()), opts);
    if (err) state.SkipWithError(err.message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObjectSize));
}

void GetRange(benchmark::State& state, const std::string& kind) {
  std::string url = URLFor(kind);
  if (url.empty()) {
    state.SkipWithError("s3rver not installed");
    return;
  }
  auto store = NewStore(testing::NoopScope());
  // The object is uploaded before the loop starts, so its cost stays out of the iteration time.
  if (Error e =
          store->PutBytes(testing::TestCtx(), url, "bench/get", NewUnpooledBytes(Payload()), {})) {
    state.SkipWithError(e.message().c_str());
    return;
  }
  uint64_t off = 0;
  for (auto _ : state) {
    auto r = store->GetBytesRange(testing::TestCtx(), url, "bench/get", off, kRangeSize);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    // The modulus is 15 MiB, so the offsets step 0, 1, ... 14 MiB and then return to 0. An offset
    // plus the 1 MiB range therefore never passes the end of the object.
    off = (off + kRangeSize) % (kObjectSize - kRangeSize);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRangeSize));
}

// The first PUT is untimed and creates the object that the GET loop reads. Each GET drains its
// body, so the transfer is part of the time. A failure prints a line that is not JSON, which
// SDKFigures turns into no figures.
const char* kSDKScript = R"JS(
const fs = require('fs');
const { S3Client, PutObjectCommand, GetObjectCommand } = require('@aws-sdk/client-s3');
(async () => {
  const c = JSON.parse(fs.readFileSync(process.argv[2]));
  const s3 = new S3Client({ region: 'us-east-1', endpoint: c.endpoint, forcePathStyle: true,
    credentials: { accessKeyId: 'S3RVER', secretAccessKey: 'S3RVER' } });
  const body = Buffer.alloc(c.object, 7);
  await s3.send(new PutObjectCommand({ Bucket: c.bucket, Key: 'sdk/get', Body: body }));
  let t = process.hrtime.bigint();
  for (let i = 0; i < c.puts; i++) {
    await s3.send(new PutObjectCommand({ Bucket: c.bucket, Key: 'sdk/put-' + (i % 4), Body: body }));
  }
  const put = Number(process.hrtime.bigint() - t) / 1e9;
  t = process.hrtime.bigint();
  for (let i = 0; i < c.gets; i++) {
    const off = (i * c.range) % (c.object - c.range);
    const r = await s3.send(new GetObjectCommand({ Bucket: c.bucket, Key: 'sdk/get',
      Range: `bytes=${off}-${off + c.range - 1}` }));
    await r.Body.transformToByteArray();
  }
  const get = Number(process.hrtime.bigint() - t) / 1e9;
  console.log(JSON.stringify({ put_MBps: c.puts * c.object / put / 1048576,
                               get_MBps: c.gets * c.range / get / 1048576 }));
})().catch(e => console.log('ERROR ' + e));
)JS";

// The SDK's figures over the same peer, measured once.
const boost::json::object* SDKFigures() {
  // The outcome is cached even when it is nullopt, so node runs at most once per process, and the
  // pointer returned below stays valid for later rows.
  static std::optional<boost::json::object> figures = []() -> std::optional<boost::json::object> {
    auto* peer = Peer();
    if (!peer) return std::nullopt;
    std::string nm = peer->NodeModules();
    if (!std::filesystem::exists(nm + "/@aws-sdk/client-s3")) return std::nullopt;
    testing::TempDir dir;
    // The stream is a temporary, closed at the end of the statement, so the script is complete on
    // disk before node starts; in.json below relies on the same.
    std::ofstream(dir.path() + "/sdk.js") << kSDKScript;
    boost::json::object in;
    in["endpoint"] = peer->Endpoint();
    in["bucket"] = testing::S3TestPeer::kBucket;
    in["object"] = kObjectSize;
    in["range"] = kRangeSize;
    // These counts match the fixed Iterations(8) and Iterations(64) of the s3rver rows: 128 MiB
    // written and 64 MiB read.
    in["puts"] = 8;
    in["gets"] = 64;
    std::ofstream(dir.path() + "/in.json") << boost::json::serialize(in);
    // The script lies in a temporary directory, so require() finds the SDK only through NODE_PATH.
    std::string cmd = "NODE_PATH='" + nm + "' node '" + dir.path() + "/sdk.js' '" + dir.path() +
                      "/in.json' 2>/dev/null";
    std::string out;
    // If popen fails, out stays empty and the parse below reports an error, which gives no
    // figures.
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[1024];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    boost::system::error_code ec;
    auto v = boost::json::parse(out, ec);
    if (ec || !v.is_object()) return std::nullopt;
    return v.as_object();
  }();
  return figures ? &*figures : nullptr;
}

// Adds the SDK's throughput and ours/theirs to the row.
void CompareWithSDK(benchmark::State& state, const char* key, size_t bytes_per_iter,
                    double seconds) {
  const auto* sdk = SDKFigures();
  // Without SDK figures the row keeps its own timing and simply gets no comparison counters.
  if (!sdk || seconds <= 0) return;
  double theirs = sdk->at(key).to_number<double>();
  // Eight iterations of 16 MiB in 0.5 s give 256, in the same 1048576-byte unit the script uses.
  double ours = static_cast<double>(state.iterations()) * static_cast<double>(bytes_per_iter) /
                seconds / 1048576.0;
  state.counters["ours_MBps"] = ours;
  state.counters["sdk_MBps"] = theirs;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}

void BM_PutBytes_File(benchmark::State& state) { PutBytes(state, "file"); }
void BM_GetRange_File(benchmark::State& state) { GetRange(state, "file"); }
void BM_PutBytes_S3rver(benchmark::State& state) {
  auto t0 = std::chrono::steady_clock::now();
  PutBytes(state, "s3");
  // The elapsed time is an argument, so it is fixed before CompareWithSDK may start node.
  CompareWithSDK(state, "put_MBps", kObjectSize,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}
void BM_GetRange_S3rver(benchmark::State& state) {
  // The upload of the object read is outside the timed loop but inside this call.
  GetRange(state, "s3");
  // A second pass with its own clock supplies the counters, since timing GetRange from outside
  // would include the upload. It reads the bench/get object that GetRange left in the bucket, at
  // the script's offsets: n = 14 reads at 14 MiB, n = 15 at 0.
  auto t0 = std::chrono::steady_clock::now();
  auto store = NewStore(testing::NoopScope());
  int n = 0;
  if (!URLFor("s3").empty()) {
    for (; n < 64; ++n) {
      (void)store->GetBytesRange(
          testing::TestCtx(), URLFor("s3"), "bench/get",
          (static_cast<uint64_t>(n) * kRangeSize) % (kObjectSize - kRangeSize), kRangeSize);
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto* sdk = SDKFigures();
  // n stays 0 when there is no peer, which also keeps the counters off a skipped row.
  if (sdk && n > 0) {
    double ours = n * static_cast<double>(kRangeSize) / secs / 1048576.0;
    double theirs = sdk->at("get_MBps").to_number<double>();
    state.counters["ours_MBps"] = ours;
    state.counters["sdk_MBps"] = theirs;
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  }
}

BENCHMARK(BM_PutBytes_File)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetRange_File)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PutBytes_S3rver)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_GetRange_S3rver)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(64);

}  // namespace
}  // namespace vt::blob

BENCHMARK_MAIN();
