#pragma once

// The `aws_s3` output: every message of a batch becomes one object whose key, content headers,
// storage class and tags are interpolated per message; message metadata becomes the object's
// user metadata. Bodies above 5 MiB go up as multipart uploads of 5 MiB parts, five at a time,
// and a failed multipart upload is aborted. Header values computed from messages that hold CR
// or LF, and metadata that is not US-ASCII, fail their message instead of reaching the request.

#include <memory>

#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "pkg/core/result.h"

namespace morva::impl::aws {

pub::service::ConfigSpec s3OutputSpec();

vt::core::Error RegisterS3Output(pub::service::Environment& env);

}  // namespace morva::impl::aws
