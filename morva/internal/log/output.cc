/*
 * Sends log lines to a file descriptor or drops them, and turns errno values into error texts.
 * Outputs are handed out as shared pointers, so an owned descriptor stays open until Close or
 * until the last holder lets go. Within one FdOut a mutex orders writing, syncing and closing, and
 * a negative descriptor marks the closed state. Standard output is wrapped as not owned, so Close
 * leaves it usable.
 */
#include "morva/internal/log/output.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

#include "pkg/core/sprintf.h"

namespace morva::log {
namespace {

class FdOut final : public Output {
 public:
  FdOut(int fd, bool owned, std::string name)
      : fd_(fd), owned_(owned), terminal_(isatty(fd) == 1), name_(std::move(name)) {}
  ~FdOut() override { Close(); }

  vt::core::Error Write(std::string_view lines) override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return vt::core::Error("write " + name_ + ": file already closed");
    // The system may take only part of the data, so the rest is offered again under the same lock
    // and another caller's lines cannot land in between. After an error, the bytes already taken
    // stay written.
    while (!lines.empty()) {
      ssize_t n = ::write(fd_, lines.data(), lines.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathError("write", name_, errno);
      }
      lines.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  vt::core::Error Sync() override {
    std::lock_guard lock(mu_);
    if (fd_ < 0 || terminal_) return {};
    // Pipes and terminals cannot be synced; only files report failures here.
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
      return PathError("sync", name_, errno);
    }
    return {};
  }

  bool IsTerminal() const override { return terminal_; }

  vt::core::Error Close() override {
    std::lock_guard lock(mu_);
    if (fd_ < 0 || !owned_) return {};
    int fd = fd_;
    // Cleared before closing, so that a failed close is not repeated on a number the process may
    // have reused since.
    fd_ = -1;
    if (::close(fd) != 0) return PathError("close", name_, errno);
    return {};
  }

 private:
  std::mutex mu_;
  int fd_;
  const bool owned_;
  const bool terminal_;
  const std::string name_;
};

class Discard final : public Output {
 public:
  vt::core::Error Write(std::string_view) override { return {}; }
};

}  // namespace

vt::core::Error PathError(std::string_view op, std::string_view path, int errnum) {
  // A number without a description reads as "errno N". ENOENT with op "open" and path "app.log"
  // gives "open app.log: no such file or directory".
  const char* desc = strerrordesc_np(errnum);
  std::string reason = desc != nullptr ? desc : vt::core::Sprintf("errno %d", errnum);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return vt::core::Error(vt::core::Sprintf("%v %v: %v", op, path, reason));
}

OutputPtr StdoutOutput() {
  static const OutputPtr out = std::make_shared<FdOut>(STDOUT_FILENO, false, "/dev/stdout");
  return out;
}

namespace {
std::atomic<bool> logs_to_stdout{false};
}  // namespace

bool LogsGoToStdout() { return logs_to_stdout.load(std::memory_order_relaxed); }
void NoteLogsToStdout() { logs_to_stdout.store(true, std::memory_order_relaxed); }

OutputPtr DiscardOutput() { return std::make_shared<Discard>(); }

OutputPtr FdOutput(int fd, std::string name) {
  return std::make_shared<FdOut>(fd, true, std::move(name));
}

vt::core::Result<OutputPtr> OpenAppendFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st {};
  // Regular files, character devices, pipes and sockets pass; a block device, for one, is closed
  // again and refused.
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode) ||
                                 S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    ::close(fd);
    return vt::core::Error("failed to open a writeable file");
  }
  return FdOutput(fd, path);
}

}  // namespace morva::log
