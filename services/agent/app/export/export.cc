#include "services/agent/app/export/export.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "pkg/core/sprintf.h"
#include "pkg/envvars/envvars.h"
#include "pkg/logging/console.h"
#include "pkg/protostream/reader.h"
#include "pkg/stream/buffered_reader.h"
#include "pkg/stream/segment/element.h"
#include "pkg/stream/segment/page_iter.h"
#include "pkg/stream/segment/record_iter.h"
#include "pkg/stream/segment/streams.h"
#include "pkg/xflags/flag_set.h"
#include "services/agent/app/app.h"
#include "services/agent/app/export/json_writer.h"

extern char** environ;

namespace vt::app::exporter {
namespace {

using stream::streamtypes::IOResult;

constexpr size_t kReadBufferBytes = 4096;
// What of the program's standard error a failure shows; the rest is read and dropped.
constexpr size_t kMaxStderrBytes = 64 << 10;

volatile std::sig_atomic_t g_interrupted = 0;
// The write end of a pipe the signal handler writes to, so that a wait for the aws program sees
// an interruption that came before the wait began as well as one during it.
int g_wake_fd = -1;
int g_wake_read_fd = -1;

void OnInterrupt(int) {
  g_interrupted = 1;
  if (g_wake_fd >= 0) {
    const int saved = errno;
    [[maybe_unused]] ssize_t n = ::write(g_wake_fd, "x", 1);
    errno = saved;
  }
}

// A forward-only reader over an open file descriptor.
class FdReadStream final : public stream::streamtypes::ReadStream {
 public:
  FdReadStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  IOResult Read(char* p, size_t len) override {
    ssize_t n;
    do {
      n = ::read(fd_, p, len);
    } while (n < 0 && errno == EINTR && !g_interrupted);
    if (g_interrupted) return {0, core::Error("interrupted")};
    if (n < 0) return {0, core::Error(core::Sprintf("read %s: %s", path_, std::strerror(errno)))};
    if (n == 0) return {0, core::ErrEOF()};
    return {static_cast<size_t>(n), {}};
  }
  core::Result<uint8_t> ReadByte() override {
    char c;
    IOResult r = Read(&c, 1);
    if (r.n == 0) return r.err;
    return static_cast<uint8_t>(c);
  }

 private:
  int fd_;
  std::string path_;
};

// Closes the descriptor when it goes out of scope.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

core::Error ExportPages(stream::streamtypes::ReadStream& file, int pages, JsonWriter& writer) {
  stream::segment::InStreams streams;
  streams.Reset({&file}, std::nullopt);
  if (core::Error err = streams.ReadAndValidateHeaders()) return err;
  stream::segment::PageIter pi("");
  // One page is held at a time, and its record set once: it stays in the read buffer, where an
  // LZ4 one is also decoded, instead of being copied into the decoded page and decoded apart.
  if (core::Error err = pi.Reset({.InteriorRead = false,
                                  .BorrowRecordSet = true,
                                  .DecompressInPlace = true,
                                  .MapLargeBuffers = true},
                                 &file)) {
    return err;
  }
  auto records = stream::segment::RecordIter::NewRecordIter();
  const stream::segment::RecordIter::Callback write =
      [&writer](uint64_t, const stream::segment::DecodedRecord& rec,
                std::string_view) -> core::Result<bool> {
    if (core::Error err = writer.WriteRecord(rec)) return err;
    return true;
  };
  for (int handled = 0; handled < pages;) {
    if (g_interrupted) return core::Error("interrupted");
    auto more = pi.Next();
    if (!more.ok()) return more.error();
    if (!*more) {
      pi.SkipOverEOF();  // the end of a batch, not a page the footer lists
      continue;
    }
    auto page = pi.RecordBatch();
    if (!page.ok()) return page.error();
    if (core::Error err =
            records.ReadPageIntoRecordsWithVCID(**page, pi.RecordSet(), true, nullptr, write)) {
      return err;
    }
    ++handled;
  }
  return {};
}

std::string TempDir() {
  std::string dir = envvars::Get("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

// Reads the child's standard error to its end, keeping the first kMaxStderrBytes. An
// interruption (wake_fd becomes readable) is passed on to the child, which may not share our
// process group.
std::string DrainStderr(int fd, int wake_fd, pid_t child) {
  std::string out;
  char buf[4096];
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    if (::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].fd >= 0 && fds[1].revents != 0) {
      ::kill(child, SIGTERM);
      fds[1].fd = -1;  // passed on once
    }
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t keep =
        std::min(static_cast<size_t>(n), kMaxStderrBytes - std::min(kMaxStderrBytes, out.size()));
    out.append(buf, keep);
  }
  return out;
}

// Progress and failure lines go to standard output, unless the document itself is written
// there: then they move to standard error, so that the output can be piped into a JSON reader.
bool g_lines_to_stderr = false;

template <class... A>
void Progress(std::string_view format, const A&... args) {
  logging::PrintColor(core::Sprintf(std::string(format) + "\n", args...), logging::kColorGreen,
                      g_lines_to_stderr);
}

void Warn(std::string_view text) {
  logging::PrintColor(std::string(text) + "\n", logging::kColorRed, g_lines_to_stderr);
}

template <class... A>
[[noreturn]] void Fail(std::string_view format, const A&... args) {
  if (!g_lines_to_stderr) ExitError(format, args...);
  Warn(core::Sprintf(format, args...));
  std::exit(1);
}

// Whether path names the file standard output is open on (/dev/stdout, or the same file by
// another name).
bool IsStandardOutput(const std::string& path) {
  struct stat out {};
  struct stat named {};
  if (path.empty() || ::fstat(1, &out) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return out.st_dev == named.st_dev && out.st_ino == named.st_ino;
}

void RemoveTemp(const std::string& path) {
  if (::unlink(path.c_str()) != 0) Warn(core::Sprintf("remove %s: %s", path, std::strerror(errno)));
}

}  // namespace

core::Result<segmentpb::SegmentFooter> FindFooter(stream::streamtypes::ReadStream& file) {
  stream::BufferedReader in(kReadBufferBytes);
  in.Reset(&file);
  stream::segment::InStreams streams;
  streams.Reset({&in}, std::nullopt);
  if (core::Error err = streams.ReadAndValidateHeaders()) return err;
  protostream::Reader reader;
  reader.MapLargeBuffers(true);  // a page read on the way is given back as soon as it is left
  for (;;) {
    auto bytes = reader.ReadBytes(in);
    if (!bytes.ok()) return bytes.error();
    auto el = stream::segment::DecodeElement(*bytes);
    if (!el.ok()) return el.error();
    if (el->type != segmentpb::Element::SEGMENT_ELEMENT_SEGMENT_FOOTER) continue;
    segmentpb::SegmentFooter footer;
    if (!footer.ParseFromArray(el->data.data(), static_cast<int>(el->data.size()))) {
      return core::Error("malformed SegmentFooter");
    }
    return footer;
  }
}

core::Error ExportToJson(const std::string& segment_path, const std::string& json_path) {
  int fd;
  do {
    fd = ::open(segment_path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return core::Errorf("open %s: %s", segment_path, std::strerror(errno));
  FdCloser closer{fd};
  FdReadStream file(fd, segment_path);
  auto footer = FindFooter(file);
  if (!footer.ok()) return footer.error();
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    return core::Errorf("seek %s: %s", segment_path, std::strerror(errno));
  }
  stream::BufferedReader in(kReadBufferBytes);
  in.Reset(&file);
  auto writer = JsonWriter::New(json_path);
  if (!writer.ok()) return writer.error();
  if (core::Error err = ExportPages(in, footer->page_offsets_size(), **writer)) return err;
  if (core::Error err = (*writer)->Finalize()) return err;
  return (*writer)->Close();
}

core::Error DownloadWithAWS(const std::string& s3_path, const std::string& local_path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::Error(std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<std::string> args = {"aws", "s3", "cp", s3_path, local_path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "aws", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return core::Errorf("exec: \"aws\": %s", std::strerror(rc));
  }
  std::string stderr_text = DrainStderr(fds[0], g_wake_read_fd, pid);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return core::Errorf("wait for aws: %s", std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (stderr_text.empty()) {
    return core::Error(WIFEXITED(status)
                           ? core::Sprintf("exit status %d", WEXITSTATUS(status))
                           : core::Sprintf("signal: %s", strsignal(WTERMSIG(status))));
  }
  return core::Error(stderr_text);
}

int ExecExport(const std::vector<std::string>& args) {
  xflags::FlagSet set("export-file", xflags::FlagSet::OnError::kExit);
  const std::string* file_path = set.String("file-path", "", "s3 path to file");
  const std::string* output =
      set.String("output-json-file", "", "file path for s3 file json output");
  (void)set.ParseFlagsOnly(args);
  if (file_path->empty()) ExitError("file-path cannot be empty");
  // The path is handed to the aws program: anything but an s3:// path (an option such as
  // "--endpoint-url=..." above all) is refused.
  if (file_path->rfind("s3://", 0) != 0)
    ExitError("file-path must start with s3://: %s", *file_path);
  g_lines_to_stderr = IsStandardOutput(*output);

  // An interruption ends the copy or the export with an error, so the temporary copy is still
  // removed; a running aws program is sent SIGTERM and waited for.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    Fail("could not set up the interruption handler: %s", std::strerror(errno));
  }
  g_wake_read_fd = wake[0];
  g_wake_fd = wake[1];
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  Progress("Creating local temp file");
  std::string tmp = TempDir() + "/s3XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) Fail("could not create a temporary file: %s", std::strerror(errno));
  ::close(fd);

  std::string failure;
  Progress("Downloading %s to %s", *file_path, tmp);
  if (core::Error err = DownloadWithAWS(*file_path, tmp)) {
    failure = core::Sprintf("could not fetch file from s3: %s", err.message());
  } else if (g_interrupted) {
    failure = "could not fetch file from s3: interrupted";
  } else {
    Progress("exporting %s to json file %s", tmp, *output);
    if (core::Error e = ExportToJson(tmp, *output)) {
      failure = core::Sprintf("unable to export file: %s", e.message());
    }
  }
  RemoveTemp(tmp);
  if (!failure.empty()) Fail("%s", failure);
  return 0;
}

}  // namespace vt::app::exporter
