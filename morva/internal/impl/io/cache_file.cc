/*
 * Stores cache items as files, one per key, using blocking system calls. Each operation first
 * turns its key into a cleaned relative path with FileCacheKeyPath, then has OpenBeneath resolve
 * that path, or its parent directory, against the configured directory. Reads load the opened file
 * whole; set and add share Write, which prepares a temporary file and then gives it the key's
 * name. Calls share no open descriptors, only the constant directory path and an atomic counter
 * for temporary names, so they need no lock. Registration ties the config spec to the constructor.
 */
#include "morva/internal/impl/io/cache_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "morva/internal/impl/pure/state_spec.h"
#include "morva/public/service/environment.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/interop.h"
#include "pkg/core/fileio.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/system_error.h"

namespace morva::impl::io {

using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;

namespace {

constexpr int kThreads = 4;

// The errno value comes in as an argument so that it is captured before the string building here,
// which may itself change errno.
Error SysErr(const char* op, const std::string& path, int code) {
  return vt::core::SystemError(std::string(op) + " " + path + ": " + std::strerror(code), code);
}

// A descriptor closed on scope exit.
class fd {
 public:
  explicit fd(int v = -1) : v_(v) {}
  fd(const fd&) = delete;
  fd& operator=(const fd&) = delete;
  ~fd() {
    // A negative value means there is nothing to close: the open failed, or Close() already ran.
    if (v_ >= 0) ::close(v_);
  }
  int get() const { return v_; }
  // Closes now and returns close's errno, 0 on success.
  int Close() {
    int r = ::close(v_);
    // Forgetting the number keeps the destructor from closing it again, by when another thread may
    // have been given the same number. The assignment leaves errno as close set it.
    v_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  int v_;
};

class fileCache final : public pub::service::BlockingCache {
 public:
  explicit fileCache(std::string dir) : BlockingCache(kThreads), dir_(std::move(dir)) {}

  Result<std::string> GetBlocking(Context, const std::string& key) override {
    VT_ASSIGN_OR_RETURN(std::string rel, FileCacheKeyPath(key));
    std::string shown = Shown(rel);
    int err = 0;
    fd f(OpenBeneath(rel, O_RDONLY, 0, &err));
    if (f.get() < 0) {
      // A missing parent directory gives ENOENT too, so "a/b" without "a" reads as a missing key.
      // Other failures, such as a link leading outside, stay errors.
      if (err == ENOENT) return pub::service::ErrKeyNotFound();
      return SysErr("open", shown, err);
    }
    std::string out;
    char buf[64 * 1024];
    // One read may return less than the file holds, so only a return of 0 ends the loop. An empty
    // file gives an empty value, not an error. A set that renames over the key meanwhile does not
    // disturb this read, as the descriptor stays on the old file.
    for (;;) {
      ssize_t n = ::read(f.get(), buf, sizeof(buf));
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysErr("read", shown, errno);
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  Error SetBlocking(Context, const std::string& key, const std::string& value,
                    std::optional<Duration>) override {
    VT_ASSIGN_OR_RETURN(std::string rel, FileCacheKeyPath(key));
    return Write(rel, value, /*replace=*/true);
  }

  Error AddBlocking(Context, const std::string& key, const std::string& value,
                    std::optional<Duration>) override {
    VT_ASSIGN_OR_RETURN(std::string rel, FileCacheKeyPath(key));
    return Write(rel, value, /*replace=*/false);
  }

  Error DeleteBlocking(Context, const std::string& key) override {
    VT_ASSIGN_OR_RETURN(std::string rel, FileCacheKeyPath(key));
    // "a/b/c" splits into parent "a/b" and base "c"; "k" has no slash and gives "." and "k".
    size_t slash = rel.rfind('/');
    std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
    std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);
    int err = 0;
    // Opened for reading rather than with O_PATH because the descriptor is synced below, which an
    // O_PATH descriptor does not allow.
    fd p(OpenBeneath(parent, O_RDONLY | O_DIRECTORY, 0, &err));
    if (p.get() < 0) return SysErr("remove", Shown(rel), err);
    // The base holds no slash, so the kernel looks only in the directory just opened. A symbolic
    // link is removed itself, not its target. Unlike a read, deleting a missing key reports the
    // plain ENOENT error.
    if (::unlinkat(p.get(), base.c_str(), 0) != 0) return SysErr("remove", Shown(rel), errno);
    // A delete that reported success must not come back after a crash.
    if (int serr = vt::core::SyncFully(p.get()); serr != 0) return SysErr("sync", Shown(rel), serr);
    return Error();
  }

  // Each call closes the descriptors it opened, so nothing is left to release.
  Error CloseBlocking(Context) override { return Error(); }

 private:
  // For error messages only; opening this joined path would bypass the checks in OpenBeneath.
  std::string Shown(const std::string& rel) const { return dir_ + "/" + rel; }

  // Opens rel beneath the directory: no absolute path, no "..", no symbolic link may lead out.
  int OpenBeneath(const std::string& rel, int flags, mode_t mode, int* err) const {
    // The directory is opened anew on each call, so one created after the cache was built is found
    // by the next call.
    int dir = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
      *err = errno;
      return -1;
    }
    fd d(dir);
    open_how how;
    std::memset(&how, 0, sizeof(how));
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a nonzero mode with EINVAL when no file is to be created, where open would
    // ignore it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long r;
    // EAGAIN means that a rename or mount racing with the lookup kept the kernel from proving that
    // the path stayed beneath the directory; trying again is the expected answer.
    do {
      r = ::syscall(SYS_openat2, d.get(), rel.c_str(), &how, sizeof(how));
    } while (r < 0 && (errno == EINTR || errno == EAGAIN));
    if (r < 0) *err = errno;
    return static_cast<int>(r);
  }

  // A value is written whole into a fresh file beside its key's, synced, and then renamed over the
  // key (set) or linked to it, failing when the key exists (add), and the directory synced: a
  // reader never sees a value half written, a crash never leaves one under the key, and a write
  // that succeeded survives a crash.
  Error Write(const std::string& rel, const std::string& value, bool replace) {
    const std::string shown = Shown(rel);
    const size_t slash = rel.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
    const std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);
    int err = 0;
    fd p(OpenBeneath(parent, O_RDONLY | O_DIRECTORY, 0, &err));
    if (p.get() < 0) return SysErr("open", shown, err);
    // Add needs no such check: linkat fails with EEXIST on whatever holds the name, a symbolic
    // link included, without following it.
    if (replace) {
      // A key whose name leads out of the directory (a symbolic link to outside) is refused, as
      // a read of it is; anything else there is replaced.
      fd existing(OpenBeneath(rel, O_PATH, 0, &err));
      if (existing.get() < 0 && err != ENOENT) return SysErr("open", shown, err);
    }
    // The process id separates processes sharing a directory, and the counter, shared by all
    // caches of this process, separates their concurrent writes.
    static std::atomic<uint64_t> next{0};
    const std::string tmp = ".morva-cache-" + std::to_string(::getpid()) + "-" +
                            std::to_string(next.fetch_add(1)) + ".tmp";
    // The file sits in the key's own parent because neither a rename nor a hard link can cross
    // file systems. O_EXCL refuses a name already present instead of writing into it, and the
    // umask may narrow 0644.
    fd f(::openat(p.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (f.get() < 0) return SysErr("open", shown, errno);
    Error failed;
    size_t done = 0;
    // A write may take only part: if 4 of 10 bytes go through, the next round offers the other 6
    // from offset 4. An empty value skips the loop and leaves an empty file.
    while (!failed && done < value.size()) {
      ssize_t n = ::write(f.get(), value.data() + done, value.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = SysErr("write", shown, errno);
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (!failed) {
      if (int serr = vt::core::SyncFully(f.get(), /*data_only=*/true); serr != 0) {
        failed = SysErr("sync", shown, serr);
      }
    }
    // Close runs even after a failure, since it stands in the initialiser; its error counts only
    // when there is no earlier one.
    if (int cerr = f.Close(); !failed && cerr != 0) failed = SysErr("close", shown, cerr);
    bool named = false;
    if (!failed) {
      if (replace) {
        if (::renameat(p.get(), tmp.c_str(), p.get(), base.c_str()) != 0) {
          failed = SysErr("rename", shown, errno);
        } else {
          named = true;
        }
      } else if (::linkat(p.get(), tmp.c_str(), p.get(), base.c_str(), 0) != 0) {
        failed =
            errno == EEXIST ? pub::service::ErrKeyAlreadyExists() : SysErr("link", shown, errno);
      } else {
        named = true;
      }
    }
    // Only a successful rename uses up the temporary name. After a link it is a second name for
    // the same file, and after a failure a leftover. Removing it before the directory sync lets
    // that sync cover the removal too.
    if (!(named && replace)) ::unlinkat(p.get(), tmp.c_str(), 0);
    if (named) {
      if (int serr = vt::core::SyncFully(p.get()); serr != 0) failed = SysErr("sync", shown, serr);
    }
    return failed;
  }

  const std::string dir_;
};

}  // namespace

Result<std::string> FileCacheKeyPath(const std::string& key) {
  // The kernel would end the name there, at the item of another key.
  if (key.find('\0') != std::string::npos) {
    return vt::core::Errorf("key %q holds a NUL byte, which no file name can", key);
  }
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound includes key.size() so that the last segment, which no slash ends, is handled like
  // the others. For "a/../b//c", "a" is pushed and popped, "b" pushed, the empty segment skipped
  // and "c" pushed, giving "b/c". A leading slash is dropped the same way: "/x" becomes "x".
  while (i <= key.size()) {
    size_t j = key.find('/', i);
    if (j == std::string::npos) j = key.size();
    std::string seg = key.substr(i, j - i);
    if (seg == "..") {
      // Checked at each step, not on the final result: "a/../b" passes, while "../d/x" is refused
      // even if the directory is itself called "d".
      if (parts.empty()) {
        return Error("key '" + key + "' leads outside of the cache directory");
      }
      parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(std::move(seg));
    }
    i = j + 1;
  }
  // Keys such as "", "." and "a/.." name the cache directory itself.
  if (parts.empty()) return std::string(".");
  std::string out = parts[0];
  for (size_t k = 1; k < parts.size(); ++k) out += "/" + parts[k];
  return out;
}

docs::ComponentSpec FileCacheSpec() {
  docs::ComponentSpec s = pure::StablePluginSpec("file", docs::TypeCache);
  s.Summary =
      "Stores each item in a directory as a file, where an item ID is the path relative to the "
      "configured directory.";
  s.Description =
      "This type currently offers no form of item expiry or garbage collection, and is intended "
      "to be used for development and debugging purposes only.";
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldString("directory", "The directory within which to store items."),
  });
  return s;
}

Result<std::shared_ptr<pub::service::Cache>> newFileCacheFromConfig(
    const docs::ParsedConfig& conf) {
  VT_ASSIGN_OR_RETURN(std::string dir, conf.FieldString({"directory"}));
  return std::shared_ptr<pub::service::Cache>(std::make_shared<fileCache>(std::move(dir)));
}

Error RegisterFileCache(bundle::Environment& env) {
  pub::service::Environment plugins = pub::service::EnvironmentOver(env);
  // The callback unwraps the public config so that the internal constructor serves here as well;
  // the resources go unused.
  return plugins.RegisterCache(
      "file", pub::service::SpecOf(FileCacheSpec()),
      [](const pub::service::ParsedConfig& conf,
         pub::service::Resources) -> Result<std::shared_ptr<pub::service::Cache>> {
        return newFileCacheFromConfig(pub::service::InternalConfig(conf));
      });
}

}  // namespace morva::impl::io
