/*
 * Provides file access over POSIX calls, plus whole-file helpers that work on whichever file
 * system the caller passes in. OSFS turns a path into an OSFile, which owns one descriptor and
 * serves the reads, writes and listings made on it. The File defaults near the end refuse what a
 * subclass does not override. ReadFile and WriteFile ask AsFS first whether the file system can do
 * more than open for reading.
 */
#include "morva/internal/filepath/ifs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "pkg/core/fileio.h"
#include "pkg/core/system_error.h"

namespace morva::ifs {

namespace {

using vt::core::Error;
using vt::core::Result;

// Gives messages such as "open /x: No such file or directory". Callers that clean up before
// reporting copy errno first, since the cleanup may overwrite it.
Error Errno(std::string_view op, const std::string& name, int code) {
  return vt::core::SystemError(std::string(op) + " " + name + ": " + std::strerror(code), code);
}

// Trailing slashes go first, so "a/b//" gives "b". A path of slashes alone shrinks to "/" and is
// returned as that; an empty path stays empty.
std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos || p == "/" ? p : p.substr(slash + 1);
}

FileInfo InfoOf(const std::string& name, const struct stat& st) {
  FileInfo fi;
  fi.name = BaseName(name);
  fi.size = st.st_size;
  fi.mode = st.st_mode;
  fi.has_mod_time = true;
  fi.mod_time_unix = static_cast<int64_t>(st.st_mtim.tv_sec);
  return fi;
}

class OSFile final : public File {
 public:
  OSFile(int fd, std::string name, int flags) : fd_(fd), name_(std::move(name)), flags_(flags) {}
  ~OSFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<FileInfo> Stat() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Errno("stat", name_, errno);
    return InfoOf(name_, st);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Errno("read", name_, errno);
    }
  }

  Error Close() override {
    if (fd_ < 0) return Error("close " + name_ + ": file already closed");
    int rc = ::close(fd_);
    // Cleared whatever close returned, so that neither the destructor nor a second Close can close
    // a number since reused for another file. EINTR counts as closed, because Linux has released
    // the descriptor by then.
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return Errno("close", name_, errno);
    return Error();
  }

  bool CanReadAt() const override { return true; }
  Result<size_t> ReadAt(char* buf, size_t n, uint64_t offset) override {
    for (;;) {
      ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Errno("read", name_, errno);
    }
  }

  // The access mode is a field to mask out, not a single flag: O_WRONLY | O_APPEND masks to
  // O_WRONLY and so counts as writable.
  bool CanWrite() const override { return (flags_ & O_ACCMODE) != O_RDONLY; }
  Result<size_t> Write(std::string_view data) override {
    if (!CanWrite()) return File::Write(data);
    int err = vt::core::WriteFully(fd_, data.data(), data.size());
    if (err != 0) return Errno("write", name_, err);
    return data.size();
  }

  Error Sync() override {
    if (::fsync(fd_) != 0) return Errno("sync", name_, errno);
    return Error();
  }

  Error Truncate(int64_t size) override {
    if (!CanWrite()) return File::Truncate(size);
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return Errno("truncate", name_, errno);
    return Error();
  }

  bool CanReadDir() const override { return true; }
  Result<std::vector<DirEntry>> ReadDir() override {
    // closedir also closes the descriptor behind its stream, so the stream gets a duplicate and
    // fd_ stays open. The duplicate shares its position with fd_, hence the rewind: without it a
    // second ReadDir would start where the first stopped.
    int dup = ::dup(fd_);
    if (dup < 0) return Errno("readdirent", name_, errno);
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
      int e = errno;
      ::close(dup);
      return Errno("readdirent", name_, e);
    }
    ::rewinddir(d);
    std::vector<DirEntry> out;
    // readdir returns null both at the end and on failure; errno, zeroed beforehand, tells the two
    // apart after the loop.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      DirEntry de;
      de.name = std::move(n);
      // Some file systems leave the type out of the entry. Only then is a stat spent on it,
      // without following links, so that a link to a directory still counts as a link.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          de.is_dir = S_ISDIR(st.st_mode);
          de.is_symlink = S_ISLNK(st.st_mode);
        }
      } else {
        de.is_dir = e->d_type == DT_DIR;
        de.is_symlink = e->d_type == DT_LNK;
      }
      out.push_back(std::move(de));
    }
    int e = errno;
    ::closedir(d);
    if (e != 0) return Errno("readdirent", name_, e);
    return out;
  }

 private:
  int fd_;
  std::string name_;
  int flags_;
};

class OSFS final : public FS {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& name) override {
    return OpenFile(name, O_RDONLY, 0);
  }

  Result<std::unique_ptr<File>> OpenFile(const std::string& name, int flags, mode_t perm) override {
    int fd = ::open(name.c_str(), flags | O_CLOEXEC, perm);
    if (fd < 0) return Errno("open", name, errno);
    return std::unique_ptr<File>(std::make_unique<OSFile>(fd, name, flags));
  }

  Error MkdirAll(const std::string& path, mode_t perm) override {
    // Every level is a prefix of path: up from the deepest to the first that exists, then each
    // missing one made from the top down. One copy of the path, however many levels it has.
    struct Level {
      size_t named;  // the prefix as errors name it
      size_t made;   // the same without trailing slashes
    };
    std::string buf = path;
    // Cuts the shared buffer at n so that the system call sees only that prefix. restore must put
    // the byte back before a longer prefix is used; at the full length there is nothing to put
    // back.
    auto prefix = [&buf](size_t n) {
      buf[n] = '\0';
      return buf.c_str();
    };
    auto restore = [&buf, &path](size_t n) {
      if (n < path.size()) buf[n] = path[n];
    };
    std::vector<Level> missing;
    // For "s//t/" with nothing there yet, n = 5 records {5, 4}, then n = 2 records {2, 1}, and the
    // search ends as "s" has no slash before it. The second loop then makes "s" and "s//t". A stat
    // that fails for whatever reason counts as missing, which leaves mkdir to report the cause.
    for (size_t n = path.size();;) {
      struct stat st;
      const int rc = ::stat(prefix(n), &st);
      restore(n);
      if (rc == 0) {
        if (S_ISDIR(st.st_mode)) break;
        return Errno("mkdir", path.substr(0, n), ENOTDIR);
      }
      size_t made = n;
      while (made > 1 && path[made - 1] == '/') --made;
      missing.push_back({n, made});
      size_t slash = made == 0 ? std::string::npos : path.rfind('/', made - 1);
      if (slash == std::string::npos || slash == 0) break;
      n = slash;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      const int rc = ::mkdir(prefix(it->made), perm);
      const int e = errno;
      restore(it->made);
      // Another process may have made this level since the stat above, so EEXIST is no failure.
      if (rc != 0 && e != EEXIST) return Errno("mkdir", path.substr(0, it->named), e);
    }
    return Error();
  }

  Error Remove(const std::string& name) override {
    if (::unlink(name.c_str()) == 0) return Error();
    int e = errno;
    if (::rmdir(name.c_str()) == 0) return Error();
    // rmdir of a file gives ENOTDIR: then unlink's error is the real one, else rmdir's.
    if (errno != ENOTDIR) e = errno;
    return Errno("remove", name, e);
  }

  Result<FileInfo> Stat(const std::string& name) override {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return Errno("stat", name, errno);
    return InfoOf(name, st);
  }
};

}  // namespace

Result<size_t> File::Write(std::string_view) { return Error("failed to open a writable file"); }

Error File::Truncate(int64_t) { return Error("file does not support truncation"); }

Result<std::vector<DirEntry>> File::ReadDir() { return Error("file is not a directory"); }

Result<size_t> File::ReadAt(char*, size_t, uint64_t) {
  return Error("file does not support random access");
}

FS& OS() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static OSFS* os = new OSFS();
  return *os;
}

Result<std::string> ReadFile(ReadOnlyFS& fs, const std::string& name) {
  FS* full = fs.AsFS();
  Result<std::unique_ptr<File>> f = full ? full->OpenFile(name, O_RDONLY, 0) : fs.Open(name);
  if (!f.ok()) return f.error();
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    Result<size_t> n = (*f)->Read(buf, sizeof buf);
    if (!n.ok()) {
      (void)(*f)->Close();
      return n.error();
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  (void)(*f)->Close();
  return out;
}

Error WriteFile(ReadOnlyFS& fs, const std::string& name, std::string_view data, mode_t perm) {
  FS* full = fs.AsFS();
  if (full == nullptr) return Error("file system is read-only");
  Result<std::unique_ptr<File>> f = full->OpenFile(name, O_WRONLY | O_CREAT | O_TRUNC, perm);
  if (!f.ok()) return f.error();
  Result<size_t> n = FileWrite(**f, data);
  // Closed before either result is looked at, so a failed write does not skip it. O_TRUNC has
  // emptied the file by then: a failed write does not bring the old content back.
  Error closed = (*f)->Close();
  if (!n.ok()) return n.error();
  return closed;
}

Result<size_t> FileWrite(File& f, std::string_view data) {
  if (!f.CanWrite()) return Error("failed to open a writable file");
  return f.Write(data);
}

}  // namespace morva::ifs
