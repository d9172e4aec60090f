#include "pkg/blob/access_check.h"

#include <openssl/rand.h>

#include "pkg/core/sprintf.h"
#include "pkg/ids/uuid.h"
#include "pkg/logging/logger.h"
#include "pkg/xsync/fatal.h"

namespace vt::blob {

namespace {

constexpr auto kCheckTimeout = std::chrono::seconds(15);
constexpr auto kOldFileAge = std::chrono::minutes(15);
constexpr int kMaxExamined = 1000;

}  // namespace

Error CheckBucketAccess(const Context& parent, Store& store, const instrumentation::Scope& scope,
                        std::string_view bucket_url, std::string_view prefix, core::Clock& clock) {
  const auto& log = scope.Logger();
  log.Info(parent, "verifying access to object storage");
  auto p = core::WithTimeout(parent, kCheckTimeout, clock);
  Context ctx = p.first;
  struct Cancel {
    core::CancelFunc f;
    ~Cancel() { f(); }
  } cancel{p.second};

  const std::string dir = core::Sprintf("%s/permissions/", prefix);
  const std::string key = core::Sprintf("%spermissions_file_%s", dir, ids::NewRandomUUIDString());

  if (Error e = store.PutBytes(ctx, bucket_url, key, NewUnpooledBytes("s"), PutStreamOptions{})) {
    return core::Errorf("error performing initial create request: %w", e);
  }
  if (auto got = store.GetBytes(ctx, bucket_url, key); !got.ok()) {
    return core::Errorf("error performing initial get: %w", got.error());
  }
  if (Error e = store.Delete(ctx, bucket_url, key)) {
    return core::Errorf("error performing initial delete request: %w", e);
  }
  auto it = store.List(ctx, bucket_url, dir);
  if (!it.ok()) return core::Errorf("error performing initial list request: %w", it.error());

  const core::WallTime cutoff = clock.WallNow() - kOldFileAge;
  bool cleaned = false;
  for (int i = 0; i < kMaxExamined; ++i) {
    auto entry = (*it)->Next(ctx);
    if (!entry.ok()) {
      if (core::Is(entry.error(), core::ErrEOF())) break;
      if (cleaned) {
        log.Warn(ctx, "failed to list more files, starting anyway", logging::Error(entry.error()));
        break;
      }
      return core::Errorf("error performing initial list request: %w", entry.error());
    }
    if (entry->mod_time >= cutoff) continue;
    if (entry->key.compare(0, dir.size(), dir) != 0) {
      log.Warn(ctx, "encountered file without correct prefix",
               logging::StringAttr("prefix", entry->key));
      continue;
    }
    log.Info(ctx, "Cleaning up an old permission file", logging::StringAttr("path", entry->key));
    if (Error e = store.Delete(ctx, bucket_url, entry->key)) {
      if (cleaned) {
        log.Warn(ctx, "failed to perform cleanup, starting anyway", logging::Error(e));
        break;
      }
      return core::Errorf("error performing delete request: %w", e);
    }
    cleaned = true;
  }
  log.Info(ctx, "done verifying access to object storage");
  return {};
}

Error VerifyObjectStorageAccess(const Context& ctx, Store& store,
                                const instrumentation::Scope& scope,
                                std::string_view virtual_cluster_id,
                                std::string_view ingestion_bucket_url,
                                std::string_view compaction_bucket_url) {
  auto check = [&](std::string_view url) -> Error {
    if (virtual_cluster_id.empty()) {
      return Error("virtualClusterID cannot be empty for checkBucketAccess");
    }
    Error e = CheckBucketAccess(ctx, store, scope, url,
                                core::Sprintf("vellumtide/%s", virtual_cluster_id));
    if (e) {
      return core::Errorf("error verifying access to object storage for bucket URL: %s, err: %w",
                          url, e);
    }
    return {};
  };
  VT_RETURN_IF_ERROR(check(ingestion_bucket_url));
  if (compaction_bucket_url != ingestion_bucket_url)
    VT_RETURN_IF_ERROR(check(compaction_bucket_url));
  return {};
}

}  // namespace vt::blob
