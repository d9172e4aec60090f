#pragma once

// Coloured lines for the command-line tools (coloured only on a terminal).

#include <string>
#include <string_view>

#include "pkg/core/sprintf.h"

namespace vt::logging {

// An ANSI colour sequence.
using Color = std::string_view;
inline constexpr Color kColorGreen = "\x1b[32m";
inline constexpr Color kColorRed = "\x1b[31m";
inline constexpr Color kColorReset = "\x1b[0m";

// Writes the colour, the message, the reset sequence and a line feed in one write, on standard
// output or, when to_stderr is set, on standard error; the colour and the reset only when that
// stream is a terminal.
void PrintColor(std::string_view message, Color color, bool to_stderr = false);

// Formats (Go verbs) with a line feed appended to the format, then prints in green or red.
template <class... A>
void PrintfGreen(std::string_view format, const A&... args) {
  PrintColor(core::Sprintf(std::string(format) + "\n", args...), kColorGreen);
}
template <class... A>
void PrintfRed(std::string_view format, const A&... args) {
  PrintColor(core::Sprintf(std::string(format) + "\n", args...), kColorRed);
}

// Stops the process with the formatted text as its failure message.
[[noreturn]] void FatalText(std::string_view text);
template <class... A>
[[noreturn]] void Fatalf(std::string_view format, const A&... args) {
  FatalText(core::Sprintf(format, args...));
}
template <class... A>
[[noreturn]] void FatalfCLI(std::string_view format, const A&... args) {
  FatalText(core::Sprintf(format, args...));
}

}  // namespace vt::logging
