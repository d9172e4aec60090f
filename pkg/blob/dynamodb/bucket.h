#pragma once

// The bucket kind of "dynamodb" bucket URLs: files kept in a files table and a chunks table.
// Small files written in one piece are one inline item; larger ones, and every streamed file,
// are subranges of 64 KiB chunks plus a terminator item, written after the subranges, so a file
// is visible only once it is complete. Reads load the whole requested range when opened.

#include <memory>
#include <string>

#include "pkg/blob/bucket.h"
#include "pkg/blob/dynamodb/table.h"
#include "pkg/instrumentation/scope.h"

namespace vt::blob::dynamodb {

// The flush threshold of a streamed writer.
inline constexpr size_t kStreamingBufferMaxBytes = 8 * 1024 * 1024;

struct BucketOptions {
  // The name that ends both table names ("local" without a deployment environment).
  std::string environment_name = "local";
  size_t streaming_buffer_max_bytes = kStreamingBufferMaxBytes;
  core::Clock* clock = &core::SystemClock();
};

std::string FilesTableName(const std::string& ns, const std::string& env);
std::string ChunksTableName(const std::string& ns, const std::string& env);

// Makes sure both tables exist (creating the missing ones) and returns the bucket.
Result<BucketPtr> NewDynamoDBBucket(const core::Context& ctx,
                                    std::shared_ptr<const instrumentation::Scope> scope,
                                    const std::string& table_namespace, ClientPtr client,
                                    const CircuitBreakerBuilders& cb, BucketOptions opts = {});

// Every index i in [start, end) inside bytes must hold 0.
Error EnsureBytesBlank(std::string_view bytes, int64_t start, int64_t end);

}  // namespace vt::blob::dynamodb
