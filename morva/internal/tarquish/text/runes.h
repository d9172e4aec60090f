#pragma once

// Mapping text as a list of Unicode code points. Positions, lines and columns of the mapping
// language count code points, so text is converted once and then handled as runes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace morva::tarquish::text {

// A range of code points inside one shared buffer. The whole text is converted once; a tail of
// it (the input that remains at some point of a parse, the text from a statement to the end) is
// a Runes that shares the buffer, so copies cost one reference count and positions can be found
// by comparing lengths.
class Runes {
 public:
  Runes() = default;
  // The code points of UTF-8 text; every byte that is not valid UTF-8 becomes U+FFFD.
  static Runes FromUTF8(std::string_view s);
  // The same for the text of a file (an imported mapping), which positions in it name.
  static Runes FromUTF8(std::string_view s, std::string name);
  static Runes FromCodePoints(std::u32string s, std::string name = {});

  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  char32_t operator[](size_t i) const { return view_[i]; }
  std::u32string_view view() const { return view_; }

  // The code points from `pos` to the end (empty when pos is past the end).
  Runes Tail(size_t pos) const;
  // At most n code points from pos.
  Runes Sub(size_t pos, size_t n) const;
  // The whole text this range lies in, as it was converted; so a position in a tail of a text
  // can be counted from the start of that text, wherever the tail was handed on.
  Runes Whole() const;

  // The name of the file the text was read from, or empty.
  std::string_view Name() const;

  std::string ToUTF8() const;

 private:
  struct Buffer {
    std::u32string text;
    std::string name;
  };
  Runes(std::shared_ptr<const Buffer> buf, std::u32string_view view)
      : buf_(std::move(buf)), view_(view) {}

  std::shared_ptr<const Buffer> buf_;
  std::u32string_view view_;
};

// The UTF-8 text of code points (a surrogate or a value past U+10FFFF is written as U+FFFD).
std::string ToUTF8(std::u32string_view runes);

struct LineCol {
  int64_t line;
  int64_t column;
};

// The line and column, both from 1, at which clip starts; clip is a tail of input. Lines end at
// line feeds (a carriage return is an ordinary character), and columns count code points, so a
// position on a line feed has the column of that line's length plus one.
LineCol LineAndColOf(const Runes& input, const Runes& clip);

// The line and column, both from 1, at which `at` starts within the whole text it lies in.
LineCol LineAndColInWhole(const Runes& at);

}  // namespace morva::tarquish::text
