/*
 * Tests a WebAssembly runtime from the bottom up: the decoder that refuses bad modules, the
 * interpreter that runs small functions, a C module compared with the same source built natively,
 * and a batch processor whose modules talk to the host. Many modules are assembled in place from
 * raw opcode bytes with ModuleBuilder; a few are .wasm files found under WASM_TEST_MODULES.
 * Interpreter tests mostly go through Instantiate and CallF, which decode, instantiate, set the
 * fuel and call the export "f". Processor tests build a processor from JSON or from bytes, push a
 * Batch through Process and inspect contents, metadata and errors. An error on one message and a
 * failed batch are separate outcomes, and the tests pin down which of the two occurs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "morva/internal/impl/wasm/instance.h"
#include "morva/internal/impl/wasm/module.h"
#include "morva/internal/impl/wasm/module_builder.h"
#include "morva/internal/impl/wasm/processor.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/test_util.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_temp_dir.h"

// The same computation built natively, the oracle of the differential test (its C headers are
// included first, outside the namespace).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
namespace native {
#include "morva/internal/impl/wasm/testdata/compute.c"
}  // namespace native

namespace morva::impl::wasm {
namespace {

using pub::service::Message;
using pub::service::MessageBatch;
using ::testing::HasSubstr;
using vt::core::Error;
using vt::core::Result;
using namespace wasm::builder;

// Byte strings keep their NUL bytes.
std::string operator""_b(const char* s, size_t n) { return std::string(s, n); }

// ---- Helpers ----

std::string ModulePath(const std::string& name) {
  return std::string(WASM_TEST_MODULES) + "/" + name + ".wasm";
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps the module's bytes unchanged on platforms that translate line ends. A file
  // that cannot be opened yields an empty string rather than an error, so a caller has to check
  // for that.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Decodes and instantiates in one step, and returns the error of whichever step fails. Tests that
// expect a refusal at instantiation therefore need bytes that decode without error.
Result<std::unique_ptr<Instance>> Instantiate(const std::string& bytes,
                                              const RuntimeLimits& limits = {}) {
  VT_ASSIGN_OR_RETURN(Module m, DecodeModule(bytes));
  // Refuses whatever the module imports, so only modules without imports can be instantiated
  // through this helper.
  auto none = [](const Import& im, const FuncType&) -> Result<HostFunc> {
    return vt::core::Errorf("no import %s", im.name);
  };
  return Instance::Instantiate(std::make_shared<const Module>(std::move(m)), none, limits);
}

// Calls the export "f" of a module with the given arguments.
Result<std::vector<uint64_t>> CallF(Instance& inst, const std::vector<uint64_t>& args,
                                    int64_t fuel = 1'000'000) {
  // A missing export comes back as an error, not a crash, so a test that only expects failure must
  // also check the message text to know that "f" really ran.
  const Export* e = inst.module().FindExport("f", ExternKind::kFunc);
  if (e == nullptr) return Error("no export f");
  // The fuel is set before each call, so several calls on one instance do not run on what the
  // previous one left over.
  inst.SetFuel(fuel);
  return inst.Call(e->index, args);
}

// One function "f" of the given type and body, with one page of memory.
std::string OneFunc(const std::string& params, const std::string& results, const std::string& body,
                    const std::string& locals = std::string(1, '\0')) {
  // The strings hold one byte for each value type, so an empty string means no parameters or no
  // results. The body must carry its own closing 0x0b. The default for locals is a single zero
  // byte, the encoding of a vector with no local groups.
  ModuleBuilder b;
  uint32_t t = b.Type(params, results);
  b.Memory(1);
  b.ExportFunc("f", b.Func(t, body, locals));
  return b.Build();
}

// Encodes i32.const: opcode 0x41 and a signed LEB128 operand. The sign bit matters when such bytes
// are written by hand: 100 is 0x64, whose bit 6 is set, so it takes the two bytes E4 00; a lone
// 0x64 would read as -28.
std::string I32(int32_t v) { return "\x41"_b + Sleb(v); }

// ---- The decoder ----

struct DecodeCase {
  const char* name;
  std::string bytes;
  // A part of the expected message, matched as a substring.
  const char* error;
};

TEST(WasmDecode, RefusesMalformedHostileAndUnsupportedModules) {
  // The length is given because the header starts with a NUL byte; built from a plain C string it
  // would come out empty.
  const std::string head("\0asm\1\0\0\0", 8);
  ModuleBuilder simd;
  // 0xFD 0x0C is v128.const, followed by its 16 immediate bytes, a drop and the end. The encoding
  // is complete, so the refusal is about the feature and not about truncated bytes.
  simd.ExportFunc(
      "f", simd.Func(simd.Type("", ""), "\xfd\x0c"_b + std::string(16, '\0') + "\x1a\x0b"_b));
  ModuleBuilder v128;
  // Here the vector type 0x7B appears only in a function signature, so the type section has to
  // refuse it without any SIMD instruction being present.
  v128.Type(std::string(1, '\x7b'), "");
  ModuleBuilder tail;
  // 0x12 is return_call, aimed at function 0, which is this function itself and so a valid target.
  tail.Func(tail.Type("", ""), "\x12\x00\x0b"_b);
  ModuleBuilder exc;
  // 0x06 is the older try instruction, with 0x40 as its empty block type; the two 0x0b bytes close
  // the block and the function.
  exc.Func(exc.Type("", ""), "\x06\x40\x0b\x0b"_b);
  ModuleBuilder atomic;
  atomic.Memory(1);
  // 0xFE 0x03 0x00 is atomic.fence, which needs no shared memory. The memory declared above is an
  // ordinary one.
  atomic.Func(atomic.Type("", ""), "\xfe\x03\x00\x0b"_b);
  ModuleBuilder mismatch;
  // Pushes an i64 1 and an i32 1, then runs i32.add. The result type is right, so only the lower
  // operand is of the wrong type.
  mismatch.Func(mismatch.Type("", std::string(1, kI32)), "\x42\x01\x41\x01\x6a\x0b"_b);
  ModuleBuilder label;
  // Branches to label 5, while the function body offers just label 0, its own outermost block.
  label.Func(label.Type("", ""), "\x0c\x05\x0b"_b);
  ModuleBuilder locals;
  // One group that declares 4,294,967,295 locals in a handful of bytes. The count has to be
  // checked before the group is expanded into one entry for each local.
  locals.Func(locals.Type("", ""), "\x0b"_b, "\x01"_b + Leb(0xFFFFFFFFu) + kI32);
  ModuleBuilder unknown_call;
  // Calls function 7 in a module that has only function 0.
  unknown_call.Func(unknown_call.Type("", ""), "\x10\x07\x0b"_b);
  ModuleBuilder no_memory;
  // An i32.load from address 0 with its natural alignment; the one thing wrong is that the module
  // declares no memory.
  no_memory.Func(no_memory.Type("", ""), "\x41\x00\x28\x02\x00\x1a\x0b"_b);
  ModuleBuilder align;
  align.Memory(1);
  // The alignment field is an exponent: 3 stands for 8 bytes, while i32.load reads 4, so 2 is the
  // largest value allowed.
  align.Func(align.Type("", ""), "\x41\x00\x28\x03\x00\x1a\x0b"_b);
  ModuleBuilder dup;
  uint32_t df = dup.Func(dup.Type("", ""), "\x0b"_b);
  dup.ExportFunc("a", df);
  // Exporting one function under two names is valid, so it is the repeated name "a" that must be
  // refused.
  dup.ExportFunc("a", df);

  // 200,000 functions declared in one byte each: far more decoded state than the module's size.
  const std::string many_funcs_body = Leb(200000) + std::string(200000, '\0');
  // The first section declares a single type without parameters or results, and section 3 refers
  // to it 200,000 times. There is no code section, yet the expected error is the one about
  // amplification, so that bound has to be applied while the declarations are read, before
  // functions and bodies are matched up.
  const std::string many_funcs = head + "\x01\x04\x01\x60\x00\x00"_b + "\x03"_b +
                                 Leb(many_funcs_body.size()) + many_funcs_body;

  // The hand-written cases append sections to head, each with an id, a size and a payload.
  // "Section longer than the module" claims 0x7F = 127 bytes and supplies one. "Overlong integer"
  // spends six bytes on a 32-bit number, for which LEB128 allows at most five, since five groups
  // of seven bits already hold 35. In the memory cases the limits flag makes the difference: 3
  // marks shared memory and 4 a 64-bit one.
  const std::vector<DecodeCase> cases = {
      {"declarations amplifying the module", many_funcs, "would exceed 16 bytes for each byte"},
      {"empty", "", "magic header"},
      {"bad magic", "\0asn\1\0\0\0"_b, "magic header"},
      {"bad version", "\0asm\2\0\0\0"_b, "version"},
      {"type section claiming 2^32 entries", head + "\x01\x05"_b + Leb(0xFFFFFFFFu),
       "claims 4294967295 entries"},
      {"section longer than the module", head + "\x01\x7f\x00"_b, "exceeds"},
      {"vector claiming more than remains", head + "\x01\x02\x05\x60"_b, "claims 5 entries"},
      {"sections out of order", head + "\x03\x01\x00"_b + "\x01\x01\x00"_b, "out of order"},
      {"unknown section", head + "\x20\x00"_b, "malformed section id"},
      {"overlong integer", head + "\x01\x06\x80\x80\x80\x80\x80\x00"_b,
       "integer representation too long"},
      {"shared memory", head + "\x05\x04\x01\x03\x01\x01"_b, "feature threads is not supported"},
      {"memory64", head + "\x05\x03\x01\x04\x01"_b, "feature memory64 is not supported"},
      {"tag section", head + "\x0d\x01\x00"_b, "feature exception handling is not supported"},
      {"GC struct type", head + "\x01\x04\x01\x5f\x00\x00"_b, "feature GC is not supported"},
      {"SIMD instruction", simd.Build(), "feature SIMD is not supported"},
      {"v128 value type", v128.Build(), "feature SIMD is not supported"},
      {"tail call", tail.Build(), "feature tail calls is not supported"},
      {"exception try", exc.Build(), "feature exception handling is not supported"},
      {"atomic instruction", atomic.Build(), "feature threads is not supported"},
      {"operand type mismatch", mismatch.Build(), "type mismatch"},
      {"unknown label", label.Build(), "unknown label"},
      {"2^32 locals", locals.Build(), "more than 50000 locals"},
      {"call of an unknown function", unknown_call.Build(), "unknown function"},
      {"load without memory", no_memory.Build(), "unknown memory"},
      {"alignment beyond natural", align.Build(), "alignment"},
      {"duplicate export", dup.Build(), "duplicate export"},
  };
  for (const DecodeCase& c : cases) {
    Result<Module> m = DecodeModule(c.bytes);
    // Ends the test at the first module that is wrongly accepted, because a successful result has
    // no error to read on the next line.
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_THAT(m.error().message(), HasSubstr(c.error)) << c.name;
  }
}

TEST(WasmDecode, RefusesAModuleOverTheSizeBound) {
  // A valid module, so only the size can be at fault. Its 8 header bytes, 6 bytes of type section
  // and 4 of function section make 18, already more than the 16 allowed below.
  std::string bytes = OneFunc("", "", "\x0b"_b);
  DecodeLimits limits;
  limits.max_module_bytes = 16;
  Result<Module> m = DecodeModule(bytes, limits);
  ASSERT_FALSE(m.ok());
  EXPECT_THAT(m.error().message(), HasSubstr("exceeds the bound of 16 bytes"));
}

// ---- The interpreter ----

struct ExecCase {
  const char* name;
  std::string params;
  std::string results;
  std::string body;
  // Arguments are raw 64-bit slots: an i32 sits in the low half, and a float is passed as its bit
  // pattern.
  std::vector<uint64_t> args;
  // Compared with the whole 64-bit slot. A trapping case never reads it and leaves it 0.
  uint64_t want;     // the first result, when trap is empty
  // Must not be null, since the test looks at its first character to choose between the two
  // outcomes.
  const char* trap;  // a part of the trap's text, or ""
};

// Builds one module for each case and compares raw bits, so that NaN and the sign of zero can be
// checked. The inputs sit on edges: shifting by 33 means 33 mod 32 = 1, which takes 0xFFFFFFF0 to
// 0xFFFFFFF8, and -2147483648.9 truncates to the smallest i32 instead of overflowing. The load
// with offset bytes FD FF 03 starts at 125 + 127*128 + 3*16384 = 65533, so its four bytes end one
// past the page of 65536.
TEST(WasmExec, InstructionsFollowTheirSemantics) {
  const std::string i32(1, kI32), i64(1, kI64), f32(1, kF32), f64(1, kF64);
  // The smallest i32 as it lies in a slot, with the upper half zero rather than sign-extended.
  const uint64_t kMin32 = 0x80000000u;
  const uint64_t kNeg1 = 0xFFFFFFFFu;
  // Widens through uint32_t, which leaves the upper half of the slot zero, as an f32 argument or
  // result is expected to be.
  auto f32bits = [](float f) { return uint64_t{std::bit_cast<uint32_t>(f)}; };
  auto f64bits = [](double d) { return std::bit_cast<uint64_t>(d); };
  // sum of 1..n with a loop and a conditional back-edge
  const std::string sum_loop = "\x03\x40"_b +                      // loop
                               "\x20\x01\x20\x00\x6a\x21\x01"_b +  // acc += n
                               "\x20\x00\x41\x01\x6b\x22\x00"_b +  // n -= 1 (tee)
                               "\x0d\x00"_b +                      // br_if 0
                               "\x0b\x20\x01\x0b"_b;               // end, acc
  // br_table: 0 -> 10, 1 -> 20, other -> 30
  const std::string table = "\x02\x40\x02\x40\x02\x40"_b + "\x20\x00\x0e\x02\x00\x01\x02"_b +
                            "\x0b"_b + I32(10) + "\x0f\x0b"_b + I32(20) + "\x0f\x0b"_b + I32(30) +
                            "\x0b"_b;
  // 100 + (x ? 1 : 2)
  const std::string join =
      I32(100) + "\x20\x00\x04\x7f"_b + I32(1) + "\x05"_b + I32(2) + "\x0b\x6a\x0b"_b;
  // a block with two results from a typed block (type 1: [] -> [i32 i32]) adding them
  const std::vector<ExecCase> cases = {
      {"i32.add wraps", i32 + i32, i32, "\x20\x00\x20\x01\x6a\x0b"_b, {0xFFFFFFFFu, 2}, 1, ""},
      {"i32.div_s by zero",
       i32 + i32,
       i32,
       "\x20\x00\x20\x01\x6d\x0b"_b,
       {1, 0},
       0,
       "integer divide by zero"},
      {"i32.div_s overflow",
       i32 + i32,
       i32,
       "\x20\x00\x20\x01\x6d\x0b"_b,
       {kMin32, kNeg1},
       0,
       "integer overflow"},
      {"i32.rem_s of min by -1",
       i32 + i32,
       i32,
       "\x20\x00\x20\x01\x6f\x0b"_b,
       {kMin32, kNeg1},
       0,
       ""},
      {"i32.shr_s",
       i32 + i32,
       i32,
       "\x20\x00\x20\x01\x75\x0b"_b,
       {0xFFFFFFF0u, 33},
       0xFFFFFFF8u,
       ""},
      {"i32.rotl", i32 + i32, i32, "\x20\x00\x20\x01\x77\x0b"_b, {0x80000001u, 1}, 3, ""},
      {"i64.div_u",
       i64 + i64,
       i64,
       "\x20\x00\x20\x01\x80\x0b"_b,
       {~uint64_t{0}, 2},
       ~uint64_t{0} >> 1,
       ""},
      {"i32.clz of zero", i32, i32, "\x20\x00\x67\x0b"_b, {0}, 32, ""},
      {"i32.extend8_s", i32, i32, "\x20\x00\xc0\x0b"_b, {0x80}, 0xFFFFFF80u, ""},
      {"i64.extend_i32_s", i32, i64, "\x20\x00\xac\x0b"_b, {kNeg1}, ~uint64_t{0}, ""},
      {"i32.trunc_f32_s of NaN",
       f32,
       i32,
       "\x20\x00\xa8\x0b"_b,
       {0x7FC00000u},
       0,
       "invalid conversion to integer"},
      {"i32.trunc_f64_s overflow",
       f64,
       i32,
       "\x20\x00\xaa\x0b"_b,
       {f64bits(2147483648.0)},
       0,
       "integer overflow"},
      {"i32.trunc_f64_s in range",
       f64,
       i32,
       "\x20\x00\xaa\x0b"_b,
       {f64bits(-2147483648.9)},
       kMin32,
       ""},
      {"i32.trunc_f64_u of -0.9", f64, i32, "\x20\x00\xab\x0b"_b, {f64bits(-0.9)}, 0, ""},
      {"i32.trunc_sat_f64_s clamps",
       f64,
       i32,
       "\x20\x00\xfc\x02\x0b"_b,
       {f64bits(1e10)},
       0x7FFFFFFFu,
       ""},
      {"i64.trunc_sat_f32_u of NaN", f32, i64, "\x20\x00\xfc\x05\x0b"_b, {0x7FC00000u}, 0, ""},
      {"f32.min of -0 and +0",
       f32 + f32,
       f32,
       "\x20\x00\x20\x01\x96\x0b"_b,
       {f32bits(0.0f), f32bits(-0.0f)},
       0x80000000u,
       ""},
      {"f64.max with NaN",
       f64 + f64,
       f64,
       "\x20\x00\x20\x01\xa5\x0b"_b,
       {f64bits(1.0), 0x7FF8000000000000ull},
       0x7FF8000000000000ull,
       ""},
      {"f32.nearest rounds half to even",
       f32,
       f32,
       "\x20\x00\x90\x0b"_b,
       {f32bits(2.5f)},
       f32bits(2.0f),
       ""},
      {"f64.copysign",
       f64 + f64,
       f64,
       "\x20\x00\x20\x01\xa6\x0b"_b,
       {f64bits(3.0), f64bits(-0.0)},
       f64bits(-3.0),
       ""},
      {"loop with a back-edge", i32 + i32, i32, sum_loop, {100, 0}, 5050, ""},
      {"br_table default", i32, i32, table, {7}, 30, ""},
      {"br_table entry", i32, i32, table, {1}, 20, ""},
      // The then branch jumps to the add, which must stay apart from the else branch's constant.
      {"branch into a constant's operator", i32, i32, join, {1}, 101, ""},
      {"fall into a constant's operator", i32, i32, join, {0}, 102, ""},
      {"select", i32, i32, I32(5) + I32(6) + "\x20\x00\x1b\x0b"_b, {0}, 6, ""},
      {"load out of bounds",
       i32,
       i32,
       "\x20\x00\x28\x02\x00\x0b"_b,
       {0xFFFFFFF0u},
       0,
       "out of bounds memory access"},
      {"load past the offset",
       i32,
       i32,
       "\x20\x00\x28\x02\xfd\xff\x03\x0b"_b,
       {0},
       0,
       "out of bounds memory access"},
      {"store and load back",
       i32,
       i32,
       "\x41\x08\x20\x00\x36\x02\x00\x41\x08\x28\x02\x00\x0b"_b,
       {77},
       77,
       ""},
      {"memory.grow within the bound", "", i32, I32(3) + "\x40\x00\x0b"_b, {}, 1, ""},
      {"memory.grow beyond the bound", "", i32, I32(2000) + "\x40\x00\x0b"_b, {}, kNeg1, ""},
      {"memory.fill out of bounds",
       "",
       "",
       I32(65530) + I32(1) + I32(10) + "\xfc\x0b\x00\x0b"_b,
       {},
       0,
       "out of bounds memory access"},
      {"unreachable", "", "", "\x00\x0b"_b, {}, 0, "unreachable executed"},
  };
  for (const ExecCase& c : cases) {
    // A new instance for each case, so neither a trap nor a stored value can reach the next one.
    Result<std::unique_ptr<Instance>> inst = Instantiate(OneFunc(c.params, c.results, c.body));
    ASSERT_TRUE(inst.ok()) << c.name << ": " << inst.error().message();
    Result<std::vector<uint64_t>> r = CallF(**inst, c.args);
    if (*c.trap != '\0') {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_THAT(r.error().message(), HasSubstr(c.trap)) << c.name;
      // A trap must also be recorded on the instance, not only returned as an error.
      EXPECT_TRUE((*inst)->Trapped()) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    // The cases whose function has no result are ones that trap, so a successful call has a value
    // to compare.
    ASSERT_FALSE(r->empty()) << c.name;
    // Comparing the full slot also catches stray upper bits: i32.extend8_s of 0x80 must leave
    // 0x00000000FFFFFF80, not a value extended to 64 bits.
    EXPECT_EQ((*r)[0], c.want) << c.name;
  }
}

TEST(WasmExec, MultiValueBlocksAndIndirectCalls) {
  ModuleBuilder b;
  // The returned type index serves as the block type of g below. A block with two results cannot
  // be written with the one-byte short forms and has to refer to a declared type.
  uint32_t pair = b.Type("", std::string(2, kI32));  // [] -> [i32 i32]
  uint32_t unary = b.Type(std::string(1, kI32), std::string(1, kI32));
  uint32_t nullary = b.Type("", std::string(1, kI32));
  b.Table(2);
  // f(i) calls table[i] through the type [i32] -> [i32] with 20; g adds a two-value block.
  uint32_t twice = b.Func(unary, "\x20\x00\x41\x02\x6c\x0b"_b);
  uint32_t seven = b.Func(nullary, I32(7) + "\x0b"_b);
  // Puts twice at table[0] and seven at table[1], so that the argument of f selects a matching or
  // a mismatched signature.
  b.Elems(0, {twice, seven});
  // The constant 20 is pushed before the index, because call_indirect takes the index from the top
  // and the arguments from below it.
  uint32_t f = b.Func(unary, I32(20) + "\x20\x00\x11"_b + Leb(unary) + "\x00\x0b"_b);
  // The block leaves 3 and 4 on the stack, and the i32.add after its end consumes both. The type
  // index is encoded as a signed number, as block types require; the short forms take the negative
  // values.
  uint32_t g = b.Func(nullary, "\x02"_b + Sleb(pair) + I32(3) + I32(4) + "\x0b\x6a\x0b"_b);
  b.ExportFunc("f", f);
  b.ExportFunc("g", g);
  Result<std::unique_ptr<Instance>> inst = Instantiate(b.Build());
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  Result<std::vector<uint64_t>> r = CallF(**inst, {0});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // table[0] doubles its argument, so f(0) gives 20 * 2 = 40.
  EXPECT_EQ((*r)[0], 40u);
  const Export* ge = (*inst)->module().FindExport("g", ExternKind::kFunc);
  (*inst)->SetFuel(1000);
  Result<std::vector<uint64_t>> sum = (*inst)->Call(ge->index, {});
  ASSERT_TRUE(sum.ok()) << sum.error().message();
  EXPECT_EQ((*sum)[0], 7u);
  // Entry 1 holds a function that takes no parameter, while the call expects [i32] -> [i32]. The
  // check at run time has to catch this, as validation cannot know what the table holds.
  Result<std::vector<uint64_t>> wrong = CallF(**inst, {1});
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error().message(), HasSubstr("indirect call type mismatch"));
  // Index 5 lies beyond the two entries. The instance has already trapped on the call before, and
  // this call must still report its own cause.
  Result<std::vector<uint64_t>> outside = CallF(**inst, {5});
  ASSERT_FALSE(outside.ok());
  EXPECT_THAT(outside.error().message(), HasSubstr("undefined element"));
}

// Each block below drives one module into one bound and checks the text of the error, so that a
// different bound tripping first does not pass unnoticed.
TEST(WasmExec, HostileModulesStopAtTheirBounds) {
  // An endless loop runs out of fuel.
  Result<std::unique_ptr<Instance>> loop =
      Instantiate(OneFunc("", "", "\x03\x40\x0c\x00\x0b\x0b"_b));
  ASSERT_TRUE(loop.ok());
  // The loop consists of a single branch back to its start, so nothing but the fuel or a
  // cancellation can end it.
  Result<std::vector<uint64_t>> r = CallF(**loop, {}, 100'000);
  ASSERT_FALSE(r.ok());
  // The figure in the message is not the 100,000 handed to this call through CallF, so the text
  // does not follow SetFuel.
  EXPECT_THAT(r.error().message(), HasSubstr("fuel of 100000000 instructions exhausted"));

  // A cancelled call ends at a back-edge even with fuel to spare.
  Result<std::unique_ptr<Instance>> spin =
      Instantiate(OneFunc("", "", "\x03\x40\x0c\x00\x0b\x0b"_b));
  ASSERT_TRUE(spin.ok());
  std::pair<vt::core::Context, vt::core::CancelFunc> cancelled =
      vt::core::WithCancel(vt::core::Context());
  // Cancelled before the call starts, which makes the outcome independent of timing.
  cancelled.second();
  (*spin)->SetContext(cancelled.first);
  // With the largest possible fuel the loop would not run dry in any practical time, so the end
  // must come from the context.
  r = CallF(**spin, {}, std::numeric_limits<int64_t>::max());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("cancelled"));

  // Unbounded recursion hits the call depth.
  ModuleBuilder rec;
  uint32_t t = rec.Type("", "");
  // The body is a call of function 0. The module has no imports, so index 0 is this very function;
  // an import would take that index and change the target.
  rec.ExportFunc("f", rec.Func(t, "\x10\x00\x0b"_b));
  Result<std::unique_ptr<Instance>> deep = Instantiate(rec.Build());
  ASSERT_TRUE(deep.ok());
  r = CallF(**deep, {});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("call depth exceeds the bound of 1000"));

  // Recursion through large frames hits the operand stack first.
  ModuleBuilder wide;
  uint32_t wt = wide.Type("", "");
  // Each frame holds 20,000 i64 locals, at least 160,000 bytes, so the seventh nested call passes
  // 1,048,576 bytes long before the depth reaches 1000.
  wide.ExportFunc("f", wide.Func(wt, "\x10\x00\x0b"_b, "\x01"_b + Leb(20000) + kI64));
  Result<std::unique_ptr<Instance>> big = Instantiate(wide.Build());
  ASSERT_TRUE(big.ok());
  r = CallF(**big, {});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("operand stack exceeds the bound of 1048576 bytes"));

  // A memory larger than the bound is refused at instantiation.
  ModuleBuilder huge;
  // 2000 pages is a valid declaration that decodes without error; only the runtime's limit of 1024
  // pages refuses it.
  huge.Memory(2000);
  Result<std::unique_ptr<Instance>> h = Instantiate(huge.Build());
  ASSERT_FALSE(h.ok());
  EXPECT_THAT(h.error().message(), HasSubstr("exceeds the bound of 1024 pages"));

  // A data segment outside memory fails the instantiation.
  ModuleBuilder data;
  data.Memory(1);
  // The first byte fits at the last address of the single page, 65535, and the second would land
  // at 65536.
  data.Data(65535, "ab");
  Result<std::unique_ptr<Instance>> d = Instantiate(data.Build());
  ASSERT_FALSE(d.ok());
  EXPECT_THAT(d.error().message(), HasSubstr("out of bounds memory access"));
}

// Every table is bounded, and all of them together as well: a module cannot declare or grow
// many of the largest tables, a few bytes each, to take the host's memory.
TEST(WasmExec, TablesTogetherStayWithinTheirBound) {
  ModuleBuilder many;
  // Sixteen tables, each no larger than the bound for one table, so that only their sum can be
  // refused.
  for (int i = 0; i < 16; i++) many.Table(kMaxTableElements);
  Result<std::unique_ptr<Instance>> declared = Instantiate(many.Build());
  ASSERT_FALSE(declared.ok());
  EXPECT_THAT(declared.error().message(), HasSubstr("tables of more than 1048576 elements"));

  // Growing one table to the bound, then another: the second grow fails with -1.
  ModuleBuilder grow;
  grow.Table(0);
  grow.Table(0);
  // i32.const 1048576. The single set bit lies in the third group, 0x40 << 14, and as that bit
  // would read as a sign in a signed LEB128, a closing 00 byte has to follow.
  const std::string mib = "\x41\x80\x80\xC0\x00"_b;
  // Grows table 0 by 1,048,576 null references and drops the result, then grows table 1 by one and
  // returns that result. A single element is already too many once the first table has used up the
  // shared bound.
  grow.ExportFunc("f", grow.Func(grow.Type("", std::string(1, kI32)),
                                 "\xD0\x70"_b + mib + "\xFC\x0F\x00\x1A\xD0\x70"_b +
                                     "\x41\x01\xFC\x0F\x01\x0B"_b));
  Result<std::unique_ptr<Instance>> grown = Instantiate(grow.Build());
  ASSERT_TRUE(grown.ok()) << grown.error().message();
  Result<std::vector<uint64_t>> r = CallF(**grown, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // This is -1 as an i32. Running into the bound while growing is an ordinary result the module
  // can react to, not a trap.
  EXPECT_EQ((*r)[0], 0xFFFFFFFFu);
}

// The C module built for wasm32 and the same source built natively agree.
TEST(WasmExec, CompiledCModuleAgreesWithTheNativeBuild) {
  std::string bytes = ReadFile(ModulePath("compute"));
  ASSERT_FALSE(bytes.empty()) << "missing test module " << ModulePath("compute");
  // Resolves the WASI imports so that the module can be instantiated, but with functions that fail
  // as soon as they run. The computation may import such functions but must not depend on them.
  ImportResolver wasi = [](const Import& im, const FuncType& t) -> Result<HostFunc> {
    if (im.module != "wasi_snapshot_preview1") return Error("unexpected import");
    (void)t;
    return HostFunc([](Instance&, uint64_t*) { return Error("wasi call in a pure module"); });
  };
  Result<Module> m = DecodeModule(bytes);
  ASSERT_TRUE(m.ok()) << m.error().message();
  Result<std::unique_ptr<Instance>> inst =
      Instance::Instantiate(std::make_shared<const Module>(std::move(*m)), wasi, {});
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  const Export* mix = (*inst)->module().FindExport("compute_mix", ExternKind::kFunc);
  const Export* fib = (*inst)->module().FindExport("fib", ExternKind::kFunc);
  ASSERT_NE(mix, nullptr);
  ASSERT_NE(fib, nullptr);
  // The seeds include a negative one and one wider than 32 bits, so an i64 that loses its sign or
  // its upper half would show up as a difference.
  for (int64_t seed : {int64_t{1}, int64_t{42}, int64_t{-7}, int64_t{0x123456789abcdefLL}}) {
    // A length of zero and a length of one cover the empty and the shortest run next to larger
    // ones.
    for (int32_t n : {0, 1, 37, 5000}) {
      (*inst)->SetFuel(100'000'000);
      Result<std::vector<uint64_t>> r =
          (*inst)->Call(mix->index, {static_cast<uint64_t>(seed), static_cast<uint32_t>(n)});
      // A trap or exhausted fuel ends the test here, before the first result is read.
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(static_cast<int64_t>((*r)[0]), native::compute_mix(seed, n))
          << "seed " << seed << " n " << n;
    }
  }
  const Export* format = (*inst)->module().FindExport("format_sorted", ExternKind::kFunc);
  ASSERT_NE(format, nullptr);
  for (int32_t n : {0, 1, 500}) {
    (*inst)->SetFuel(100'000'000);
    // The count passes through uint32_t so that the upper half of its slot is zero; the seed 99
    // fills its slot as it stands.
    Result<std::vector<uint64_t>> r = (*inst)->Call(format->index, {99, static_cast<uint32_t>(n)});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(static_cast<int64_t>((*r)[0]), native::format_sorted(99, n)) << "n " << n;
  }
  (*inst)->SetFuel(100'000'000);
  Result<std::vector<uint64_t>> r = (*inst)->Call(fib->index, {20});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // fib returns 32 bits, so the slot is cut down to an int32_t before it is compared with the
  // native result.
  EXPECT_EQ(static_cast<int32_t>((*r)[0]), native::fib(20));
}

// ---- The processor ----

pub::service::Resources Res() { return pub::service::WrapResources(manager::mock::NewManager()); }

// Parses the text against WasmProcessorConfig, so fields left out take their defaults. The tests
// that give no "function" rely on this to run the export "process".
Result<std::shared_ptr<pub::service::BatchProcessor>> FromConfig(const std::string& json) {
  return newWasmAllocProcessorFromConfig(pub::service::ParsedJSON(WasmProcessorConfig(), json),
                                         Res());
}

std::string Conf(const std::string& module, const std::string& function,
                 const std::string& extra = "") {
  // extra is pasted in just before the closing brace and must bring its own leading comma, as in ,
  // "max_call_depth": 0. Nothing is escaped, so the names and paths must be plain JSON text.
  return R"({"module_path": ")" + ModulePath(module) + R"(", "function": ")" + function + "\"" +
         extra + "}";
}

MessageBatch Batch(const std::vector<std::string>& contents) {
  MessageBatch b;
  for (const std::string& c : contents) b.push_back(Message(c));
  return b;
}

// Waits for the processor to finish and unwraps its single output batch. A failed batch comes back
// as the error; a failure of one message does not, and has to be looked for on the message itself.
Result<MessageBatch> Process(pub::service::BatchProcessor& p, MessageBatch b) {
  Result<std::vector<MessageBatch>> out =
      vt::core::RunSync(p.ProcessBatch(vt::core::Context(), std::move(b)));
  if (!out.ok()) return out.error();
  if (out->size() != 1) return Error("expected one output batch");
  return (*out)[0];
}

std::vector<std::string> Contents(const MessageBatch& b) {
  std::vector<std::string> out;
  for (const Message& m : b) out.emplace_back(m.AsBytes());
  return out;
}

// Keeps only the value and drops the second half of the pair, so an absent key and an empty value
// look the same to the tests.
std::string Meta(const Message& m, const std::string& key) { return m.MetaGet(key).first; }

TEST(WasmProcessor, UpperCasesThroughTheHostFunctions) {
  Result<std::shared_ptr<pub::service::BatchProcessor>> p = FromConfig(Conf("msg", "process"));
  ASSERT_TRUE(p.ok()) << p.error().message();
  // The empty message in the middle checks that zero-length content passes through the host
  // functions in both directions.
  Result<MessageBatch> out = Process(**p, Batch({"hello", "", "wOrLd 42"}));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_THAT(Contents(*out), ::testing::ElementsAre("HELLO", "", "WORLD 42"));
  for (const Message& m : *out) EXPECT_FALSE(m.GetError());
  // Close yields an error value that is false when nothing went wrong.
  EXPECT_FALSE(vt::core::RunSync((*p)->Close(vt::core::Context())));
}

// With "malloc" and "free" every block the host asked for is freed once after its call (a
// second free, or a free of a block never handed out, traps in the module), and an absent key
// reads as empty.
TEST(WasmProcessor, FreesEveryInboundBlockOnceAndReadsMetadata) {
  Result<std::shared_ptr<pub::service::BatchProcessor>> p = FromConfig(Conf("msg", "blocks_live"));
  ASSERT_TRUE(p.ok()) << p.error().message();
  MessageBatch in = Batch({"a", "b", "c"});
  // Only the second message carries the key, so the same run covers both a present and an absent
  // one.
  in[1].MetaSet("tag", "blue");
  for (int round = 0; round < 2; round++) {
    // Each round works on a copy, because processing changes the messages: without it the second
    // round would start from upper-case contents and the metadata left by the first.
    Result<MessageBatch> out = Process(**p, in.Copy());
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_EQ(out->size(), 3u);
    for (const Message& m : *out) {
      EXPECT_FALSE(m.GetError()) << m.GetError().message();
      EXPECT_EQ(Meta(m, "live"), "0");
      EXPECT_EQ(Meta(m, "absent_len"), "0");
    }
    EXPECT_EQ(Meta((*out)[1], "tag_seen"), "blue");
    EXPECT_EQ(Meta((*out)[0], "tag_seen"), "");
    EXPECT_THAT(Contents(*out), ::testing::ElementsAre("A", "B", "C"));
  }
}

// With "allocate" and "deallocate" the module owns what it is given and the host gives back
// (deallocates) every block it reads out.
// A "free" that itself asks for the message hands the host a block in the middle of the
// clean-up: that block is freed as well, and the clean-ups recorded before it stay intact.
TEST(WasmProcessor, BlocksHandedOutWhileFreeingAreFreedToo) {
  // The clean-up is re-entered on purpose here. The module keeps a flag at address 0 and a count
  // at address 4, and both start at zero because fresh memory does.
  ModuleBuilder b;
  // Imports take the lowest function indices, so they are declared before the functions that call
  // them by index.
  uint32_t as_bytes = b.ImportFunc("morva_wasm", "v0_msg_as_bytes", b.Type("", "\x7E"_b));
  uint32_t set_meta =
      b.ImportFunc("morva_wasm", "v0_msg_set_meta", b.Type("\x7F\x7F\x7F\x7F"_b, ""));
  b.Memory(1);
  // The metadata key. The free function passes it by address 16 and length 5, followed by the
  // one-digit value at address 8.
  b.Data(16, "frees");
  // malloc: every block at 1024.
  b.ExportFunc("malloc", b.Func(b.Type("\x7F"_b, "\x7F"_b), "\x41\x80\x08\x0b"_b));
  // free: counts its calls at 4, sets the metadata "frees" to the count's digit, and on its
  // first call asks for the message once more.
  const std::string free_body =
      "\x41\x04\x41\x04\x28\x02\x00\x41\x01\x6a\x36\x02\x00"_b +
      "\x41\x08\x41\x04\x28\x02\x00\x41\x30\x6a\x3a\x00\x00"_b +
      "\x41\x10\x41\x05\x41\x08\x41\x01\x10"_b + Leb(set_meta) +
      "\x41\x00\x28\x02\x00\x45\x04\x40\x41\x00\x41\x01\x36\x02\x00\x10"_b + Leb(as_bytes) +
      "\x1a\x0b\x0b"_b;
  // The flag at address 0 is set before the message is requested again, so only the first call of
  // free asks for another block. Otherwise each free would create the next one without end.
  b.ExportFunc("free", b.Func(b.Type("\x7F"_b, ""), free_body));
  // process: asks for the message twice.
  b.ExportFunc("process", b.Func(b.Type("", ""), "\x10"_b + Leb(as_bytes) + "\x1a\x10"_b +
                                                     Leb(as_bytes) + "\x1a\x0b"_b));
  Result<std::shared_ptr<pub::service::BatchProcessor>> p =
      newWasmAllocProcessor("process", b.Build(), Res());
  ASSERT_TRUE(p.ok()) << p.error().message();
  Result<MessageBatch> out = Process(**p, Batch({"x"}));
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_FALSE((*out)[0].GetError()) << (*out)[0].GetError().message();
  // process causes two blocks and the first free causes a third, so free must run three times.
  // Adding 0x30 turns the count into its digit, which works up to 9.
  EXPECT_EQ(Meta((*out)[0], "frees"), "3");
}

// A "malloc" that replaces the content and asks for it again, while the host is handing the
// content out: the host still copies in the content it was asked for, not freed memory.
TEST(WasmProcessor, ContentReplacedWhileAllocatingIsCopiedWhole) {
  ModuleBuilder b;
  uint32_t set_bytes = b.ImportFunc("morva_wasm", "v0_msg_set_bytes", b.Type("\x7F\x7F"_b, ""));
  uint32_t as_bytes = b.ImportFunc("morva_wasm", "v0_msg_as_bytes", b.Type("", "\x7E"_b));
  // The 1 MiB message is placed at 65536 and ends at 1,114,112, within the 2,097,152 bytes of 32
  // pages.
  b.Memory(32);
  b.Data(2048, "new");
  // malloc: every block at 65536; on its first call it sets the content to "new" and reads it.
  const std::string malloc_body = "\x41\x00\x28\x02\x00\x45\x04\x40\x41\x00\x41\x01\x36\x02\x00"_b +
                                  "\x41\x80\x10\x41\x03\x10"_b + Leb(set_bytes) + "\x10"_b +
                                  Leb(as_bytes) + "\x1a\x0b\x41\x80\x80\x04\x0b"_b;
  // On the first call the flag at address 0 is still zero, so malloc sets it, replaces the content
  // by the three bytes at 2048 and asks for the content, which enters malloc again. The inner call
  // finds the flag set and just returns 65536. The outer call returns the same address, so the
  // original content must be written over "new" there.
  b.ExportFunc("malloc", b.Func(b.Type("\x7F"_b, "\x7F"_b), malloc_body));
  // process: sets the content to what v0_msg_as_bytes handed in.
  const std::string process_body = "\x10"_b + Leb(as_bytes) +
                                   "\x21\x00\x20\x00\x42\x20\x88\xa7\x20\x00\xa7\x10"_b +
                                   Leb(set_bytes) + "\x0b"_b;
  // The single i64 local keeps the packed result of v0_msg_as_bytes: the upper 32 bits are the
  // address and the lower 32 the length. The body splits them and passes both to v0_msg_set_bytes.
  b.ExportFunc("process", b.Func(b.Type("", ""), process_body, "\x01\x01\x7e"_b));
  Result<std::shared_ptr<pub::service::BatchProcessor>> p =
      newWasmAllocProcessor("process", b.Build(), Res());
  ASSERT_TRUE(p.ok()) << p.error().message();
  // Large enough that its buffer goes back to the system once freed.
  const std::string original(1 << 20, 'a');
  Result<MessageBatch> out = Process(**p, Batch({original}));
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_FALSE((*out)[0].GetError()) << (*out)[0].GetError().message();
  // Compared with == inside EXPECT_TRUE, so that a failure prints a size instead of a megabyte of
  // text.
  EXPECT_TRUE((*out)[0].AsBytes() == original) << "got " << (*out)[0].AsBytes().size() << " bytes";
}

// A "malloc" that asks for the message, so that every allocation starts another: each round
// passes through the host, and the nesting ends at a bound rather than on the process's stack.
TEST(WasmProcessor, HostCallsNestingWithoutEndStopAtABound) {
  ModuleBuilder b;
  uint32_t as_bytes = b.ImportFunc("morva_wasm", "v0_msg_as_bytes", b.Type("", "\x7E"_b));
  b.Memory(1);
  // The body requests the message, which needs another allocation, before it returns address 0. It
  // never gets as far as returning by itself.
  b.ExportFunc("malloc",
               b.Func(b.Type("\x7F"_b, "\x7F"_b), "\x10"_b + Leb(as_bytes) + "\x1a\x41\x00\x0b"_b));
  b.ExportFunc("process", b.Func(b.Type("", ""), "\x10"_b + Leb(as_bytes) + "\x1a\x0b"_b));
  const vt::core::testing::TempDir dir("morva_wasm_nest");
  const std::string path = dir.Write("nest.wasm", b.Build());
  Result<std::shared_ptr<pub::service::BatchProcessor>> p =
      FromConfig(R"({"module_path": ")" + path + R"(", "max_call_depth": 1000000})");
  ASSERT_TRUE(p.ok()) << p.error().message();
  Result<MessageBatch> out = Process(**p, Batch({"x"}));
  // Reaching the nesting bound is expected to leave the batch as a whole successful and to mark
  // the one message with the error.
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_EQ(out->size(), 1u);
  ASSERT_TRUE((*out)[0].GetError());
  EXPECT_THAT((*out)[0].GetError().message(), HasSubstr("host calls nest deeper than"));
}

// A "malloc" that takes a function reference would receive the length as one, and call
// through it any function index it likes: the host never passes such a parameter.
TEST(WasmProcessor, AnAllocatorTakingAReferenceGetsNoHostValueAsOne) {
  ModuleBuilder b;
  uint32_t as_bytes = b.ImportFunc("morva_wasm", "v0_msg_as_bytes", b.Type("", "\x7E"_b));
  b.Memory(1);
  // A single slot through which malloc could call the reference it was given.
  b.Table(1);
  uint32_t none = b.Type("", "");
  // malloc(ref): table[0] = ref; call_indirect table[0]; return 0.
  b.ExportFunc("malloc",
               b.Func(b.Type("\x70"_b, "\x7F"_b),
                      "\x41\x00\x20\x00\x26\x00\x41\x00\x11"_b + Leb(none) + "\x00\x41\x00\x0b"_b));
  b.ExportFunc("process", b.Func(none, "\x10"_b + Leb(as_bytes) + "\x1a\x0b"_b));
  Result<std::shared_ptr<pub::service::BatchProcessor>> p =
      newWasmAllocProcessor("process", b.Build(), Res());
  ASSERT_TRUE(p.ok()) << p.error().message();
  // The length of this message, 1,048,576, is the number that malloc would receive in place of a
  // reference.
  Result<MessageBatch> out = Process(**p, Batch({std::string(1 << 20, 'a')}));
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_EQ(out->size(), 1u);
  ASSERT_TRUE((*out)[0].GetError());
  EXPECT_THAT((*out)[0].GetError().message(), HasSubstr("takes a reference"));
}

TEST(WasmProcessor, AllocateAndDeallocateReleaseEveryBlockOnce) {
  Result<std::shared_ptr<pub::service::BatchProcessor>> p = FromConfig(Conf("alloc", "process"));
  ASSERT_TRUE(p.ok()) << p.error().message();
  Result<MessageBatch> out = Process(**p, Batch({"x", "yz", "hello"}));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_THAT(Contents(*out), ::testing::ElementsAre("X", "YZ", "HELLO"));
  // The metadata "live" must read 0 on each message, which means no block is left over from one
  // message to the next.
  for (const Message& m : *out) EXPECT_EQ(Meta(m, "live"), "0");
}

TEST(WasmProcessor, AnAddressOutsideMemoryFailsOnlyThatMessage) {
  Result<std::shared_ptr<pub::service::BatchProcessor>> p = FromConfig(Conf("msg", "bad_address"));
  ASSERT_TRUE(p.ok()) << p.error().message();
  Result<MessageBatch> out = Process(**p, Batch({"one", "bad", "three"}));
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0].AsBytes(), "ONE");
  EXPECT_FALSE((*out)[0].GetError());
  ASSERT_TRUE((*out)[1].GetError());
  // The text is compared in full here, not as a substring.
  EXPECT_EQ((*out)[1].GetError().message(), "failed to read out-bound memory: prevented read");
  EXPECT_EQ((*out)[2].AsBytes(), "THREE");
  EXPECT_FALSE((*out)[2].GetError());
}

// A trap or an exit fails the batch, keeps the changes made before it, and closes the runner:
// the next batch starts on a fresh instance (its call counter starts again).
TEST(WasmProcessor, TrapsAndExitsFailTheBatchAndDiscardTheRunner) {
  Result<std::shared_ptr<pub::service::BatchProcessor>> p = FromConfig(Conf("msg", "counted"));
  ASSERT_TRUE(p.ok()) << p.error().message();
  Result<MessageBatch> warm = Process(**p, Batch({"a"}));
  ASSERT_TRUE(warm.ok()) << warm.error().message();
  EXPECT_EQ(Meta((*warm)[0], "count"), "1");

  // The batch is kept in a variable because a failed call returns no messages. The copy handed to
  // Process shares its messages with this one, which is how the changes made before the trap can
  // be seen.
  MessageBatch in = Batch({"one", "two", "three"});
  Result<MessageBatch> failed = Process(**p, in);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), HasSubstr("unreachable"));
  EXPECT_EQ(in[0].AsBytes(), "ONE");
  // Two, not one: this batch ran on the same runner as the warm-up batch before it.
  EXPECT_EQ(Meta(in[0], "count"), "2");
  // The batch stopped before the third message was changed.
  EXPECT_EQ(in[2].AsBytes(), "three");

  Result<MessageBatch> next = Process(**p, Batch({"b"}));
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(Meta((*next)[0], "count"), "1");

  // Leaving through an exit must cost the runner just as a trap does, so the batch after it has to
  // count from 1 again.
  Result<MessageBatch> exited = Process(**p, Batch({"exit"}));
  ASSERT_FALSE(exited.ok());
  EXPECT_THAT(exited.error().message(), HasSubstr("the module exited with code 3"));
  Result<MessageBatch> after = Process(**p, Batch({"c"}));
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(Meta((*after)[0], "count"), "1");
}

// Two batches held at once each get a runner of their own: each sees a first call.
TEST(WasmProcessor, ConcurrentBatchesUseTwoRunners) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool both = true;
  ProcessorOptions opts;
  // Holds a batch that has taken its runner until the other has taken one too. If the batches
  // shared a runner, the second would not arrive, so the wait is limited to 20 seconds and records
  // the failure instead of hanging. The wait releases the mutex, which lets the second thread in
  // to raise the count.
  opts.runner_taken = [&] {
    std::unique_lock<std::mutex> lock(mu);
    arrived++;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= 2; })) both = false;
  };
  Result<std::shared_ptr<pub::service::BatchProcessor>> p =
      newWasmAllocProcessor("counted", ReadFile(ModulePath("msg")), Res(), opts);
  ASSERT_TRUE(p.ok()) << p.error().message();
  // Both results start as errors, so neither can be mistaken for the outcome of a batch that ran.
  Result<MessageBatch> first = Error("not run");
  Result<MessageBatch> second = Error("not run");
  std::thread a([&] { first = Process(**p, Batch({"a"})); });
  std::thread b([&] { second = Process(**p, Batch({"b"})); });
  // Both threads are joined before the first ASSERT that follows them. An early return with a
  // joinable std::thread would terminate the process.
  a.join();
  b.join();
  EXPECT_TRUE(both) << "the two batches did not run at the same time";
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(Meta((*first)[0], "count"), "1");
  EXPECT_EQ(Meta((*second)[0], "count"), "1");
  EXPECT_FALSE(vt::core::RunSync((*p)->Close(vt::core::Context())));
}

TEST(WasmProcessor, LoopingModuleFailsItsBatchWithinItsFuel) {
  ModuleBuilder b;
  // A loop whose body is only the branch back to itself, so the call cannot end in a normal way.
  b.ExportFunc("process", b.Func(b.Type("", ""), "\x03\x40\x0c\x00\x0b\x0b"_b));
  const vt::core::testing::TempDir dir("morva_wasm_loop");
  const std::string path = dir.Write("loop.wasm", b.Build());
  Result<std::shared_ptr<pub::service::BatchProcessor>> p =
      FromConfig(R"({"module_path": ")" + path + R"(", "fuel": 50000})");
  ASSERT_TRUE(p.ok()) << p.error().message();
  Result<MessageBatch> out = Process(**p, Batch({"x"}));
  ASSERT_FALSE(out.ok());
  // The message quotes the fuel from the configuration, which shows that the setting reached the
  // runtime.
  EXPECT_THAT(out.error().message(), HasSubstr("fuel of 50000 instructions exhausted"));
}

// Bytes that one instruction or host call copies, fills or scans cost fuel as well, so a short
// loop of bulk operations on a large memory ends within its fuel instead of running for hours.
TEST(WasmProcessor, BulkWorkCountsAgainstTheFuel) {
  // 200 rounds of op, counted down in local 0.
  auto rounds = [](const std::string& op) {
    // Loads 200 (C8 01) into local 0, runs op, subtracts one and branches back while the rest is
    // not zero. op must leave the stack as it found it. With these few instructions a round, 200
    // rounds stay far below the 20,000 units of fuel given later, so the fuel can run out only if
    // the bulk work is charged.
    return "\x41\xC8\x01\x21\x00\x03\x40"_b + op + "\x20\x00\x41\x01\x6B\x22\x00\x0D\x00\x0B\x0B"_b;
  };
  const std::string locals = "\x01\x01\x7F"_b;
  const std::string mib = "\x41\x80\x80\xC0\x00"_b;  // i32.const 1048576
  struct Case {
    const char* name;
    std::string module;
  };
  std::vector<Case> cases;
  auto plain = [&](const char* name, const std::string& op, uint32_t pages) {
    ModuleBuilder b;
    if (pages != 0) b.Memory(pages);
    b.ExportFunc("process", b.Func(b.Type("", ""), rounds(op), locals));
    cases.push_back({name, b.Build()});
  };
  // Fills 1,048,576 bytes from address 0, exactly the 16 pages, so the instruction is in bounds
  // and does not trap.
  plain("memory.fill", "\x41\x00\x41\x00"_b + mib + "\xFC\x0B\x00"_b, 16);
  // Copies the upper 524,288 bytes onto the lower half, which again ends exactly at the end of
  // memory.
  plain("memory.copy", "\x41\x00\x41\x80\x80\x20\x41\x80\x80\x20\xFC\x0A\x00\x00"_b, 16);
  // Adds one page a round. Starting from one, 200 rounds would reach 201 pages, well within the
  // bound of 1024, so growing does not fail and its cost is what counts.
  plain("memory.grow", "\x41\x01\x40\x00\x1A"_b, 1);
  {
    ModuleBuilder b;
    b.Table(1u << 20);
    b.ExportFunc("process", b.Func(b.Type("", ""),
                                   rounds("\x41\x00\xD0\x70"_b + mib + "\xFC\x11\x00"_b), locals));
    cases.push_back({"table.fill", b.Build()});
  }
  auto host = [&](const char* name, const char* module, const char* func, const std::string& type,
                  const std::string& op) {
    ModuleBuilder b;
    // The first two bytes of type are the parameters and the rest the results, so this helper fits
    // functions that take two parameters. The import gets index 0, which is what op calls.
    b.ImportFunc(module, func, b.Type(type.substr(0, 2), type.substr(2)));
    b.Memory(16);
    b.ExportFunc("process", b.Func(b.Type("", ""), rounds(op), locals));
    cases.push_back({name, b.Build()});
  };
  {
    // Each call clears 50,000 locals.
    ModuleBuilder b;
    uint32_t t = b.Type("", "");
    // process is function 0 and calls function 1, the one added next, so the order of these two
    // lines fixes the target.
    b.ExportFunc("process", b.Func(t, rounds("\x10\x01"_b), locals));
    // 50,000 is the largest number of locals the decoder accepts. The body is empty, so the whole
    // cost of a call lies in setting up its frame.
    b.Func(t, "\x0b"_b, "\x01"_b + Leb(50000) + kI64);
    cases.push_back({"call of a function with many locals", b.Build()});
  }
  {
    // Each back-edge moves the loop's 2,000 parameters down over one value.
    const int kValues = 2000;
    ModuleBuilder b;
    uint32_t t = b.Type("", "");
    uint32_t wide = b.Type(std::string(kValues, kI32), std::string(kValues, kI32));
    // Written out by hand instead of through rounds, because the 2,000 values must be on the stack
    // when the loop is entered.
    std::string body = "\x41\xC8\x01\x21\x00"_b;
    for (int i = 0; i < kValues; i++) body += "\x41\x00"_b;
    // Each pass pushes one extra zero on top of the loop's parameters. The branch keeps the upper
    // 2,000 of the 2,001 values and so has to shift them all by one slot. When the counter reaches
    // zero, the surplus value is dropped and the loop ends with its 2,000 results.
    body += "\x03"_b + Sleb(wide) + "\x41\x00\x20\x00\x41\x01\x6B\x22\x00\x0D\x00\x1A\x0B"_b;
    body += std::string(kValues, '\x1A') + "\x0B"_b;
    b.ExportFunc("process", b.Func(t, body, locals));
    cases.push_back({"branch keeping many values", b.Build()});
  }
  host("random_get", "wasi_snapshot_preview1", "random_get", "\x7F\x7F\x7F"_b,
       "\x41\x00"_b + mib + "\x10\x00\x1A"_b);
  host("v0_msg_set_bytes", "morva_wasm", "v0_msg_set_bytes", "\x7F\x7F"_b,
       "\x41\x00"_b + mib + "\x10\x00"_b);
  const vt::core::testing::TempDir dir("morva_wasm_bulk");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write(std::string(c.name) + ".wasm", c.module);
    Result<std::shared_ptr<pub::service::BatchProcessor>> p =
        FromConfig(R"({"module_path": ")" + path + R"(", "fuel": 20000})");
    ASSERT_TRUE(p.ok()) << p.error().message();
    Result<MessageBatch> out = Process(**p, Batch({"x"}));
    // A check that does not end the test, so the remaining cases still run; the error is then read
    // only if there is one.
    EXPECT_FALSE(out.ok()) << "the module ran to its end";
    if (!out.ok()) {
      EXPECT_THAT(out.error().message(), HasSubstr("fuel of 20000 instructions exhausted"));
    }
  }
}

// The bounds of the configuration reach each runtime, below the defaults the other tests meet.
TEST(WasmProcessor, ConfiguredBoundsReachTheRuntime) {
  ModuleBuilder memory;
  // Three pages lie above the configured two but far below the default of 1024, so only the
  // configured value can refuse them.
  memory.Memory(3);
  memory.ExportFunc("process", memory.Func(memory.Type("", ""), "\x0b"_b));
  ModuleBuilder rec;
  rec.ExportFunc("process", rec.Func(rec.Type("", ""), "\x10\x00\x0b"_b));
  ModuleBuilder wide;
  wide.ExportFunc("process",
                  wide.Func(wide.Type("", ""), "\x10\x00\x0b"_b, "\x01"_b + Leb(100) + kI64));
  const vt::core::testing::TempDir dir("morva_wasm_bounds");
  struct Case {
    const char* name;
    std::string module, extra;
    // True when creating the processor already has to fail, as for a declared memory; the other
    // bounds are met only when the function runs.
    bool at_construction;
    const char* error;
  };
  const Case cases[] = {
      {"memory", memory.Build(), R"(, "max_memory_pages": 2)", true,
       "exceeds the bound of 2 pages"},
      {"call depth", rec.Build(), R"(, "max_call_depth": 7)", false,
       "call depth exceeds the bound of 7"},
      {"operand stack", wide.Build(), R"(, "max_stack_bytes": 8192)", false,
       "operand stack exceeds the bound of 8192 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write(std::string(c.name) + ".wasm", c.module);
    Result<std::shared_ptr<pub::service::BatchProcessor>> p =
        FromConfig(R"({"module_path": ")" + path + "\"" + c.extra + "}");
    if (c.at_construction) {
      ASSERT_FALSE(p.ok());
      EXPECT_THAT(p.error().message(), HasSubstr(c.error));
      // There is no processor to send a batch to in this case.
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().message();
    Result<MessageBatch> out = Process(**p, Batch({"x"}));
    ASSERT_FALSE(out.ok());
    EXPECT_THAT(out.error().message(), HasSubstr(c.error));
  }
}

TEST(WasmProcessor, ConstructionFailsOnUnusableModules) {
  ModuleBuilder simd;
  simd.ExportFunc(
      "process", simd.Func(simd.Type("", ""), "\xfd\x0c"_b + std::string(16, '\0') + "\x1a\x0b"_b));
  ModuleBuilder import;
  import.ImportFunc("env", "thing", import.Type("", ""));
  ModuleBuilder huge;
  huge.Memory(4096);
  // The function itself is empty, so the declared memory of 4096 pages is the only thing to
  // refuse.
  huge.ExportFunc("process", huge.Func(huge.Type("", ""), "\x0b"_b));
  // "_start" runs before any message is there to read or change.
  ModuleBuilder early;
  uint32_t set_bytes =
      early.ImportFunc("morva_wasm", "v0_msg_set_bytes", early.Type("\x7F\x7F"_b, ""));
  early.Memory(1);
  uint32_t none = early.Type("", "");
  // Calls v0_msg_set_bytes with address 0 and length 0, arguments that are in bounds, so the
  // refusal comes from the missing message and not from the memory check.
  early.ExportFunc("_start",
                   early.Func(none, "\x41\x00\x41\x00\x10"_b + Leb(set_bytes) + "\x0b"_b));
  early.ExportFunc("process", early.Func(none, "\x0b"_b));
  struct Case {
    const char* name;
    // Each processor is created while the table below is filled in, and the loop only looks at the
    // outcomes.
    Result<std::shared_ptr<pub::service::BatchProcessor>> result;
    const char* error;
  };
  Case cases[] = {
      {"missing export", FromConfig(Conf("msg", "nope")), "wasm: function nope is not exported"},
      {"missing file", FromConfig(R"({"module_path": "/nonexistent/m.wasm"})"), "m.wasm"},
      {"file over the bound", FromConfig(Conf("msg", "process", R"(, "max_module_bytes": 1000)")),
       "exceeds the bound of 1000 bytes"},
      {"SIMD", newWasmAllocProcessor("process", simd.Build(), Res()),
       "feature SIMD is not supported"},
      {"unknown import", newWasmAllocProcessor("process", import.Build(), Res()),
       "\"env\".\"thing\""},
      {"memory over the bound", newWasmAllocProcessor("process", huge.Build(), Res()),
       "exceeds the bound of 1024 pages"},
      {"bad bound", FromConfig(Conf("msg", "process", R"(, "max_call_depth": 0)")),
       "max_call_depth"},
      {"message function in _start", newWasmAllocProcessor("process", early.Build(), Res()),
       "v0_msg_set_bytes called while no message is processed"},
  };
  for (Case& c : cases) {
    // Stops at the first module that was accepted, naming the case, before its error would be
    // read.
    ASSERT_FALSE(c.result.ok()) << c.name;
    EXPECT_THAT(c.result.error().message(), HasSubstr(c.error)) << c.name;
  }
}

}  // namespace
}  // namespace morva::impl::wasm
