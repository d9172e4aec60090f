/*
 * Reads imported mapping files from disk or through a caller's function, and works out where
 * relative import paths start. The importers differ in how they resolve a path; those that read
 * the disk meet in ReadRegular, which examines a file through a descriptor before opening it for
 * reading and stops at a byte limit. Importers are immutable: re-rooting returns the same object
 * when the directory does not change, and otherwise a new one. They hand out shared pointers to
 * themselves, so they must be created as shared objects, as the factories at the end do.
 */
#include "morva/internal/tarquish/parser/importer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/config/env_files.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::parser {

using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

namespace {

// Lowers the first letter so the text reads on after a colon: "No such file" becomes "no such
// file".
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

class Fd {
 public:
  // Accepts a negative descriptor, so the result of open can be wrapped first and tested
  // afterwards with errno still intact.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The file an O_PATH descriptor names, opened for reading. Through /proc the very inode is
// reopened; without /proc the path is opened again and must still be that inode.
int ReopenForReading(int path_fd, const std::string& path, const struct stat& st) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOCTTY keeps a terminal from becoming
  // the controlling one.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(ProcPath(path_fd).c_str(), kFlags);
  // Only ENOENT is taken to mean that /proc is absent; any other failure is final and leaves errno
  // for the caller.
  if (fd >= 0 || errno != ENOENT) return fd;
  fd = ::open(path.c_str(), kFlags | O_NOFOLLOW);
  if (fd < 0) return fd;
  struct stat again;
  if (::fstat(fd, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
    ::close(fd);
    // Set after close, which may itself change errno; the caller builds its message from this
    // value.
    errno = EAGAIN;
    return -1;
  }
  return fd;
}

// The real path of an open descriptor, or empty.
std::string RealPathOf(int fd) {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t n = ::readlink(ProcPath(fd).c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

bool Beneath(const std::string& real, const std::string& root) {
  // The general test looks for a "/" just after the root, which would fail for "/" itself: in
  // "/etc" the character there is "e".
  if (root == "/") return true;
  // The separator check keeps "/srv/app2" from counting as beneath "/srv/app".
  return real == root || (real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
                          real[root.size()] == '/');
}

// Reads a regular file of at most limit bytes (what names the limit in the error). With a
// confining root (a real path), the file must lie beneath it once every symbolic link is
// followed.
Result<std::string> ReadRegular(const std::string& path, const std::string* confine_root,
                                size_t limit, std::string_view what) {
  // O_PATH names the file without opening it for I/O, so a FIFO does not block and a device is not
  // started. The checks below look at this descriptor, and only a file that passes them is opened
  // for reading.
  Fd at(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (at.get() < 0) return Errorf("open %v: %v", path, ErrnoText(errno));
  struct stat st;
  if (::fstat(at.get(), &st) != 0) return Errorf("stat %v: %v", path, ErrnoText(errno));
  if (confine_root != nullptr) {
    const std::string real = RealPathOf(at.get());
    // An empty real path counts as outside, so confined reads need /proc. This test precedes the
    // type checks, so anything outside the root gets the same message whatever it is.
    if (real.empty() || !Beneath(real, *confine_root)) {
      return Errorf("open %v: the file lies outside the import root", path);
    }
  }
  if (S_ISDIR(st.st_mode)) return Errorf("read %v: is a directory", path);
  if (!S_ISREG(st.st_mode)) return Errorf("open %v: not a regular file", path);
  Fd fd(ReopenForReading(at.get(), path, st));
  if (fd.get() < 0) return Errorf("open %v: %v", path, ErrnoText(errno));
  std::string out;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("read %v: %v", path, ErrnoText(errno));
    }
    if (n == 0) break;
    // Counts the bytes read rather than trusting st_size, so a file that grows meanwhile is still
    // bounded. Exactly limit bytes pass, and out never exceeds the limit.
    if (out.size() + static_cast<size_t>(n) > limit) {
      return Errorf("read %v: the file is larger than the %v of %v bytes", path, what, limit);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadImport(const std::string& path, const std::string* confine_root) {
  return ReadRegular(path, confine_root, kImportByteLimit, "import limit");
}

bool IsAbsolute(std::string_view p) { return !p.empty() && p[0] == '/'; }

// The root after re-rooting for file_path, or nullopt when the importer stays as it is.
std::optional<std::string> Reroot(const std::string& root, std::string_view file_path) {
  // With root "/cfg", "lib/a" gives "/cfg/lib", "/x/d" gives "/x", and "b" gives nullopt because
  // its directory is ".".
  const std::string dir = PathDir(file_path);
  if (dir == ".") return std::nullopt;
  if (IsAbsolute(dir) || root.empty()) return dir;
  return vt::config::JoinClean({root, dir});
}

class osImporter final : public Importer, public std::enable_shared_from_this<osImporter> {
 public:
  explicit osImporter(std::string root) : relativePath(std::move(root)) {}
  Result<std::string> Import(std::string_view path) const override {
    return ReadImport(ResolveImportPath(relativePath, path), nullptr);
  }
  ImporterPtr RelativeToFile(std::string_view file_path) const override {
    std::optional<std::string> root = Reroot(relativePath, file_path);
    if (!root.has_value()) return shared_from_this();
    return std::make_shared<osImporter>(std::move(*root));
  }

 private:
  std::string relativePath;
};

class customImporter final : public Importer, public std::enable_shared_from_this<customImporter> {
 public:
  customImporter(std::string root, ReadFn fn)
      : relativePath(std::move(root)), readFn(std::move(fn)) {}
  Result<std::string> Import(std::string_view path) const override {
    Result<std::string> content = readFn(ResolveImportPath(relativePath, path));
    // The size can only be checked once readFn has returned everything. The message names the path
    // as written, while readFn was given the resolved one.
    if (content.ok() && content->size() > kImportByteLimit) {
      return Errorf("read %v: the file is larger than the import limit of %v bytes", path,
                    kImportByteLimit);
    }
    return content;
  }
  ImporterPtr RelativeToFile(std::string_view file_path) const override {
    std::optional<std::string> root = Reroot(relativePath, file_path);
    if (!root.has_value()) return shared_from_this();
    // The new importer holds a copy of readFn, so whatever that captures by reference must outlive
    // every importer derived from this one.
    return std::make_shared<customImporter>(std::move(*root), readFn);
  }

 private:
  std::string relativePath;
  ReadFn readFn;
};

// Imports resolve against dir, a clean relative path below root ("." for root itself).
class confinedImporter final : public Importer,
                               public std::enable_shared_from_this<confinedImporter> {
 public:
  confinedImporter(std::string root, std::string dir)
      : root_(std::move(root)), dir_(std::move(dir)) {}
  Result<std::string> Import(std::string_view path) const override {
    if (IsAbsolute(path)) return Errorf("import %v: absolute paths are not allowed here", path);
    // From dir "lib", "../b" becomes "b" and is allowed, while "../../x" becomes "../x" and is
    // refused. Climbing is therefore fine as long as it ends below the root.
    const std::string rel = vt::config::JoinClean({dir_, path});
    if (Escapes(rel)) return Errorf("import %v: the path leads outside the import root", path);
    char buf[PATH_MAX];
    // ReadRegular compares real paths, so the root must be one too; a root reached through a
    // symbolic link would otherwise match none of its own files. It is resolved anew for each
    // import.
    if (::realpath(root_.c_str(), buf) == nullptr) {
      return Errorf("open %v: %v", root_, ErrnoText(errno));
    }
    const std::string real_root = buf;
    return ReadImport(vt::config::JoinClean({real_root, rel}), &real_root);
  }
  ImporterPtr RelativeToFile(std::string_view file_path) const override {
    const std::string dir = PathDir(file_path);
    if (dir == ".") return shared_from_this();
    const std::string rel = vt::config::JoinClean({dir_, dir});
    // Re-rooting has no way to report an error, so a directory outside the root yields an importer
    // that refuses every later import.
    if (IsAbsolute(dir) || Escapes(rel)) return NewDisabledImporter();
    return std::make_shared<confinedImporter>(root_, rel);
  }

 private:
  // Expects a cleaned path, where any remaining ".." stands at the front. A name such as "..a" is
  // not an escape.
  static bool Escapes(const std::string& rel) {
    return rel == ".." || rel.compare(0, 3, "../") == 0;
  }

  std::string root_;
  std::string dir_;
};

}  // namespace

std::string PathDir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  // The file name is cut off before cleaning: "./x/../y/z" becomes "./x/../y", then "y".
  return vt::config::JoinClean({path.substr(0, slash)});
}

std::string ResolveImportPath(std::string_view root, std::string_view path) {
  if (IsAbsolute(path)) return std::string(path);
  return vt::config::JoinClean({root, path});
}

ImporterPtr newOSImporter() {
  char buf[PATH_MAX];
  // The directory is captured here, so a later chdir does not move the root. With an empty root,
  // relative paths stay relative and follow the process's directory at the time of each read.
  return NewOSImporterAt(::getcwd(buf, sizeof(buf)) != nullptr ? std::string(buf) : std::string());
}

ImporterPtr NewOSImporterAt(std::string root) {
  return std::make_shared<osImporter>(std::move(root));
}

ImporterPtr newCustomImporter(ReadFn fn) {
  return std::make_shared<customImporter>(".", std::move(fn));
}

ImporterPtr NewConfinedImporter(std::string root) {
  return std::make_shared<confinedImporter>(std::move(root), ".");
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  return ReadRegular(path, nullptr, max_bytes, "limit");
}

}  // namespace morva::tarquish::parser
