#pragma once

// The `aws_s3` input: walks the keys of a bucket in pages of 100, each page starting after the
// last key of the one before, and cuts every object into messages with the configured scanner;
// the input ends after a page with no object. With `sqs.url` it reads the objects named by S3
// event notifications of a queue instead and never ends: a notification is deleted once every
// object it names was delivered, and pushed back into the queue when one failed. Every message
// carries the object's key, bucket, modification time, content type and encoding, and user
// metadata. An object's source is settled only once its messages were acknowledged: with
// `delete_objects` it is deleted then, and not at all when delivery failed (the failed batch is
// read again).

#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "morva/public/service/resources.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace morva::impl::aws {

pub::service::ConfigSpec s3InputSpec();

// The input of a parsed `aws_s3` block; the download delay and the pause after an empty receive
// run on `clock`.
vt::core::Result<std::shared_ptr<pub::service::BatchInput>> NewS3ReaderFromParsed(
    const pub::service::ParsedConfig& conf, pub::service::Resources res,
    vt::core::Clock& clock = vt::core::SystemClock());

vt::core::Error RegisterS3Input(pub::service::Environment& env);

}  // namespace morva::impl::aws
