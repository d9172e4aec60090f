// `vellumtide export` over the segment files an agent wrote, beside kcat reading the same records
// through that agent as JSON (`kcat -C -J`). Starts tavix-local and `vellumtide agent` on a
// file:// bucket in a temporary folder, creates a topic of one partition and produces
// --mib MiB of record values (random bytes, so page compression leaves the files as large as the
// data) with librdkafka. Then:
//   - export: every segment file of the bucket, one `vellumtide export` run each with the
//     document written to /dev/null. The `aws` on PATH is a stand-in that copies the file out of
//     the local bucket (the real program's start-up would dominate), so the time is the copy to
//     the temporary file plus the export. MB/s are file bytes over the summed wall time; the
//     peak memory is the largest maximum resident set of any run (GNU time's %M).
//   - kcat: `kcat -C -J -o beginning -e` of the topic, its lines counted (every produced record
//     must be there); MB/s are the same file bytes over its wall time, and its peak memory.
// and the ratio of the two rates. The agent writes a segment file once a batch reaches
// -batchMaxSizeBytes (at most 16 MiB), each batch one page, so the data arrives in files of about
// that size and a page is as large as the file.
// Then the export of a file without pages (the binary's own memory), and one file of --mib MiB
// written with the agent's segment writer in LZ4 pages of --page-kib KiB of records, and one in
// pages of 16 MiB, exported the same way: MB/s and peak memory, which depends on the page, not
// on the file, given also in pages above the binary's own memory.
//
//   vt_export_bench [--mib=1024] [--record-bytes=1024] [--page-kib=1024] [--keep]
#include <fcntl.h>
#include <librdkafka/rdkafka.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/agent/local_cluster.h"
#include "bench/agent/rdkafka_admin.h"
#include "pkg/core/context.h"
#include "pkg/stream/segment/batch_writer.h"
#include "pkg/stream/segment/writer.h"

extern char** environ;

namespace vt::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTopic = "bench-export";
constexpr int64_t kFileBytes = int64_t{16} << 20;

struct Options {
  int64_t mib = 1024;
  size_t record_bytes = 1024;
  size_t page_kib = 1024;
  bool keep = false;
};

struct Run {
  bool ok = false;
  double secs = 0;
  long max_rss_kib = 0;
  std::string error;
};

// Runs argv under GNU time with the environment plus extra, its standard output appended to
// out_file, waits
// for it, and returns its wall time and peak memory. time(1) forks the program from its own small
// process: a child spawned from this one would begin with this process's resident set as its
// high-water mark.
Run Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
          const fs::path& rss_file, const fs::path& out_file) {
  std::vector<std::string> envs(extra_env);
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = {"/usr/bin/time", "-f", "%M", "-o", rss_file.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  Run r;
  const auto start = Clock::now();
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    r.error = argv_s[0] + ": " + std::strerror(rc);
    return r;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      r.error = std::string("waitpid: ") + std::strerror(errno);
      return r;
    }
  }
  r.secs = std::chrono::duration<double>(Clock::now() - start).count();
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!r.ok) {
    r.error = args[0] + " ended with status " + std::to_string(status);
    return r;
  }
  std::ifstream(rss_file) >> r.max_rss_kib;
  if (r.max_rss_kib <= 0) {
    r.ok = false;
    r.error = "time(1) wrote no peak memory to " + rss_file.string();
  }
  return r;
}

// Random values repeating every 64 MiB: nothing for page compression to find.
const std::string& Pool() {
  static const std::string pool = [] {
    std::string p(size_t{64} << 20, '\0');
    std::mt19937_64 rng(7);
    for (size_t j = 0; j + 8 <= p.size(); j += 8) {
      uint64_t x = rng();
      std::memcpy(p.data() + j, &x, 8);
    }
    return p;
  }();
  return pool;
}

// Appends to an open file descriptor.
class FdWriteStream final : public stream::streamtypes::WriteStream {
 public:
  explicit FdWriteStream(int fd) : fd_(fd) {}
  stream::streamtypes::IOResult Write(const char* p, size_t len) override {
    size_t done = 0;
    while (done < len) {
      ssize_t n = ::write(fd_, p + done, len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {done, core::Error(std::strerror(errno))};
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }
  core::Error WriteByte(uint8_t b) override {
    char c = static_cast<char>(b);
    return Write(&c, 1).err;
  }

 private:
  int fd_;
};

// Writes a segment file of about mib MiB of records in LZ4 pages of about page_kib KiB.
bool WriteLargeFile(const fs::path& path, const Options& o, int64_t* records, std::string* error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = path.string() + ": " + std::strerror(errno);
    return false;
  }
  FdWriteStream out(fd);
  stream::segment::Writer w(stream::segment::WriterOptions{stream::streamtypes::kFileVersion1, 0});
  w.Reset(&out);
  core::Context ctx;
  core::Error err = w.WriteHeader(ctx);
  const std::string& pool = Pool();
  const int64_t slots = static_cast<int64_t>(pool.size() / o.record_bytes);
  const int64_t total = (o.mib << 20) / static_cast<int64_t>(o.record_bytes);
  const int64_t per_page =
      std::max<int64_t>(1, static_cast<int64_t>((o.page_kib << 10) / o.record_bytes));
  stream::segment::BatchWriter bw;
  int64_t i = 0;
  while (!err && i < total) {
    bw.Reset(segmentpb::COMPRESSION_TYPE_LZ4);
    for (int64_t n = 0; !err && n < per_page && i < total; ++n, ++i) {
      const std::string key = "k" + std::to_string(i);
      err =
          bw.Write(key, std::string_view(pool).substr((i % slots) * o.record_bytes, o.record_bytes),
                   1797000000000 + i, segmentpb::CREATE_TIME, {}, -1);
    }
    if (err) break;
    auto page = bw.Close();
    if (!page.ok()) {
      err = page.error();
      break;
    }
    (*page)->set_stream_id(1);
    (*page)->set_kafka_producer_id(-1);
    (*page)->set_kafka_producer_epoch(-1);
    (*page)->set_kafka_first_sequence(-1);
    if (auto r = w.WriteBatch(ctx, **page); !r.ok()) err = r.error();
  }
  if (!err) {
    if (auto r = w.WriteFooter(ctx); !r.ok()) err = r.error();
  }
  if (::close(fd) != 0 && !err) err = core::Error(std::strerror(errno));
  if (err) {
    *error = "write " + path.string() + ": " + err.message();
    return false;
  }
  *records = total;
  return true;
}

bool Produce(const std::string& brokers, const Options& o, int64_t records, std::string* error) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  const std::pair<const char*, std::string> settings[] = {
      {"bootstrap.servers", brokers},
      {"acks", "all"},
      {"linger.ms", "20"},
      {"batch.size", "1000000"},
      {"compression.type", "none"},
      {"queue.buffering.max.kbytes", "1048576"},
      {"message.timeout.ms", "300000"},
      {"enable.idempotence", "false"},
      {"queue.buffering.max.messages", "1000000"},
  };
  for (const auto& [k, v] : settings) {
    if (rd_kafka_conf_set(conf, k, v.c_str(), err, sizeof(err)) != RD_KAFKA_CONF_OK) {
      *error = std::string(k) + ": " + err;
      rd_kafka_conf_destroy(conf);
      return false;
    }
  }
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
  if (rk == nullptr) {
    *error = err;
    return false;
  }
  bool ok = CreateTopic(rk, kTopic, 1, error);
  const std::string& pool = Pool();
  const int64_t slots = static_cast<int64_t>(pool.size() / o.record_bytes);
  for (int64_t i = 0; ok && i < records; ++i) {
    const std::string key = "k" + std::to_string(i);
    char* value = const_cast<char*>(pool.data()) + (i % slots) * o.record_bytes;
    for (;;) {
      rd_kafka_resp_err_t e =
          rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(kTopic), RD_KAFKA_V_PARTITION(0),
                            RD_KAFKA_V_KEY(key.data(), key.size()),
                            RD_KAFKA_V_VALUE(value, o.record_bytes), RD_KAFKA_V_END);
      if (e == RD_KAFKA_RESP_ERR_NO_ERROR) break;
      if (e != RD_KAFKA_RESP_ERR__QUEUE_FULL) {
        *error = std::string("produce: ") + rd_kafka_err2str(e);
        ok = false;
        break;
      }
      rd_kafka_poll(rk, 100);
    }
    rd_kafka_poll(rk, 0);
  }
  if (ok && rd_kafka_flush(rk, 300000) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    *error = "not every record was delivered";
    ok = false;
  }
  rd_kafka_destroy(rk);
  return ok;
}

// The bucket's segment files: the regular files under vellumtide/ without an extension.
std::vector<fs::path> SegmentFiles(const fs::path& bucket) {
  std::vector<fs::path> out;
  const fs::path root = bucket / "vellumtide";
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && !e.path().has_extension() &&
        e.path().filename().string().find('.') == std::string::npos) {
      out.push_back(e.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

int Main(const Options& o) {
  LocalCluster c("export-bench");
  if (o.keep) c.Keep();
  if (!c.StartTavix(TAVIX_LOCAL_BINARY) ||
      !c.StartAgent(VT_BINARY, {"-batchMaxSizeBytes=" + std::to_string(kFileBytes)})) {
    std::fprintf(stderr, "%s\n", c.error().c_str());
    return 1;
  }
  const int64_t records = (o.mib << 20) / static_cast<int64_t>(o.record_bytes);
  std::string error;
  if (!Produce(c.Broker(), o, records, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const std::vector<fs::path> files = SegmentFiles(c.Bucket());
  int64_t file_bytes = 0;
  for (const auto& f : files) file_bytes += static_cast<int64_t>(fs::file_size(f));
  if (files.empty()) {
    std::fprintf(stderr, "no segment files under %s\n", c.Bucket().c_str());
    return 1;
  }

  // The stand-in aws: `aws s3 cp s3://bench/<key> <dest>` copies <bucket>/<key>.
  const fs::path bin = c.Dir() / "bin";
  fs::create_directories(bin);
  {
    std::ofstream w(bin / "aws");
    w << "#!/bin/sh\nexec cp \"" << c.Bucket().string() << "/${3#s3://bench/}\" \"$4\"\n";
  }
  fs::permissions(bin / "aws", fs::perms::owner_all);
  const std::string path_env = "PATH=" + bin.string() + ":" + std::getenv("PATH");
  const std::string tmp_env = "TMPDIR=" + c.Dir().string();

  Run exp;
  exp.ok = true;
  for (const auto& f : files) {
    const std::string key = fs::relative(f, c.Bucket()).string();
    Run r = Spawn(
        {VT_BINARY, "export", "-file-path", "s3://bench/" + key, "-output-json-file", "/dev/null"},
        {path_env, tmp_env}, c.Dir() / "rss", c.Dir() / "runs.out");
    if (!r.ok) {
      std::fprintf(stderr, "export %s: %s\n", key.c_str(), r.error.c_str());
      return 1;
    }
    exp.secs += r.secs;
    exp.max_rss_kib = std::max(exp.max_rss_kib, r.max_rss_kib);
  }

  const fs::path lines = c.Dir() / "kcat-lines";
  Run kc = Spawn(
      {"sh", "-c",
       "kcat -C -J -q -b " + c.Broker() + " -t " + kTopic +
           " -o beginning -e -X fetch.message.max.bytes=16777216 | wc -l > " + lines.string()},
      {}, c.Dir() / "rss", c.Dir() / "runs.out");
  if (!kc.ok) {
    std::fprintf(stderr, "kcat: %s\n", kc.error.c_str());
    return 1;
  }
  int64_t kcat_records = 0;
  std::ifstream(lines) >> kcat_records;
  if (kcat_records != records) {
    std::fprintf(stderr, "kcat read %lld records of %lld\n", static_cast<long long>(kcat_records),
                 static_cast<long long>(records));
    return 1;
  }

  const double mb = static_cast<double>(file_bytes) / 1e6;
  std::printf("records: %lld of %zu B in %zu segment files, %.1f MB of files\n",
              static_cast<long long>(records), o.record_bytes, files.size(), mb);
  std::printf("export:  %.2f s, %.1f MB/s, peak memory %.1f MiB per run\n", exp.secs, mb / exp.secs,
              static_cast<double>(exp.max_rss_kib) / 1024.0);
  std::printf("kcat -J: %.2f s, %.1f MB/s, peak memory %.1f MiB\n", kc.secs, mb / kc.secs,
              static_cast<double>(kc.max_rss_kib) / 1024.0);
  std::printf("ratio (export MB/s / kcat MB/s): %.2f\n", kc.secs / exp.secs);

  // The binary's own memory: the export of a file whose footer lists no pages.
  Options none = o;
  none.mib = 0;
  int64_t no_records = 0;
  const fs::path empty = c.Bucket() / "empty";
  if (!WriteLargeFile(empty, none, &no_records, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  Run base = Spawn(
      {VT_BINARY, "export", "-file-path", "s3://bench/empty", "-output-json-file", "/dev/null"},
      {path_env, tmp_env}, c.Dir() / "rss", c.Dir() / "runs.out");
  if (!base.ok) {
    std::fprintf(stderr, "export of the empty file: %s\n", base.error.c_str());
    return 1;
  }
  std::printf("no pages: peak memory %.1f MiB (the binary's own)\n",
              static_cast<double>(base.max_rss_kib) / 1024.0);

  // One large file each in pages of --page-kib and in pages as large as the agent's.
  std::vector<size_t> page_kibs = {o.page_kib};
  if (o.page_kib != static_cast<size_t>(kFileBytes >> 10)) {
    page_kibs.push_back(static_cast<size_t>(kFileBytes >> 10));
  }
  for (size_t kib : page_kibs) {
    Options one_o = o;
    one_o.page_kib = kib;
    const fs::path large = c.Bucket() / "large";
    int64_t large_records = 0;
    if (!WriteLargeFile(large, one_o, &large_records, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    const double large_mb = static_cast<double>(fs::file_size(large)) / 1e6;
    Run one = Spawn(
        {VT_BINARY, "export", "-file-path", "s3://bench/large", "-output-json-file", "/dev/null"},
        {path_env, tmp_env}, c.Dir() / "rss", c.Dir() / "runs.out");
    fs::remove(large);
    if (!one.ok) {
      std::fprintf(stderr, "export of the large file: %s\n", one.error.c_str());
      return 1;
    }
    std::printf(
        "one file: %lld records, %.1f MB in LZ4 pages of %zu KiB: %.2f s, %.1f MB/s, "
        "peak memory %.1f MiB (%.2f pages above the binary's own)\n",
        static_cast<long long>(large_records), large_mb, kib, one.secs, large_mb / one.secs,
        static_cast<double>(one.max_rss_kib) / 1024.0,
        static_cast<double>(one.max_rss_kib - base.max_rss_kib) / static_cast<double>(kib));
  }
  return 0;
}

}  // namespace
}  // namespace vt::bench

int main(int argc, char** argv) {
  vt::bench::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--mib=", 0) == 0) {
      o.mib = std::stoll(a.substr(6));
    } else if (a.rfind("--record-bytes=", 0) == 0) {
      o.record_bytes = std::stoul(a.substr(15));
    } else if (a.rfind("--page-kib=", 0) == 0) {
      o.page_kib = std::stoul(a.substr(11));
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--mib=1024] [--record-bytes=1024] [--page-kib=1024] [--keep]\n",
                   argv[0]);
      return 2;
    }
  }
  if (o.mib <= 0 || o.record_bytes == 0 || o.page_kib == 0) {
    std::fprintf(stderr, "--mib, --record-bytes and --page-kib must be positive\n");
    return 2;
  }
  return vt::bench::Main(o);
}
