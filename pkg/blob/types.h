#pragma once

// Value types and interfaces shared by the object store and its bucket kinds.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/core/timefmt.h"
#include "pkg/stream/streamtypes/streamtypes.h"

namespace vt::blob {

using core::Context;
using core::Error;
using core::Result;
using stream::streamtypes::ReadCloseStream;
using stream::streamtypes::WriteCloseStream;

using Metadata = std::map<std::string, std::string>;

// The not-found error of every bucket kind; match with core::Is(err, ErrNotFound()).
const Error& ErrNotFound();
// An error that says the key was not found, wrapping ErrNotFound().
Error NotFoundError(std::string_view key);

struct PutStreamOptions {
  int64_t PartSizeHint = 0;  // 0 or less: the default part size
  int64_t Concurrency = 0;   // 0 or less: 1
  Metadata metadata;
};

struct SignedURLOptions {
  core::Duration Expiry{0};
  std::string Method;
  std::string ContentType;
};

// The bytes handed to PutBytes. The bucket calls Close once its write is over; after that the
// bytes must not be touched.
class PooledBytes {
 public:
  virtual ~PooledBytes() = default;
  virtual std::string_view Bytes() const = 0;
  virtual Error Close() = 0;
};
using PooledBytesPtr = std::shared_ptr<PooledBytes>;

// Plain bytes whose Close does nothing.
PooledBytesPtr NewUnpooledBytes(std::string bytes);

struct ListEntry {
  std::string key;
  core::WallTime mod_time{};
  int64_t size = 0;
  std::string md5;  // raw digest bytes; may be empty
  bool is_dir = false;
};

// Next returns the next entry, and core::ErrEOF() after the last one.
class ListIterator {
 public:
  virtual ~ListIterator() = default;
  virtual Result<ListEntry> Next(const Context& ctx) = 0;
};
using ListIteratorPtr = std::unique_ptr<ListIterator>;

// Bytes of an object that a bucket hands over in place instead of reading them into a buffer (a
// local file's pages, mapped read-only from the page cache), valid while `owner` is held. `held`
// is what the owner keeps in memory (bytes.size() when it says less): a cache that keeps the
// range charges that much.
struct MappedRange {
  std::string_view bytes;
  std::shared_ptr<const void> owner;
  size_t held = 0;
};

struct ObjectAttributes {
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  Metadata metadata;
  core::WallTime create_time{};
  core::WallTime mod_time{};
  int64_t size = 0;
  std::string md5;  // raw digest bytes
  std::string etag;
  std::string version_id;  // the store's version of the object, where it keeps versions
};

struct BucketListOptions {
  std::string prefix;
  std::string delimiter;
};

struct BucketWriterOptions {
  int64_t buffer_size = 0;  // part size in bytes
  int64_t max_concurrency = 0;
  std::string content_type;
  Metadata metadata;
};

using ReadStreamPtr = std::unique_ptr<ReadCloseStream>;
// A reader over bytes already in memory (an answer read whole).
ReadStreamPtr NewStringReader(std::string bytes);
using WriteStreamPtr = std::unique_ptr<WriteCloseStream>;

}  // namespace vt::blob
