#pragma once

// A decoded and validated WebAssembly module (binary format version 1).
//
// Accepted: the MVP, mutable globals, sign extension, saturating conversions, bulk memory,
// multi-value and reference types. SIMD, threads, exception handling, tail calls, GC and
// memory64 are refused while decoding with "wasm: feature … is not supported".
//
// Function bodies are validated and translated into a flat instruction stream (`Ins`) in which
// every branch already carries its target position and the operand-stack adjustment it needs,
// so the interpreter never scans for the end of a block.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"

namespace morva::impl::wasm {

enum class ValType : uint8_t {
  kI32 = 0x7F,
  kI64 = 0x7E,
  kF32 = 0x7D,
  kF64 = 0x7C,
  kFuncRef = 0x70,
  kExternRef = 0x6F,
};

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  bool operator==(const FuncType& o) const = default;
};

struct TableType {
  ValType elem = ValType::kFuncRef;
  uint32_t min = 0;
  bool has_max = false;
  uint32_t max = 0;
};

struct MemoryType {
  uint32_t min = 0;  // pages of 64 KiB
  bool has_max = false;
  uint32_t max = 0;
};

struct GlobalType {
  ValType type = ValType::kI32;
  bool mut = false;
};

enum class ExternKind : uint8_t { kFunc = 0, kTable = 1, kMemory = 2, kGlobal = 3 };

struct Import {
  std::string module;
  std::string name;
  ExternKind kind = ExternKind::kFunc;
  uint32_t index = 0;  // type index for functions; the entity's index in its space otherwise
};

struct Export {
  std::string name;
  ExternKind kind = ExternKind::kFunc;
  uint32_t index = 0;
};

// A constant expression of a single instruction.
struct ConstExpr {
  enum class Kind : uint8_t { kValue, kGlobalGet, kRefNull, kRefFunc } kind = Kind::kValue;
  uint64_t value = 0;  // the bits of the constant, or the global or function index
};

enum class SegmentMode : uint8_t { kActive, kPassive, kDeclarative };

struct ElemSegment {
  SegmentMode mode = SegmentMode::kPassive;
  ValType type = ValType::kFuncRef;
  uint32_t table = 0;
  ConstExpr offset;
  std::vector<ConstExpr> items;
};

struct DataSegment {
  SegmentMode mode = SegmentMode::kPassive;
  uint32_t memory = 0;
  ConstExpr offset;
  std::string bytes;
};

// One instruction of the translated stream. `op` is the binary opcode, with the 0xFC-prefixed
// ones at 0x100 + their sub-opcode. Immediates: see the translator in decode.cc.
struct Ins {
  uint16_t op;
  uint32_t a;
  uint64_t b;
};

// Where a branch lands: the position, the values to keep (the label's arity) and the operand
// slots below them to drop.
struct Branch {
  uint32_t pc;
  uint32_t drop;
  uint32_t keep;
};

struct Function {
  uint32_t type = 0;
  std::vector<ValType> locals;  // declared locals, after the parameters
  uint32_t frame_slots = 0;     // parameters + locals + the deepest operand stack
  std::vector<Ins> code;
  std::vector<Branch> tables;  // targets of br_table instructions
};

struct Module {
  std::vector<FuncType> types;
  std::vector<Import> imports;
  std::vector<uint32_t> func_types;  // the type of every function, imported ones first
  uint32_t imported_funcs = 0;
  std::vector<TableType> tables;
  uint32_t imported_tables = 0;
  std::vector<MemoryType> memories;
  uint32_t imported_memories = 0;
  std::vector<GlobalType> globals;
  uint32_t imported_globals = 0;
  std::vector<ConstExpr> global_inits;  // for defined globals
  std::vector<Export> exports;
  bool has_start = false;
  uint32_t start = 0;
  std::vector<ElemSegment> elems;
  std::vector<DataSegment> datas;
  std::vector<Function> code;  // defined functions

  const FuncType& TypeOfFunc(uint32_t func) const { return types[func_types[func]]; }
  // The export of that name and kind, or nullptr.
  const Export* FindExport(std::string_view name, ExternKind kind) const;
};

struct DecodeLimits {
  uint64_t max_module_bytes = 16u << 20;
};

// Decodes and validates a module. Every count and length is checked against the bytes that
// remain before anything is allocated for it.
vt::core::Result<Module> DecodeModule(std::string_view bytes, const DecodeLimits& limits = {});

}  // namespace morva::impl::wasm
