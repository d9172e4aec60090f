#pragma once

// The `aws_dynamodb_partiql` batch processor: one PartiQL statement per message, the
// statements of a batch in BatchExecuteStatement calls of at most 25. Parameters come from a
// mapping that yields, per message, an array of attribute values in object form ({"S": "x"},
// {"N": "5"}, {"L": [...]}, ...). A read replaces the message with the item found, in the same
// object form; a refused statement flags its message, and a failed call those of its statements
// (the whole batch fails only when every call did).

#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "morva/public/service/value.h"
#include "pkg/blob/dynamodb/client.h"
#include "pkg/core/result.h"

namespace morva::impl::aws {

pub::service::ConfigSpec dynamoDBPartiQLSpec();

vt::core::Error RegisterDynamoDBPartiQL(pub::service::Environment& env);

// The object form of an attribute value, and back.
pub::service::Value AttributeValueToObjForm(const vt::blob::dynamodb::AttributeValue& v);
vt::core::Result<vt::blob::dynamodb::AttributeValue> ObjFormToAttributeValue(
    const pub::service::Value& v);

}  // namespace morva::impl::aws
