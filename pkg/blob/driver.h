#pragma once

// The portable bucket layer: one small interface over every object store the agent can use
// (S3, local directories, process memory). Bucket kinds add breakers, fault points and resumes
// on top of it. Every call blocks the calling thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/blob/types.h"

namespace vt::blob {

class Driver {
 public:
  virtual ~Driver() = default;
  // Bytes [offset, offset+length) of the object; a negative length reads to its end, 0 reads
  // nothing. A range past the end of the object is cut at the end.
  virtual Result<ReadStreamPtr> NewRangeReader(const Context& ctx, const std::string& key,
                                               int64_t offset, int64_t length) = 0;
  // Bytes [offset, offset+length) of the object in place, all of them, when the driver can hand
  // them over without reading them; nullopt otherwise (the caller reads them instead, and that
  // read reports what is wrong).
  virtual std::optional<MappedRange> MapRange(const Context&, const std::string&, int64_t,
                                              int64_t) {
    return std::nullopt;
  }
  // The object exists once the writer's Close returned no error.
  virtual Result<WriteStreamPtr> NewWriter(const Context& ctx, const std::string& key,
                                           const BucketWriterOptions& opts) = 0;
  // Stores the whole object in one call.
  virtual Error Upload(const Context& ctx, const std::string& key, std::string_view data,
                       const BucketWriterOptions& opts);
  virtual Error Delete(const Context& ctx, const std::string& key) = 0;
  // A lazy listing in key order; failures surface from Next.
  virtual ListIteratorPtr List(const BucketListOptions& opts) = 0;
  virtual Result<ObjectAttributes> Attributes(const Context& ctx, const std::string& key) = 0;
  virtual Result<std::string> SignedURL(const Context& ctx, const std::string& key,
                                        const SignedURLOptions& opts) = 0;
};
using DriverPtr = std::shared_ptr<Driver>;

// Keys are stored under prefix + key; listings strip the prefix again.
DriverPtr NewPrefixedDriver(DriverPtr inner, std::string prefix);

// A process-memory bucket.
// An in-memory bucket holds at most this many bytes of object data unless its URL says
// otherwise (mem://name?max_bytes=N).
inline constexpr int64_t kDefaultMemBucketMaxBytes = int64_t{1} << 30;
DriverPtr NewMemDriver(int64_t max_bytes = kDefaultMemBucketMaxBytes);

// The steps that make a local-file write durable, in the order every write takes them. A write
// is reported done only after the last one.
enum class FileSyncStep {
  kSyncData,     // the data's temporary file synced
  kSyncAttrs,    // the attributes' temporary file synced
  kRenameAttrs,  // the attributes renamed into place
  kRenameData,   // the data renamed into place: from here on the object exists
  kSyncDir,      // a directory whose entries the write changed (or created) synced
};
std::string_view FileSyncStepName(FileSyncStep step);

struct FileDriverOptions {
  // Called before each step with the path the step acts on; an error fails the write there.
  std::function<Error(FileSyncStep step, const std::string& path)> sync_hook;
};

// A bucket over an existing local directory. Keys that would resolve outside it are refused.
// A write is synced (data, attributes, renames, directories) before its Close returns. Opening
// removes the temporary files of writes that never finished once they are a day old (younger
// ones may belong to another process writing into the same directory).
Result<DriverPtr> NewFileDriver(const std::string& dir, FileDriverOptions opts = {});

// Lists `entries` (sorted by key) with the prefix and delimiter rules of a flat listing.
ListIteratorPtr NewSliceListIterator(std::vector<ListEntry> entries, const BucketListOptions& opts);

}  // namespace vt::blob
