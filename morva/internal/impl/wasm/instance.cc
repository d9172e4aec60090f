/*
 * Runs a decoded WebAssembly module. Instantiate builds the globals, tables, memory and operand
 * stack, applies the segments and runs the start function; after that Call enters a function from
 * the host. Call places the arguments at the base of a frame and hands module code to Run, the
 * interpreter loop, which follows calls between module functions by pushing onto frames_ instead
 * of recursing in C++ and leaves through CallHost for imported functions. They share one fuel
 * count and one stack of 64-bit slots, where sp_ marks the place at which the next Call from the
 * host begins.
 */
#include "morva/internal/impl/wasm/instance.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "pkg/core/sprintf.h"

namespace morva::impl::wasm {
namespace {

using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

using vt::core::Sprintf;

// A slot holds raw bits whatever the type of the value. 32-bit values sit in the low half with the
// upper half zero, so F32 can drop that half and Bits(float) widens with zeros.
inline float F32(uint64_t v) { return std::bit_cast<float>(static_cast<uint32_t>(v)); }
inline double F64(uint64_t v) { return std::bit_cast<double>(v); }
inline uint64_t Bits(float f) { return std::bit_cast<uint32_t>(f); }
inline uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }
inline uint64_t U32(uint32_t v) { return v; }
// Goes through uint32_t first, so the upper half of the slot is dropped and bit 31 becomes the
// sign: 0xFFFFFFFF gives -1.
inline int32_t S32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// A NaN on either side gives NaN, whichever operand it is. Equal operands need the sign test
// because -0.0 == 0.0 holds: Min(0.0, -0.0) must give -0.0, and a plain comparison would return
// whichever came in a fixed position.
template <class F>
F Min(F a, F b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<F>::quiet_NaN();
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
// Mirrors Min: of two equal operands the one without the sign bit wins, so Max(-0.0, 0.0) is 0.0.
template <class F>
F Max(F a, F b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<F>::quiet_NaN();
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

// Truncation towards zero of x into an integer of `bits` bits; false when x is NaN or out of
// range (*nan says which).
bool TruncRange(double x, bool is_signed, int bits, double* t, bool* nan) {
  *nan = std::isnan(x);
  // *t stays unset on this path; callers may read it only when the result is true.
  if (*nan) return false;
  *t = std::trunc(x);
  // Both bounds are powers of two (or zero) and so exact as doubles. The upper one is exclusive
  // because the largest 64-bit integers have no exact double. The test looks at the truncated
  // value: for 32 signed bits 2147483647.9 passes as 2147483647 and 2147483648.0 fails, while -0.9
  // passes as unsigned since it truncates to -0.0, which is >= 0.0.
  double lo = is_signed ? -std::ldexp(1.0, bits - 1) : 0.0;
  double hi = is_signed ? std::ldexp(1.0, bits - 1) : std::ldexp(1.0, bits);
  return *t >= lo && *t < hi;
}

// The counterpart of TruncRange that always yields a value: NaN becomes 0 and values out of range
// become the nearest end of I. For uint32_t, -5.0 gives 0 and 1e10 gives 4294967295. The
// comparisons must precede the cast, since casting an out-of-range double to an integer is
// undefined in C++.
template <class I>
I TruncSat(double x) {
  if (std::isnan(x)) return 0;
  double t = std::trunc(x);
  constexpr bool is_signed = std::numeric_limits<I>::is_signed;
  constexpr int bits = sizeof(I) * 8;
  double lo = is_signed ? -std::ldexp(1.0, bits - 1) : 0.0;
  double hi = is_signed ? std::ldexp(1.0, bits - 1) : std::ldexp(1.0, bits);
  if (t < lo) return std::numeric_limits<I>::min();
  if (t >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(t);
}

}  // namespace

// Builds an instance in one step: the caller gets either a fully initialised one or an error, and
// a half-built one is destroyed on the way out. The instance keeps its shared_ptr to the module
// because frames hold pointers into the module's code.
Result<std::unique_ptr<Instance>> Instance::Instantiate(std::shared_ptr<const Module> module,
                                                        const ImportResolver& resolve,
                                                        const RuntimeLimits& limits) {
  std::unique_ptr<Instance> inst(new Instance());
  inst->module_ = std::move(module);
  inst->limits_ = limits;
  // Init sizes its vectors from the module and the limits, so running out of memory is an expected
  // outcome here and becomes an ordinary error.
  try {
    VT_RETURN_IF_ERROR(inst->Init(resolve));
  } catch (const std::bad_alloc&) {
    return Error("wasm: out of memory while instantiating the module");
  }
  return inst;
}

// The order of the steps matters. Globals come before the segments, whose offsets and items may
// read them; tables and memory must exist before active segments are copied in; the stack and
// frames must be ready before the start function runs through Call. An error can leave segments
// partly applied, which does not matter because Instantiate then discards the instance.
Error Instance::Init(const ImportResolver& resolve) {
  const Module& m = *module_;
  for (const Import& im : m.imports) {
    // With functions as the only imports, host_ is indexed by function index directly, and global,
    // table and memory indices count the module's own definitions alone.
    if (im.kind != ExternKind::kFunc) {
      return Errorf("wasm: import %q.%q: only functions can be imported", im.module, im.name);
    }
    VT_ASSIGN_OR_RETURN(HostFunc fn, resolve(im, m.types[im.index]));
    host_.push_back(std::move(fn));
  }
  // Maps each type index to the first index with an equal signature, so that call_indirect
  // compares two integers instead of two signatures. For types A, B, A the result is 0, 1, 0.
  canon_type_.resize(m.types.size());
  for (size_t i = 0; i < m.types.size(); i++) {
    canon_type_[i] = static_cast<uint32_t>(i);
    for (size_t k = 0; k < i; k++) {
      if (m.types[k] == m.types[i]) {
        canon_type_[i] = static_cast<uint32_t>(k);
        break;
      }
    }
  }
  // Globals are appended one at a time, and Eval rejects an index at or past globals_.size(), so
  // an initialiser can read only globals defined before it.
  for (const ConstExpr& e : m.global_inits) {
    VT_ASSIGN_OR_RETURN(uint64_t v, Eval(e));
    globals_.push_back(v);
  }
  for (const TableType& t : m.tables) {
    // Each table is bounded before it is added to the total, so the sum stays within twice the
    // bound and cannot wrap. table_elements_ goes on counting all tables together when table.grow
    // runs.
    if (t.min > kMaxTableElements) {
      return Errorf("wasm: a table of %d elements exceeds the bound of %d elements", t.min,
                    kMaxTableElements);
    }
    table_elements_ += t.min;
    if (table_elements_ > kMaxTableElements) {
      return Errorf("wasm: tables of more than %d elements in all exceed the bound",
                    kMaxTableElements);
    }
    // Slots start as 0, the null reference; a function reference is stored as its index plus one.
    tables_.emplace_back(t.min, 0);
  }
  if (!m.memories.empty()) {
    const MemoryType& mt = m.memories[0];
    if (mt.min > limits_.max_memory_pages) {
      return Errorf("wasm: a memory of %d pages exceeds the bound of %d pages", mt.min,
                    limits_.max_memory_pages);
    }
    // The ceiling for GrowMemory is the lower of the host's limit and the module's own maximum: a
    // limit of 16 pages and a declared maximum of 4 give 4.
    memory_max_pages_ = limits_.max_memory_pages;
    if (mt.has_max && mt.max < memory_max_pages_) memory_max_pages_ = mt.max;
    // A memory of no pages still has an address, so that empty ranges at 0 lie inside it.
    memory_.reserve(std::max<uint64_t>(1, mt.min * kPageSize));
    memory_.resize(mt.min * kPageSize);
  }
  // The stack gets its full size here and is not resized afterwards, because sp_ and the fp of
  // every frame point into it. A limit of 65536 bytes gives 8192 slots.
  uint64_t slots = limits_.max_stack_bytes / sizeof(uint64_t);
  stack_.resize(slots);
  sp_ = stack_.data();
  // Reserving the greatest depth up front means push_back never moves the frames, so the Frame
  // pointer held by Run stays valid, also while a host function calls back in and pushes frames of
  // its own.
  frames_.reserve(limits_.max_call_depth + 1);

  elems_.resize(m.elems.size());
  for (size_t i = 0; i < m.elems.size(); i++) {
    const ElemSegment& seg = m.elems[i];
    std::vector<uint64_t> items;
    items.reserve(seg.items.size());
    for (const ConstExpr& e : seg.items) {
      VT_ASSIGN_OR_RETURN(uint64_t v, Eval(e));
      items.push_back(v);
    }
    // An active segment is copied into its table and its entry in elems_ stays empty, so a later
    // table.init sees a segment of length 0. Passive items are kept for table.init; those of any
    // other mode are evaluated and then let go.
    if (seg.mode == SegmentMode::kActive) {
      VT_ASSIGN_OR_RETURN(uint64_t off, Eval(seg.offset));
      std::vector<uint64_t>& table = tables_[seg.table];
      // The offset is an unsigned 32-bit number and the sum is formed in 64 bits, so a large
      // offset cannot wrap round to a small index. An empty segment may sit exactly at the end of
      // the table.
      if (static_cast<uint32_t>(off) + uint64_t{items.size()} > table.size()) {
        return Error("wasm: trap: out of bounds table access");
      }
      std::copy(items.begin(), items.end(), table.begin() + static_cast<uint32_t>(off));
    } else if (seg.mode == SegmentMode::kPassive) {
      elems_[i] = std::move(items);
    }
  }
  data_dropped_.assign(m.datas.size(), false);
  for (size_t i = 0; i < m.datas.size(); i++) {
    const DataSegment& seg = m.datas[i];
    if (seg.mode != SegmentMode::kActive) continue;
    VT_ASSIGN_OR_RETURN(uint64_t off, Eval(seg.offset));
    uint8_t* dst = Memory(static_cast<uint32_t>(off), seg.bytes.size());
    if (dst == nullptr) return Error("wasm: trap: out of bounds memory access");
    std::memcpy(dst, seg.bytes.data(), seg.bytes.size());
    // An active segment counts as dropped once copied, so memory.init sees it as empty. Passive
    // segments keep false until data.drop.
    data_dropped_[i] = true;
  }
  // The start function is the first code to run and gets the whole fuel budget. Whatever it fails
  // with fails the instantiation too.
  if (m.has_start) {
    fuel_ = limits_.fuel;
    VT_ASSIGN_OR_RETURN(std::vector<uint64_t> ignored, Call(m.start, {}));
  }
  return Error();
}

// Computes a constant expression into slot form: a null reference is 0 and a reference to function
// 5 is 6, the same encoding that ref.func and call_indirect use in Run.
Result<uint64_t> Instance::Eval(const ConstExpr& e) const {
  switch (e.kind) {
    case ConstExpr::Kind::kValue:
      return e.value;
    case ConstExpr::Kind::kRefNull:
      return uint64_t{0};
    case ConstExpr::Kind::kRefFunc:
      return e.value + 1;
    case ConstExpr::Kind::kGlobalGet:
      if (e.value >= globals_.size()) return Error("wasm: unknown global in constant expression");
      return globals_[e.value];
  }
  return Error("wasm: bad constant expression");
}

// Turns a range of linear memory into a pointer, or nullptr when it does not fit. Comparing len
// with the room left avoids the overflow that addr + len could have: with 65536 bytes, addr 65530
// and len 8, only 6 bytes are left and the result is nullptr. The pointer goes stale when
// GrowMemory moves the memory.
uint8_t* Instance::Memory(uint64_t addr, uint64_t len) {
  if (addr > memory_.size() || len > memory_.size() - addr) return nullptr;
  return memory_.data() + addr;
}

// Returns the old size in pages, or -1 when the maximum or the allocator forbids growth, in which
// case the memory is unchanged. *touched reports the bytes copied and zeroed so that Run can
// charge fuel for them. A full 4-page memory grown by one page, with a maximum of 8 or more, moves
// to room for 8 and touches 4 + 1 pages; the next three single-page growths touch one page each.
int64_t Instance::GrowMemory(uint32_t pages, uint64_t* touched) {
  *touched = 0;
  uint64_t old = memory_.size() / kPageSize;
  if (old + pages > memory_max_pages_) return -1;
  if (pages == 0) return static_cast<int64_t>(old);
  const uint64_t size = (old + pages) * kPageSize;
  try {
    if (size > memory_.capacity()) {
      // Room for twice the memory in use (within its maximum), so that a memory grown a page at a
      // time is copied a few times rather than once per page.
      const uint64_t room = std::min<uint64_t>(std::max<uint64_t>(size, 2 * memory_.size()),
                                               uint64_t{memory_max_pages_} * kPageSize);
      // The new buffer is filled on the side and swapped in only when complete, so a failed
      // allocation leaves memory_ as it was. The room is never below size, since the maximum was
      // checked above.
      std::vector<uint8_t> grown;
      grown.reserve(room);
      grown.assign(memory_.begin(), memory_.end());
      memory_.swap(grown);
      *touched += memory_.size();
    }
    memory_.resize(size);  // within the capacity, so it cannot fail
    *touched += size - old * kPageSize;
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return static_cast<int64_t>(old);
}

// Marks the instance as trapped and builds the error. Failures with a message of another form,
// such as spent fuel or an error from a host function, set trapped_ themselves.
Error Instance::Trap(std::string_view what) {
  trapped_ = true;
  return Errorf("wasm: trap: %s", what);
}

// Looks at the context on one call in 1024 and answers true on the others, which keeps the check
// cheap in tight loops. Run calls it on backward jumps and on calls between module functions, so a
// cancelled context is noticed only after up to 1023 more of these.
bool Instance::CheckContext() {
  if ((++checks_ & 0x3FF) != 0) return true;
  return !ctx_.IsDone();
}

// Calls an imported function with slots serving both directions: the arguments lie there on entry
// and the results replace them. On success *sp ends just past the results; on failure it is left
// alone and the instance is marked as trapped.
Error Instance::CallHost(uint32_t func, uint64_t* slots, uint64_t** sp) {
  const FuncType& t = module_->TypeOfFunc(func);
  // A host function may call back into the module; those frames start above our operands.
  sp_ = slots + std::max(t.params.size(), t.results.size());
  host_depth_++;
  Error err = host_[func](*this, slots);
  host_depth_--;
  if (err) {
    trapped_ = true;
    return err;
  }
  *sp = slots + t.results.size();
  return Error();
}

// Entry point from the host, also used by host functions that call back in while an outer Run is
// waiting. The frame starts at sp_, above anything still in use, and the results are read back
// from the same base, where both Run and CallHost leave them. Bad arguments are refused before any
// state changes and do not mark the instance as trapped. Fuel is not refilled: the call spends
// what fuel_ holds.
Result<std::vector<uint64_t>> Instance::Call(uint32_t func, const std::vector<uint64_t>& args) {
  const Module& m = *module_;
  if (func >= m.func_types.size()) return Error("wasm: unknown function");
  const FuncType& t = m.TypeOfFunc(func);
  if (args.size() != t.params.size()) return Error("wasm: wrong number of arguments");
  // The host holds no references: a number taken as one would name any function or table slot.
  for (ValType p : t.params) {
    if (p == ValType::kFuncRef || p == ValType::kExternRef) {
      return Errorf("wasm: function %d takes a reference, which the host cannot pass", func);
    }
  }
  // Each callback adds Run, CallHost and Call to the native C++ stack, which the limit on frames_
  // does not measure, so nesting through the host has a bound of its own.
  if (host_depth_ >= kMaxHostNesting) {
    return Trap(Sprintf("host calls nest deeper than %d", kMaxHostNesting));
  }
  uint64_t* base = sp_;
  uint64_t* stack_end = stack_.data() + stack_.size();
  // Arguments and results share the slots at base, so the larger of the two counts must fit.
  size_t need = std::max(t.params.size(), t.results.size());
  if (static_cast<size_t>(stack_end - base) < need) {
    return Trap(Sprintf("operand stack exceeds the bound of %d bytes", limits_.max_stack_bytes));
  }
  std::copy(args.begin(), args.end(), base);
  Error err;
  if (func < m.imported_funcs) {
    uint64_t* sp = base;
    err = CallHost(func, base, &sp);
  } else {
    const Function& fn = m.code[func - m.imported_funcs];
    // Frames of outer calls are still in frames_, so the depth limit covers all nested calls
    // together. Run takes this depth as the level at which it returns.
    size_t depth = frames_.size();
    if (depth >= limits_.max_call_depth) {
      err = Trap(Sprintf("call depth exceeds the bound of %d", limits_.max_call_depth));
    } else if (static_cast<size_t>(stack_end - base) < fn.frame_slots) {
      err = Trap(Sprintf("operand stack exceeds the bound of %d bytes", limits_.max_stack_bytes));
    } else {
      ChargeBytes(fn.locals.size() * sizeof(uint64_t));
      // Parameters are the first locals and were copied above; the declared locals that follow
      // must start at zero, since the slots may hold leftovers of earlier calls.
      std::fill(base + t.params.size(), base + t.params.size() + fn.locals.size(), 0);
      frames_.push_back(Frame{&fn, nullptr, base});
      err = Run(depth);
      // A normal return has already popped its frame. After a trap the frames of the unfinished
      // calls are still there, and this removes them.
      frames_.resize(depth);
    }
  }
  // Restored on success and failure alike, so the next Call starts at the same place; CallHost may
  // have moved sp_ upwards.
  sp_ = base;
  if (err) return err;
  return std::vector<uint64_t>(base, base + t.results.size());
}

// The interpreter loop. Operand pushes need no check: the validator sized every frame
// (Function::frame_slots) and a call checks that its frame fits.
Error Instance::Run(size_t base_depth) {
  const Module& m = *module_;
  const uint64_t* stack_end = stack_.data() + stack_.size();
  Frame* f = &frames_.back();
  // The hot state lives in locals. Each has to be kept in step by hand: fuel is written back to
  // fuel_ before leaving the loop or calling the host, and mem and memsize are read again after
  // anything that may have grown the memory.
  const Ins* code = f->fn->code.data();
  const Ins* ip = code;
  uint64_t* fp = f->fp;
  // A frame is laid out as parameters, declared locals, then operands, and sp points at the first
  // free slot. With 2 parameters and 3 locals the operands start at fp + 5.
  uint64_t* sp = fp + m.types[f->fn->type].params.size() + f->fn->locals.size();
  uint8_t* mem = memory_.data();
  uint64_t memsize = memory_.size();
  int64_t fuel = fuel_;
  uint32_t callee = 0;

// Writes the fuel back before leaving, so that fuel_ shows what was spent up to the trap.
#define TRAP(what)     \
  do {                 \
    fuel_ = fuel;      \
    return Trap(what); \
  } while (0)
// Declares ea from the address on top of the stack and the offset in the instruction. The sum is
// kept in 64 bits: address 0xFFFFFFFC plus offset 8 is 0x100000004, which fails the check, where a
// 32-bit sum would wrap to 4.
#define ADDR(n)                                                 \
  uint64_t ea = uint64_t{static_cast<uint32_t>(sp[-1])} + in.a; \
  if (ea + (n) > memsize) TRAP("out of bounds memory access");
// The loaded value replaces the address in its slot. memcpy allows any alignment. The braces are a
// plain block, so break leaves the switch; the cases that use this macro and the ones below
// therefore have no break of their own.
#define LOAD(T, expr)                     \
  {                                       \
    ADDR(sizeof(T));                      \
    T v;                                  \
    std::memcpy(&v, mem + ea, sizeof(T)); \
    sp[-1] = (expr);                      \
    break;                                \
  }
// The value lies above the address, so it has to be popped first: ADDR reads the address from
// sp[-1]. Nothing is written when the check fails.
#define STORE(T, expr)                    \
  {                                       \
    uint64_t x = *--sp;                   \
    ADDR(sizeof(T));                      \
    T v = (expr);                         \
    std::memcpy(mem + ea, &v, sizeof(T)); \
    --sp;                                 \
    break;                                \
  }
// Takes the right operand from the top and overwrites the left one with the result. Working in
// uint32_t gives wrapping arithmetic, and U32 keeps the upper half of the slot zero: 3 - 5 is
// stored as 0xFFFFFFFE.
#define BIN32(expr)                             \
  {                                             \
    uint32_t b = static_cast<uint32_t>(*--sp);  \
    uint32_t a = static_cast<uint32_t>(sp[-1]); \
    sp[-1] = U32(expr);                         \
    break;                                      \
  }
// The right operand a constant (in b), and the left one too a local (a).
#define BIN32I(expr)                            \
  {                                             \
    auto b = static_cast<uint32_t>(in.b);       \
    uint32_t a = static_cast<uint32_t>(sp[-1]); \
    sp[-1] = U32(expr);                         \
    break;                                      \
  }
// Unlike the other binary forms this one pushes, since neither operand came from the stack.
#define BIN32L(expr)                              \
  {                                               \
    auto b = static_cast<uint32_t>(in.b);         \
    uint32_t a = static_cast<uint32_t>(fp[in.a]); \
    *sp++ = U32(expr);                            \
    break;                                        \
  }
#define BIN64I(expr)     \
  {                      \
    uint64_t b = in.b;   \
    uint64_t a = sp[-1]; \
    sp[-1] = (expr);     \
    break;               \
  }
#define BIN64L(expr)       \
  {                        \
    uint64_t b = in.b;     \
    uint64_t a = fp[in.a]; \
    *sp++ = (expr);        \
    break;                 \
  }
#define BIN64(expr)      \
  {                      \
    uint64_t b = *--sp;  \
    uint64_t a = sp[-1]; \
    sp[-1] = (expr);     \
    break;               \
  }
#define BINF32(expr)       \
  {                        \
    float b = F32(*--sp);  \
    float a = F32(sp[-1]); \
    sp[-1] = (expr);       \
    break;                 \
  }
#define BINF64(expr)        \
  {                         \
    double b = F64(*--sp);  \
    double a = F64(sp[-1]); \
    sp[-1] = (expr);        \
    break;                  \
  }
// a is the whole slot; an expression for a 32-bit operand has to narrow it first.
#define UN(expr)         \
  {                      \
    uint64_t a = sp[-1]; \
    sp[-1] = (expr);     \
    break;               \
  }
// Converts or traps, with separate messages for NaN and for values out of range. A float source
// widens to double exactly, so one range test serves both widths. The mask restores the zero upper
// half for 32-bit results: -1 as int32_t would otherwise fill all 64 bits.
#define TRUNC(src, is_signed, bits, T)                                                        \
  {                                                                                           \
    double t;                                                                                 \
    bool nan;                                                                                 \
    if (!TruncRange(src, is_signed, bits, &t, &nan)) {                                        \
      TRAP(nan ? "invalid conversion to integer" : "integer overflow");                       \
    }                                                                                         \
    sp[-1] = static_cast<uint64_t>(static_cast<T>(t)) & (bits == 32 ? 0xFFFFFFFFull : ~0ull); \
    break;                                                                                    \
  }

  for (;;) {
    // Each instruction costs one unit, so a budget of N runs N instructions. Bulk operations
    // subtract more and may take the count below zero; they still finish, and the next instruction
    // stops here. The count is set to 0 so that fuel_ does not end up negative on this path.
    if (--fuel < 0) {
      fuel = 0;
      fuel_ = 0;
      trapped_ = true;
      return Errorf("wasm: fuel of %d instructions exhausted", limits_.fuel);
    }
    // ip already points to the following instruction while the switch runs, which is why the
    // branches below compare with ip - 1 and a call can save ip as its return point.
    const Ins& in = *ip++;
    switch (in.op) {
      case 0x00:
        TRAP("unreachable executed");
      case 0x04:  // if: jump to the else branch (or the end) when the condition is zero
        if (static_cast<uint32_t>(*--sp) == 0) ip = code + in.a;
        break;
      case 0x05:  // the end of a then branch: jump over the else branch
        ip = code + in.a;
        break;
      case 0x0D:
        // A zero condition goes on with the next instruction; otherwise the condition has been
        // popped and the plain branch below does the rest.
        if (static_cast<uint32_t>(*--sp) == 0) break;
        [[fallthrough]];
      case 0x0C: {
        // The top keep values move down over the drop values beneath them, because the target
        // expects the stack at its own height. With x y z on the stack, keep 1 and drop 2, z lands
        // in the slot of x. The ranges can overlap, hence memmove.
        auto keep = static_cast<uint32_t>(in.b);
        auto drop = static_cast<uint32_t>(in.b >> 32);
        if (drop != 0) {
          fuel -= static_cast<int64_t>(uint64_t{keep} * sizeof(uint64_t) / kBytesPerFuel);
          std::memmove(sp - keep - drop, sp - keep, keep * sizeof(uint64_t));
          sp -= drop;
        }
        const Ins* target = code + in.a;
        // Only a jump to this instruction or an earlier one can form a loop, so forward branches
        // skip the check.
        if (target <= ip - 1 && !CheckContext()) TRAP("the call was cancelled");
        ip = target;
        break;
      }
      case 0x0E: {
        uint32_t i = static_cast<uint32_t>(*--sp);
        // The last of the in.a entries is the default, taken for every index beyond the others:
        // with 4 entries, index 9 becomes 3. The entries of this instruction start at in.b in the
        // function's shared list.
        if (i >= in.a) i = in.a - 1;
        const Branch& br = f->fn->tables[in.b + i];
        if (br.drop != 0) {
          fuel -= static_cast<int64_t>(uint64_t{br.keep} * sizeof(uint64_t) / kBytesPerFuel);
          std::memmove(sp - br.keep - br.drop, sp - br.keep, br.keep * sizeof(uint64_t));
          sp -= br.drop;
        }
        const Ins* target = code + br.pc;
        if (target <= ip - 1 && !CheckContext()) TRAP("the call was cancelled");
        ip = target;
        break;
      }
      case 0x0F: {
        uint32_t n = in.a;
        fuel -= static_cast<int64_t>(uint64_t{n} * sizeof(uint64_t) / kBytesPerFuel);
        // The results move down to fp, where the arguments began. The caller thus finds them in
        // place of its arguments, and sp ends just past them.
        std::memmove(fp, sp - n, n * sizeof(uint64_t));
        sp = fp + n;
        frames_.pop_back();
        // Back at the depth at which this Run was entered, control goes to Call and not to a
        // module function. Frames below that depth belong to an outer Run.
        if (frames_.size() == base_depth) {
          fuel_ = fuel;
          return Error();
        }
        // The caller's ip was saved when it made the call. Its sp needs no saving, since it
        // follows from the callee's fp and the number of results.
        f = &frames_.back();
        fp = f->fp;
        ip = f->ip;
        code = f->fn->code.data();
        break;
      }
      case 0x10:
        callee = in.a;
        goto do_call;
      case 0x11: {
        uint32_t i = static_cast<uint32_t>(*--sp);
        const std::vector<uint64_t>& table = tables_[in.b];
        // Three things can go wrong, each with its own message: the index is past the table, the
        // slot is null, or the function has another signature than the instruction names.
        if (i >= table.size()) TRAP("undefined element");
        uint64_t ref = table[i];
        if (ref == 0) TRAP("uninitialized element");
        callee = static_cast<uint32_t>(ref - 1);
        // Canonical indices are compared because a module may list the same signature under
        // several type indices, and those must match each other.
        if (canon_type_[m.func_types[callee]] != canon_type_[in.a]) {
          TRAP("indirect call type mismatch");
        }
        goto do_call;
      }
      case 0x1A:
        --sp;
        break;
      case 0x1B: {
        uint32_t c = static_cast<uint32_t>(*--sp);
        uint64_t b = *--sp;
        // A nonzero condition keeps the first operand, already in place; zero overwrites it with
        // the second.
        if (c == 0) sp[-1] = b;
        break;
      }
      case 0x20:
        *sp++ = fp[in.a];
        break;
      case 0x21:
        fp[in.a] = *--sp;
        break;
      case 0x22:
        fp[in.a] = sp[-1];
        break;
      case 0x23:
        *sp++ = globals_[in.a];
        break;
      case 0x24:
        globals_[in.a] = *--sp;
        break;
      case 0x25: {
        uint32_t i = static_cast<uint32_t>(sp[-1]);
        if (i >= tables_[in.a].size()) TRAP("out of bounds table access");
        sp[-1] = tables_[in.a][i];
        break;
      }
      case 0x26: {
        uint64_t v = *--sp;
        uint32_t i = static_cast<uint32_t>(*--sp);
        if (i >= tables_[in.a].size()) TRAP("out of bounds table access");
        tables_[in.a][i] = v;
        break;
      }
      case 0x28:
        LOAD(uint32_t, v)
      case 0x29:
        LOAD(uint64_t, v)
      case 0x2A:
        // A float is loaded as an integer of its width, since the slot holds its bits either way.
        // This also keeps the bits of a NaN untouched.
        LOAD(uint32_t, v)
      case 0x2B:
        LOAD(uint64_t, v)
      case 0x2C:
        // Sign-extends to 32 bits only and leaves the upper half zero: byte 0x80 becomes
        // 0x00000000FFFFFF80. The 64-bit form at 0x30 extends through the whole slot and gives
        // 0xFFFFFFFFFFFFFF80.
        LOAD(int8_t, U32(static_cast<uint32_t>(static_cast<int32_t>(v))))
      case 0x2D:
        LOAD(uint8_t, v)
      case 0x2E:
        LOAD(int16_t, U32(static_cast<uint32_t>(static_cast<int32_t>(v))))
      case 0x2F:
        LOAD(uint16_t, v)
      case 0x30:
        LOAD(int8_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
      case 0x31:
        LOAD(uint8_t, v)
      case 0x32:
        LOAD(int16_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
      case 0x33:
        LOAD(uint16_t, v)
      case 0x34:
        LOAD(int32_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
      case 0x35:
        LOAD(uint32_t, v)
      case 0x36:
        STORE(uint32_t, static_cast<uint32_t>(x))
      case 0x37:
        STORE(uint64_t, x)
      case 0x38:
        STORE(uint32_t, static_cast<uint32_t>(x))
      case 0x39:
        STORE(uint64_t, x)
      case 0x3A:
        STORE(uint8_t, static_cast<uint8_t>(x))
      case 0x3B:
        STORE(uint16_t, static_cast<uint16_t>(x))
      case 0x3C:
        STORE(uint8_t, static_cast<uint8_t>(x))
      case 0x3D:
        STORE(uint16_t, static_cast<uint16_t>(x))
      case 0x3E:
        STORE(uint32_t, static_cast<uint32_t>(x))
      case 0x3F:
        *sp++ = memsize / kPageSize;
        break;
      case 0x40: {
        uint64_t touched = 0;
        // A failed growth is no trap: -1 is stored as 0xFFFFFFFF for the module to test. The
        // pointer and the size are read again because the buffer may have moved.
        int64_t r = GrowMemory(static_cast<uint32_t>(sp[-1]), &touched);
        fuel -= static_cast<int64_t>(touched / kBytesPerFuel);
        sp[-1] = U32(static_cast<uint32_t>(r));
        mem = memory_.data();
        memsize = memory_.size();
        break;
      }
      case 0x41:
      case 0x42:
      case 0x43:
      case 0x44:
        *sp++ = in.b;
        break;

      case 0x45:
        UN(U32(static_cast<uint32_t>(a) == 0))
      case 0x46:
        BIN32(a == b)
      case 0x246:
        // An opcode plus 0x200 is the same operation with a constant right operand, and plus 0x300
        // also takes the left one from a local. Each does the work of several plain instructions
        // for one unit of fuel, and all three forms must compute the same result.
        BIN32I(a == b)
      case 0x346:
        BIN32L(a == b)
      case 0x47:
        BIN32(a != b)
      case 0x247:
        BIN32I(a != b)
      case 0x347:
        BIN32L(a != b)
      case 0x48:
        // Signed comparisons need the casts, as operands are held unsigned: 0xFFFFFFFF is -1 here
        // and less than 1, while the unsigned form just below sees the largest value.
        BIN32(static_cast<int32_t>(a) < static_cast<int32_t>(b))
      case 0x248:
        BIN32I(static_cast<int32_t>(a) < static_cast<int32_t>(b))
      case 0x348:
        BIN32L(static_cast<int32_t>(a) < static_cast<int32_t>(b))
      case 0x49:
        BIN32(a < b)
      case 0x249:
        BIN32I(a < b)
      case 0x349:
        BIN32L(a < b)
      case 0x4A:
        BIN32(static_cast<int32_t>(a) > static_cast<int32_t>(b))
      case 0x24A:
        BIN32I(static_cast<int32_t>(a) > static_cast<int32_t>(b))
      case 0x34A:
        BIN32L(static_cast<int32_t>(a) > static_cast<int32_t>(b))
      case 0x4B:
        BIN32(a > b)
      case 0x24B:
        BIN32I(a > b)
      case 0x34B:
        BIN32L(a > b)
      case 0x4C:
        BIN32(static_cast<int32_t>(a) <= static_cast<int32_t>(b))
      case 0x24C:
        BIN32I(static_cast<int32_t>(a) <= static_cast<int32_t>(b))
      case 0x34C:
        BIN32L(static_cast<int32_t>(a) <= static_cast<int32_t>(b))
      case 0x4D:
        BIN32(a <= b)
      case 0x24D:
        BIN32I(a <= b)
      case 0x34D:
        BIN32L(a <= b)
      case 0x4E:
        BIN32(static_cast<int32_t>(a) >= static_cast<int32_t>(b))
      case 0x24E:
        BIN32I(static_cast<int32_t>(a) >= static_cast<int32_t>(b))
      case 0x34E:
        BIN32L(static_cast<int32_t>(a) >= static_cast<int32_t>(b))
      case 0x4F:
        BIN32(a >= b)
      case 0x24F:
        BIN32I(a >= b)
      case 0x34F:
        BIN32L(a >= b)
      case 0x50:
        UN(U32(a == 0))
      case 0x51:
        BIN64(a == b)
      case 0x251:
        BIN64I(a == b)
      case 0x351:
        BIN64L(a == b)
      case 0x52:
        BIN64(a != b)
      case 0x252:
        BIN64I(a != b)
      case 0x352:
        BIN64L(a != b)
      case 0x53:
        BIN64(static_cast<int64_t>(a) < static_cast<int64_t>(b))
      case 0x253:
        BIN64I(static_cast<int64_t>(a) < static_cast<int64_t>(b))
      case 0x353:
        BIN64L(static_cast<int64_t>(a) < static_cast<int64_t>(b))
      case 0x54:
        BIN64(a < b)
      case 0x254:
        BIN64I(a < b)
      case 0x354:
        BIN64L(a < b)
      case 0x55:
        BIN64(static_cast<int64_t>(a) > static_cast<int64_t>(b))
      case 0x255:
        BIN64I(static_cast<int64_t>(a) > static_cast<int64_t>(b))
      case 0x355:
        BIN64L(static_cast<int64_t>(a) > static_cast<int64_t>(b))
      case 0x56:
        BIN64(a > b)
      case 0x256:
        BIN64I(a > b)
      case 0x356:
        BIN64L(a > b)
      case 0x57:
        BIN64(static_cast<int64_t>(a) <= static_cast<int64_t>(b))
      case 0x257:
        BIN64I(static_cast<int64_t>(a) <= static_cast<int64_t>(b))
      case 0x357:
        BIN64L(static_cast<int64_t>(a) <= static_cast<int64_t>(b))
      case 0x58:
        BIN64(a <= b)
      case 0x258:
        BIN64I(a <= b)
      case 0x358:
        BIN64L(a <= b)
      case 0x59:
        BIN64(static_cast<int64_t>(a) >= static_cast<int64_t>(b))
      case 0x259:
        BIN64I(static_cast<int64_t>(a) >= static_cast<int64_t>(b))
      case 0x359:
        BIN64L(static_cast<int64_t>(a) >= static_cast<int64_t>(b))
      case 0x5A:
        BIN64(a >= b)
      case 0x25A:
        BIN64I(a >= b)
      case 0x35A:
        BIN64L(a >= b)
      case 0x5B:
        BINF32(a == b)
      case 0x5C:
        BINF32(a != b)
      case 0x5D:
        BINF32(a < b)
      case 0x5E:
        BINF32(a > b)
      case 0x5F:
        BINF32(a <= b)
      case 0x60:
        BINF32(a >= b)
      case 0x61:
        BINF64(a == b)
      case 0x62:
        BINF64(a != b)
      case 0x63:
        BINF64(a < b)
      case 0x64:
        BINF64(a > b)
      case 0x65:
        BINF64(a <= b)
      case 0x66:
        BINF64(a >= b)

      case 0x67:
        // Narrowing first matters: counted over the whole slot, the zero upper half would add 32.
        // An operand of 0 gives 32.
        UN(U32(std::countl_zero(static_cast<uint32_t>(a))))
      case 0x68:
        UN(U32(std::countr_zero(static_cast<uint32_t>(a))))
      case 0x69:
        UN(U32(std::popcount(static_cast<uint32_t>(a))))
      case 0x6A:
        BIN32(a + b)
      case 0x26A:
        BIN32I(a + b)
      case 0x36A:
        BIN32L(a + b)
      case 0x6B:
        BIN32(a - b)
      case 0x26B:
        BIN32I(a - b)
      case 0x36B:
        BIN32L(a - b)
      case 0x6C:
        BIN32(a * b)
      case 0x26C:
        BIN32I(a * b)
      case 0x36C:
        BIN32L(a * b)
      case 0x6D: {
        auto b = static_cast<int32_t>(*--sp);
        auto a = static_cast<int32_t>(sp[-1]);
        if (b == 0) TRAP("integer divide by zero");
        // The quotient 2147483648 does not fit in int32_t, and the division would be undefined in
        // C++, so it has to be caught beforehand.
        if (a == std::numeric_limits<int32_t>::min() && b == -1) TRAP("integer overflow");
        sp[-1] = U32(static_cast<uint32_t>(a / b));
        break;
      }
      case 0x6E: {
        auto b = static_cast<uint32_t>(*--sp);
        auto a = static_cast<uint32_t>(sp[-1]);
        if (b == 0) TRAP("integer divide by zero");
        sp[-1] = U32(a / b);
        break;
      }
      case 0x6F: {
        auto b = static_cast<int32_t>(*--sp);
        auto a = static_cast<int32_t>(sp[-1]);
        if (b == 0) TRAP("integer divide by zero");
        // Any remainder by -1 is 0. It is not computed because the minimum value % -1 is undefined
        // in C++ even though the answer is 0.
        sp[-1] = b == -1 ? 0 : U32(static_cast<uint32_t>(a % b));
        break;
      }
      case 0x70: {
        auto b = static_cast<uint32_t>(*--sp);
        auto a = static_cast<uint32_t>(sp[-1]);
        if (b == 0) TRAP("integer divide by zero");
        sp[-1] = U32(a % b);
        break;
      }
      case 0x71:
        BIN32(a & b)
      case 0x271:
        BIN32I(a & b)
      case 0x371:
        BIN32L(a & b)
      case 0x72:
        BIN32(a | b)
      case 0x272:
        BIN32I(a | b)
      case 0x372:
        BIN32L(a | b)
      case 0x73:
        BIN32(a ^ b)
      case 0x273:
        BIN32I(a ^ b)
      case 0x373:
        BIN32L(a ^ b)
      case 0x74:
        // The count is taken modulo 32, so a shift by 33 shifts by 1. Without the mask a count of
        // 32 or more would be undefined in C++. The 64-bit shifts use 63 in the same way.
        BIN32(a << (b & 31))
      case 0x274:
        BIN32I(a << (b & 31))
      case 0x374:
        BIN32L(a << (b & 31))
      case 0x75:
        // The cast to a signed type makes the shift copy the sign bit: 0x80000000 shifted by 4 is
        // 0xF8000000, against 0x08000000 for the unsigned shift.
        BIN32(static_cast<uint32_t>(static_cast<int32_t>(a) >> (b & 31)))
      case 0x275:
        BIN32I(static_cast<uint32_t>(static_cast<int32_t>(a) >> (b & 31)))
      case 0x375:
        BIN32L(static_cast<uint32_t>(static_cast<int32_t>(a) >> (b & 31)))
      case 0x76:
        BIN32(a >> (b & 31))
      case 0x276:
        BIN32I(a >> (b & 31))
      case 0x376:
        BIN32L(a >> (b & 31))
      case 0x77:
        BIN32(std::rotl(a, static_cast<int>(b & 31)))
      case 0x277:
        BIN32I(std::rotl(a, static_cast<int>(b & 31)))
      case 0x377:
        BIN32L(std::rotl(a, static_cast<int>(b & 31)))
      case 0x78:
        BIN32(std::rotr(a, static_cast<int>(b & 31)))
      case 0x278:
        BIN32I(std::rotr(a, static_cast<int>(b & 31)))
      case 0x378:
        BIN32L(std::rotr(a, static_cast<int>(b & 31)))

      case 0x79:
        UN(static_cast<uint64_t>(std::countl_zero(a)))
      case 0x7A:
        UN(static_cast<uint64_t>(std::countr_zero(a)))
      case 0x7B:
        UN(static_cast<uint64_t>(std::popcount(a)))
      case 0x7C:
        BIN64(a + b)
      case 0x27C:
        BIN64I(a + b)
      case 0x37C:
        BIN64L(a + b)
      case 0x7D:
        BIN64(a - b)
      case 0x27D:
        BIN64I(a - b)
      case 0x37D:
        BIN64L(a - b)
      case 0x7E:
        BIN64(a * b)
      case 0x27E:
        BIN64I(a * b)
      case 0x37E:
        BIN64L(a * b)
      case 0x7F: {
        auto b = static_cast<int64_t>(*--sp);
        auto a = static_cast<int64_t>(sp[-1]);
        if (b == 0) TRAP("integer divide by zero");
        if (a == std::numeric_limits<int64_t>::min() && b == -1) TRAP("integer overflow");
        sp[-1] = static_cast<uint64_t>(a / b);
        break;
      }
      case 0x80: {
        uint64_t b = *--sp;
        uint64_t a = sp[-1];
        if (b == 0) TRAP("integer divide by zero");
        sp[-1] = a / b;
        break;
      }
      case 0x81: {
        auto b = static_cast<int64_t>(*--sp);
        auto a = static_cast<int64_t>(sp[-1]);
        if (b == 0) TRAP("integer divide by zero");
        // Same reason as for 32 bits: the minimum value % -1 must not reach the C++ operator.
        sp[-1] = b == -1 ? 0 : static_cast<uint64_t>(a % b);
        break;
      }
      case 0x82: {
        uint64_t b = *--sp;
        uint64_t a = sp[-1];
        if (b == 0) TRAP("integer divide by zero");
        sp[-1] = a % b;
        break;
      }
      case 0x83:
        BIN64(a & b)
      case 0x283:
        BIN64I(a & b)
      case 0x383:
        BIN64L(a & b)
      case 0x84:
        BIN64(a | b)
      case 0x284:
        BIN64I(a | b)
      case 0x384:
        BIN64L(a | b)
      case 0x85:
        BIN64(a ^ b)
      case 0x285:
        BIN64I(a ^ b)
      case 0x385:
        BIN64L(a ^ b)
      case 0x86:
        BIN64(a << (b & 63))
      case 0x286:
        BIN64I(a << (b & 63))
      case 0x386:
        BIN64L(a << (b & 63))
      case 0x87:
        BIN64(static_cast<uint64_t>(static_cast<int64_t>(a) >> (b & 63)))
      case 0x287:
        BIN64I(static_cast<uint64_t>(static_cast<int64_t>(a) >> (b & 63)))
      case 0x387:
        BIN64L(static_cast<uint64_t>(static_cast<int64_t>(a) >> (b & 63)))
      case 0x88:
        BIN64(a >> (b & 63))
      case 0x288:
        BIN64I(a >> (b & 63))
      case 0x388:
        BIN64L(a >> (b & 63))
      case 0x89:
        BIN64(std::rotl(a, static_cast<int>(b & 63)))
      case 0x289:
        BIN64I(std::rotl(a, static_cast<int>(b & 63)))
      case 0x389:
        BIN64L(std::rotl(a, static_cast<int>(b & 63)))
      case 0x8A:
        BIN64(std::rotr(a, static_cast<int>(b & 63)))
      case 0x28A:
        BIN64I(std::rotr(a, static_cast<int>(b & 63)))
      case 0x38A:
        BIN64L(std::rotr(a, static_cast<int>(b & 63)))

      case 0x8B:
        // Absolute value and negation work on the sign bit alone, so they change nothing else in a
        // NaN.
        UN(a & 0x7FFFFFFFu)
      case 0x8C:
        UN((a ^ 0x80000000u) & 0xFFFFFFFFu)
      case 0x8D:
        UN(Bits(std::ceil(F32(a))))
      case 0x8E:
        UN(Bits(std::floor(F32(a))))
      case 0x8F:
        UN(Bits(std::trunc(F32(a))))
      case 0x90:
        // Rounds by the current floating-point mode, by default to nearest with ties to even: 2.5
        // gives 2 and 3.5 gives 4. std::round would give 3 for 2.5.
        UN(Bits(std::nearbyint(F32(a))))
      case 0x91:
        UN(Bits(std::sqrt(F32(a))))
      case 0x92:
        BINF32(Bits(a + b))
      case 0x93:
        BINF32(Bits(a - b))
      case 0x94:
        BINF32(Bits(a * b))
      case 0x95:
        BINF32(Bits(a / b))
      case 0x96:
        BINF32(Bits(Min(a, b)))
      case 0x97:
        BINF32(Bits(Max(a, b)))
      case 0x98:
        // Joins the magnitude of a with the sign of b as bits, so it also works for zeros and
        // NaNs.
        BINF32((Bits(a) & 0x7FFFFFFFu) | (Bits(b) & 0x80000000u))
      case 0x99:
        UN(a & 0x7FFFFFFFFFFFFFFFull)
      case 0x9A:
        UN(a ^ 0x8000000000000000ull)
      case 0x9B:
        UN(Bits(std::ceil(F64(a))))
      case 0x9C:
        UN(Bits(std::floor(F64(a))))
      case 0x9D:
        UN(Bits(std::trunc(F64(a))))
      case 0x9E:
        UN(Bits(std::nearbyint(F64(a))))
      case 0x9F:
        UN(Bits(std::sqrt(F64(a))))
      case 0xA0:
        BINF64(Bits(a + b))
      case 0xA1:
        BINF64(Bits(a - b))
      case 0xA2:
        BINF64(Bits(a * b))
      case 0xA3:
        BINF64(Bits(a / b))
      case 0xA4:
        BINF64(Bits(Min(a, b)))
      case 0xA5:
        BINF64(Bits(Max(a, b)))
      case 0xA6:
        BINF64((Bits(a) & 0x7FFFFFFFFFFFFFFFull) | (Bits(b) & 0x8000000000000000ull))

      case 0xA7:
        UN(a & 0xFFFFFFFFu)
      case 0xA8:
        TRUNC(F32(sp[-1]), true, 32, int32_t)
      case 0xA9:
        TRUNC(F32(sp[-1]), false, 32, uint32_t)
      case 0xAA:
        TRUNC(F64(sp[-1]), true, 32, int32_t)
      case 0xAB:
        TRUNC(F64(sp[-1]), false, 32, uint32_t)
      case 0xAC:
        UN(static_cast<uint64_t>(static_cast<int64_t>(S32(a))))
      case 0xAD:
        UN(a & 0xFFFFFFFFu)
      case 0xAE:
        TRUNC(F32(sp[-1]), true, 64, int64_t)
      case 0xAF:
        TRUNC(F32(sp[-1]), false, 64, uint64_t)
      case 0xB0:
        TRUNC(F64(sp[-1]), true, 64, int64_t)
      case 0xB1:
        TRUNC(F64(sp[-1]), false, 64, uint64_t)
      case 0xB2:
        UN(Bits(static_cast<float>(S32(a))))
      case 0xB3:
        UN(Bits(static_cast<float>(static_cast<uint32_t>(a))))
      case 0xB4:
        // Converts straight to float. Going through double would round twice and could give a
        // different last bit.
        UN(Bits(static_cast<float>(static_cast<int64_t>(a))))
      case 0xB5:
        UN(Bits(static_cast<float>(a)))
      case 0xB6:
        UN(Bits(static_cast<float>(F64(a))))
      case 0xB7:
        UN(Bits(static_cast<double>(S32(a))))
      case 0xB8:
        UN(Bits(static_cast<double>(static_cast<uint32_t>(a))))
      case 0xB9:
        UN(Bits(static_cast<double>(static_cast<int64_t>(a))))
      case 0xBA:
        UN(Bits(static_cast<double>(a)))
      case 0xBB:
        UN(Bits(static_cast<double>(F32(a))))
      case 0xBC:
      case 0xBD:
      case 0xBE:
      case 0xBF:
        break;  // reinterpretations keep the bits
      case 0xC0:
        UN(U32(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(a)))))
      case 0xC1:
        UN(U32(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(a)))))
      case 0xC2:
        UN(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(a))))
      case 0xC3:
        UN(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(a))))
      case 0xC4:
        UN(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a))))

      case 0xD0:
        *sp++ = 0;
        break;
      case 0xD1:
        // Null is the slot value 0. A reference made from a function index, as in the next case,
        // is the index plus one, so function 0 stays distinct from null.
        UN(U32(a == 0))
      case 0xD2:
        *sp++ = uint64_t{in.a} + 1;
        break;

      case 0x100:
        // The saturating conversions use TruncSat and have no way to trap. Signed 32-bit results
        // pass through uint32_t so that the sign does not spread into the upper half.
        UN(U32(static_cast<uint32_t>(TruncSat<int32_t>(F32(a)))))
      case 0x101:
        UN(U32(TruncSat<uint32_t>(F32(a))))
      case 0x102:
        UN(U32(static_cast<uint32_t>(TruncSat<int32_t>(F64(a)))))
      case 0x103:
        UN(U32(TruncSat<uint32_t>(F64(a))))
      case 0x104:
        UN(static_cast<uint64_t>(TruncSat<int64_t>(F32(a))))
      case 0x105:
        UN(TruncSat<uint64_t>(F32(a)))
      case 0x106:
        UN(static_cast<uint64_t>(TruncSat<int64_t>(F64(a))))
      case 0x107:
        UN(TruncSat<uint64_t>(F64(a)))
      case 0x108: {  // memory.init
        // The length is on top, then the source, then the destination; the other bulk copies pop
        // in the same order.
        auto n = static_cast<uint32_t>(*--sp);
        auto s = static_cast<uint32_t>(*--sp);
        auto d = static_cast<uint32_t>(*--sp);
        const std::string& seg = m.datas[in.a].bytes;
        // A dropped segment has length 0, so only a length of 0 at source 0 still passes. The
        // bytes belong to the shared module, so dropping sets a flag in the instance instead of
        // freeing them.
        uint64_t seglen = data_dropped_[in.a] ? 0 : seg.size();
        // Both ranges are checked before anything is written, so a trap leaves memory untouched.
        // The sums are 64-bit and cannot wrap.
        if (uint64_t{s} + n > seglen || uint64_t{d} + n > memsize) {
          TRAP("out of bounds memory access");
        }
        fuel -= static_cast<int64_t>(n / kBytesPerFuel);
        // An empty vector's data() may be null, and memcpy must not be given a null pointer even
        // for zero bytes.
        if (n != 0) std::memcpy(mem + d, seg.data() + s, n);
        break;
      }
      case 0x109:
        data_dropped_[in.a] = true;
        break;
      case 0x10A: {  // memory.copy
        auto n = static_cast<uint32_t>(*--sp);
        auto s = static_cast<uint32_t>(*--sp);
        auto d = static_cast<uint32_t>(*--sp);
        if (uint64_t{s} + n > memsize || uint64_t{d} + n > memsize) {
          TRAP("out of bounds memory access");
        }
        fuel -= static_cast<int64_t>(n / kBytesPerFuel);
        // Source and destination lie in the same memory and may overlap, which memcpy does not
        // allow.
        if (n != 0) std::memmove(mem + d, mem + s, n);
        break;
      }
      case 0x10B: {  // memory.fill
        auto n = static_cast<uint32_t>(*--sp);
        auto v = static_cast<uint8_t>(*--sp);
        auto d = static_cast<uint32_t>(*--sp);
        if (uint64_t{d} + n > memsize) TRAP("out of bounds memory access");
        fuel -= static_cast<int64_t>(n / kBytesPerFuel);
        if (n != 0) std::memset(mem + d, v, n);
        break;
      }
      case 0x10C: {  // table.init
        auto n = static_cast<uint32_t>(*--sp);
        auto s = static_cast<uint32_t>(*--sp);
        auto d = static_cast<uint32_t>(*--sp);
        const std::vector<uint64_t>& seg = elems_[in.a];
        std::vector<uint64_t>& table = tables_[in.b];
        if (uint64_t{s} + n > seg.size() || uint64_t{d} + n > table.size()) {
          TRAP("out of bounds table access");
        }
        fuel -= static_cast<int64_t>(uint64_t{n} * sizeof(uint64_t) / kBytesPerFuel);
        std::copy(seg.begin() + s, seg.begin() + s + n, table.begin() + d);
        break;
      }
      case 0x10D:
        // The instance has its own copy of the items, so clearing it leaves the module alone;
        // later a table.init from it sees length 0.
        elems_[in.a].clear();
        break;
      case 0x10E: {  // table.copy
        auto n = static_cast<uint32_t>(*--sp);
        auto s = static_cast<uint32_t>(*--sp);
        auto d = static_cast<uint32_t>(*--sp);
        std::vector<uint64_t>& dst = tables_[in.a];
        std::vector<uint64_t>& src = tables_[in.b];
        if (uint64_t{s} + n > src.size() || uint64_t{d} + n > dst.size()) {
          TRAP("out of bounds table access");
        }
        fuel -= static_cast<int64_t>(uint64_t{n} * sizeof(uint64_t) / kBytesPerFuel);
        // in.a and in.b may name the same table, so the ranges can overlap.
        if (n != 0) std::memmove(dst.data() + d, src.data() + s, n * sizeof(uint64_t));
        break;
      }
      case 0x10F: {  // table.grow
        auto n = static_cast<uint32_t>(*--sp);
        uint64_t init = sp[-1];
        std::vector<uint64_t>& table = tables_[in.a];
        const TableType& tt = m.tables[in.a];
        uint64_t max = tt.has_max ? std::min(tt.max, kMaxTableElements) : kMaxTableElements;
        uint64_t old = table.size();
        // Growth must respect the table's own maximum and the total over all tables. Exceeding
        // either gives 0xFFFFFFFF as the result, not a trap.
        if (old + n > max || table_elements_ + n > kMaxTableElements) {
          sp[-1] = 0xFFFFFFFFu;
          break;
        }
        fuel -= static_cast<int64_t>(uint64_t{n} * sizeof(uint64_t) / kBytesPerFuel);
        try {
          // If resize throws, the table keeps its old contents and table_elements_ is not touched,
          // so the count still matches the tables.
          table.resize(old + n, init);
          table_elements_ += n;
          sp[-1] = old;
        } catch (const std::bad_alloc&) {
          sp[-1] = 0xFFFFFFFFu;
        }
        break;
      }
      case 0x110:
        *sp++ = tables_[in.a].size();
        break;
      case 0x111: {  // table.fill
        auto n = static_cast<uint32_t>(*--sp);
        // The fill value lies between the length and the start index and is a whole slot, as
        // references are.
        uint64_t v = *--sp;
        auto i = static_cast<uint32_t>(*--sp);
        std::vector<uint64_t>& table = tables_[in.a];
        if (uint64_t{i} + n > table.size()) TRAP("out of bounds table access");
        fuel -= static_cast<int64_t>(uint64_t{n} * sizeof(uint64_t) / kBytesPerFuel);
        std::fill(table.begin() + i, table.begin() + i + n, v);
        break;
      }
      default:
        TRAP("invalid instruction");
    }
    // A break in the switch lands here and goes on to the next instruction. The block below is
    // reached only by goto, from direct and indirect calls.
    continue;

  do_call : {
    if (callee < m.imported_funcs) {
      const FuncType& t = m.TypeOfFunc(callee);
      // The arguments are the topmost operands, so the first one lies params.size() below sp, and
      // the host function works on them in place.
      uint64_t* slots = sp - t.params.size();
      // The host function may call back into the module, and that Call spends from fuel_. Storing
      // the count before and reading it back after makes both draw on one budget.
      fuel_ = fuel;
      // sp itself never has its address taken, so it can stay in a register.
      uint64_t* after = sp;
      Error err = CallHost(callee, slots, &after);
      if (err) return err;
      sp = after;
      fuel = fuel_;
      // Module code run from the host function may have grown the memory and moved it.
      mem = memory_.data();
      memsize = memory_.size();
      continue;
    }
    const Function& fn = m.code[callee - m.imported_funcs];
    size_t nparams = m.types[fn.type].params.size();
    // The caller's operands become the callee's first locals without a copy; the two frames
    // overlap by the arguments.
    uint64_t* nfp = sp - nparams;
    // This check also keeps frames_ within its reserved capacity, on which the validity of f
    // depends.
    if (frames_.size() >= limits_.max_call_depth) {
      TRAP(Sprintf("call depth exceeds the bound of %d", limits_.max_call_depth));
    }
    // frame_slots covers the whole frame of the callee, so this one test stands in for checks on
    // its individual pushes.
    if (static_cast<size_t>(stack_end - nfp) < fn.frame_slots) {
      TRAP(Sprintf("operand stack exceeds the bound of %d bytes", limits_.max_stack_bytes));
    }
    // Recursion can go on without a backward jump, so calls look at the context as well.
    if (!CheckContext()) TRAP("the call was cancelled");
    fuel -= static_cast<int64_t>(fn.locals.size() * sizeof(uint64_t) / kBytesPerFuel);
    // Has to happen while f still points to the caller: on return the 0x0F case resumes from this
    // ip. The new frame's own ip stays null until it makes a call itself.
    f->ip = ip;
    std::fill(nfp + nparams, nfp + nparams + fn.locals.size(), 0);
    frames_.push_back(Frame{&fn, nullptr, nfp});
    f = &frames_.back();
    fp = nfp;
    code = fn.code.data();
    ip = code;
    // Enters the callee with no operands: for 2 parameters and 3 locals sp is nfp + 5. The loop
    // then goes on in the new code, with no C++ recursion.
    sp = nfp + nparams + fn.locals.size();
  }
  }
#undef TRAP
#undef ADDR
#undef LOAD
#undef STORE
#undef BIN32
#undef BIN64
#undef BIN32I
#undef BIN32L
#undef BIN64I
#undef BIN64L
#undef BINF32
#undef BINF64
#undef UN
#undef TRUNC
}

}  // namespace morva::impl::wasm
