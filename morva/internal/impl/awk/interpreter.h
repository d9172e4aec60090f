#pragma once

// A bounded POSIX AWK interpreter. Compile turns program text into an immutable program that
// any number of threads may run at once; Execute runs it over one input with state of its own
// (globals, fields, arrays, open files and commands), under an instruction, memory, call-depth
// and open-stream budget. Exceeding a budget, or failing to allocate, is an error of that run.
//
// What POSIX AWK lacks is refused at compile time with "awk: ... is not supported". Commands
// (system, "cmd" | getline, print | "cmd") never go through a shell: their text is split into
// words and the program is started directly (see commands.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::impl::awk {

struct Program;
class CommandRunner;

// Custom functions: called from AWK like built-ins, their arguments converted to the parameter
// types (integers truncated toward zero, strings read by their leading numeric prefix, booleans
// by the AWK truth value; missing arguments are "", 0 or false). Extra arguments of a variadic
// function are passed as strings after the declared ones.
enum class ArgType : uint8_t { kString, kInt, kFloat, kBool };
enum class ResultType : uint8_t { kNone, kString, kInt };
struct Signature {
  std::vector<ArgType> params;
  bool variadic = false;
  ResultType result = ResultType::kNone;
};
using SignatureTable = std::vector<std::pair<std::string, Signature>>;

struct NativeArg {
  ArgType type = ArgType::kString;
  std::string s;
  int64_t i = 0;
  double f = 0;
  bool b = false;
};
struct NativeValue {
  ResultType type = ResultType::kNone;
  std::string s;
  int64_t i = 0;
};
// What a run passes to every custom function (the message it works on, say); the caller
// derives its own.
struct NativeContext {
  virtual ~NativeContext() = default;
};
// An error stops the program with that error.
using NativeFn =
    std::function<vt::core::Result<NativeValue>(NativeContext* ctx, std::vector<NativeArg>& args)>;

using ProgramPtr = std::shared_ptr<const Program>;

// Compiles program text against the custom functions' names and signatures; a function the
// program defines itself takes precedence over a custom function of the same name.
vt::core::Result<ProgramPtr> Compile(std::string_view text, const SignatureTable& natives);

// Whether the program calls system, uses pipes or redirects print or getline to files.
bool UsesLocalIO(const Program& program);

struct Limits {
  uint64_t max_instructions = 10'000'000;
  size_t max_memory = 64u << 20;
  int max_call_depth = 1000;
  int max_streams = 32;
};

struct ExecOptions {
  vt::core::Context ctx;
  std::string_view input;
  std::string* out = nullptr;
  std::string* err = nullptr;
  // Applied in order before the program starts; names the program does not use and the names
  // of special variables are skipped. Values count as numbers when they look like one.
  std::span<const std::pair<std::string, std::string>> variables;
  // In the order of the signature table given to Compile.
  std::span<const NativeFn> natives;
  NativeContext* native_context = nullptr;
  // Starts commands; null refuses them.
  CommandRunner* commands = nullptr;
  // Told of a file written by print whose path, computed at run time, leaves the directory of
  // its fixed leading text.
  std::function<void(const std::string& path, const std::string& dir)> on_path_escape;
  Limits limits;
};

// Runs the program once; its exit status, or the error that stopped it.
vt::core::Result<int> Execute(const Program& program, const ExecOptions& opts);

}  // namespace morva::impl::awk
