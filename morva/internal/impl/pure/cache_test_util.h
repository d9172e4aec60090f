/*
 * Folds the outcome of a cache call into one string, so a test can check a value or a failure with
 * a single equality. Got marks failures with "error: " to set them apart from values; the writes
 * return the bare error text, empty on success.
 */
#pragma once

// Calls on a cache run to completion, for the cache tests.

#include <optional>
#include <string>

#include "morva/public/service/cache.h"
#include "pkg/core/executor.h"

namespace morva::impl::pure::testing {

// Compared with what Got returns, hence the prefix; kExists is compared with Added, which puts
// none.
inline constexpr const char* kMissing = "error: key does not exist";
inline constexpr const char* kExists = "key already exists";

// The value, or the error's text.
inline std::string Got(pub::service::Cache& c, const std::string& key) {
  vt::core::Result<std::string> r = vt::core::RunSync(c.Get(vt::core::Context::Background(), key));
  return r.ok() ? *r : "error: " + r.error().message();
}
// Empty on success, else the error's text.
inline std::string Put(pub::service::Cache& c, const std::string& key, const std::string& value,
                       std::optional<vt::core::Duration> ttl = std::nullopt) {
  // Without a TTL the choice is left to the cache.
  vt::core::Error e = vt::core::RunSync(c.Set(vt::core::Context::Background(), key, value, ttl));
  return e ? e.message() : "";
}
inline std::string Added(pub::service::Cache& c, const std::string& key, const std::string& value,
                         std::optional<vt::core::Duration> ttl = std::nullopt) {
  vt::core::Error e = vt::core::RunSync(c.Add(vt::core::Context::Background(), key, value, ttl));
  return e ? e.message() : "";
}
inline std::string Deleted(pub::service::Cache& c, const std::string& key) {
  vt::core::Error e = vt::core::RunSync(c.Delete(vt::core::Context::Background(), key));
  return e ? e.message() : "";
}

}  // namespace morva::impl::pure::testing
