#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vt::xnet {

using LogField = std::pair<std::string_view, std::variant<int64_t, std::string>>;

// Lines of the network helpers, written on the process default logger.
void LogDefaultInfo(std::string_view msg, std::initializer_list<LogField> fields);
void LogDefaultWarn(std::string_view msg, std::initializer_list<LogField> fields);

}  // namespace vt::xnet
