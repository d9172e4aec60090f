/*
 * Turns protobuf messages and lists into log values that hold their own data and render it when
 * asked. The public functions at the end wrap copied or moved-in data in a small AnyValue
 * subclass, whose AppendJSON and Text do the writing. Messages go through AppendProtoJSON, which
 * walks the set fields by reflection and hands each value to AppendFieldValue; that calls back
 * into AppendProtoJSON for a nested message, so the recursion follows the message's nesting. All
 * writers append to the caller's string and never clear it.
 */
#include "pkg/logging/proto_value.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <charconv>

#include "pkg/core/base64.h"

namespace vt::logging {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Used here with integers of at most 64 bits, whose longest text is 20 characters, as in
// -9223372036854775808. The buffer therefore cannot run out, and the error code of to_chars is not
// checked. to_chars writes no terminator, so r.ptr marks the end of the digits.
template <class N>
void AppendNumber(std::string* out, N v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out->append(buf, r.ptr);
}

// Base64 text has no character that JSON must escape, so plain quotes are enough. The core::
// prefix matters: without it the call would find this function and recurse.
void AppendBase64(std::string* out, const std::string& bytes) {
  out->push_back('"');
  core::AppendBase64(out, bytes);
  out->push_back('"');
}

// One value of a field; index < 0 for a singular field.
void AppendFieldValue(std::string* out, const Message& m, const Reflection* r,
                      const FieldDescriptor* f, int index) {
  // Reflection has separate getters for singular and repeated fields, and calling the wrong kind
  // is a fatal error, so each case below picks by this flag.
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      AppendNumber(out, rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      return;
    case FieldDescriptor::CPPTYPE_INT64:
      AppendNumber(out, rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      return;
    case FieldDescriptor::CPPTYPE_UINT32:
      AppendNumber(out, rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      return;
    case FieldDescriptor::CPPTYPE_UINT64:
      AppendNumber(out, rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      return;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      AppendJSONFloat(out, rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
      return;
    case FieldDescriptor::CPPTYPE_FLOAT:
      AppendJSONFloat(out, rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
      return;
    case FieldDescriptor::CPPTYPE_BOOL:
      out->append((rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false");
      return;
    case FieldDescriptor::CPPTYPE_ENUM:
      // Read as a number, so a value the schema has no name for is still written.
      AppendNumber(out, rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
      return;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      // string and bytes share one C++ type; only the declared type tells them apart. Bytes need
      // not be valid UTF-8, hence base64.
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        AppendBase64(out, s);
      } else {
        AppendJSONString(out, s);
      }
      return;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      AppendProtoJSON(out, rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
      return;
  }
}

// Reflection shows a map as a repeated field of entry messages, each with a singular key and
// value. An int32 key 5 with the bool value true comes out as {"5":true}.
void AppendMapField(std::string* out, const Message& m, const Reflection* r,
                    const FieldDescriptor* f) {
  out->push_back('{');
  const int n = r->FieldSize(m, f);
  for (int i = 0; i < n; ++i) {
    const Message& entry = r->GetRepeatedMessage(m, f, i);
    // The key and value descriptors belong to the entry type, so they must be read with the
    // entry's reflection, not with r of the outer message.
    const Reflection* er = entry.GetReflection();
    const FieldDescriptor* kf = entry.GetDescriptor()->map_key();
    const FieldDescriptor* vf = entry.GetDescriptor()->map_value();
    if (i > 0) out->push_back(',');
    // JSON object keys are strings, numbers included.
    std::string key;
    // The key is built apart from the output because its form depends on its type: a string key
    // already comes back quoted and is appended as is, while 5 or true still has to be quoted.
    AppendFieldValue(&key, entry, er, kf, -1);
    if (kf->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      out->append(key);
    } else {
      AppendJSONString(out, key);
    }
    out->push_back(':');
    AppendFieldValue(out, entry, er, vf, -1);
  }
  out->push_back('}');
}

// Holds a shared message that is only read; a null pointer stands for an absent message and is
// written as null.
class ProtoAny final : public AnyValue {
 public:
  explicit ProtoAny(std::shared_ptr<const Message> m) : m_(std::move(m)) {}
  void AppendJSON(std::string* out) const override {
    if (!m_) {
      out->append("null");
      return;
    }
    AppendProtoJSON(out, *m_);
  }
  std::string Text() const override {
    std::string s;
    AppendJSON(&s);
    return s;
  }

 private:
  std::shared_ptr<const Message> m_;
};

// A list written as a JSON array, each item by Write; its text is the same.
template <class T, void (*Write)(std::string*, const T&)>
class JSONListAny final : public AnyValue {
 public:
  explicit JSONListAny(std::vector<T> list) : list_(std::move(list)) {}
  void AppendJSON(std::string* out) const override {
    out->push_back('[');
    for (size_t i = 0; i < list_.size(); ++i) {
      if (i > 0) out->push_back(',');
      Write(out, list_[i]);
    }
    out->push_back(']');
  }
  std::string Text() const override {
    std::string s;
    AppendJSON(&s);
    return s;
  }

 private:
  std::vector<T> list_;
};

// Dereferences without a check, which relies on ProtoListValue filling the list only with fresh
// copies.
void WriteProto(std::string* out, const std::shared_ptr<const Message>& m) {
  AppendProtoJSON(out, *m);
}
void WriteValue(std::string* out, const Value& v) { v.AppendJSON(out); }
using ProtoListAny = JSONListAny<std::shared_ptr<const Message>, WriteProto>;
using ValuesAny = JSONListAny<Value, WriteValue>;

// JSON and text differ only in the separator: 1, 2, 3 gives [1,2,3] as JSON and [1 2 3] as text.
// An empty list gives [] in both.
template <class N>
class NumbersAny final : public AnyValue {
 public:
  explicit NumbersAny(std::vector<N> list) : list_(std::move(list)) {}
  void AppendJSON(std::string* out) const override {
    out->push_back('[');
    for (size_t i = 0; i < list_.size(); ++i) {
      if (i > 0) out->push_back(',');
      AppendNumber(out, list_[i]);
    }
    out->push_back(']');
  }
  std::string Text() const override {
    std::string s = "[";
    for (size_t i = 0; i < list_.size(); ++i) {
      if (i > 0) s.push_back(' ');
      AppendNumber(&s, list_[i]);
    }
    s.push_back(']');
    return s;
  }

 private:
  std::vector<N> list_;
};

}  // namespace

// A message with id 7 and tags a and b gives {"id":7,"tags":["a","b"]}; one with no field set
// gives {}. Maps must be tested before repeated fields, since is_repeated is also true for a map.
void AppendProtoJSON(std::string* out, const Message& message) {
  const Reflection* r = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // Only fields that are set: proto3 scalars that differ from zero, present messages, non-empty
  // lists and maps; in field-number order.
  r->ListFields(message, &fields);
  out->push_back('{');
  bool first = true;
  for (const FieldDescriptor* f : fields) {
    if (!first) out->push_back(',');
    first = false;
    AppendJSONString(out, f->name());
    out->push_back(':');
    if (f->is_map()) {
      AppendMapField(out, message, r, f);
    } else if (f->is_repeated()) {
      out->push_back('[');
      const int n = r->FieldSize(message, f);
      for (int i = 0; i < n; ++i) {
        if (i > 0) out->push_back(',');
        AppendFieldValue(out, message, r, f, i);
      }
      out->push_back(']');
    } else {
      AppendFieldValue(out, message, r, f, -1);
    }
  }
  out->push_back('}');
}

Value ProtoValue(const Message* message) {
  if (message == nullptr) return Value::Any(std::make_shared<const ProtoAny>(nullptr));
  // New makes an empty message of the same dynamic type, so the copy works through the base class.
  // The caller may change or destroy the original afterwards.
  std::shared_ptr<Message> copy(message->New());
  copy->CopyFrom(*message);
  return Value::Any(std::make_shared<const ProtoAny>(std::move(copy)));
}

// Every pointer must be non-null, unlike in ProtoValue, because each one is dereferenced to make
// its copy.
Value ProtoListValue(const std::vector<const Message*>& messages) {
  std::vector<std::shared_ptr<const Message>> copies;
  copies.reserve(messages.size());
  for (const Message* m : messages) {
    std::shared_ptr<Message> c(m->New());
    c->CopyFrom(*m);
    copies.push_back(std::move(c));
  }
  return Value::Any(std::make_shared<const ProtoListAny>(std::move(copies)));
}

// The list is taken by value and moved along, so a caller that moves its vector in pays for no
// copy of the numbers.
Value Int64sValue(std::vector<int64_t> list) {
  return Value::Any(std::make_shared<const NumbersAny<int64_t>>(std::move(list)));
}
Value Uint64sValue(std::vector<uint64_t> list) {
  return Value::Any(std::make_shared<const NumbersAny<uint64_t>>(std::move(list)));
}
Value ValuesValue(std::vector<Value> list) {
  return Value::Any(std::make_shared<const ValuesAny>(std::move(list)));
}

}  // namespace vt::logging
