#pragma once

// Object reads over HTTP shared by the S3, Azure Blob and Cloud Storage clients: the Range of a
// read, the checks that turn a streamed answer into the object's bytes, and the error of an
// answer whose body could not be read whole.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/blob/types.h"
#include "pkg/core/executor.h"
#include "pkg/xhttp/client.h"

namespace vt::blob {

// The Range header value of a read of `length` bytes at `offset` ("bytes=o-" to the end for a
// negative length); none for a whole object. A length of 0 is not a read.
std::optional<std::string> RangeHeaderValue(int64_t offset, int64_t length);

// The request options of such a read: the answer is streamed and, for a ranged read, capped at
// the length asked for.
void PrepareRangeRead(xhttp::Request& req, int64_t offset, int64_t length);

// `err` (the error of a failed answer), extended by the reason the answer's body could not be
// read whole, when it could not: over the answer's cap (ErrBodyTooLarge) or cut short. Both
// stay attached, so callers still see the status's own error as well. `err` itself otherwise.
Error WithAnswerBodyError(Error err, const xhttp::Response& resp);

// The error of a failed answer whose service names its errors by code: `text` carrying
// `payload`, over ErrNotFound when `not_found`, else over the service's error code (which
// carries an instrumentation::APIErrorCodePayload), extended as WithAnswerBodyError does.
Error CodedAnswerError(std::string text, std::shared_ptr<const core::ErrorPayload> payload,
                       const std::string& code, bool not_found, const xhttp::Response& resp);

// The object's bytes from the streamed answer to a read, as a stream that reads on from the
// connection. 206 answers a ranged read and 200 a whole one; a 200 to a ranged read is refused
// (the server sent the whole object), and so is a 206 whose Content-Range is not the range asked
// for (cut short only where the object ends) or whose length is not that of its range. 416 (the
// range starts at or past the end) reads nothing.
// Any other status fails with to_error over the answer, its error body read up to 64 KiB.
// `what` names the call in errors ("s3: GetObject \"key\"").
core::Task<Result<ReadStreamPtr>> RangeReadAnswer(
    core::Context ctx, xhttp::Response resp, int64_t offset, int64_t length, std::string what,
    std::function<Error(const xhttp::Response&)> to_error);

}  // namespace vt::blob
