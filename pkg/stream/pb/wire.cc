/*
 * Encodes protobuf messages into strings or caller buffers, and decodes bytes in two passes.
 * Decoding first walks the raw bytes against the message's descriptor, which yields the fixed
 * error texts, and only then lets the protobuf runtime merge them into the target. The walk
 * recurses into sub-messages and measures unknown fields without interpreting them. One UTF-8
 * validator serves the walk, the check of built messages and the repair of error texts.
 */
#include "pkg/stream/pb/wire.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>

#include <climits>
#include <cstdint>

#include "pkg/core/sprintf.h"

namespace vt::stream::pb {

namespace gp = google::protobuf;
using core::Error;
using core::Sprintf;

// Built on the first call and not deleted, so the reference stays valid even while other statics
// are destroyed at exit. Callers can compare against this one value with core::Is.
const Error& ErrInvalidLength() {
  static const Error* e = new Error("proto: negative length found during unmarshaling");
  return *e;
}
const Error& ErrIntOverflow() {
  static const Error* e = new Error("proto: integer overflow");
  return *e;
}
const Error& ErrUnexpectedEndOfGroup() {
  static const Error* e = new Error("proto: unexpected end of group");
  return *e;
}

size_t SizeVT(const gp::Message* m) { return m ? m->ByteSizeLong() : 0; }

core::Result<std::string> MarshalVT(const gp::Message* m) {
  std::string out;
  if (!m) return out;
  // ByteSizeLong also stores the sizes of nested messages, which SerializeWithCachedSizesToArray
  // then writes as length prefixes. It has to run first, and m must not change between the two
  // calls.
  size_t n = m->ByteSizeLong();
  if (n > static_cast<size_t>(INT_MAX)) return Error("proto: message too large to encode");
  out.resize(n);
  m->SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

core::Result<size_t> MarshalToVT(const gp::Message* m, std::span<uint8_t> buf) {
  size_t n = SizeVT(m);
  if (buf.size() < n) {
    return Error(Sprintf("proto: buffer of %d bytes is too small for %d", buf.size(), n));
  }
  // A null m has size 0, so this condition also keeps it from being dereferenced.
  if (n > 0) m->SerializeWithCachedSizesToArray(buf.data());
  return n;
}

core::Result<size_t> MarshalToSizedBufferVT(const gp::Message* m, std::span<uint8_t> buf) {
  size_t n = SizeVT(m);
  if (buf.size() < n) {
    return Error(Sprintf("proto: buffer of %d bytes is too small for %d", buf.size(), n));
  }
  // A 5-byte encoding in a 10-byte buffer starts at offset 5; the bytes before it are left
  // untouched.
  if (n > 0) m->SerializeWithCachedSizesToArray(buf.data() + (buf.size() - n));
  return n;
}

namespace {

// protoc-gen-go's Go name of a field ("invalidate_stream_ids" -> "InvalidateStreamIds"), used in
// the decoder's wrong-wire-type text.
std::string GoCamelCase(std::string_view s) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  std::string b;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '_' && i == 0) {
      b.push_back('X');
    } else if (c == '_' && i + 1 < s.size() && lower(s[i + 1])) {
      // The underscore goes only when a lowercase letter follows, so "shard_closed" gives
      // "ShardClosed" but "foo_1" keeps it as "Foo_1".
      continue;
    } else if (c >= '0' && c <= '9') {
      b.push_back(c);
    } else {
      if (lower(c)) c = static_cast<char>(c - 'a' + 'A');
      b.push_back(c);
      // Copies the rest of the lowercase run and moves i along with it, so only the first letter
      // of a run is raised.
      for (; i + 1 < s.size() && lower(s[i + 1]); i++) b.push_back(s[i + 1]);
    }
  }
  return b;
}

// The message's name as the decoder's texts give it: nested names joined by an underscore.
std::string ErrName(const gp::Descriptor* d) {
  std::string name = d->full_name();
  const std::string& pkg = d->file()->package();
  // The extra 1 drops the dot after the package: "streampb.GetRecordsResponse.EndOfShard" becomes
  // "GetRecordsResponse.EndOfShard", then the dot left becomes an underscore.
  if (!pkg.empty()) name = name.substr(pkg.size() + 1);
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = p[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    // Counts the continuation bytes that must follow, not the whole length of the sequence.
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence needs n + 1 bytes. A lone C3 at the end has 1 byte left and n = 1, so it is
    // refused before p[i + k] could read past the end.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; k++) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Smallest code point allowed for each n, which refuses overlong forms: C0 80 decodes to 0,
    // below 0x80. The next line also refuses surrogates, such as ED A0 80, which decodes to
    // 0xD800.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Walks the wire form of one message the way the generated decoders of the original toolchain
// do, so that malformed input fails with their texts before the protobuf runtime parses it.
class WireChecker {
 public:
  Error Check(const gp::Descriptor* d, const uint8_t* data, size_t len, int depth) {
    // The top-level message has depth 0, so 100 levels of nesting below it pass and the next one
    // fails. This bounds the recursion on hostile or broken input.
    if (depth > 100) return Error("proto: exceeded maximum recursion depth");
    size_t i = 0;
    while (i < len) {
      size_t tag_start = i;
      uint64_t wire;
      VT_RETURN_IF_ERROR(Varint(data, len, i, wire));
      int32_t field_num = static_cast<int32_t>(wire >> 3);
      int wire_type = static_cast<int>(wire & 7);
      // Tested before the field lookup, so it applies to known and unknown numbers alike. The end
      // tag of an unknown group does not arrive here, because Skip consumes the group whole.
      if (wire_type == 4) {
        return Error(Sprintf("proto: %s: wiretype end group for non-group", ErrName(d)));
      }
      // A tag is 32 bits and a field number at most 2^29-1; the protobuf runtime would read a
      // longer tag as its low 32 bits, a field this walk did not check.
      if (field_num <= 0 || wire > UINT32_MAX) {
        return Error(
            Sprintf("proto: %s: illegal tag %d (wire type %d)", ErrName(d), field_num, wire_type));
      }
      const gp::FieldDescriptor* f = d->FindFieldByNumber(field_num);
      if (!f) {
        // An unknown field is measured from its tag, groups included.
        size_t n = 0;
        VT_RETURN_IF_ERROR(Skip(data + tag_start, len - tag_start, n));
        // Skip can report a length beyond the input, since it steps over fixed-width and
        // length-delimited values without a bounds check. Without this test, i would pass len.
        if (n > len - tag_start) return core::ErrUnexpectedEOF();
        i = tag_start + n;
        continue;
      }
      VT_RETURN_IF_ERROR(Field(f, wire_type, data, len, i, depth));
    }
    return {};
  }

 private:
  static Error Varint(const uint8_t* data, size_t len, size_t& i, uint64_t& out) {
    out = 0;
    for (unsigned shift = 0;; shift += 7) {
      // Shifts 0 to 63 allow ten bytes; an eleventh would have shift 70. This test precedes the
      // end-of-input test, so ten continuation bytes at the very end give an overflow, not a
      // truncation.
      if (shift >= 64) return ErrIntOverflow();
      if (i >= len) return core::ErrUnexpectedEOF();
      uint8_t b = data[i++];
      // The low seven bits come first: AC 02 is 44 + (2 << 7) = 300.
      out |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) break;
    }
    return {};
  }

  // Reads a length prefix and checks that the payload lies inside the input.
  static Error Length(const uint8_t* data, size_t len, size_t& i, size_t& payload_len) {
    uint64_t v;
    VT_RETURN_IF_ERROR(Varint(data, len, i, v));
    if (static_cast<int64_t>(v) < 0) return ErrInvalidLength();
    // Varint leaves i at or below len, so the subtraction cannot wrap, whereas i + v could.
    if (v > len - i) {
      // A length that would carry the position past the largest integer is invalid; one that
      // merely runs past the input is a truncation.
      if (v > static_cast<uint64_t>(INT64_MAX) - i) return ErrInvalidLength();
      return core::ErrUnexpectedEOF();
    }
    payload_len = static_cast<size_t>(v);
    return {};
  }

  // Measures one field from its tag. Outside a group it returns after one value; within a group it
  // continues until depth is back to 0, so B3 06 08 01 B4 06 gives n = 6.
  static Error Skip(const uint8_t* data, size_t len, size_t& n) {
    size_t i = 0;
    int depth = 0;
    while (i < len) {
      uint64_t wire;
      VT_RETURN_IF_ERROR(Varint(data, len, i, wire));
      if (wire > UINT32_MAX) {
        return Error(Sprintf("proto: illegal tag %d (wire type %d)",
                             static_cast<int32_t>(wire >> 3), static_cast<int>(wire & 7)));
      }
      int wire_type = static_cast<int>(wire & 7);
      switch (wire_type) {
        case 0: {
          uint64_t v;
          VT_RETURN_IF_ERROR(Varint(data, len, i, v));
          break;
        }
        case 1:
          i += 8;
          break;
        case 2: {
          uint64_t v;
          VT_RETURN_IF_ERROR(Varint(data, len, i, v));
          if (static_cast<int64_t>(v) < 0) return ErrInvalidLength();
          // Keeps the addition below from wrapping; a length that merely exceeds the input is left
          // to the caller's comparison.
          if (v > static_cast<uint64_t>(INT64_MAX) - i) return ErrInvalidLength();
          i += static_cast<size_t>(v);
          break;
        }
        case 3:
          depth++;
          break;
        case 4:
          if (depth == 0) return ErrUnexpectedEndOfGroup();
          depth--;
          break;
        case 5:
          i += 4;
          break;
        default:
          return Error(Sprintf("proto: illegal wireType %d", wire_type));
      }
      if (depth == 0) {
        n = i;
        return {};
      }
    }
    return core::ErrUnexpectedEOF();
  }

  static int NaturalWireType(const gp::FieldDescriptor* f) {
    switch (f->type()) {
      case gp::FieldDescriptor::TYPE_DOUBLE:
      case gp::FieldDescriptor::TYPE_FIXED64:
      case gp::FieldDescriptor::TYPE_SFIXED64:
        return 1;
      case gp::FieldDescriptor::TYPE_FLOAT:
      case gp::FieldDescriptor::TYPE_FIXED32:
      case gp::FieldDescriptor::TYPE_SFIXED32:
        return 5;
      case gp::FieldDescriptor::TYPE_STRING:
      case gp::FieldDescriptor::TYPE_BYTES:
      case gp::FieldDescriptor::TYPE_MESSAGE:
        return 2;
      case gp::FieldDescriptor::TYPE_GROUP:
        return 3;
      default:
        // Varint covers the remaining types: integers, zigzag integers, bools and enums.
        return 0;
    }
  }

  static Error Scalar(int wire_type, const uint8_t* data, size_t len, size_t& i) {
    if (wire_type == 0) {
      uint64_t v;
      return Varint(data, len, i, v);
    }
    size_t w = wire_type == 1 ? 8 : 4;
    if (len - i < w) return core::ErrUnexpectedEOF();
    i += w;
    return {};
  }

  Error Field(const gp::FieldDescriptor* f, int wire_type, const uint8_t* data, size_t len,
              size_t& i, int depth) {
    int natural = NaturalWireType(f);
    // Repeated numeric fields are accepted both as one length-delimited run and as separately
    // tagged values, whichever form the sender chose.
    bool packable = f->is_repeated() && natural != 2 && natural != 3;
    if (wire_type != natural && !(packable && wire_type == 2)) {
      return Error(
          Sprintf("proto: wrong wireType = %d for field %s", wire_type, GoCamelCase(f->name())));
    }
    if (wire_type != 2) return Scalar(wire_type, data, len, i);
    size_t n = 0;
    VT_RETURN_IF_ERROR(Length(data, len, i, n));
    const uint8_t* payload = data + i;
    // The position moves past the payload before its contents are examined; the checks below use
    // their own index within the payload.
    i += n;
    if (packable) {
      // Elements are bounded by n, not by len, so a value cut off at the end of the run fails even
      // when more input follows.
      size_t j = 0;
      while (j < n) VT_RETURN_IF_ERROR(Scalar(natural, payload, n, j));
      return {};
    }
    if (f->type() == gp::FieldDescriptor::TYPE_MESSAGE) {
      // Map fields take this path too, since each map entry is itself a message.
      return Check(f->message_type(), payload, n, depth + 1);
    }
    if (f->type() == gp::FieldDescriptor::TYPE_STRING &&
        f->file()->syntax() == gp::FileDescriptor::SYNTAX_PROTO3 &&
        !ValidUTF8(std::string_view(reinterpret_cast<const char*>(payload), n))) {
      return Error(Sprintf("proto: field %s contains invalid UTF-8", f->full_name()));
    }
    return {};
  }
};

Error CheckUTF8Rec(const gp::Message& m, int depth) {
  if (depth > 100) return {};
  const gp::Reflection* r = m.GetReflection();
  std::vector<const gp::FieldDescriptor*> fields;
  // Lists only fields that are set, in field-number order, which decides which bad string is
  // reported first.
  r->ListFields(m, &fields);
  for (const gp::FieldDescriptor* f : fields) {
    if (f->type() == gp::FieldDescriptor::TYPE_STRING) {
      auto bad = [&] {
        return Error(Sprintf("proto: field %s contains invalid UTF-8", f->full_name()));
      };
      if (f->is_repeated()) {
        for (int k = 0; k < r->FieldSize(m, f); k++) {
          // Reflection may return a reference into this buffer, so it must outlive the validation
          // call.
          std::string scratch;
          if (!ValidUTF8(r->GetRepeatedStringReference(m, f, k, &scratch))) return bad();
        }
      } else {
        std::string scratch;
        if (!ValidUTF8(r->GetStringReference(m, f, &scratch))) return bad();
      }
    } else if (f->type() == gp::FieldDescriptor::TYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int k = 0; k < r->FieldSize(m, f); k++) {
          VT_RETURN_IF_ERROR(CheckUTF8Rec(r->GetRepeatedMessage(m, f, k), depth + 1));
        }
      } else {
        VT_RETURN_IF_ERROR(CheckUTF8Rec(r->GetMessage(m, f), depth + 1));
      }
    }
  }
  return {};
}

}  // namespace

Error UnmarshalVT(std::string_view data, gp::Message* m) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  // The walk finishes before anything is merged, so input it refuses leaves m as it was.
  VT_RETURN_IF_ERROR(WireChecker().Check(m->GetDescriptor(), p, data.size(), 0));
  if (data.size() > static_cast<size_t>(INT_MAX)) return Error("proto: message too large");
  gp::io::CodedInputStream in(p, static_cast<int>(data.size()));
  // Merging adds to the contents of m instead of clearing them. ConsumedEntireMessage makes sure
  // parsing stopped at the end of the input and not at an end-group tag.
  if (!m->MergeFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    return Error("proto: cannot parse invalid wire-format data");
  }
  return {};
}

Error CheckUTF8(const gp::Message& m) { return CheckUTF8Rec(m, 0); }

bool IsValidUTF8(std::string_view s) { return ValidUTF8(s); }

std::string SanitizeUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    // Take the longest valid sequence starting here (1 to 4 bytes), else replace one byte.
    size_t take = 0;
    for (size_t n = 1; n <= 4 && i + n <= s.size(); n++) {
      // No proper prefix of a multi-byte character is valid, so the first length that validates is
      // exactly one character.
      if (ValidUTF8(s.substr(i, n))) {
        take = n;
        break;
      }
    }
    if (take == 0) {
      // One replacement per byte: the surrogate form ED A0 80 turns into three U+FFFD, and
      // scanning resumes at the very next byte.
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(s.substr(i, take));
      i += take;
    }
  }
  return out;
}

std::string EnumText(const gp::EnumDescriptor* d, int value) {
  if (d) {
    if (const gp::EnumValueDescriptor* v = d->FindValueByNumber(value)) return v->name();
  }
  // Proto3 enums can hold numbers the schema does not name, so an unnamed value is normal here, as
  // is a null descriptor.
  return std::to_string(value);
}

}  // namespace vt::stream::pb
