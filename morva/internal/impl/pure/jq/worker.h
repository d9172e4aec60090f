#pragma once

// The jq worker: a process of our own executable (started with the single argument
// kWorkerArg) that runs jq programs with libjq for the `jq` processor, so that a program that
// loops, recurses or grows without end costs a process the processor kills, never a thread or
// the memory of the agent.
//
// It speaks frames over its standard input and output: a type byte, a 32-bit big-endian length
// and the payload.
//   parent → worker  'P' program text (first and once), then any number of
//                    'Q' u32 max results, u32 max result bytes, then the input as a JSON text
//                      holding [input, metadata]
//   worker → parent  'K' compiled, or 'E' the compile error (then it exits);
//                    per query: 'V' one result as JSON text, any number, then 'D', or 'E' with
//                    the program's error (results before it are to be discarded)

#include <cstdint>
#include <string>
#include <string_view>

namespace morva::impl::pure::jq {

inline constexpr std::string_view kWorkerArg = "__jq-worker";
// The largest frame either side accepts.
inline constexpr uint32_t kMaxFrameBytes = uint32_t{64} << 20;

// The program as the worker compiles it: the input is [input, metadata], so `$metadata` is bound
// per run without compiling again.
std::string WrapProgram(std::string_view program);

// Compiles the wrapped program in this process (nothing runs): the error text of libjq when it
// does not compile, with whether it failed to parse (a syntax error) rather than to compile.
struct CompileError {
  std::string text;
  bool syntax = false;
};
bool CheckProgram(std::string_view program, CompileError* err);

// The worker's main: serves frames on fds 0 and 1 until its input ends; the exit status.
int WorkerMain();

}  // namespace morva::impl::pure::jq
