#pragma once

// Encoding and decoding of the control-plane wire messages (the protoc-generated types of this
// directory). The generated code writes fields in ascending field-number order, leaves proto3
// zero values out, packs repeated scalars, and writes retained unknown fields after the known
// ones; these functions add the decoder's error texts and the null-message conventions that the
// rest of the agent relies on.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace google::protobuf {
class Message;
class EnumDescriptor;
}  // namespace google::protobuf

namespace vt::stream::pb {

// Decoder errors shared by every message type.
const core::Error& ErrInvalidLength();         // "proto: negative length found during unmarshaling"
const core::Error& ErrIntOverflow();           // "proto: integer overflow"
const core::Error& ErrUnexpectedEndOfGroup();  // "proto: unexpected end of group"

// Exact encoded size, unknown fields included; 0 for a null message.
size_t SizeVT(const google::protobuf::Message* m);

// The encoding of m (empty for a null message).
core::Result<std::string> MarshalVT(const google::protobuf::Message* m);

// Writes the encoding into the first SizeVT(m) bytes of buf and returns that count; fails
// without writing when buf is too small.
core::Result<size_t> MarshalToVT(const google::protobuf::Message* m, std::span<uint8_t> buf);

// Writes the encoding so that it ends exactly at the end of buf and returns its length n (the
// encoding occupies the last n bytes). Fails without writing when buf is too small.
core::Result<size_t> MarshalToSizedBufferVT(const google::protobuf::Message* m,
                                            std::span<uint8_t> buf);

// Decodes data into m, merging with what m already holds: scalars are replaced by the last
// occurrence, repeated fields appended, sub-messages merged, unknown fields kept. Malformed input
// fails with the decoder's texts ("proto: wrong wireType = 0 for field Code", ErrIntOverflow,
// "unexpected EOF", ...) and leaves m unchanged. String fields must hold valid UTF-8.
core::Error UnmarshalVT(std::string_view data, google::protobuf::Message* m);

// Checks that every string field of m, at any depth, holds valid UTF-8, as the transport's codec
// requires before anything is sent. The error names the first offending field.
core::Error CheckUTF8(const google::protobuf::Message& m);

// Whether s is valid UTF-8 (no surrogates, no overlong forms).
bool IsValidUTF8(std::string_view s);
// s with every byte that does not begin or continue a valid UTF-8 sequence replaced by U+FFFD,
// for texts of our own (error messages) that must go into string fields.
std::string SanitizeUTF8(std::string_view s);

// Text form of an enum value: its name, or its decimal number when the enum has no such value.
std::string EnumText(const google::protobuf::EnumDescriptor* d, int value);

template <class E>
std::string EnumText(E value);

}  // namespace vt::stream::pb

#include <google/protobuf/generated_enum_reflection.h>

namespace vt::stream::pb {
template <class E>
std::string EnumText(E value) {
  return EnumText(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}
}  // namespace vt::stream::pb
