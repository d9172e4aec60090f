#include "zolvane/pkg/zir/logger.h"

namespace zolvane::zir {

std::string_view LogLevelString(LogLevel level) {
  switch (level) {
    case LogLevelError:
      return "ERROR";
    case LogLevelWarn:
      return "WARN";
    case LogLevelInfo:
      return "INFO";
    case LogLevelDebug:
      return "DEBUG";
    default:
      return "NONE";
  }
}

LogLevel wrappedLogger::Level() const { return inner_ ? inner_->Level() : LogLevelNone; }

void wrappedLogger::Log(LogLevel level, std::string_view msg, const KeyVals& keyvals) {
  if (!inner_) return;
  if (level <= inner_->Level()) inner_->Log(level, msg, keyvals);
}

}  // namespace zolvane::zir
