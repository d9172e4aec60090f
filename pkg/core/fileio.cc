/*
 * Writes files through raw descriptors and flushes them to disk; the helpers return 0 or an errno
 * value, which WriteFileAtomically turns into an Error. It fills and syncs a temporary file,
 * renames it over the target, then syncs the directory.
 */
#include "pkg/core/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vt::core {

int WriteFully(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may be short: if 4 of 10 bytes are taken, the next pass sends the remaining 6.
    data += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

int SyncFully(int fd, bool data_only) {
  int rc;
  do {
    rc = data_only ? ::fdatasync(fd) : ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

int SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = SyncFully(fd);
  ::close(fd);
  return err;
}

Error WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  // Same directory as the target, since rename cannot cross filesystems.
  const std::string tmp = path + ".tmp";
  auto fail = [&](const char* op, const std::string& what, int err) {
    return Error(std::string("cannot ") + op + " " + what + ": " + std::strerror(err));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail("write", tmp, errno);
  // The mode of a file left over from an earlier run is not the one asked for.
  int err = ::fchmod(fd, mode) != 0 ? errno : 0;
  if (err == 0) err = WriteFully(fd, content.data(), content.size());
  // Synced before the rename, or a crash could leave the final name on incomplete content.
  if (err == 0) err = SyncFully(fd);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return fail("write", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    err = errno;
    ::unlink(tmp.c_str());
    return fail("rename", tmp, err);
  }
  const size_t slash = path.find_last_of('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  // An error here comes after the rename: path already holds the new content.
  if ((err = SyncDirectory(dir)) != 0) return fail("sync", dir, err);
  return {};
}

}  // namespace vt::core
