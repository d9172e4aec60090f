#pragma once

// Protobuf messages, number lists and lists of values as "any" log values.

#include <google/protobuf/message.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "pkg/logging/attr.h"

namespace vt::logging {

// A copy of the message, written as a JSON object of its fields under their schema names with
// empty fields left out; enumerations and 64-bit integers are written as numbers. An absent
// message (nullptr) is written as null.
Value ProtoValue(const google::protobuf::Message* message);
// Appends the JSON form described above.
void AppendProtoJSON(std::string* out, const google::protobuf::Message& message);

// A list of messages (copied), written as a JSON array of objects.
Value ProtoListValue(const std::vector<const google::protobuf::Message*>& messages);

// A list of numbers, written as a JSON array; its text is "[1 2 3]".
Value Int64sValue(std::vector<int64_t> list);
Value Uint64sValue(std::vector<uint64_t> list);

// A list of values, written as a JSON array of their JSON forms; its text is the same.
Value ValuesValue(std::vector<Value> list);

}  // namespace vt::logging
