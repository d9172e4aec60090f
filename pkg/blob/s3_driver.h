#pragma once

#include <memory>
#include <string>

#include "pkg/blob/bucket_url.h"
#include "pkg/blob/driver.h"
#include "pkg/instrumentation/scope.h"

namespace vt::blob {

// Opens an "s3" bucket URL: host = bucket name; query "region", "endpoint" (an http or https
// base URL, for S3-compatible servers), "s3ForcePathStyle", "prefix" (applied by the caller),
// "awssdk" (accepted and ignored: there is one client). Credentials come from the default
// chain. The client makes one attempt per call. The scope logs what the driver cannot report
// to its caller (a failed abort of a multipart upload).
Result<DriverPtr> OpenS3Driver(const Context& ctx, const BucketURL& u,
                               std::shared_ptr<const instrumentation::Scope> scope);

// Opens the bucket named by the URL's host with credentials of an assumed role; only "region"
// of the query applies.
Result<DriverPtr> OpenS3DriverWithAssumeRole(const Context& ctx, const BucketURL& u,
                                             const std::string& role_arn,
                                             const std::string& duration_minutes,
                                             std::shared_ptr<const instrumentation::Scope> scope);

}  // namespace vt::blob
