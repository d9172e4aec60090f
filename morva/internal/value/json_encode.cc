#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "morva/internal/value/json.h"
#include "morva/internal/value/json_bytes.h"
#include "morva/internal/value/numbers.h"
#include "morva/internal/value/plain_run.h"
#include "morva/internal/value/scratch_lease.h"
#include "morva/internal/value/type.h"
#include "pkg/core/base64.h"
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
  vt::core::AppendBase64(out, b);
  out->push_back('"');
}

template <class T>
void AppendInt(std::string* out, T v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out->append(buf, r.ptr);
}

// Writing a deferred container straight from its JSON text, which was checked when it was read,
// without building its values. The output is what building it and writing the values would
// give: the bytes that come out as they stand are copied in runs as long as the text allows (the
// whole container in one when it is compact, in key order and every string in the form it is
// written in); strings that would be written otherwise are read and written again; each object's
// members go out in key order, a repeated key keeping its last value.
class TextWriter {
 public:
  TextWriter(std::string* out, std::string_view text, bool html)
      : out_(out), t_(text), html_(html) {}

  vt::core::Error Write() {
    Scratch& s = *scratch_;
    size_t p = SkipSpace(0);
    if (p >= t_.size() || (t_[p] != '[' && t_[p] != '{')) return Unreadable();
    VT_RETURN_IF_ERROR(Open(p));
    while (!s.frames.empty()) {
      Frame& f = s.frames.back();
      if (f.object) {
        if (f.next < f.count) {
          const Member m = s.members[f.first + f.next];
          if (f.next > 0) {
            // The comma before the member in the text, unless it is the first there.
            if (m.index > 0) {
              Emit(m.sep, m.sep + 1);
            } else {
              Put(',');
            }
          }
          ++f.next;
          if (m.key_canonical) {
            Emit(m.key, m.key_end);
          } else {
            Flush();
            AppendString(out_, KeyView(m), html_);
          }
          Emit(m.colon, m.colon + 1);
          if (IsOpening(t_[m.value])) {
            VT_RETURN_IF_ERROR(Open(m.value));  // f is not used again before the next round
          } else {
            VT_RETURN_IF_ERROR(WriteScalar(m.value, m.value_end, m.value_canonical));
          }
          continue;
        }
        const size_t close = f.close;
        Emit(close, close + 1);
        s.keys.resize(f.keys_mark);
        s.members.resize(f.first);
        Closed(close + 1);
        continue;
      }
      size_t q = SkipSpace(f.pos);
      if (q >= t_.size()) return Unreadable();
      if (t_[q] == ']') {
        Emit(q, q + 1);
        Closed(q + 1);
        continue;
      }
      if (f.started) {
        if (t_[q] != ',') return Unreadable();
        Emit(q, q + 1);
        q = SkipSpace(q + 1);
        if (q >= t_.size()) return Unreadable();
      }
      f.started = true;
      if (IsOpening(t_[q])) {
        VT_RETURN_IF_ERROR(Open(q));  // its end becomes f's position when it closes
        continue;
      }
      size_t end;
      bool canonical;
      VT_RETURN_IF_ERROR(ScanScalar(q, &end, &canonical));
      VT_RETURN_IF_ERROR(WriteScalar(q, end, canonical));
      f.pos = end;
    }
    Flush();
    return {};
  }

 private:
  struct Member {
    size_t index;    // its place among the object's members in the text
    size_t sep;      // the comma before its key (for the first, the opening brace)
    size_t key;      // the key's opening quote
    size_t key_end;  // past its closing quote
    size_t key_off;  // the key as read: in the text, or in Scratch::keys
    size_t key_len;
    bool key_in_text;  // whether key_off is an offset in the text
    bool key_canonical;
    bool value_canonical;  // a scalar value: written as the text has it
    size_t colon;
    size_t value;  // where the value starts
    size_t value_end;
  };
  struct Frame {
    bool object;
    bool started;  // arrays: an element has been written
    size_t pos;    // arrays: where the next comma or the closing bracket is looked for
    size_t first;  // objects: their members on Scratch::members, in key order
    size_t count;
    size_t next;
    size_t close;      // objects: the closing brace
    size_t keys_mark;  // objects: where their keys start on Scratch::keys
  };
  // Kept by each thread between containers, so that writing one mostly allocates nothing.
  struct Scratch {
    std::vector<Member> members;
    std::vector<Frame> frames;
    std::vector<std::pair<size_t, size_t>> ends;  // each container's opening and its end
    std::vector<size_t> open;
    std::string keys;
    bool in_use = false;
    void Clear() {
      constexpr size_t kKeep = 1024;
      ClearKeeping(members, kKeep);
      ClearKeeping(frames, kKeep);
      ClearKeeping(ends, kKeep);
      ClearKeeping(open, kKeep);
      ClearKeeping(keys, 16 * kKeep);
    }
  };
  static bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  static bool IsOpening(char c) { return c == '[' || c == '{'; }

  static vt::core::Error Unreadable() {
    return vt::core::Error("deferred JSON text does not read back");
  }

  size_t SkipSpace(size_t p) const {
    while (p < t_.size() && IsSpace(t_[p])) ++p;
    return p;
  }

  // Text [a, b) goes to the output as it stands: it joins the run being copied when it follows
  // on from it.
  void Emit(size_t a, size_t b) {
    if (a != run_end_) {
      Flush();
      run_begin_ = a;
    }
    run_end_ = b;
  }
  void Flush() {
    out_->append(t_.data() + run_begin_, run_end_ - run_begin_);
    run_begin_ = run_end_;
  }
  void Put(char c) {
    Flush();
    out_->push_back(c);
  }

  // The container at the top of the frames ended at `end`: an array holding it goes on from there.
  void Closed(size_t end) {
    Scratch& s = *scratch_;
    s.frames.pop_back();
    if (!s.frames.empty() && !s.frames.back().object) s.frames.back().pos = end;
  }

  std::string_view KeyView(const Member& m) const {
    const Scratch& s = *scratch_;
    return m.key_in_text ? t_.substr(m.key_off, m.key_len)
                         : std::string_view(s.keys).substr(m.key_off, m.key_len);
  }

  // Whether the escape \uXXXX whose 'u' is at p is written back the same way.
  bool CanonicalUnicodeEscape(size_t p) const {
    unsigned code = 0;
    for (size_t i = p + 1; i < p + 5; ++i) {
      const char c = t_[i];
      if (c >= '0' && c <= '9') {
        code = code * 16 + static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        code = code * 16 + static_cast<unsigned>(c - 'a' + 10);
      } else {
        return false;  // upper case, written in lower case
      }
    }
    if (code < 0x20) {
      return code != '\b' && code != '\t' && code != '\n' && code != '\f' && code != '\r';
    }
    if (code == 0x2028 || code == 0x2029) return true;
    return html_ && (code == '<' || code == '>' || code == '&');
  }

  // Moves over the string whose opening quote is at p. `plain`: it reads as its text (no escape,
  // valid UTF-8); `canonical`: it is written back as the text has it.
  vt::core::Error ScanString(size_t p, size_t* end, bool* plain, bool* canonical) const {
    size_t i = p + 1;
    *plain = true;
    *canonical = true;
    const size_t n = t_.size();
    for (;;) {
      // HTML characters are looked for one byte at a time.
      if (!html_) i = SkipPlainBlocks(t_, i);
      if (i >= n) return Unreadable();
      const auto c = static_cast<unsigned char>(t_[i]);
      const unsigned char cls = kEscape.t[c];
      if (cls == 0) {
        ++i;
        continue;
      }
      if (c == '"') {
        *end = i + 1;
        return {};
      }
      if (c == '\\') {
        *plain = false;
        if (i + 1 >= n) return Unreadable();
        if (t_[i + 1] == 'u') {
          if (i + 6 > n) return Unreadable();
          if (!CanonicalUnicodeEscape(i + 1)) *canonical = false;
          i += 6;
        } else {
          if (t_[i + 1] == '/') *canonical = false;
          i += 2;
        }
        continue;
      }
      if (cls == 2) {
        const vt::core::DecodedRune d = vt::core::DecodeRune(t_, i);
        if (d.rune < 0) {
          *plain = false;
          *canonical = false;
        } else if (d.rune == 0x2028 || d.rune == 0x2029) {
          *canonical = false;
        }
        i += d.len;
        continue;
      }
      if (cls == 1) return Unreadable();  // a control character
      // An HTML character.
      if (html_) *canonical = false;
      ++i;
    }
  }

  // Moves over the string, number or literal at p.
  vt::core::Error ScanScalar(size_t p, size_t* end, bool* canonical) const {
    const char c = t_[p];
    if (c == '"') {
      bool plain;
      return ScanString(p, end, &plain, canonical);
    }
    *canonical = true;
    size_t i = p;
    if (c == 't' || c == 'n') {
      i += 4;
    } else if (c == 'f') {
      i += 5;
    } else {
      while (i < t_.size() && ((t_[i] >= '0' && t_[i] <= '9') || t_[i] == '-' || t_[i] == '+' ||
                               t_[i] == '.' || t_[i] == 'e' || t_[i] == 'E')) {
        ++i;
      }
      if (i == p) return Unreadable();
      // Number text too long for a number is kept as a string.
      if (i - p > std::numeric_limits<uint32_t>::max()) *canonical = false;
    }
    if (i > t_.size()) return Unreadable();
    *end = i;
    return {};
  }

  vt::core::Error WriteScalar(size_t p, size_t end, bool canonical) {
    if (canonical) {
      Emit(p, end);
      return {};
    }
    Flush();
    const std::string_view text = t_.substr(p, end - p);
    if (t_[p] != '"') {
      AppendString(out_, text, html_);
      return {};
    }
    // Read as the reader reads it (escapes, surrogates, invalid UTF-8), then written.
    vt::core::Result<Value> s = DecodeJSON(text);
    if (!s.ok() || !s->is(Kind::kString)) return Unreadable();
    AppendString(out_, s->str().view(), html_);
    return {};
  }

  // Where the container opened at p ends, from a table of every container's end made by one pass
  // over the text the first time it is needed.
  vt::core::Error EndOf(size_t p, size_t* end) {
    Scratch& s = *scratch_;
    if (!ends_made_) {
      ends_made_ = true;
      size_t i = 0;
      while (i < t_.size()) {
        const char c = t_[i];
        if (c == '"') {
          bool plain, canonical;
          VT_RETURN_IF_ERROR(ScanString(i, &i, &plain, &canonical));
          continue;
        }
        if (c == '[' || c == '{') {
          s.open.push_back(s.ends.size());
          s.ends.emplace_back(i, 0);
        } else if (c == ']' || c == '}') {
          if (s.open.empty()) return Unreadable();
          s.ends[s.open.back()].second = i + 1;
          s.open.pop_back();
        }
        ++i;
      }
    }
    auto it = std::lower_bound(s.ends.begin(), s.ends.end(), std::make_pair(p, size_t{0}));
    if (it == s.ends.end() || it->first != p || it->second == 0) return Unreadable();
    *end = it->second;
    return {};
  }

  // Writes the opening of the container at p and pushes its frame; an object's members are
  // found and put in key order first.
  vt::core::Error Open(size_t p) {
    Scratch& s = *scratch_;
    Emit(p, p + 1);
    if (t_[p] == '[') {
      s.frames.push_back(Frame{false, false, p + 1, 0, 0, 0, 0, 0});
      return {};
    }
    const size_t first = s.members.size();
    const size_t keys_mark = s.keys.size();
    const size_t n = t_.size();
    size_t q = SkipSpace(p + 1);
    size_t sep = p;
    size_t close;
    for (size_t index = 0;; ++index) {
      if (q >= n) return Unreadable();
      if (index == 0 && t_[q] == '}') {
        close = q;
        break;
      }
      if (t_[q] != '"') return Unreadable();
      Member m;
      m.index = index;
      m.sep = sep;
      m.key = q;
      bool plain;
      VT_RETURN_IF_ERROR(ScanString(q, &m.key_end, &plain, &m.key_canonical));
      m.key_in_text = plain;
      if (plain) {
        m.key_off = q + 1;
        m.key_len = m.key_end - q - 2;
      } else {
        vt::core::Result<Value> key = DecodeJSON(t_.substr(q, m.key_end - q));
        if (!key.ok() || !key->is(Kind::kString)) return Unreadable();
        m.key_off = s.keys.size();
        m.key_len = key->str().size();
        s.keys.append(key->str().view());
      }
      q = SkipSpace(m.key_end);
      if (q >= n || t_[q] != ':') return Unreadable();
      m.colon = q;
      q = SkipSpace(q + 1);
      if (q >= n) return Unreadable();
      m.value = q;
      m.value_canonical = true;
      if (IsOpening(t_[q])) {
        VT_RETURN_IF_ERROR(EndOf(q, &m.value_end));
      } else {
        VT_RETURN_IF_ERROR(ScanScalar(q, &m.value_end, &m.value_canonical));
      }
      s.members.push_back(m);
      q = SkipSpace(m.value_end);
      if (q >= n) return Unreadable();
      if (t_[q] == ',') {
        sep = q;
        q = SkipSpace(q + 1);
        continue;
      }
      if (t_[q] != '}') return Unreadable();
      close = q;
      break;
    }
    const size_t count = SortMembers(first);
    s.frames.push_back(Frame{true, false, 0, first, count, 0, close, keys_mark});
    return {};
  }

  // Puts the members from `first` on in key order, each key once (the last of a repeated key
  // stays), and returns how many are left.
  size_t SortMembers(size_t first) {
    Scratch& s = *scratch_;
    Member* const begin = s.members.data() + first;
    const size_t n = s.members.size() - first;
    bool ordered = true;
    for (size_t i = 1; i < n && ordered; ++i) ordered = KeyView(begin[i - 1]) < KeyView(begin[i]);
    if (ordered) return n;
    // Stable, so that equal keys stay in the order of the text.
    auto before = [this](const Member& a, const Member& b) { return KeyView(a) < KeyView(b); };
    if (n <= 16) {
      for (size_t j = 1; j < n; ++j) {
        const Member x = begin[j];
        size_t k = j;
        for (; k > 0 && before(x, begin[k - 1]); --k) begin[k] = begin[k - 1];
        begin[k] = x;
      }
    } else {
      std::stable_sort(begin, begin + n, before);
    }
    size_t kept = 0;
    for (size_t j = 0; j < n; ++j) {
      if (j + 1 < n && KeyView(begin[j + 1]) == KeyView(begin[j])) continue;
      begin[kept++] = begin[j];
    }
    s.members.resize(first + kept);
    return kept;
  }

  std::string* out_;
  std::string_view t_;
  bool html_;
  ScratchLease<Scratch> scratch_;
  bool ends_made_ = false;
  size_t run_begin_ = 0;  // the run of text still to be copied to the output
  size_t run_end_ = 0;
};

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
        if (opts_.indent.empty() && v.UnbuiltJSON(&text_)) return WriteText();
        if (v.array().empty()) {
          out_->append("[]");
          return {};
        }
        out_->push_back('[');
        stack_.push_back(Frame{&v, false, 0, {}, nullptr});
        return {};
      case Kind::kObject: {
        if (opts_.indent.empty() && v.UnbuiltJSON(&text_)) return WriteText();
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

  // A container left as its text is written from it, as building it would write it.
  vt::core::Error WriteText() {
    TextWriter writer(out_, text_.view(), opts_.escape_html);
    vt::core::Error err = writer.Write();
    text_ = Bytes();
    return err;
  }

  std::string* out_;
  const EncodeOptions& opts_;
  Bytes text_;  // the text of the deferred container being written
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

namespace {

// Texts up to this size are copied out of the working string, which keeps its storage; longer
// ones take the string's buffer over.
constexpr size_t kCopiedEncodingAtMost = 4096;

struct EncodeScratch {
  std::string out;
  bool in_use = false;
  void Clear() { ClearKeeping(out, 2 * kCopiedEncodingAtMost); }
};

}  // namespace

vt::core::Result<Bytes> EncodeJSONBytes(const Value& v, const EncodeOptions& opts) {
  ScratchLease<EncodeScratch> lease;
  std::string& out = (*lease).out;
  VT_RETURN_IF_ERROR(AppendJSON(&out, v, opts));
  if (out.size() > kCopiedEncodingAtMost) return Bytes::Adopt(std::move(out));
  return Bytes(std::string_view(out));
}

}  // namespace morva::value
