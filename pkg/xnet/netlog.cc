/*
 * Turns a message and its typed key/value fields into attributes on the process default logger;
 * the two entry points differ only in level.
 */
#include "pkg/xnet/netlog.h"

#include <vector>

#include "pkg/logging/logger.h"

namespace vt::xnet {
namespace {

void Log(logging::Level level, std::string_view msg, std::initializer_list<LogField> fields) {
  auto logger = logging::DefaultLogger();
  // Tested before the attributes are built, so a missing logger or a disabled level returns
  // without copying any key or value.
  if (!logger || !logger->Enabled(core::Context::Background(), level)) return;
  std::vector<logging::Attr> attrs;
  for (const auto& [key, value] : fields) {
    if (const auto* i = std::get_if<int64_t>(&value)) {
      attrs.push_back(logging::Int64Attr(std::string(key), *i));
    } else {
      attrs.push_back(logging::StringAttr(std::string(key), std::get<std::string>(value)));
    }
  }
  logger->LogAttrs(core::Context::Background(), level, msg, std::move(attrs));
}

}  // namespace

void LogDefaultInfo(std::string_view msg, std::initializer_list<LogField> fields) {
  Log(logging::LevelInfo, msg, fields);
}

void LogDefaultWarn(std::string_view msg, std::initializer_list<LogField> fields) {
  Log(logging::LevelWarn, msg, fields);
}

}  // namespace vt::xnet
