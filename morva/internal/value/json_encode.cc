#include <openssl/evp.h>

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "morva/internal/value/json.h"
#include "morva/internal/value/numbers.h"
#include "morva/internal/value/plain_run.h"
#include "morva/internal/value/type.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/utf8.h"

namespace morva::value {
namespace {

// What a byte needs in a JSON string: 0 nothing, 1 an escape, 2 a UTF-8 check (non-ASCII),
// 3 an escape only when HTML characters are escaped.
struct EscapeTable {
  unsigned char t[256];
  constexpr EscapeTable() : t() {
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t[static_cast<unsigned char>('"')] = 1;
    t[static_cast<unsigned char>('\\')] = 1;
    t[static_cast<unsigned char>('<')] = 3;
    t[static_cast<unsigned char>('>')] = 3;
    t[static_cast<unsigned char>('&')] = 3;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  }
};
constexpr EscapeTable kEscape;

void AppendHexEscape(std::string* out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[6] = {'\\',
                 'u',
                 kHex[(code >> 12) & 0xF],
                 kHex[(code >> 8) & 0xF],
                 kHex[(code >> 4) & 0xF],
                 kHex[code & 0xF]};
  out->append(buf, sizeof(buf));
}

void AppendString(std::string* out, std::string_view s, bool html) {
  out->push_back('"');
  const unsigned char html_class = html ? 3 : 0xFF;
  size_t start = 0;
  size_t i = 0;
  // The plain run a string mostly is, sixteen bytes at a time (HTML characters are looked for
  // one at a time).
  if (!html) i = SkipPlainBlocks(s, 0);
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const unsigned char cls = kEscape.t[c];
    if (cls == 0 || (cls == 3 && html_class != 3)) {
      ++i;
      continue;
    }
    if (cls == 2) {
      const vt::core::DecodedRune d = vt::core::DecodeRune(s, i);
      if (d.rune >= 0 && d.rune != 0x2028 && d.rune != 0x2029) {
        i += d.len;
        continue;
      }
      out->append(s.data() + start, i - start);
      if (d.rune < 0) {
        out->append("\xef\xbf\xbd");
      } else {
        AppendHexEscape(out, static_cast<unsigned>(d.rune));
      }
      i += d.len;
      start = i;
      continue;
    }
    out->append(s.data() + start, i - start);
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        AppendHexEscape(out, c);
    }
    ++i;
    start = i;
  }
  out->append(s.data() + start, s.size() - start);
  out->push_back('"');
}

void AppendBase64(std::string* out, std::string_view b) {
  out->push_back('"');
  // Whole groups of three bytes per call keep the padding at the very end.
  constexpr size_t kChunk = 3 * (1 << 20);
  size_t pos = 0;
  do {
    const size_t n = std::min(kChunk, b.size() - pos);
    const size_t at = out->size();
    out->resize(at + 4 * ((n + 2) / 3) + 1);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out->data() + at),
                                        reinterpret_cast<const unsigned char*>(b.data() + pos),
                                        static_cast<int>(n));
    out->resize(at + static_cast<size_t>(written));
    pos += n;
  } while (pos < b.size());
  out->push_back('"');
}

template <class T>
void AppendInt(std::string* out, T v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out->append(buf, r.ptr);
}

class Encoder {
 public:
  Encoder(std::string* out, const EncodeOptions& opts) : out_(out), opts_(opts) {}

  vt::core::Error Encode(const Value& root) {
    VT_RETURN_IF_ERROR(Open(root));
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      const Value* next = nullptr;
      if (f.list != nullptr) {
        if (f.index < f.list->size()) {
          const auto& member = (*f.list)[f.index];
          Key(member.first, f.index == 0);
          next = &member.second;
          ++f.index;
        }
      } else if (f.object) {
        const Object& obj = f.v->object();
        if (f.it != obj.end()) {
          Key(f.it->first, f.it == obj.begin());
          next = &f.it->second;
          ++f.it;
        }
      } else {
        const Array& arr = f.v->array();
        if (f.index < arr.size()) {
          if (f.index > 0) out_->push_back(',');
          NewLine(stack_.size());
          next = &arr[f.index];
          ++f.index;
        }
      }
      if (next != nullptr) {
        VT_RETURN_IF_ERROR(Open(*next));
        continue;
      }
      const bool object = f.object;
      stack_.pop_back();
      NewLine(stack_.size());
      out_->push_back(object ? '}' : ']');
    }
    return {};
  }

 private:
  struct Frame {
    const Value* v;
    bool object;
    size_t index;
    Object::const_iterator it;
    const Members* list;  // an object's members when it holds them as a list
  };

  // An object member's key, after the comma that separates it from the one before.
  void Key(const Bytes& key, bool first) {
    if (!first) out_->push_back(',');
    NewLine(stack_.size());
    AppendString(out_, key.view(), opts_.escape_html);
    out_->push_back(':');
    if (!opts_.indent.empty()) out_->push_back(' ');
  }

  void NewLine(size_t depth) {
    if (opts_.indent.empty()) return;
    out_->push_back('\n');
    out_->append(opts_.prefix);
    for (size_t i = 0; i < depth; ++i) out_->append(opts_.indent);
  }

  // Writes a scalar or an empty container whole, or the start of a container (then pushed).
  vt::core::Error Open(const Value& v) {
    switch (v.kind()) {
      case Kind::kNull:
        out_->append("null");
        return {};
      case Kind::kBool:
        out_->append(v.bool_value() ? "true" : "false");
        return {};
      case Kind::kInt:
        AppendInt(out_, v.int_value());
        return {};
      case Kind::kUint:
        AppendInt(out_, v.uint_value());
        return {};
      case Kind::kFloat:
        if (!AppendJSONFloat(out_, v.float_value())) {
          return vt::core::Errorf("unsupported value: %s", FormatFloat(v.float_value()));
        }
        return {};
      case Kind::kNumber:
        out_->append(v.number_text());
        return {};
      case Kind::kString:
        AppendString(out_, v.str().view(), opts_.escape_html);
        return {};
      case Kind::kBytes:
        AppendBase64(out_, v.str().view());
        return {};
      case Kind::kTimestamp:
        if (!v.timestamp().InRFC3339Range()) {
          return vt::core::Error("timestamp year outside of range [0,9999]");
        }
        out_->push_back('"');
        v.timestamp().AppendRFC3339Nano(out_);
        out_->push_back('"');
        return {};
      case Kind::kArray:
        if (v.array().empty()) {
          out_->append("[]");
          return {};
        }
        out_->push_back('[');
        stack_.push_back(Frame{&v, false, 0, {}, nullptr});
        return {};
      case Kind::kObject: {
        const Members* list = v.members();
        if (list != nullptr ? list->empty() : v.object().empty()) {
          out_->append("{}");
          return {};
        }
        out_->push_back('{');
        if (list != nullptr) {
          stack_.push_back(Frame{&v, true, 0, {}, list});
        } else {
          stack_.push_back(Frame{&v, true, 0, v.object().begin(), nullptr});
        }
        return {};
      }
      default:
        return vt::core::Errorf("unsupported type: %s", ITypeOf(v));
    }
  }

  std::string* out_;
  const EncodeOptions& opts_;
  // Most values nest only a few levels: their frames need no allocation.
  absl::InlinedVector<Frame, 8> stack_;
};

}  // namespace

vt::core::Error AppendJSON(std::string* out, const Value& v, const EncodeOptions& opts) {
  Encoder enc(out, opts);
  return enc.Encode(v);
}

vt::core::Result<std::string> EncodeJSON(const Value& v, const EncodeOptions& opts) {
  std::string out;
  // A container's text seldom fits the string's inline buffer: start with room for a few fields.
  if (v.is(Kind::kArray) || v.is(Kind::kObject)) out.reserve(256);
  VT_RETURN_IF_ERROR(AppendJSON(&out, v, opts));
  return out;
}

}  // namespace morva::value
