// The backtracking matcher beside RE2 on any pattern and text: the input is a pattern, a newline
// and a text. Where RE2 accepts the pattern, the matcher takes it and the text is valid UTF-8,
// every match and group of the successive searches must be RE2's.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "morva/internal/tarquish/query/regexp_backtrack.h"
#include "morva/internal/tarquish/query/regexp_backtrack_testing.h"
#include "pkg/core/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morva::tarquish::query;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos || nl > 256 || size - nl - 1 > 4096) return 0;
  const std::string pattern(in.substr(0, nl));
  const std::string_view text = in.substr(nl + 1);
  if (!vt::core::IsValidUTF8(text)) return 0;
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(8 << 20);
  const re2::RE2 re(pattern, opts);
  if (!re.ok()) return 0;
  const std::unique_ptr<const Backtracker> b = Backtracker::Compile(pattern);
  if (b == nullptr) return 0;
  if (b->groups() != static_cast<size_t>(re.NumberOfCapturingGroups()) + 1) std::abort();
  if (WithBacktracker(*b, text) != WithRE2(re, text)) std::abort();
  return 0;
}
