#pragma once

// What the produce batcher needs of the stream client, the object store and the stream metadata
// cache. Adapters over the agent's real clients implement these; tests use the fakes of
// testing/fakes.h.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/cache/cache.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/stream/pb/stream.pb.h"

namespace vt::stream::batcher {

// The stream service of the agent's virtual cluster.
class StreamClient {
 public:
  virtual ~StreamClient() = default;
  // The next file ID the control plane reserved for this agent (the client's file-ID queue).
  virtual core::Task<core::Result<uint64_t>> NextFileID(core::Context ctx) = 0;
  // Commits the files of one request in order; one response and one error entry per file.
  virtual core::Task<core::Result<streampb::PutFileBatchResponse>> PutFileBatch(
      core::Context ctx, std::shared_ptr<const streampb::PutFileBatchRequest> req) = 0;
  // The virtual cluster ID as text ("vci_..."), which names the cluster part of object keys.
  virtual std::string VirtualClusterID() const = 0;
};

// The contents of one file as handed to the object store. The store calls Close once its write
// of the bytes is over, successful or not; the bytes must not be touched after that.
class FileBytes {
 public:
  virtual ~FileBytes() = default;
  virtual std::string_view Bytes() const = 0;
  virtual void Close() = 0;
};

// The object store's whole-object upload.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  // Writes value under key in the bucket; part_size_hint sizes the upload parts. Closes value
  // exactly once when done with it (a value never closed is only never recycled).
  virtual core::Task<core::Error> PutBytes(core::Context ctx, std::string bucket_url,
                                           std::string key, std::shared_ptr<FileBytes> value,
                                           int64_t part_size_hint) = 0;
};

// The stream metadata cache that the Produce path read its topic metadata from.
class MetadataCache {
 public:
  virtual ~MetadataCache() = default;
  // Removes the entry the token was issued for, if it is still stored.
  virtual void DeleteToken(cache::Token token) = 0;
};

}  // namespace vt::stream::batcher
