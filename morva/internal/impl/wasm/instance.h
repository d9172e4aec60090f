#pragma once

// An instantiated module and the interpreter that runs it.
//
// Values live in 64-bit slots: i32 and f32 in the low 32 bits, a function reference as the
// function index + 1 and a null reference as 0. Every frame sits on one operand stack of a fixed
// size (parameters, then locals, then operands), and frames are kept in an explicit list, so
// neither deep recursion nor a hostile module touches the process's own stack. Memory, call
// depth, operand stack and fuel are bounded; exceeding a bound traps with an error naming it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/impl/wasm/module.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::impl::wasm {

struct RuntimeLimits {
  uint32_t max_memory_pages = 1024;  // 64 MiB
  uint32_t max_call_depth = 1000;
  uint64_t max_stack_bytes = 1u << 20;
  int64_t fuel = 100'000'000;  // instructions per call from the host
};

// Elements a table may hold, and all the tables of an instance together, whatever the module
// declares.
constexpr uint32_t kMaxTableElements = 1u << 20;
constexpr uint64_t kPageSize = 65536;
// Calls into the module that a host function may make while the module is calling it, nested.
// Each such call runs on the process's stack (the host function's own frames), so its depth has
// a bound of its own, far below what the call depth allows.
constexpr uint32_t kMaxHostNesting = 100;
// Bytes that an instruction or a host function copies, fills or scans (the locals a call clears
// and the values a branch or return moves included) cost one instruction of fuel per this many,
// so that fuel bounds the time of a call and not only its instruction count.
constexpr uint64_t kBytesPerFuel = 64;

class Instance;

// A function the host gives the module: it reads its parameters from slots[0..) and writes its
// results to slots[0..). An error traps the module.
using HostFunc = std::function<vt::core::Error(Instance&, uint64_t* slots)>;

// Supplies the function for an import, or an error that fails the instantiation.
using ImportResolver = std::function<vt::core::Result<HostFunc>(const Import&, const FuncType&)>;

class Instance {
 public:
  // Links the imports, sets up globals, tables and memory, applies the active segments and runs
  // the start function.
  static vt::core::Result<std::unique_ptr<Instance>> Instantiate(
      std::shared_ptr<const Module> module, const ImportResolver& resolve,
      const RuntimeLimits& limits);

  const Module& module() const { return *module_; }

  // Calls a function by index with its parameters, which must be numbers (a function taking a
  // reference is refused); returns its results. A trap leaves the
  // instance marked as trapped (Trapped), though its state is still memory-safe to use.
  vt::core::Result<std::vector<uint64_t>> Call(uint32_t func, const std::vector<uint64_t>& args);

  // The fuel left for calls from the host; every instruction takes one.
  void SetFuel(int64_t fuel) { fuel_ = fuel; }
  // Charges a host function's work on n bytes; a call left without fuel ends at its next
  // instruction.
  void ChargeBytes(uint64_t n) { fuel_ -= static_cast<int64_t>(n / kBytesPerFuel); }
  // Calls end with the context's error once it is done (checked at back-edges and calls).
  void SetContext(vt::core::Context ctx) { ctx_ = std::move(ctx); }
  bool Trapped() const { return trapped_; }

  // A pointer to len bytes of linear memory at addr, or nullptr when the range lies outside it.
  // Valid until the module runs again.
  uint8_t* Memory(uint64_t addr, uint64_t len);
  uint64_t MemorySize() const { return memory_.size(); }

 private:
  struct Frame {
    const Function* fn;
    const Ins* ip;  // where this frame resumes after a call it made
    uint64_t* fp;
  };

  Instance() = default;
  vt::core::Error Init(const ImportResolver& resolve);
  vt::core::Result<uint64_t> Eval(const ConstExpr& e) const;
  vt::core::Error Run(size_t base_depth);
  vt::core::Error CallHost(uint32_t func, uint64_t* slots, uint64_t** sp);
  vt::core::Error Trap(std::string_view what);
  int64_t GrowMemory(uint32_t pages, uint64_t* touched);
  bool CheckContext();

  std::shared_ptr<const Module> module_;
  RuntimeLimits limits_;
  std::vector<HostFunc> host_;
  std::vector<uint32_t> canon_type_;  // the first type index equal to each type
  std::vector<uint64_t> globals_;
  std::vector<std::vector<uint64_t>> tables_;
  uint64_t table_elements_ = 0;  // in all tables
  std::vector<uint8_t> memory_;
  uint32_t memory_max_pages_ = 0;
  std::vector<std::vector<uint64_t>> elems_;  // evaluated element segments; empty once dropped
  std::vector<bool> data_dropped_;
  std::vector<uint64_t> stack_;
  uint64_t* sp_ = nullptr;
  std::vector<Frame> frames_;
  int64_t fuel_ = 0;
  uint32_t checks_ = 0;
  uint32_t host_depth_ = 0;  // host functions running now
  vt::core::Context ctx_;
  bool trapped_ = false;
};

}  // namespace morva::impl::wasm
