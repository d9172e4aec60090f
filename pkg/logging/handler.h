#pragma once

// Levels, records and record handlers: the structured-logging layer under Logger.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/logging/attr.h"

namespace vt::logging {

// A level is a signed integer; larger is more severe.
using Level = int;
inline constexpr Level LevelDebug = -4;
inline constexpr Level LevelLogAnalytics = -1;
inline constexpr Level LevelInfo = 0;
inline constexpr Level LevelWarn = 4;
inline constexpr Level LevelError = 8;
// Only a minimum level: nothing logs at it, so it silences every line.
inline constexpr Level LevelNone = 9;

// "DEBUG", "DEBUG+3", "INFO", "WARN", "ERROR", "ERROR+1", "DEBUG-2", ...
std::string LevelString(Level level);

struct Record {
  core::WallTime time;
  std::string message;
  Level level = LevelInfo;
  std::vector<Attr> attrs;
};

// Turns records into output. Handlers are immutable and safe for concurrent use; WithAttrs and
// WithGroup return new handlers and leave the receiver unchanged.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(const core::Context& ctx, Level level) const = 0;
  virtual core::Error Handle(const core::Context& ctx, const Record& record) const = 0;
  virtual std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<const Handler> WithGroup(std::string name) const = 0;
};
using HandlerPtr = std::shared_ptr<const Handler>;
// Wraps a handler in another one (error counting, forwarding, ...).
using HandlerWrapper = std::function<HandlerPtr(HandlerPtr)>;

// Receives whole lines; the JSON writer makes one call per line, under its own mutex.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual void WriteLine(std::string_view line) = 0;
};
std::shared_ptr<LineWriter> StdoutWriter();
std::shared_ptr<LineWriter> StderrWriter();
std::shared_ptr<LineWriter> DiscardWriter();

struct JSONHandlerOptions {
  // The minimum level; when unset, the live process default level (GetDefaultLogLevel) is read
  // on every check.
  std::optional<Level> min_level;
};

// The JSON-lines writer: one object per line with time, level, msg, then the bound attributes
// and the record's attributes. Bound attributes are formatted once, when bound.
HandlerPtr NewJSONHandler(std::shared_ptr<LineWriter> out, JSONHandlerOptions opts = {});

// Formats one record the way the JSON writer does, without bound attributes (for handlers that
// keep records and for tests).
std::string FormatJSONLine(const Record& record);

// The structured logger: hands records to its handler when the handler enables their level.
class StructuredLogger {
 public:
  explicit StructuredLogger(HandlerPtr handler, const core::Clock* clock = &core::SystemClock());

  const HandlerPtr& handler() const { return handler_; }
  bool Enabled(const core::Context& ctx, Level level) const {
    return handler_->Enabled(ctx, level);
  }
  // Builds a record stamped with the clock's wall time and hands it over when enabled.
  void LogAttrs(const core::Context& ctx, Level level, std::string_view msg,
                std::vector<Attr> attrs) const;
  std::shared_ptr<const StructuredLogger> With(std::vector<Attr> attrs) const;
  std::shared_ptr<const StructuredLogger> WithGroup(std::string name) const;

 private:
  HandlerPtr handler_;
  const core::Clock* clock_;
};
using StructuredLoggerPtr = std::shared_ptr<const StructuredLogger>;

// The live process default level (info, then VELLUMTIDE_LOG_LEVEL at process start).
Level GetDefaultLogLevel();
// Sets the default level from a name: lower-cased and trimmed, one of debug, analytics, info,
// warn, error, none. Any other text leaves the level unchanged.
void SetDefaultLogLevel(std::string_view name);
// Sets the default level to a level number.
void SetDefaultLogLevelValue(Level level);
// Sets the level unless VELLUMTIDE_LOG_LEVEL is non-empty, in which case it logs that it does
// not override it.
void SetDefaultLogLevelIfNotOverriden(Level level);
// Parses a level name as SetDefaultLogLevel does.
std::optional<Level> ParseLevelName(std::string_view name);
// Warn for a context cancellation (or anything wrapping one), error otherwise.
Level GetErrorLogLevel(const core::Error& err);

}  // namespace vt::logging
