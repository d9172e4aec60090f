#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace vt::config {

// Receives the loader's info lines: a message and one attribute (key, value).
using EnvFileLog =
    std::function<void(std::string_view message, std::string_view key, std::string_view value)>;

// Applies one of the runtime variables the loader exported (worker threads, collection target,
// memory limit, log level). Returns an error for a value it cannot use.
using RuntimeVariableHook = std::function<core::Error(const std::string& key, const std::string& value)>;

// Loads the environment files of `service` below `base_dir`/config: the service folder, then
// "common", each from the most specific file (region/environment/suffix) to the folder's own,
// exporting every key the process environment does not hold yet.
core::Error LoadConfig(const EnvFileLog& log, const std::string& base_dir,
                       const std::string& service, const RuntimeVariableHook& runtime_hook = {});

// Parses one environment file's text. Keys given twice take their later value.
core::Result<std::map<std::string, std::string>> ParseEnvFile(std::string_view content);
// Reads and parses a file; a missing file gives an empty map and *missing = true.
core::Result<std::map<std::string, std::string>> ReadEnvFile(const std::string& path,
                                                              bool* missing);

// Joins path components, dropping empty ones, and cleans the result lexically.
std::string JoinClean(std::initializer_list<std::string_view> parts);

}  // namespace vt::config
