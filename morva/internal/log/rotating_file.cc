/*
 * Appends log lines to one file, moves it aside when the next write would not fit, and prunes and
 * compresses the moved files in the background. Write opens the file lazily through
 * OpenExistingOrNew and rotates through RotateLocked and OpenNew; both paths ask ScheduleTidy for
 * a pass. Tidy works from the directory listing alone, so it also handles files left by an earlier
 * process. mu_ guards the descriptor, size and closed flag, task_mu_ the two task flags. task_mu_
 * may be taken while mu_ is held, never the other way round.
 */
#include "morva/internal/log/rotating_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

#include "pkg/core/executor.h"
#include "pkg/core/fileio.h"
#include "pkg/core/sprintf.h"

namespace morva::log {
namespace {

using vt::core::Error;
using vt::core::Errorf;

constexpr std::string_view kGz = ".gz";
constexpr size_t kStampLen = 23;  // 2006-01-02T15-04-05.000

std::string Stamp(vt::core::WallTime t) {
  const int64_t ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  // Rounds towards the past also before 1970, so the fraction stays within 0 to 999: -1 ms becomes
  // second -1 and fraction 999, where plain division would give second 0 and fraction -1.
  std::time_t sec = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int frac = static_cast<int>(ms - static_cast<int64_t>(sec) * 1000);
  std::tm tm{};
  gmtime_r(&sec, &tm);
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

// The time a moved file's name holds, or none when the text is not such a time.
std::optional<vt::core::WallTime> ParseStamp(std::string_view s) {
  if (s.size() != kStampLen) return std::nullopt;
  std::tm tm{};
  int ms = 0;
  std::string text(s);
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm carries out-of-range fields over instead of failing: 2024-02-30 becomes 1 March.
  // Formatting the result again and comparing it with the input exposes such a text.
  const std::time_t sec = timegm(&tm);
  auto t = vt::core::WallTime(std::chrono::seconds(sec) + std::chrono::milliseconds(ms));
  if (Stamp(t) != s) return std::nullopt;  // out-of-range fields, stray characters
  return t;
}

// Reads errno on entry, so call it straight after the failing call, before any cleanup that may
// change errno.
Error Errno(std::string_view op, const std::string& path) { return PathError(op, path, errno); }

void SyncDir(const std::string& dir) { (void)vt::core::SyncDirectory(dir); }

Error MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirs(dir.substr(0, slash))) return err;
  }
  // EEXIST counts as success because someone else may have made the directory since the stat
  // above.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Errno("mkdir", dir);
  return {};
}

Error WriteAll(int fd, const char* data, size_t len, const std::string& path) {
  const int err = vt::core::WriteFully(fd, data, len);
  return err == 0 ? Error() : PathError("write", path, err);
}

// Writes the gzip form of src to dst (same permissions) and syncs it. A partial dst is removed.
Error CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errno("open", src);
  struct stat st {};
  ::fstat(in, &st);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    Error err = Errno("open", dst);
    ::close(in);
    return err;
  }
  ::fchmod(out, st.st_mode & 07777);
  z_stream z{};
  Error err;
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    err = Error("gzip: cannot start the compressor");
  }
  std::vector<unsigned char> ibuf(64 * 1024), obuf(64 * 1024);
  bool done = err.ok() ? false : true;
  while (!done) {
    ssize_t n = ::read(in, ibuf.data(), ibuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Errno("read", src);
      break;
    }
    z.next_in = ibuf.data();
    z.avail_in = static_cast<uInt>(n);
    const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    // One input block can yield more output than obuf holds, so deflate runs until it leaves room
    // in the buffer. A read of 0 bytes switches to Z_FINISH, and the outer loop ends at
    // Z_STREAM_END; an empty source thus still gives a complete gzip file.
    do {
      z.next_out = obuf.data();
      z.avail_out = static_cast<uInt>(obuf.size());
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        err = Error("gzip: compressor failed");
        break;
      }
      size_t have = obuf.size() - z.avail_out;
      if (Error w = WriteAll(out, reinterpret_cast<const char*>(obuf.data()), have, dst)) {
        err = w;
        break;
      }
    } while (z.avail_out == 0);
    if (err || rc == Z_STREAM_END) done = true;
  }
  deflateEnd(&z);
  ::close(in);
  // The caller deletes the source after success, so the copy must reach the disk first. The first
  // error is the one kept, and any error removes the partial copy.
  if (err.ok() && ::fsync(out) != 0) err = Errno("sync", dst);
  if (::close(out) != 0 && err.ok()) err = Errno("close", dst);
  if (err) ::unlink(dst.c_str());
  return err;
}

}  // namespace

RotatingFile::RotatingFile(RotatingFileOptions opts) : opts_(std::move(opts)) {
  const std::string& path = opts_.path;
  size_t slash = path.find_last_of('/');
  // For "/var/log/app.log" this gives dir_ "/var/log", prefix_ "app-" and ext_ ".log"; a bare
  // "app" gives ".", "app-" and an empty ext_. Moved files stay in the same directory, which lets
  // a plain rename move them.
  dir_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  ext_ = dot == std::string::npos ? "" : base.substr(dot);
  prefix_ = base.substr(0, base.size() - ext_.size()) + "-";
}

RotatingFile::~RotatingFile() { Close(); }

Error RotatingFile::Write(std::string_view lines) {
  std::lock_guard lock(mu_);
  if (closed_) return Errorf("write %v: file already closed", opts_.path);
  const int64_t len = static_cast<int64_t>(lines.size());
  // Such a write would not fit even in an empty file, so it is refused before anything is opened
  // or rotated.
  if (len > opts_.max_size) {
    return Errorf("write length %d exceeds maximum file size %d", len, opts_.max_size);
  }
  // True on the first write, and again after a failed rotation, so the next write retries the
  // opening.
  if (fd_ < 0) {
    if (Error err = OpenExistingOrNew(lines.size())) return err;
  }
  // Filling the file exactly is allowed: with max_size 100 and size_ 90, 10 bytes still fit and 11
  // rotate first.
  if (size_ + len > opts_.max_size) {
    if (Error err = RotateLocked()) return err;
  }
  Error err = WriteAll(fd_, lines.data(), lines.size(), opts_.path);
  if (err.ok()) size_ += len;
  return err;
}

Error RotatingFile::Sync() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0 && ::fsync(fd_) != 0) return Errno("sync", opts_.path);
  return {};
}

Error RotatingFile::Rotate() {
  std::lock_guard lock(mu_);
  if (closed_) return Errorf("rotate %v: file already closed", opts_.path);
  return RotateLocked();
}

Error RotatingFile::Close() {
  Error err;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (fd_ >= 0) {
      if (::close(fd_) != 0) err = Errno("close", opts_.path);
      fd_ = -1;
    }
  }
  // mu_ is released by now, so other callers get their "already closed" error instead of blocking
  // during a long compression. No new task can start either: ScheduleTidy is reached only from
  // Write and Rotate, under mu_ and with closed_ still false.
  std::unique_lock lock(task_mu_);
  task_cv_.wait(lock, [this] { return !task_running_; });
  return err;
}

Error RotatingFile::OpenExistingOrNew(size_t write_len) {
  // Asked for even when no rotation follows, so that old moved files are pruned at start. The live
  // file is not at risk, as its name holds no time stamp.
  ScheduleTidy();
  struct stat st {};
  if (::stat(opts_.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return Errno("stat", opts_.path);
  }
  if (st.st_size + static_cast<int64_t>(write_len) > opts_.max_size) return RotateLocked();
  int fd = ::open(opts_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // start afresh when the old file cannot be appended to
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

// Looks for the compressed name as well, because a moved file may already exist only as ".gz". Two
// rotations at .123 within one millisecond give .123 and .124.
std::string RotatingFile::BackupName() const {
  vt::core::WallTime t = opts_.clock->WallNow();
  for (int i = 0; i < 1000; ++i, t += std::chrono::milliseconds(1)) {
    std::string name = dir_ + "/" + prefix_ + Stamp(t) + ext_;
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0 && ::stat((name + std::string(kGz)).c_str(), &st) != 0) {
      return name;
    }
  }
  return dir_ + "/" + prefix_ + Stamp(t) + ext_;
}

// Needs mu_ held and fd_ already closed. The rename must come before the open, since O_TRUNC would
// otherwise wipe the old lines. fd_ and size_ are set last, so a failure leaves the file marked as
// not open.
Error RotatingFile::OpenNew() {
  if (Error err = MakeDirs(dir_)) return err;
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(opts_.path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    const std::string backup = BackupName();
    if (::rename(opts_.path.c_str(), backup.c_str()) != 0) return Errno("rename", opts_.path);
  }
  int fd = ::open(opts_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Errno("open", opts_.path);
  ::fchmod(fd, mode);  // exactly the old permissions, whatever the umask
  SyncDir(dir_);
  fd_ = fd;
  size_ = 0;
  return {};
}

Error RotatingFile::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (Error err = OpenNew()) return err;
  // Comes after OpenNew so that the pass finds the file just moved.
  ScheduleTidy();
  return {};
}

// Requests made while a pass runs merge into a single further pass, which is enough because each
// pass lists the directory afresh. The lock is dropped before the task is handed over: a run_task
// that runs it on the spot would otherwise deadlock in TidyLoop.
void RotatingFile::ScheduleTidy() {
  {
    std::lock_guard lock(task_mu_);
    if (task_running_) {
      task_again_ = true;
      return;
    }
    task_running_ = true;
  }
  auto task = [this] { TidyLoop(); };
  if (opts_.run_task) {
    opts_.run_task(std::move(task));
  } else {
    boost::asio::post(vt::core::Executor::Default().blocking_pool(), std::move(task));
  }
}

void RotatingFile::TidyLoop() {
  for (;;) {
    Tidy();
    std::lock_guard lock(task_mu_);
    if (task_again_) {
      task_again_ = false;
      continue;
    }
    task_running_ = false;
    // Notified under the lock, so Close cannot return, and the object cannot be destroyed, while
    // this call is still using it.
    task_cv_.notify_all();
    return;
  }
}

void RotatingFile::Tidy() {
  struct Backup {
    vt::core::WallTime time;
    std::string plain;  // path without ".gz"
    bool has_plain = false;
    bool has_gz = false;
  };
  // Keyed by the name without ".gz", so a plain file and its compressed copy count as one backup.
  std::map<std::string, Backup> by_name;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    if (opts_.report) opts_.report(Errno("open", dir_).message());
    return;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    bool gz = name.size() > kGz.size() && name.substr(name.size() - kGz.size()) == kGz;
    std::string_view plain = gz ? name.substr(0, name.size() - kGz.size()) : name;
    // The length test comes first and keeps the substr calls below in range. For app.log a match
    // has 4 + 23 + 4 = 31 characters.
    if (plain.size() != prefix_.size() + kStampLen + ext_.size() ||
        plain.substr(0, prefix_.size()) != prefix_ ||
        plain.substr(plain.size() - ext_.size()) != ext_) {
      continue;
    }
    std::optional<vt::core::WallTime> t = ParseStamp(plain.substr(prefix_.size(), kStampLen));
    if (!t) continue;
    Backup& b = by_name[std::string(plain)];
    b.time = *t;
    b.plain = dir_ + "/" + std::string(plain);
    (gz ? b.has_gz : b.has_plain) = true;
  }
  ::closedir(d);

  std::vector<Backup> backups;
  for (auto& [name, b] : by_name) backups.push_back(std::move(b));
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });
  // An age longer than half the clock's range reaches back past every time it can hold: no
  // limit, and no overflow in working out the cut-off.
  constexpr int64_t kLongestAgeDays =
      std::chrono::duration_cast<std::chrono::hours>(vt::core::WallTime::duration::max()).count() /
      24 / 2;
  const bool age_limit = opts_.max_age_days > 0 && opts_.max_age_days < kLongestAgeDays;
  const vt::core::WallTime cutoff =
      age_limit ? opts_.clock->WallNow() - std::chrono::hours(24) * opts_.max_age_days
                : vt::core::WallTime::min();
  bool removed = false;
  for (size_t i = 0; i < backups.size(); ++i) {
    const Backup& b = backups[i];
    // The list runs from newest to oldest, so the index is the number of newer backups: with
    // max_backups 1, index 0 stays and index 1 goes. Zero or less means no limit.
    bool too_many = opts_.max_backups > 0 && i >= static_cast<size_t>(opts_.max_backups);
    bool too_old = age_limit && b.time < cutoff;
    if (too_many || too_old) {
      if (b.has_plain && ::unlink(b.plain.c_str()) != 0 && opts_.report) {
        opts_.report(Errno("remove", b.plain).message());
      }
      const std::string gz = b.plain + std::string(kGz);
      if (b.has_gz && ::unlink(gz.c_str()) != 0 && opts_.report) {
        opts_.report(Errno("remove", gz).message());
      }
      removed = true;
      continue;
    }
    // A plain file beside a compressed one means that compression did not finish: redo it.
    if (opts_.compress && b.has_plain) {
      const std::string gz = b.plain + std::string(kGz);
      if (Error err = CompressFile(b.plain, gz)) {
        if (opts_.report) opts_.report("failed to compress log file: " + err.message());
        // The plain file stays, and the next pass tries again.
        continue;
      }
      // Makes the directory entry of the compressed copy durable before the plain file goes; in
      // the other order a crash could lose both.
      SyncDir(dir_);
      if (::unlink(b.plain.c_str()) != 0 && opts_.report) {
        opts_.report(Errno("remove", b.plain).message());
      }
      removed = true;
    }
  }
  if (removed) SyncDir(dir_);
}

}  // namespace morva::log
