#pragma once

// The morva logger built from a stream's logger section: JSON or logfmt lines on a given
// output or in a log file, optionally rotated (see line_format.h and rotating_file.h).
//
// Writing failures never reach the callers of Modular. The first one goes to standard error at
// once; Close (or the end of the last logger sharing the output) reports how many lines were lost
// in all. Fatal writes its line (when the level lets it through), syncs the output and ends the
// process with status 1.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "morva/internal/log/config.h"
#include "morva/internal/log/line_format.h"
#include "morva/internal/log/modular.h"
#include "morva/internal/log/output.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace morva::ifs {
class FS;
}

namespace morva::log {

// What the process around the logger supplies.
struct Options {
  // Time of lines and of rotation.
  vt::core::Clock* clock = &vt::core::SystemClock();
  // Runs the log file's background tasks; the blocking pool of the process executor unless set.
  std::function<void(std::function<void()>)> run_task;
  // Where writing failures are reported; standard error unless set.
  std::function<void(std::string_view)> report;
};

class Logger final : public Modular {
 public:
  struct Sink;

  Logger(std::shared_ptr<Sink> sink, FieldMap fields);

  ModularPtr WithArgs(std::vector<value::Value> args) const override;
  ModularPtr WithFields(const std::map<std::string, std::string>& fields) const override;
  void Logf(Level level, std::string_view format,
            std::initializer_list<vt::core::FmtArg> args) const override;
  // Whether lines of the level are written, for callers that build costly lines only then.
  bool Enabled(Level level) const;
  [[noreturn]] void Fatalf(std::string_view format,
                           std::initializer_list<vt::core::FmtArg> args) const override;

  // Closes the log file this logger opened (not a stream it was given), waiting for its
  // background tasks, and reports lost lines. Loggers derived from it share the file: close the
  // one the stream built, once, when the stream has stopped.
  vt::core::Error Close() const;

 private:
  void Write(Level level, std::string_view format,
             std::initializer_list<vt::core::FmtArg> args) const;

  std::shared_ptr<Sink> sink_;
  FieldMap fields_;
  RenderedFields rendered_;
};

// Builds a logger from the section: on `stream` unless the section names a file (then on that
// file, rotated when asked; `fs` is not used for it). Fails with "log format '%v' not
// recognized" for a format other than "json" and "logfmt", and with the open failure of a file.
vt::core::Result<std::shared_ptr<Logger>> New(OutputPtr stream, std::shared_ptr<ifs::FS> fs,
                                              const Config& conf, Options opts = {});

// A logger at info level whose lines are discarded.
ModularPtr Noop();

}  // namespace morva::log
