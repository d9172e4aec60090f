#pragma once

// Where the client logs: leveled messages with alternating key-value pairs. The client asks
// Level() before building expensive texts, and never caches the answer.

#include <any>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace zolvane::zir {

// Higher is more verbose.
using LogLevel = int8_t;
inline constexpr LogLevel LogLevelNone = 0;
inline constexpr LogLevel LogLevelError = 1;
inline constexpr LogLevel LogLevelWarn = 2;
inline constexpr LogLevel LogLevelInfo = 3;
inline constexpr LogLevel LogLevelDebug = 4;

// "NONE", "ERROR", "WARN", "INFO", "DEBUG"; "NONE" for every value outside 1 to 4.
std::string_view LogLevelString(LogLevel level);

// Keys are texts; each value keeps its own type (a text, an integer, a duration, an error, a
// list). Implementations must accept concurrent calls.
using KeyVals = std::vector<std::any>;

class Logger {
 public:
  virtual ~Logger() = default;
  // The most verbose level the logger wants.
  virtual LogLevel Level() const = 0;
  virtual void Log(LogLevel level, std::string_view msg, const KeyVals& keyvals) = 0;
};

// Writes nothing; the default logger.
class nopLogger final : public Logger {
 public:
  LogLevel Level() const override { return LogLevelNone; }
  void Log(LogLevel, std::string_view, const KeyVals&) override {}
};

// Passes on what the inner logger's current level admits; with no inner logger, nothing.
class wrappedLogger final : public Logger {
 public:
  explicit wrappedLogger(std::shared_ptr<Logger> inner) : inner_(std::move(inner)) {}
  LogLevel Level() const override;
  void Log(LogLevel level, std::string_view msg, const KeyVals& keyvals) override;
  const std::shared_ptr<Logger>& inner() const { return inner_; }

 private:
  std::shared_ptr<Logger> inner_;
};

}  // namespace zolvane::zir
