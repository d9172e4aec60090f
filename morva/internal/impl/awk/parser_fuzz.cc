// Program text into the compiler; programs that compile and touch no files or commands also run
// once, on a short input, under small budgets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "morva/internal/impl/awk/interpreter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morva::impl::awk;
  // The view spans exactly size bytes with no terminator, so a NUL byte is part of the program
  // text.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The signatures and the entries of fns stand in the same order: native_s takes a substring,
  // native_v counts its arguments.
  static const SignatureTable natives = {
      {"native_s", Signature{{ArgType::kString, ArgType::kInt}, false, ResultType::kString}},
      {"native_v", Signature{{}, true, ResultType::kInt}},
  };
  vt::core::Result<ProgramPtr> p = Compile(text, natives);
  if (!p.ok() || UsesLocalIO(**p)) return 0;
  static const NativeFn fns[] = {
      [](NativeContext*, std::vector<NativeArg>& a) -> vt::core::Result<NativeValue> {
        NativeValue v;
        v.type = ResultType::kString;
        // Starting at position 0, substr accepts a string of any length, even empty, and caps the
        // result at 16 bytes.
        v.s = a[0].s.substr(0, 16);
        return v;
      },
      [](NativeContext*, std::vector<NativeArg>& a) -> vt::core::Result<NativeValue> {
        NativeValue v;
        v.type = ResultType::kInt;
        v.i = static_cast<int64_t>(a.size());
        return v;
      },
  };
  std::string out, err;
  ExecOptions opts;
  // Four records, among them an empty one and one without blanks.
  opts.input = "a b c\n1 2 3\n\nx,y;z\n";
  opts.out = &out;
  opts.err = &err;
  opts.natives = fns;
  opts.limits.max_instructions = 20'000;
  opts.limits.max_memory = 1 << 20;
  opts.limits.max_call_depth = 50;
  (void)Execute(**p, opts);
  return 0;
}
