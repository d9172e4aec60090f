#pragma once

// The `aws_s3` input: walks the keys of a bucket in pages of 100, each page starting after the
// last key of the one before, and cuts every object into messages with the configured scanner;
// the input ends after a page with no object. Every message carries the object's key, bucket,
// modification time, content type and encoding, and user metadata. An object's source is
// settled only once its messages were acknowledged: with `delete_objects` it is deleted then,
// and not at all when delivery failed (the failed batch is read again).

#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "pkg/core/result.h"

namespace morva::impl::aws {

pub::service::ConfigSpec s3InputSpec();

vt::core::Error RegisterS3Input(pub::service::Environment& env);

}  // namespace morva::impl::aws
