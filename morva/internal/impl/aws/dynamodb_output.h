#pragma once

// The `aws_dynamodb` batch output: every message becomes one item, its attributes from
// interpolated string columns and from values found in the message's document; batches go out
// with BatchWriteItem in chunks of at most 25 items. A failed batch write falls back to single
// puts so that only the messages that still fail are reported; unprocessed items are sent
// again under the back-off.

#include <string>

#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "morva/public/service/value.h"
#include "pkg/blob/dynamodb/client.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace morva::impl::aws {

pub::service::ConfigSpec dynamoDBOutputSpec();

// Expiry times and back-off waits run on `clock`, which must outlive the environment.
vt::core::Error RegisterDynamoDBOutput(pub::service::Environment& env,
                                       vt::core::Clock& clock = vt::core::SystemClock());

// The attribute value of a document value: null NULL, text S, JSON number text S (as written),
// floats N (shortest, never in exponent form), integers N, booleans BOOL, objects M, arrays L,
// anything else S in its usual text form.
vt::blob::dynamodb::AttributeValue DocumentToAttributeValue(const pub::service::Value& v);

// The value at a dot path ("" the whole document; "~1" stands for "." and "~0" for "~" within a
// segment; "*" maps the rest of the path over an array); none when the path does not resolve.
std::optional<pub::service::Value> SelectPath(const pub::service::Value& doc,
                                              const std::string& path);

}  // namespace morva::impl::aws
