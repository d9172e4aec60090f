#pragma once

// AWK values and their conversions. A value is a number, a string, a "numeric string" (text from
// outside that looks like a number: it compares as a number) or uninitialised (both "" and 0).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morva::impl::awk {

struct Cell {
  enum Type : uint8_t { kUninit, kNum, kStr, kStrNum };
  Type type = kUninit;
  double n = 0;
  std::string s;

  static Cell Num(double v) {
    Cell c;
    c.type = kNum;
    c.n = v;
    return c;
  }
  static Cell Str(std::string v) {
    Cell c;
    c.type = kStr;
    c.s = std::move(v);
    return c;
  }
  // Text from outside (fields, getline, split, variables): a numeric string when it looks like
  // a number.
  static Cell Input(std::string v);

  bool IsNumeric() const { return type != kStr; }
};

// The leading numeric prefix of text (0 without one): blanks, a sign, digits, a fraction and an
// exponent, as strtod reads decimal numbers.
double ToNumber(std::string_view s);
// Whether the whole text, blanks around it aside, is a decimal number; its value in *v.
bool LooksNumeric(std::string_view s, double* v);

// A number as text: integral values in decimal, others with the format (CONVFMT or OFMT).
void AppendNumber(double v, std::string_view fmt, std::string* out);
std::string NumberToString(double v, std::string_view fmt);

double CellNumber(const Cell& c);
// The text of a cell, numbers written with fmt.
std::string CellString(const Cell& c, std::string_view fmt);
bool CellTrue(const Cell& c);

// printf's formatting. args are read in order; a missing one is uninitialised. The numbers of
// %s and %c are written with convfmt. An error for a width or precision over max_width, and for
// output over max_out bytes (checked before each conversion is written, so that no more than
// about max_out is built).
bool FormatPrintf(std::string_view format, const std::vector<Cell>& args, std::string_view convfmt,
                  size_t max_width, size_t max_out, std::string* out);

}  // namespace morva::impl::awk
