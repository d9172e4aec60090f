/*
 * Converts UTF-8 to code points once and hands out ranges that share the converted buffer. Tail,
 * Sub and Whole change only the view, so positions follow from lengths or addresses: LineAndColOf
 * compares lengths, and LineAndColInWhole finds an offset by address and passes it on.
 */
#include "morva/internal/tarquish/text/runes.h"

#include <utility>

#include "pkg/core/utf8.h"

namespace morva::tarquish::text {

Runes Runes::FromUTF8(std::string_view s) { return FromUTF8(s, std::string()); }

Runes Runes::FromUTF8(std::string_view s, std::string name) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const vt::core::DecodedRune r = vt::core::DecodeRune(s, i);
    out.push_back(r.rune < 0 ? vt::core::kReplacementRune : static_cast<char32_t>(r.rune));
    i += r.len;
  }
  return FromCodePoints(std::move(out), std::move(name));
}

Runes Runes::FromCodePoints(std::u32string s, std::string name) {
  auto buf = std::make_shared<const Buffer>(Buffer{std::move(s), std::move(name)});
  // The view must be taken from the string in its final place; a short string keeps its characters
  // inside the object, so moving it would leave an earlier view dangling.
  const std::u32string_view view(buf->text);
  return Runes(std::move(buf), view);
}

std::string_view Runes::Name() const { return buf_ != nullptr ? buf_->name : std::string_view(); }

Runes Runes::Tail(size_t pos) const {
  if (pos >= view_.size()) return Runes(buf_, view_.substr(view_.size()));
  return Runes(buf_, view_.substr(pos));
}

Runes Runes::Sub(size_t pos, size_t n) const {
  if (pos >= view_.size()) return Runes(buf_, view_.substr(view_.size()));
  return Runes(buf_, view_.substr(pos, n));
}

Runes Runes::Whole() const {
  if (buf_ == nullptr) return *this;
  return Runes(buf_, std::u32string_view(buf_->text));
}

std::string Runes::ToUTF8() const { return text::ToUTF8(view_); }

std::string ToUTF8(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) {
    // Surrogates and values past U+10FFFF cannot come from FromUTF8; written as U+FFFD otherwise.
    if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = vt::core::kReplacementRune;
    vt::core::AppendRune(&out, r);
  }
  return out;
}

LineCol LineAndColOf(const Runes& input, const Runes& clip) {
  const std::u32string_view text = input.view();
  size_t offset = text.size() >= clip.size() ? text.size() - clip.size() : 0;
  int64_t line = 0;
  size_t start = 0;
  while (true) {
    const size_t feed = text.find(U'\n', start);
    const size_t len = (feed == std::u32string_view::npos ? text.size() : feed) - start;
    if (feed == std::u32string_view::npos || offset < len + 1) break;
    offset -= len + 1;
    start = feed + 1;
    ++line;
  }
  return {line + 1, static_cast<int64_t>(offset) + 1};
}

LineCol LineAndColInWhole(const Runes& at) {
  const Runes whole = at.Whole();
  const size_t offset = static_cast<size_t>(at.view().data() - whole.view().data());
  return LineAndColOf(whole, whole.Tail(offset));
}

}  // namespace morva::tarquish::text
