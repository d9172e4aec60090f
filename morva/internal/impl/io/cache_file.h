#pragma once

// The `file` cache: one file per key inside a directory, the key being the file's path relative
// to it. Keys that climb out of the directory are refused before anything is opened, and every
// path is resolved beneath the directory by the kernel, so a symbolic link cannot lead out
// either. Items never expire. Calls run on the cache's own threads.

#include <memory>
#include <string>

#include "morva/internal/bundle/management.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/public/service/cache.h"

namespace morva::impl::io {

docs::ComponentSpec FileCacheSpec();

// The directory is neither tested nor created.
vt::core::Result<std::shared_ptr<pub::service::Cache>> newFileCacheFromConfig(
    const docs::ParsedConfig& conf);

// The relative path a key names inside the directory, cleaned lexically; an error for a key
// that leaves the directory or holds a NUL byte.
vt::core::Result<std::string> FileCacheKeyPath(const std::string& key);

vt::core::Error RegisterFileCache(bundle::Environment& env);

}  // namespace morva::impl::io
