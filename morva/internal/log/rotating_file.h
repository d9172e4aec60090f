#pragma once

// A log file that rotates by size.
//
// A file may grow to max_size bytes. A write that would pass that size first moves the file
// aside and starts a new one. The moved file is named after the file without its extension, a
// hyphen, the UTC time of the clock as 2006-01-02T15-04-05.000, then the extension (app.log
// becomes app-2024-01-31T23-59-58.123.log); a name already taken moves on by a millisecond. The
// new file gets the moved file's permissions, or 0600 when there was none.
//
// After a rotation, and when the file is first opened, a background task tidies the moved files:
// it keeps the newest max_backups of them, deletes those older than max_age_days (by the time in
// their names; 0 keeps them regardless of age) and gzips the rest (suffix ".gz"). A plain file is
// deleted only once its compressed copy is complete and synced; when compression fails the plain
// file stays. The tasks are owned: Close waits for them.
//
// Threads: writes, rotation and Close may come from any thread; one mutex serialises writes and
// rotation, and background tasks run one at a time.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "morva/internal/log/output.h"
#include "pkg/core/clock.h"

namespace morva::log {

inline constexpr int64_t kMegabyte = 1024 * 1024;

struct RotatingFileOptions {
  std::string path;
  int64_t max_size = 10 * kMegabyte;
  int max_backups = 1;
  int64_t max_age_days = 0;
  bool compress = true;
  vt::core::Clock* clock = &vt::core::SystemClock();
  // Runs a background task; the blocking pool of the process executor unless set.
  std::function<void(std::function<void()>)> run_task;
  // Receives failures of background tasks, which have no caller to return them to.
  std::function<void(std::string_view)> report;
};

class RotatingFile final : public Output {
 public:
  explicit RotatingFile(RotatingFileOptions opts);
  // Closes and waits for the background tasks.
  ~RotatingFile() override;

  // Fails with "write length %d exceeds maximum file size %d" for one write above the size.
  vt::core::Error Write(std::string_view lines) override;
  vt::core::Error Sync() override;
  // Returns once the file is closed and every background task has ended.
  vt::core::Error Close() override;

  // Moves the current file aside now.
  vt::core::Error Rotate();

 private:
  vt::core::Error OpenExistingOrNew(size_t write_len);
  vt::core::Error OpenNew();
  vt::core::Error RotateLocked();
  std::string BackupName() const;
  void ScheduleTidy();
  void TidyLoop();
  void Tidy();

  const RotatingFileOptions opts_;
  std::string dir_, prefix_, ext_;

  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
  bool closed_ = false;

  std::mutex task_mu_;
  std::condition_variable task_cv_;
  bool task_running_ = false;
  bool task_again_ = false;
};

}  // namespace morva::log
