/*
 * Decodes a WebAssembly binary module into a Module, validating it and translating function bodies
 * into a flat instruction list in the same pass. DecodeModule checks the size and hands over to
 * Decoder::Run, which walks the sections in their required order and gives each its own Reader.
 * Section methods append to one shared Module, and later sections check their indices against what
 * earlier ones put there, so the order carries meaning. The code section passes each body to a
 * BodyCompiler, which tracks operand types and open blocks while it emits instructions. Read
 * failures stick to the Reader, so loops test ok() and the error is returned at the end.
 */
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/wasm/module.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::wasm {
namespace {

using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

// Locals of one function; each takes an operand slot of the interpreter.
constexpr uint64_t kMaxLocals = 50000;
// Nesting of blocks in one function.
constexpr size_t kMaxBlockDepth = 10000;

Error Unsupported(std::string_view feature) {
  return Errorf("wasm: feature %s is not supported", feature);
}

// A cursor over a byte range with a sticky error: after the first failure every read yields 0.
class Reader {
 public:
  Reader(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}

  bool ok() const { return err_.ok(); }
  const Error& error() const { return err_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  bool empty() const { return p_ == end_; }
  const uint8_t* pos() const { return p_; }

  // Keeps the first error, since later ones are usually its consequences. Moving to the end makes
  // remaining() 0, so later reads that need a byte fail too and loops over the input cannot go on.
  void Fail(Error e) {
    if (err_.ok()) err_ = std::move(e);
    p_ = end_;
  }

  uint8_t U8() {
    if (p_ == end_) {
      Fail(Error("wasm: unexpected end of module"));
      return 0;
    }
    return *p_++;
  }

  // The narrowing casts lose nothing: Leb refuses encodings whose value does not fit the given
  // number of bits.
  uint32_t U32() { return static_cast<uint32_t>(Leb(32, false)); }
  int32_t S32() { return static_cast<int32_t>(Leb(32, true)); }
  int64_t S64() { return static_cast<int64_t>(Leb(64, true)); }

  uint32_t Fixed32() {
    uint32_t v = 0;
    if (remaining() < 4) {
      Fail(Error("wasm: unexpected end of module"));
      return 0;
    }
    // Copied rather than read through a cast pointer, because the position in the module can have
    // any alignment.
    std::memcpy(&v, p_, 4);
    p_ += 4;
    return v;
  }
  uint64_t Fixed64() {
    uint64_t v = 0;
    if (remaining() < 8) {
      Fail(Error("wasm: unexpected end of module"));
      return 0;
    }
    std::memcpy(&v, p_, 8);
    p_ += 8;
    return v;
  }

  // A count of entries that each take at least min_size bytes.
  uint32_t Count(size_t min_size) {
    uint32_t n = U32();
    // Checked before callers reserve memory for n entries, so a count of 4294967295 in a section
    // of a few bytes fails here instead of allocating. The product is 64 bits wide and cannot wrap
    // for the small sizes used here.
    if (ok() && static_cast<uint64_t>(n) * min_size > remaining()) {
      Fail(Errorf("wasm: a vector claims %d entries but only %d bytes remain", n, remaining()));
      return 0;
    }
    return n;
  }

  // The view points into the module's bytes and is not a copy, so it lives no longer than they do.
  // After a failed length read, n is 0 and the result is empty.
  std::string_view Bytes(uint32_t n) {
    if (n > remaining()) {
      Fail(Errorf("wasm: a length of %d bytes exceeds the %d bytes that remain", n, remaining()));
      return {};
    }
    std::string_view v(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return v;
  }

  std::string Name() {
    std::string_view v = Bytes(U32());
    if (!ok()) return {};
    if (!ValidUTF8(v)) {
      Fail(Error("wasm: malformed UTF-8 name"));
      return {};
    }
    return std::string(v);
  }

 private:
  // Strict UTF-8: besides the bit patterns it refuses values written in more bytes than they need,
  // surrogates and values above 0x10FFFF.
  static bool ValidUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      auto c = static_cast<uint8_t>(s[i]);
      if (c < 0x80) {
        i++;
        continue;
      }
      // The lead byte gives the number of continuation bytes; a stray continuation byte or a lead
      // from 0xF8 up gives 0. The length test comes before the loop below reads those bytes.
      size_t n = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
      if (n == 0 || s.size() - i - 1 < n) return false;
      uint32_t cp = n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
      for (size_t k = 1; k <= n; k++) {
        auto d = static_cast<uint8_t>(s[i + k]);
        if ((d & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (d & 0x3F);
      }
      // Catches what the bit patterns let through. The bytes C1 BF, for example, decode to 127,
      // which fits in one byte and so may not take two.
      if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
          cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return false;
      }
      i += n + 1;
    }
    return true;
  }

  // Reads a LEB128 integer: seven bits a byte, lowest first, with the top bit set on each byte but
  // the last. 32 bits allow at most (32 + 6) / 7 = 5 bytes and 64 bits allow 10.
  uint64_t Leb(int bits, bool is_signed) {
    uint64_t result = 0;
    int shift = 0;
    const int max_bytes = (bits + 6) / 7;
    for (int i = 0; i < max_bytes; i++) {
      uint8_t b = U8();
      if (!ok()) return 0;
      result |= static_cast<uint64_t>(b & 0x7F) << shift;
      shift += 7;
      if ((b & 0x80) == 0) {
        if (i == max_bytes - 1) {
          // The unused bits of the last byte must be a sign or zero extension.
          int used = bits - 7 * (max_bytes - 1);
          // For 32 bits, the fifth byte has 32 - 28 = 4 bits in use. Unsigned, the 3 bits above
          // them must be 0. Signed, the sign bit is included, so 4 bits must be all 0 or all 1
          // (0x0F).
          uint8_t rest = static_cast<uint8_t>(b & 0x7F) >> (used - (is_signed ? 1 : 0));
          uint8_t all = static_cast<uint8_t>(0x7F >> (used - (is_signed ? 1 : 0)));
          if (!(rest == 0 || (is_signed && rest == all))) {
            Fail(Error("wasm: integer representation too long or out of range"));
            return 0;
          }
        }
        // Bit 6 of the last byte is the sign. The single byte 0x7F gives 0x7F with shift 7, and
        // filling the bits above makes it -1. After ten bytes shift is 70 and there is nothing to
        // fill; shifting that far would be undefined.
        if (is_signed && shift < 64 && (b & 0x40)) result |= ~uint64_t{0} << shift;
        if (!is_signed && bits == 32) result &= 0xFFFFFFFFu;
        return result;
      }
    }
    // Reached when the last byte allowed still announces another one.
    Fail(Error("wasm: integer representation too long"));
    return 0;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  Error err_;
};

bool IsNum(ValType t) {
  return t == ValType::kI32 || t == ValType::kI64 || t == ValType::kF32 || t == ValType::kF64;
}
bool IsRef(ValType t) { return t == ValType::kFuncRef || t == ValType::kExternRef; }

// Names the proposal a type byte belongs to, so that a module using a newer feature gets a clearer
// error than "malformed". 0x69 is tested first because it also lies in the range 0x63 to 0x6E.
Error RefusedType(uint8_t b) {
  if (b == 0x7B) return Unsupported("SIMD");
  if (b == 0x69) return Unsupported("exception handling");
  if (b >= 0x63 && b <= 0x6E) return Unsupported("GC");
  return Errorf("wasm: malformed value type 0x%x", b);
}

// On failure the result is only a filler, so callers must look at the reader before they rely on
// it.
ValType ReadValType(Reader& r) {
  uint8_t b = r.U8();
  auto t = static_cast<ValType>(b);
  if (!r.ok()) return ValType::kI32;
  if (IsNum(t) || IsRef(t)) return t;
  r.Fail(RefusedType(b));
  return ValType::kI32;
}

ValType ReadRefType(Reader& r) {
  uint8_t b = r.U8();
  auto t = static_cast<ValType>(b);
  // A numeric type is valid elsewhere but not here, so it is called malformed; other bytes get the
  // error for their proposal.
  if (r.ok() && !IsRef(t))
    r.Fail(IsNum(t) ? Error("wasm: malformed reference type") : RefusedType(b));
  return t;
}

// Reads the bounds of a table or memory. When the flags are refused the outputs are left as they
// were, and the failed reader tells the caller.
void ReadLimits(Reader& r, bool is_memory, uint32_t* min, bool* has_max, uint32_t* max) {
  uint8_t flags = r.U8();
  if (!r.ok()) return;
  // For memories these two bits mark proposals, so they are tested before the general check, which
  // would only call the flags malformed.
  if (is_memory && (flags & 0x04)) return r.Fail(Unsupported("memory64"));
  if (is_memory && (flags & 0x02)) return r.Fail(Unsupported("threads"));
  if (flags > 1) return r.Fail(Errorf("wasm: malformed limits flags 0x%x", flags));
  *min = r.U32();
  *has_max = flags == 1;
  if (*has_max) *max = r.U32();
  if (r.ok() && *has_max && *max < *min)
    r.Fail(Error("wasm: size minimum must not be greater than maximum"));
  // A page is 64 KiB, so 65536 pages are the 4 GiB that a 32-bit address can reach.
  if (r.ok() && is_memory && (*min > 65536 || (*has_max && *max > 65536))) {
    r.Fail(Error("wasm: memory size must be at most 65536 pages (4GiB)"));
  }
}

// Decodes one module, once: Run moves the finished Module out. The section methods share m_, the
// budget and the declared counts, and depend on Run calling them in section order.
class Decoder {
 public:
  explicit Decoder(std::string_view bytes)
      : budget_(16 * static_cast<uint64_t>(bytes.size()) + (1u << 20)),
        r_(reinterpret_cast<const uint8_t*>(bytes.data()),
           reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size()) {}

  Result<Module> Run();

 private:
  Error Section(uint8_t id, Reader& s);
  Error TypeSection(Reader& s);
  Error ImportSection(Reader& s);
  Error FunctionSection(Reader& s);
  Error TableSection(Reader& s);
  Error MemorySection(Reader& s);
  Error GlobalSection(Reader& s);
  Error ExportSection(Reader& s);
  Error StartSection(Reader& s);
  Error ElementSection(Reader& s);
  Error CodeSection(Reader& s);
  Error DataSection(Reader& s);
  ValType ConstExpr(Reader& s, ::morva::impl::wasm::ConstExpr* out);
  Error CheckConst(Reader& s, ValType want, ::morva::impl::wasm::ConstExpr* out);
  Error FunctionBody(Reader& s, Function* fn);

  // Charges what decoding builds against the budget; false (and the reader failed) beyond it.
  bool Charge(Reader& s, uint64_t bytes) {
    // A small encoding can describe much larger structures, so the limit grows with the input: a
    // module of 1000 bytes may build 16 * 1000 + 1048576 = 1064576 bytes. A charge that is refused
    // takes nothing from the budget.
    if (bytes > budget_) {
      s.Fail(Error("wasm: the decoded module would exceed 16 bytes for each byte of the module"));
      return false;
    }
    budget_ -= bytes;
    return true;
  }

  uint64_t budget_;
  Reader r_;
  Module m_;
  // The length of the function section, which the code section must match.
  uint32_t declared_funcs_ = 0;
  // The data count section comes before the code although the data comes after it, so function
  // bodies can check data segment indices against data_count_.
  bool has_data_count_ = false;
  uint32_t data_count_ = 0;
};

// The position a section id takes in the required order; 0 for custom sections.
int SectionRank(uint8_t id) {
  switch (id) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return 2;
    case 3:
      return 3;
    case 4:
      return 4;
    case 5:
      return 5;
    case 6:
      return 7;
    case 7:
      return 8;
    case 8:
      return 9;
    case 9:
      return 10;
    // The ids do not follow the required order: data count has id 12 but stands between elements
    // (9) and code (10).
    case 12:
      return 11;
    case 10:
      return 12;
    case 11:
      return 13;
    case 13:
      return 6;  // tags come between memories and globals
    default:
      return -1;
  }
}

Result<Module> Decoder::Run() {
  // The eight bytes cover the magic and the version, so the comparison and the two reads after it
  // stay inside the input.
  if (r_.remaining() < 8 || std::memcmp(r_.pos(), "\0asm", 4) != 0) {
    return Error("wasm: not a WebAssembly module (magic header missing)");
  }
  r_.Bytes(4);
  if (r_.Fixed32() != 1) return Error("wasm: unsupported binary format version");
  int last_rank = 0;
  while (!r_.empty()) {
    uint8_t id = r_.U8();
    uint32_t size = r_.U32();
    std::string_view body = r_.Bytes(size);
    // Must come before the id is used: a failed read yields 0, which would pass for a custom
    // section.
    if (!r_.ok()) return r_.error();
    int rank = SectionRank(id);
    if (rank < 0) return Errorf("wasm: malformed section id %d", id);
    if (id == 13) return Unsupported("exception handling");
    if (rank != 0) {
      // Ranks must strictly increase, so one comparison catches both a wrong order and a repeat: a
      // second section 3 gives 3 <= 3. Custom sections have rank 0, skip this test and may stand
      // anywhere.
      if (rank <= last_rank) return Errorf("wasm: section %d is out of order or repeated", id);
      last_rank = rank;
    }
    // A reader limited to the section's declared size keeps its content from running into the next
    // section; bytes left over are refused below.
    Reader s(reinterpret_cast<const uint8_t*>(body.data()),
             reinterpret_cast<const uint8_t*>(body.data()) + body.size());
    VT_RETURN_IF_ERROR(Section(id, s));
    if (!s.ok()) return s.error();
    if (!s.empty()) return Errorf("wasm: section %d size mismatch", id);
  }
  // Also covers a module that declares functions but has no code section, where CodeSection is not
  // called.
  if (declared_funcs_ != m_.code.size()) {
    return Error("wasm: function and code section have inconsistent lengths");
  }
  if (has_data_count_ && data_count_ != m_.datas.size()) {
    return Error("wasm: data count and data section have inconsistent lengths");
  }
  return std::move(m_);
}

Error Decoder::Section(uint8_t id, Reader& s) {
  switch (id) {
    case 0:
      // Of a custom section only the name is checked; the rest is skipped, so that the caller does
      // not see a size mismatch.
      s.Name();
      if (s.ok()) s.Bytes(static_cast<uint32_t>(s.remaining()));
      return s.error();
    case 1:
      return TypeSection(s);
    case 2:
      return ImportSection(s);
    case 3:
      return FunctionSection(s);
    case 4:
      return TableSection(s);
    case 5:
      return MemorySection(s);
    case 6:
      return GlobalSection(s);
    case 7:
      return ExportSection(s);
    case 8:
      return StartSection(s);
    case 9:
      return ElementSection(s);
    case 10:
      return CodeSection(s);
    case 11:
      return DataSection(s);
    case 12:
      has_data_count_ = true;
      data_count_ = s.U32();
      return s.error();
  }
  return Error();
}

Error Decoder::TypeSection(Reader& s) {
  // The shortest entry has three bytes: the form and two zero counts.
  uint32_t n = s.Count(3);
  m_.types.reserve(n);
  for (uint32_t i = 0; i < n && s.ok(); i++) {
    uint8_t form = s.U8();
    if (form == 0x5E || form == 0x5F || form == 0x50 || form == 0x4E || form == 0x4F) {
      return Unsupported("GC");
    }
    if (form != 0x60) return Errorf("wasm: malformed function type form 0x%x", form);
    FuncType t;
    uint32_t np = s.Count(1);
    for (uint32_t k = 0; k < np && s.ok(); k++) t.params.push_back(ReadValType(s));
    uint32_t nr = s.Count(1);
    for (uint32_t k = 0; k < nr && s.ok(); k++) t.results.push_back(ReadValType(s));
    // A refused charge also fails the reader, so after the break the return below reports the
    // error. The other sections rely on this too.
    if (!Charge(s, sizeof(FuncType) + t.params.size() + t.results.size())) break;
    m_.types.push_back(std::move(t));
  }
  return s.error();
}

// Imports take the first indices of each index space, because this section is read before the
// module's own functions, tables, memories and globals. The imported_ counters record where the
// module's own entries begin.
Error Decoder::ImportSection(Reader& s) {
  uint32_t n = s.Count(4);
  for (uint32_t i = 0; i < n && s.ok(); i++) {
    Import im;
    im.module = s.Name();
    im.name = s.Name();
    uint8_t kind = s.U8();
    if (!s.ok()) break;
    switch (kind) {
      case 0:
        im.kind = ExternKind::kFunc;
        im.index = s.U32();
        if (s.ok() && im.index >= m_.types.size()) return Error("wasm: unknown type");
        m_.func_types.push_back(im.index);
        m_.imported_funcs++;
        break;
      case 1: {
        TableType t;
        t.elem = ReadRefType(s);
        ReadLimits(s, false, &t.min, &t.has_max, &t.max);
        im.kind = ExternKind::kTable;
        im.index = static_cast<uint32_t>(m_.tables.size());
        // This break leaves only the switch; the failed reader then ends the loop.
        if (!Charge(s, sizeof(TableType) + 32)) break;
        m_.tables.push_back(t);
        m_.imported_tables++;
        break;
      }
      case 2: {
        MemoryType t;
        ReadLimits(s, true, &t.min, &t.has_max, &t.max);
        im.kind = ExternKind::kMemory;
        im.index = static_cast<uint32_t>(m_.memories.size());
        m_.memories.push_back(t);
        m_.imported_memories++;
        break;
      }
      case 3: {
        GlobalType g;
        g.type = ReadValType(s);
        uint8_t mut = s.U8();
        if (s.ok() && mut > 1) return Error("wasm: malformed mutability");
        g.mut = mut == 1;
        im.kind = ExternKind::kGlobal;
        im.index = static_cast<uint32_t>(m_.globals.size());
        if (!Charge(s, sizeof(GlobalType) + sizeof(::morva::impl::wasm::ConstExpr) + 8)) break;
        m_.globals.push_back(g);
        m_.imported_globals++;
        break;
      }
      case 4:
        return Unsupported("exception handling");
      default:
        return Errorf("wasm: malformed import kind %d", kind);
    }
    if (!Charge(s, sizeof(Import) + im.module.size() + im.name.size() + 16)) break;
    m_.imports.push_back(std::move(im));
  }
  // One memory at most, whether imported or the module's own; MemorySection repeats the test on
  // the total.
  if (m_.memories.size() > 1) return Unsupported("multiple memories");
  return s.error();
}

Error Decoder::FunctionSection(Reader& s) {
  uint32_t n = s.Count(1);
  declared_funcs_ = n;
  for (uint32_t i = 0; i < n && s.ok(); i++) {
    uint32_t t = s.U32();
    if (s.ok() && t >= m_.types.size()) return Error("wasm: unknown type");
    // Also charges for the Function that CodeSection will reserve for this entry.
    if (!Charge(s, sizeof(uint32_t) + sizeof(Function))) break;
    // Follows the imported entries, so the module's own function i has index imported_funcs + i.
    m_.func_types.push_back(t);
  }
  return s.error();
}

Error Decoder::TableSection(Reader& s) {
  uint32_t n = s.Count(3);
  for (uint32_t i = 0; i < n && s.ok(); i++) {
    TableType t;
    t.elem = ReadRefType(s);
    ReadLimits(s, false, &t.min, &t.has_max, &t.max);
    if (!Charge(s, sizeof(TableType) + 32)) break;
    m_.tables.push_back(t);
  }
  return s.error();
}

Error Decoder::MemorySection(Reader& s) {
  uint32_t n = s.Count(2);
  for (uint32_t i = 0; i < n && s.ok(); i++) {
    MemoryType t;
    ReadLimits(s, true, &t.min, &t.has_max, &t.max);
    m_.memories.push_back(t);
  }
  if (s.ok() && m_.memories.size() > 1) return Unsupported("multiple memories");
  return s.error();
}

// Reads an initialiser of exactly one instruction and its end byte 0x0B, and returns its type.
// Values are kept as raw bits in 64: an i32 of -1 is stored as 0x00000000FFFFFFFF, and floats keep
// their bit pattern. On failure the type returned means nothing.
ValType Decoder::ConstExpr(Reader& s, ::morva::impl::wasm::ConstExpr* out) {
  using K = ::morva::impl::wasm::ConstExpr::Kind;
  uint8_t op = s.U8();
  ValType t = ValType::kI32;
  switch (op) {
    case 0x41:
      out->kind = K::kValue;
      out->value = static_cast<uint32_t>(s.S32());
      t = ValType::kI32;
      break;
    case 0x42:
      out->kind = K::kValue;
      out->value = static_cast<uint64_t>(s.S64());
      t = ValType::kI64;
      break;
    case 0x43:
      out->kind = K::kValue;
      out->value = s.Fixed32();
      t = ValType::kF32;
      break;
    case 0x44:
      out->kind = K::kValue;
      out->value = s.Fixed64();
      t = ValType::kF64;
      break;
    case 0x23: {
      uint32_t g = s.U32();
      // Only globals defined before this one (or imported) may be read, and only immutable ones.
      if (s.ok() && (g >= m_.globals.size() || m_.globals[g].mut)) {
        s.Fail(Error("wasm: constant expression required"));
        return t;
      }
      out->kind = K::kGlobalGet;
      out->value = g;
      t = s.ok() ? m_.globals[g].type : t;
      break;
    }
    case 0xD0:
      out->kind = K::kRefNull;
      t = ReadRefType(s);
      break;
    case 0xD2: {
      uint32_t f = s.U32();
      // The function section has been read by the time an initialiser can appear, so the list of
      // functions is complete.
      if (s.ok() && f >= m_.func_types.size()) {
        s.Fail(Error("wasm: unknown function"));
        return t;
      }
      out->kind = K::kRefFunc;
      out->value = f;
      t = ValType::kFuncRef;
      break;
    }
    case 0xFD:
      s.Fail(Unsupported("SIMD"));
      return t;
    default:
      if (s.ok()) s.Fail(Error("wasm: constant expression required"));
      return t;
  }
  if (s.ok() && s.U8() != 0x0B) s.Fail(Error("wasm: constant expression required"));
  return t;
}

Error Decoder::CheckConst(Reader& s, ValType want, ::morva::impl::wasm::ConstExpr* out) {
  ValType got = ConstExpr(s, out);
  // Comes before the comparison because the type is only a filler after a failure.
  if (!s.ok()) return s.error();
  if (got != want) return Error("wasm: type mismatch in constant expression");
  return Error();
}

Error Decoder::GlobalSection(Reader& s) {
  uint32_t n = s.Count(4);
  for (uint32_t i = 0; i < n && s.ok(); i++) {
    GlobalType g;
    g.type = ReadValType(s);
    uint8_t mut = s.U8();
    if (s.ok() && mut > 1) return Error("wasm: malformed mutability");
    g.mut = mut == 1;
    ::morva::impl::wasm::ConstExpr init;
    // The global is appended only after its initialiser has been read, so the initialiser cannot
    // refer to the global it defines.
    VT_RETURN_IF_ERROR(CheckConst(s, g.type, &init));
    if (!Charge(s, sizeof(GlobalType) + sizeof(::morva::impl::wasm::ConstExpr) + 8)) break;
    m_.globals.push_back(g);
    // Holds the module's own globals only: entry i belongs to global imported_globals + i.
    m_.global_inits.push_back(init);
  }
  return s.error();
}

Error Decoder::ExportSection(Reader& s) {
  uint32_t n = s.Count(3);
  for (uint32_t i = 0; i < n && s.ok(); i++) {
    Export e;
    e.name = s.Name();
    uint8_t kind = s.U8();
    e.index = s.U32();
    if (!s.ok()) break;
    // The index spaces are complete at this point, since this section comes after all those that
    // fill them.
    size_t limit = 0;
    switch (kind) {
      case 0:
        limit = m_.func_types.size();
        break;
      case 1:
        limit = m_.tables.size();
        break;
      case 2:
        limit = m_.memories.size();
        break;
      case 3:
        limit = m_.globals.size();
        break;
      case 4:
        return Unsupported("exception handling");
      default:
        return Errorf("wasm: malformed export kind %d", kind);
    }
    if (e.index >= limit) return Error("wasm: export of an unknown index");
    // Relies on ExternKind having the same numbers as the binary format; the switch has already
    // refused anything above 3.
    e.kind = static_cast<ExternKind>(kind);
    // Names must be unique across kinds, so a function and a memory cannot share one.
    for (const Export& o : m_.exports) {
      if (o.name == e.name) return Error("wasm: duplicate export name");
    }
    if (!Charge(s, sizeof(Export) + e.name.size())) break;
    m_.exports.push_back(std::move(e));
  }
  return s.error();
}

Error Decoder::StartSection(Reader& s) {
  uint32_t f = s.U32();
  if (!s.ok()) return s.error();
  if (f >= m_.func_types.size()) return Error("wasm: unknown function");
  // The index may also name an imported function. Either way it must take nothing and return
  // nothing.
  const FuncType& t = m_.TypeOfFunc(f);
  if (!t.params.empty() || !t.results.empty()) return Error("wasm: start function type");
  m_.has_start = true;
  m_.start = f;
  return Error();
}

Error Decoder::ElementSection(Reader& s) {
  using K = ::morva::impl::wasm::ConstExpr::Kind;
  uint32_t n = s.Count(2);
  for (uint32_t i = 0; i < n && s.ok(); i++) {
    uint32_t flags = s.U32();
    if (!s.ok()) break;
    if (flags > 7) return Errorf("wasm: malformed element segment flags %d", flags);
    ElemSegment e;
    // Three independent bits choose the layout. Flags 2 mean active with a table index, 3
    // declarative, and 5 passive with expressions. With bit 0 set, bit 1 no longer means a table
    // index but separates declarative from passive.
    bool passive_or_declarative = flags & 1;
    bool explicit_table = flags & 2;
    bool exprs = flags & 4;
    if (!passive_or_declarative) {
      e.mode = SegmentMode::kActive;
      if (explicit_table) e.table = s.U32();
      VT_RETURN_IF_ERROR(CheckConst(s, ValType::kI32, &e.offset));
      if (e.table >= m_.tables.size()) return Error("wasm: unknown table");
    } else {
      e.mode = explicit_table ? SegmentMode::kDeclarative : SegmentMode::kPassive;
    }
    // Flags 0 and 4 carry no type or kind byte, so the segment keeps its default type.
    if (passive_or_declarative || explicit_table) {
      if (exprs) {
        e.type = ReadRefType(s);
      } else if (s.U8() != 0x00 && s.ok()) {
        return Error("wasm: malformed element kind");
      }
    }
    uint32_t count = s.Count(1);
    e.items.reserve(count);
    for (uint32_t k = 0; k < count && s.ok(); k++) {
      ::morva::impl::wasm::ConstExpr item;
      if (exprs) {
        VT_RETURN_IF_ERROR(CheckConst(s, e.type, &item));
      } else {
        uint32_t f = s.U32();
        if (s.ok() && f >= m_.func_types.size()) return Error("wasm: unknown function");
        item.kind = K::kRefFunc;
        item.value = f;
      }
      e.items.push_back(item);
    }
    // The table index was checked above for active segments, so the lookup stays in range.
    if (e.mode == SegmentMode::kActive && s.ok() && m_.tables[e.table].elem != e.type) {
      return Error("wasm: type mismatch in element segment");
    }
    // An item may take a single byte in the module but becomes a whole ConstExpr, hence a charge
    // for each item.
    if (!Charge(s, sizeof(ElemSegment) + 24 * e.items.size())) break;
    m_.elems.push_back(std::move(e));
  }
  return s.error();
}

Error Decoder::DataSection(Reader& s) {
  uint32_t n = s.Count(2);
  for (uint32_t i = 0; i < n && s.ok(); i++) {
    uint32_t flags = s.U32();
    if (!s.ok()) break;
    if (flags > 2) return Errorf("wasm: malformed data segment flags %d", flags);
    DataSegment d;
    // 0 is active in the default memory, 1 passive, and 2 active with a memory index. The check
    // below also covers flags 0, so an active segment needs a memory to exist.
    if (flags == 1) {
      d.mode = SegmentMode::kPassive;
    } else {
      d.mode = SegmentMode::kActive;
      if (flags == 2) d.memory = s.U32();
      if (s.ok() && d.memory >= m_.memories.size()) return Error("wasm: unknown memory");
      VT_RETURN_IF_ERROR(CheckConst(s, ValType::kI32, &d.offset));
    }
    // Copies the bytes out of the module's input.
    d.bytes = std::string(s.Bytes(s.U32()));
    if (!Charge(s, sizeof(DataSegment) + d.bytes.size())) break;
    m_.datas.push_back(std::move(d));
  }
  return s.error();
}

Error Decoder::CodeSection(Reader& s) {
  uint32_t n = s.Count(2);
  // Must precede the loop: the equal count is what keeps the lookup of the function's type below
  // in range.
  if (s.ok() && n != declared_funcs_) {
    return Error("wasm: function and code section have inconsistent lengths");
  }
  m_.code.reserve(n);
  for (uint32_t i = 0; i < n && s.ok(); i++) {
    std::string_view body = s.Bytes(s.U32());
    if (!s.ok()) break;
    // The body gets its own reader, so an instruction cannot read into the next function. Its
    // errors do not reach s, and come back through the result of FunctionBody.
    Reader b(reinterpret_cast<const uint8_t*>(body.data()),
             reinterpret_cast<const uint8_t*>(body.data()) + body.size());
    Function fn;
    fn.type = m_.func_types[m_.imported_funcs + i];
    VT_RETURN_IF_ERROR(FunctionBody(b, &fn));
    // Charged after the translation, when the number of instructions and branch entries is known.
    if (!Charge(
            s, fn.code.size() * sizeof(Ins) + fn.tables.size() * sizeof(Branch) + fn.locals.size()))
      break;
    m_.code.push_back(std::move(fn));
  }
  return s.error();
}

// ---- Function bodies: validation and translation ----

// The operand type "unknown" of unreachable code.
constexpr uint8_t kAny = 0;

// One open block during translation. Branches name blocks by counting outwards from the innermost,
// which is the last one on the stack.
struct Ctrl {
  uint8_t opcode = 0;  // 0x02 block, 0x03 loop, 0x04 if, 0x05 else, 0x00 the function
  std::vector<ValType> params;
  std::vector<ValType> results;
  // Operand count on entry, without the block's parameters. Code inside the block may not pop
  // below it.
  size_t height = 0;
  // Set after an instruction that never continues; from then on, popping at the block's floor
  // yields kAny instead of an error.
  bool unreachable = false;
  uint32_t loop_pc = 0;
  // Position of the `if` instruction, whose jump target is filled in at the `else` or the `end`.
  uint32_t if_ins = 0;
  // Branch sites that jump to the end: instruction indices, or br_table entries (top bit set).
  std::vector<uint32_t> fixups;
};

// Lets one list hold both kinds of site: 5 means code[5] and 0x80000005 means tables[5].
constexpr uint32_t kTableFixup = 0x80000000u;

// Validates and translates one function body in a single pass. vals_ mirrors the types that the
// operand stack would hold at run time and ctrls_ the open blocks. An instruction's operands are
// popped and its results pushed here along with the Ins it emits.
class BodyCompiler {
 public:
  BodyCompiler(const Module& m, Function* fn, bool has_data_count, uint32_t data_count)
      : m_(m), fn_(fn), has_data_count_(has_data_count), data_count_(data_count) {}

  Error Run(Reader& r);

 private:
  Error Fail(std::string_view what) { return Errorf("wasm: %s", what); }
  void Push(uint8_t t) {
    vals_.push_back(t);
    // The peak decides how many operand slots the function's frame needs.
    if (vals_.size() > max_vals_) max_vals_ = vals_.size();
  }
  void Push(ValType t) { Push(static_cast<uint8_t>(t)); }
  Error Pop(uint8_t* out) {
    const Ctrl& c = ctrls_.back();
    // Operands below this height belong to an enclosing block, so they count as absent here even
    // though vals_ is not empty.
    if (vals_.size() == c.height) {
      if (c.unreachable) {
        *out = kAny;
        return Error();
      }
      return Fail("type mismatch: the operand stack is empty");
    }
    *out = vals_.back();
    vals_.pop_back();
    return Error();
  }
  Error Pop(ValType want) {
    uint8_t got = kAny;
    VT_RETURN_IF_ERROR(Pop(&got));
    if (got != kAny && got != static_cast<uint8_t>(want)) return Fail("type mismatch");
    return Error();
  }
  Error PopAll(const std::vector<ValType>& ts) {
    // Backwards, because the last value of the list is on top of the stack.
    for (size_t i = ts.size(); i-- > 0;) VT_RETURN_IF_ERROR(Pop(ts[i]));
    return Error();
  }
  void PushAll(const std::vector<ValType>& ts) {
    for (ValType t : ts) Push(t);
  }
  // Drops what the block has pushed. Until its `else` or `end`, missing operands are taken to have
  // whatever type is wanted, as the validation rules for code that cannot run require.
  void Unreachable() {
    vals_.resize(ctrls_.back().height);
    ctrls_.back().unreachable = true;
  }
  uint32_t Pc() const { return static_cast<uint32_t>(fn_->code.size()); }
  void Emit(uint16_t op, uint32_t a = 0, uint64_t b = 0) { fn_->code.push_back(Ins{op, a, b}); }

  Error BlockType(Reader& r, std::vector<ValType>* params, std::vector<ValType>* results);
  const std::vector<ValType>& LabelTypes(const Ctrl& c) const {
    // A branch to a loop goes back to its start and so carries the loop's parameters; a branch to
    // another block goes to its end and carries the results.
    return c.opcode == 0x03 ? c.params : c.results;
  }
  // The target of a branch to label depth d, for a stack that holds the label's values on top.
  Error BranchTo(uint32_t depth, Branch* out, uint32_t fixup_site);
  Error Operator(uint8_t op, Reader& r, bool* done);
  Error Prefixed(Reader& r);
  Error MemArg(Reader& r, uint32_t natural, uint32_t* offset);
  Error Simple(uint8_t op);
  void Fuse(uint8_t op);
  ValType LocalType(uint32_t i, bool* ok) const {
    *ok = i < locals_.size();
    return *ok ? locals_[i] : ValType::kI32;
  }
  bool HasMemory() const { return !m_.memories.empty(); }

  // Complete up to the section before the code. The data segments are not read yet, which is why
  // data_count_ is passed in separately.
  const Module& m_;
  Function* fn_;
  bool has_data_count_;
  uint32_t data_count_;
  // Parameters first, then the declared locals, in the order that local indices count them;
  // fn_->locals has the declared ones only.
  std::vector<ValType> locals_;
  std::vector<uint8_t> vals_;
  std::vector<Ctrl> ctrls_;
  size_t max_vals_ = 0;
  // The latest position a branch may land on; instructions are not merged across it.
  uint32_t label_pc_ = 0;
};

Error Decoder::FunctionBody(Reader& s, Function* fn) {
  BodyCompiler c(m_, fn, has_data_count_, data_count_);
  return c.Run(s);
}

Error BodyCompiler::Run(Reader& r) {
  const FuncType& t = m_.types[fn_->type];
  locals_ = t.params;
  uint32_t groups = r.Count(2);
  uint64_t total = 0;
  for (uint32_t i = 0; i < groups && r.ok(); i++) {
    uint32_t n = r.U32();
    ValType vt = ReadValType(r);
    total += n;
    // Tested before the insertions, so a group of a few bytes that claims billions of locals
    // allocates nothing. The 64-bit total cannot wrap first.
    if (total > kMaxLocals)
      return Errorf("wasm: a function declares more than %d locals", kMaxLocals);
    fn_->locals.insert(fn_->locals.end(), n, vt);
    locals_.insert(locals_.end(), n, vt);
  }
  if (!r.ok()) return r.error();
  // The body counts as an outermost block with height 0 and the function's results, so the usual
  // checks apply at its end.
  Ctrl fc;
  fc.results = t.results;
  ctrls_.push_back(std::move(fc));
  bool done = false;
  while (!done) {
    uint8_t op = r.U8();
    if (!r.ok()) return r.error();
    VT_RETURN_IF_ERROR(Operator(op, r, &done));
    if (!r.ok()) return r.error();
  }
  if (!r.empty()) return Fail("section size mismatch: code after the end of a function");
  // One slot for each parameter and local, plus the deepest operand stack seen.
  fn_->frame_slots = static_cast<uint32_t>(locals_.size() + max_vals_);
  return Error();
}

Error BodyCompiler::BlockType(Reader& r, std::vector<ValType>* params,
                              std::vector<ValType>* results) {
  if (r.remaining() == 0) return Error("wasm: unexpected end of module");
  // Only peeks: 0x40 means no types, another byte with top bits 01 is a value type, and the rest
  // is a type index. As a signed LEB128 such a single byte is negative, so it cannot be confused
  // with an index.
  uint8_t b = *r.pos();
  if (b == 0x40) {
    r.U8();
    return Error();
  }
  if ((b & 0xC0) == 0x40) {  // a single value type (one-byte negative number)
    ValType t = ReadValType(r);
    if (!r.ok()) return r.error();
    results->push_back(t);
    return Error();
  }
  int64_t idx = r.S64();
  if (!r.ok()) return r.error();
  if (idx < 0 || static_cast<uint64_t>(idx) >= m_.types.size()) return Fail("unknown type");
  *params = m_.types[idx].params;
  *results = m_.types[idx].results;
  return Error();
}

// Works out how a branch tidies the stack: `keep` values on top move along and the `drop` values
// beneath them go. With 3 operands above the block's height and a label of 1 type, keep is 1 and
// drop is 2.
Error BodyCompiler::BranchTo(uint32_t depth, Branch* out, uint32_t fixup_site) {
  if (depth >= ctrls_.size()) return Fail("unknown label");
  Ctrl& c = ctrls_[ctrls_.size() - 1 - depth];
  const std::vector<ValType>& ts = LabelTypes(c);
  out->keep = static_cast<uint32_t>(ts.size());
  size_t above = vals_.size() > c.height ? vals_.size() - c.height : 0;
  out->drop = above > ts.size() ? static_cast<uint32_t>(above - ts.size()) : 0;
  if (c.opcode == 0x03) {
    out->pc = c.loop_pc;
  } else {
    // The end of the block is not known yet, so the site is noted and its target filled in later.
    out->pc = 0;
    c.fixups.push_back(fixup_site);
  }
  return Error();
}

Error BodyCompiler::MemArg(Reader& r, uint32_t natural, uint32_t* offset) {
  uint32_t align = r.U32();
  *offset = r.U32();
  if (!r.ok()) return r.error();
  if (!HasMemory()) return Fail("unknown memory 0");
  // Both are powers of two given by their exponent: a natural value of 3 means 8 bytes. The
  // alignment is only checked, and callers emit just the offset.
  if (align > natural) return Fail("alignment must not be larger than natural");
  return Error();
}

// Signatures of the plain numeric instructions: operand types and the result type.
struct NumSig {
  ValType a;
  ValType b;  // kAny-like: equal to a for unary use `unary`
  bool unary;
  ValType out;
};

// Maps an opcode to its operand and result types. On false, *s is not set and the opcode is not a
// plain numeric one.
bool NumericSig(uint8_t op, NumSig* s) {
  using V = ValType;
  auto un = [&](V a, V out) {
    *s = NumSig{a, a, true, out};
    return true;
  };
  auto bin = [&](V a, V out) {
    *s = NumSig{a, a, false, out};
    return true;
  };
  if (op == 0x45) return un(V::kI32, V::kI32);
  if (op >= 0x46 && op <= 0x4F) return bin(V::kI32, V::kI32);
  if (op == 0x50) return un(V::kI64, V::kI32);
  if (op >= 0x51 && op <= 0x5A) return bin(V::kI64, V::kI32);
  if (op >= 0x5B && op <= 0x60) return bin(V::kF32, V::kI32);
  if (op >= 0x61 && op <= 0x66) return bin(V::kF64, V::kI32);
  if (op >= 0x67 && op <= 0x69) return un(V::kI32, V::kI32);
  if (op >= 0x6A && op <= 0x78) return bin(V::kI32, V::kI32);
  if (op >= 0x79 && op <= 0x7B) return un(V::kI64, V::kI64);
  if (op >= 0x7C && op <= 0x8A) return bin(V::kI64, V::kI64);
  if (op >= 0x8B && op <= 0x91) return un(V::kF32, V::kF32);
  if (op >= 0x92 && op <= 0x98) return bin(V::kF32, V::kF32);
  if (op >= 0x99 && op <= 0x9F) return un(V::kF64, V::kF64);
  if (op >= 0xA0 && op <= 0xA6) return bin(V::kF64, V::kF64);
  switch (op) {
    case 0xA7:
      return un(V::kI64, V::kI32);
    case 0xA8:
    case 0xA9:
      return un(V::kF32, V::kI32);
    case 0xAA:
    case 0xAB:
      return un(V::kF64, V::kI32);
    case 0xAC:
    case 0xAD:
      return un(V::kI32, V::kI64);
    case 0xAE:
    case 0xAF:
      return un(V::kF32, V::kI64);
    case 0xB0:
    case 0xB1:
      return un(V::kF64, V::kI64);
    case 0xB2:
    case 0xB3:
      return un(V::kI32, V::kF32);
    case 0xB4:
    case 0xB5:
      return un(V::kI64, V::kF32);
    case 0xB6:
      return un(V::kF64, V::kF32);
    case 0xB7:
    case 0xB8:
      return un(V::kI32, V::kF64);
    case 0xB9:
    case 0xBA:
      return un(V::kI64, V::kF64);
    case 0xBB:
      return un(V::kF32, V::kF64);
    case 0xBC:
      return un(V::kF32, V::kI32);
    case 0xBD:
      return un(V::kF64, V::kI64);
    case 0xBE:
      return un(V::kI32, V::kF32);
    case 0xBF:
      return un(V::kI64, V::kF64);
    case 0xC0:
    case 0xC1:
      return un(V::kI32, V::kI32);
    case 0xC2:
    case 0xC3:
    case 0xC4:
      return un(V::kI64, V::kI64);
  }
  return false;
}

// Binary integer operators that take a constant right operand in one instruction (0x200 + op),
// or a local and a constant (0x300 + op); none of them traps.
bool Fusable(uint8_t op) {
  // Division and remainder (0x6D to 0x70 and 0x7F to 0x82) are left out because they can trap.
  return (op >= 0x46 && op <= 0x4F) || (op >= 0x51 && op <= 0x5A) || (op >= 0x6A && op <= 0x6C) ||
         (op >= 0x71 && op <= 0x78) || (op >= 0x7C && op <= 0x7E) || (op >= 0x83 && op <= 0x8A);
}

bool IsI64Op(uint8_t op) { return (op >= 0x51 && op <= 0x5A) || op >= 0x7C; }

Error BodyCompiler::Simple(uint8_t op) {
  NumSig s;
  if (!NumericSig(op, &s)) return Errorf("wasm: illegal opcode 0x%x", op);
  // The right operand is on top, so it is popped first.
  if (!s.unary) VT_RETURN_IF_ERROR(Pop(s.b));
  VT_RETURN_IF_ERROR(Pop(s.a));
  Push(s.out);
  Fuse(op);
  return Error();
}

void BodyCompiler::Fuse(uint8_t op) {
  std::vector<Ins>& code = fn_->code;
  // Only instructions no branch lands between are merged.
  uint16_t konst = IsI64Op(op) ? 0x42 : 0x41;
  // A constant that is itself a branch target may still be merged, as the branch then lands on the
  // merged instruction. What must not happen is a target between the constant and the operator.
  // With no code yet Pc() is 0, so the first comparison also keeps back() from an empty list.
  if (!Fusable(op) || Pc() <= label_pc_ || code.back().op != konst) {
    Emit(op);
    return;
  }
  uint64_t imm = code.back().b;
  // The same rule one instruction further back. For example local.get 3, i32.const 5 and i32.add
  // (0x6A) become the single Ins{0x36A, 3, 5}; without the local.get the result is Ins{0x26A, 0,
  // 5}.
  if (Pc() - 1 > label_pc_ && code.size() >= 2 && code[code.size() - 2].op == 0x20) {
    uint32_t local = code[code.size() - 2].a;
    code.pop_back();
    code.back() = Ins{static_cast<uint16_t>(0x300 + op), local, imm};
    return;
  }
  code.back() = Ins{static_cast<uint16_t>(0x200 + op), 0, imm};
}

// Handles one instruction: reads its immediates, checks them, adjusts the type stack and emits.
// The order matters, since a failed read yields 0, which could pass for a valid index; so the
// reader is tested before an index is used.
Error BodyCompiler::Operator(uint8_t op, Reader& r, bool* done) {
  using V = ValType;
  switch (op) {
    case 0x00:  // unreachable
      Emit(0x00);
      Unreachable();
      return Error();
    case 0x01:
      return Error();
    case 0x02:
    case 0x03:
    case 0x04: {
      Ctrl c;
      c.opcode = op;
      VT_RETURN_IF_ERROR(BlockType(r, &c.params, &c.results));
      // The condition lies above the block's parameters.
      if (op == 0x04) VT_RETURN_IF_ERROR(Pop(V::kI32));
      VT_RETURN_IF_ERROR(PopAll(c.params));
      if (ctrls_.size() >= kMaxBlockDepth) return Fail("blocks nest too deeply");
      // Taken after the parameters are popped; they are pushed again below and belong to the
      // block.
      c.height = vals_.size();
      c.loop_pc = Pc();
      // Branches land on the start of a loop, so instructions before it must not be merged with
      // those inside. Other blocks get their mark at the end.
      if (op == 0x03) label_pc_ = Pc();
      if (op == 0x04) {
        c.if_ins = Pc();
        Emit(0x04);
      }
      PushAll(c.params);
      ctrls_.push_back(std::move(c));
      return Error();
    }
    case 0x05: {
      Ctrl& c = ctrls_.back();
      if (c.opcode != 0x04) return Fail("else without a matching if");
      // The first arm must leave exactly the results, and the second starts again from the
      // parameters alone.
      VT_RETURN_IF_ERROR(PopAll(c.results));
      if (vals_.size() != c.height)
        return Fail("type mismatch: values remain at the end of a block");
      // The 0x05 instruction is where the first arm jumps over the second, so it waits for the end
      // of the block like a branch. The `if` itself jumps to just after it.
      c.fixups.push_back(Pc());
      Emit(0x05);
      fn_->code[c.if_ins].a = Pc();
      label_pc_ = Pc();
      c.opcode = 0x05;
      c.unreachable = false;
      PushAll(c.params);
      return Error();
    }
    case 0x0B: {
      Ctrl& c = ctrls_.back();
      VT_RETURN_IF_ERROR(PopAll(c.results));
      if (vals_.size() != c.height)
        return Fail("type mismatch: values remain at the end of a block");
      if (c.opcode == 0x04) {
        // Without an else, a false condition leaves the parameters as the results, so both lists
        // must be the same.
        if (c.params != c.results) return Fail("type mismatch: if without else");
        fn_->code[c.if_ins].a = Pc();
      }
      if (c.opcode == 0x00) {
        Emit(0x0F, static_cast<uint32_t>(c.results.size()));
        *done = true;
        return Error();
      }
      uint32_t end = Pc();
      label_pc_ = end;
      // Forward branches to this block were emitted with target 0; the position after its last
      // instruction is now known. The `end` itself emits nothing.
      for (uint32_t site : c.fixups) {
        if (site & kTableFixup) {
          fn_->tables[site & ~kTableFixup].pc = end;
        } else {
          fn_->code[site].a = end;
        }
      }
      // Moved out first, because pop_back destroys the block that c refers to.
      std::vector<ValType> results = std::move(c.results);
      ctrls_.pop_back();
      PushAll(results);
      return Error();
    }
    case 0x0C:
    case 0x0D: {
      uint32_t depth = r.U32();
      if (!r.ok()) return r.error();
      if (op == 0x0D) VT_RETURN_IF_ERROR(Pop(V::kI32));
      if (depth >= ctrls_.size()) return Fail("unknown label");
      std::vector<ValType> ts = LabelTypes(ctrls_[ctrls_.size() - 1 - depth]);
      VT_RETURN_IF_ERROR(PopAll(ts));
      PushAll(ts);
      Branch b;
      // Pc() is the index that the instruction emitted next will take, so nothing may be emitted
      // in between.
      VT_RETURN_IF_ERROR(BranchTo(depth, &b, Pc()));
      // Both counts share one field: drop 2 and keep 1 give 0x0000000200000001.
      Emit(op, b.pc, (static_cast<uint64_t>(b.drop) << 32) | b.keep);
      // A conditional branch may fall through, so code after it keeps its operand types.
      if (op == 0x0C) Unreachable();
      return Error();
    }
    case 0x0E: {
      uint32_t n = r.Count(1);
      if (!r.ok()) return r.error();
      // The last entry is the default target. n is at most the number of bytes left, so n + 1
      // cannot wrap.
      std::vector<uint32_t> depths(n + 1);
      for (uint32_t i = 0; i <= n && r.ok(); i++) depths[i] = r.U32();
      if (!r.ok()) return r.error();
      VT_RETURN_IF_ERROR(Pop(V::kI32));
      if (depths[n] >= ctrls_.size()) return Fail("unknown label");
      size_t arity = LabelTypes(ctrls_[ctrls_.size() - 1 - depths[n]]).size();
      // The entries of one br_table lie next to each other in fn_->tables; the instruction holds
      // their number, default included, and the position of the first.
      auto first = static_cast<uint32_t>(fn_->tables.size());
      for (uint32_t d : depths) {
        if (d >= ctrls_.size()) return Fail("unknown label");
        std::vector<ValType> ts = LabelTypes(ctrls_[ctrls_.size() - 1 - d]);
        if (ts.size() != arity) return Fail("type mismatch: br_table labels differ in arity");
        VT_RETURN_IF_ERROR(PopAll(ts));
        PushAll(ts);
        Branch b;
        VT_RETURN_IF_ERROR(
            BranchTo(d, &b, kTableFixup | static_cast<uint32_t>(fn_->tables.size())));
        fn_->tables.push_back(b);
      }
      Emit(0x0E, n + 1, first);
      Unreachable();
      return Error();
    }
    case 0x0F: {
      // The outermost block holds the function's results, however deep the return is nested.
      const std::vector<ValType>& res = ctrls_.front().results;
      VT_RETURN_IF_ERROR(PopAll(res));
      Emit(0x0F, static_cast<uint32_t>(res.size()));
      Unreachable();
      return Error();
    }
    case 0x10: {
      uint32_t f = r.U32();
      if (!r.ok()) return r.error();
      if (f >= m_.func_types.size()) return Fail("unknown function");
      const FuncType& t = m_.TypeOfFunc(f);
      VT_RETURN_IF_ERROR(PopAll(t.params));
      PushAll(t.results);
      Emit(0x10, f);
      return Error();
    }
    case 0x11: {
      uint32_t ti = r.U32();
      uint32_t table = r.U32();
      if (!r.ok()) return r.error();
      if (table >= m_.tables.size()) return Fail("unknown table");
      if (m_.tables[table].elem != V::kFuncRef) return Fail("type mismatch: call_indirect table");
      if (ti >= m_.types.size()) return Fail("unknown type");
      // The index into the table lies on top, above the arguments of the call.
      VT_RETURN_IF_ERROR(Pop(V::kI32));
      VT_RETURN_IF_ERROR(PopAll(m_.types[ti].params));
      PushAll(m_.types[ti].results);
      Emit(0x11, ti, table);
      return Error();
    }
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x18:
    case 0x19:
    case 0x1F:
      return Unsupported("exception handling");
    case 0x12:
    case 0x13:
      return Unsupported("tail calls");
    case 0x14:
    case 0x15:
    case 0xD3:
    case 0xD4:
    case 0xD5:
    case 0xD6:
    case 0xFB:
      return Unsupported("GC");
    case 0xFD:
      return Unsupported("SIMD");
    case 0xFE:
      return Unsupported("threads");
    case 0x1A: {
      uint8_t t;
      VT_RETURN_IF_ERROR(Pop(&t));
      Emit(0x1A);
      return Error();
    }
    case 0x1B:
    case 0x1C: {
      uint8_t want = kAny;
      if (op == 0x1C) {
        uint32_t n = r.U32();
        if (!r.ok()) return r.error();
        if (n != 1) return Fail("invalid result arity of select");
        want = static_cast<uint8_t>(ReadValType(r));
        if (!r.ok()) return r.error();
      }
      VT_RETURN_IF_ERROR(Pop(V::kI32));
      uint8_t t1, t2;
      VT_RETURN_IF_ERROR(Pop(&t1));
      VT_RETURN_IF_ERROR(Pop(&t2));
      // The form without a type works on numbers only, and both values must agree. If one is
      // unknown the other decides; if both are unknown the result stays unknown.
      if (op == 0x1B) {
        auto numeric = [](uint8_t t) { return t == kAny || IsNum(static_cast<V>(t)); };
        if (!numeric(t1) || !numeric(t2)) return Fail("type mismatch: select of references");
        if (t1 != kAny && t2 != kAny && t1 != t2) return Fail("type mismatch in select");
        Push(t1 == kAny ? t2 : t1);
      } else {
        if ((t1 != kAny && t1 != want) || (t2 != kAny && t2 != want)) {
          return Fail("type mismatch in select");
        }
        Push(want);
      }
      // Both forms emit the same opcode, since the type matters only for validation.
      Emit(0x1B);
      return Error();
    }
    case 0x20:
    case 0x21:
    case 0x22: {
      uint32_t i = r.U32();
      if (!r.ok()) return r.error();
      bool ok;
      V t = LocalType(i, &ok);
      if (!ok) return Fail("unknown local");
      if (op == 0x20) {
        Push(t);
      } else {
        VT_RETURN_IF_ERROR(Pop(t));
        if (op == 0x22) Push(t);
      }
      Emit(op, i);
      return Error();
    }
    case 0x23:
    case 0x24: {
      uint32_t g = r.U32();
      if (!r.ok()) return r.error();
      if (g >= m_.globals.size()) return Fail("unknown global");
      if (op == 0x23) {
        Push(m_.globals[g].type);
      } else {
        if (!m_.globals[g].mut) return Fail("global is immutable");
        VT_RETURN_IF_ERROR(Pop(m_.globals[g].type));
      }
      Emit(op, g);
      return Error();
    }
    case 0x25:
    case 0x26: {
      uint32_t t = r.U32();
      if (!r.ok()) return r.error();
      if (t >= m_.tables.size()) return Fail("unknown table");
      V et = m_.tables[t].elem;
      if (op == 0x25) {
        VT_RETURN_IF_ERROR(Pop(V::kI32));
        Push(et);
      } else {
        VT_RETURN_IF_ERROR(Pop(et));
        VT_RETURN_IF_ERROR(Pop(V::kI32));
      }
      Emit(op, t);
      return Error();
    }
    case 0x3F:
    case 0x40: {
      uint8_t zero = r.U8();
      if (!r.ok()) return r.error();
      if (zero != 0) return Fail("zero byte expected");
      if (!HasMemory()) return Fail("unknown memory 0");
      // Growing takes the number of pages to add, asking for the size takes nothing, and both
      // return an i32.
      if (op == 0x40) VT_RETURN_IF_ERROR(Pop(V::kI32));
      Push(V::kI32);
      Emit(op);
      return Error();
    }
    case 0x41:
      // Kept as 32 bits without sign extension: -1 is stored as 0xFFFFFFFF. Fuse copies this field
      // unchanged as the constant of a merged instruction. A failed read shows up in the error
      // returned below.
      Emit(op, 0, static_cast<uint32_t>(r.S32()));
      Push(V::kI32);
      return r.error();
    case 0x42:
      Emit(op, 0, static_cast<uint64_t>(r.S64()));
      Push(V::kI64);
      return r.error();
    case 0x43:
      Emit(op, 0, r.Fixed32());
      Push(V::kF32);
      return r.error();
    case 0x44:
      Emit(op, 0, r.Fixed64());
      Push(V::kF64);
      return r.error();
    case 0xD0: {
      V t = ReadRefType(r);
      if (!r.ok()) return r.error();
      Push(t);
      Emit(op);
      return Error();
    }
    case 0xD1: {
      uint8_t t;
      VT_RETURN_IF_ERROR(Pop(&t));
      if (t != kAny && !IsRef(static_cast<V>(t))) return Fail("type mismatch: ref.is_null");
      Push(V::kI32);
      Emit(op);
      return Error();
    }
    case 0xD2: {
      uint32_t f = r.U32();
      if (!r.ok()) return r.error();
      if (f >= m_.func_types.size()) return Fail("unknown function");
      Push(V::kFuncRef);
      Emit(op, f);
      return Error();
    }
    case 0xFC:
      return Prefixed(r);
  }
  if (op >= 0x28 && op <= 0x35) {
    // Indexed by the distance from the first load: for 0x29 the entries are 3 (8 bytes) and i64.
    static constexpr uint8_t kNatural[] = {2, 3, 2, 3, 0, 0, 1, 1, 0, 0, 1, 1, 2, 2};
    static constexpr V kType[] = {V::kI32, V::kI64, V::kF32, V::kF64, V::kI32, V::kI32, V::kI32,
                                  V::kI32, V::kI64, V::kI64, V::kI64, V::kI64, V::kI64, V::kI64};
    uint32_t offset;
    VT_RETURN_IF_ERROR(MemArg(r, kNatural[op - 0x28], &offset));
    VT_RETURN_IF_ERROR(Pop(V::kI32));
    Push(kType[op - 0x28]);
    Emit(op, offset);
    return Error();
  }
  if (op >= 0x36 && op <= 0x3E) {
    static constexpr uint8_t kNatural[] = {2, 3, 2, 3, 0, 1, 0, 1, 2};
    static constexpr V kType[] = {V::kI32, V::kI64, V::kF32, V::kF64, V::kI32,
                                  V::kI32, V::kI64, V::kI64, V::kI64};
    uint32_t offset;
    VT_RETURN_IF_ERROR(MemArg(r, kNatural[op - 0x36], &offset));
    // The value to store is on top and the address beneath it, the reverse of how they were
    // pushed.
    VT_RETURN_IF_ERROR(Pop(kType[op - 0x36]));
    VT_RETURN_IF_ERROR(Pop(V::kI32));
    Emit(op, offset);
    return Error();
  }
  return Simple(op);
}

Error BodyCompiler::Prefixed(Reader& r) {
  using V = ValType;
  uint32_t sub = r.U32();
  if (!r.ok()) return r.error();
  // Moves these opcodes to 0x100 and up, apart from the one-byte opcodes and below the merged ones
  // from 0x200. An oversized sub is refused at the end before this value is used.
  auto op = static_cast<uint16_t>(0x100 + sub);
  if (sub <= 7) {
    // Conversions from float to integer: the first four give i32 and the others i64, so 2 goes
    // from f64 to i32.
    static constexpr V kFrom[] = {V::kF32, V::kF32, V::kF64, V::kF64,
                                  V::kF32, V::kF32, V::kF64, V::kF64};
    VT_RETURN_IF_ERROR(Pop(kFrom[sub]));
    Push(sub < 4 ? V::kI32 : V::kI64);
    Emit(op);
    return Error();
  }
  switch (sub) {
    case 8: {  // memory.init
      uint32_t seg = r.U32();
      uint8_t zero = r.U8();
      if (!r.ok()) return r.error();
      if (zero != 0) return Fail("zero byte expected");
      if (!HasMemory()) return Fail("unknown memory 0");
      // The data section follows the code, so m_.datas is still empty here. The index is checked
      // against the announced count, and Run later makes sure that the data section has that many
      // segments.
      if (!has_data_count_) return Fail("data count section required");
      if (seg >= data_count_) return Fail("unknown data segment");
      VT_RETURN_IF_ERROR(Pop(V::kI32));
      VT_RETURN_IF_ERROR(Pop(V::kI32));
      VT_RETURN_IF_ERROR(Pop(V::kI32));
      Emit(op, seg);
      return Error();
    }
    case 9: {  // data.drop
      uint32_t seg = r.U32();
      if (!r.ok()) return r.error();
      if (!has_data_count_) return Fail("data count section required");
      if (seg >= data_count_) return Fail("unknown data segment");
      Emit(op, seg);
      return Error();
    }
    case 10: {  // memory.copy
      uint8_t a = r.U8();
      uint8_t b = r.U8();
      if (!r.ok()) return r.error();
      if (a != 0 || b != 0) return Fail("zero byte expected");
      if (!HasMemory()) return Fail("unknown memory 0");
      for (int i = 0; i < 3; i++) VT_RETURN_IF_ERROR(Pop(V::kI32));
      Emit(op);
      return Error();
    }
    case 11: {  // memory.fill
      uint8_t a = r.U8();
      if (!r.ok()) return r.error();
      if (a != 0) return Fail("zero byte expected");
      if (!HasMemory()) return Fail("unknown memory 0");
      for (int i = 0; i < 3; i++) VT_RETURN_IF_ERROR(Pop(V::kI32));
      Emit(op);
      return Error();
    }
    case 12: {  // table.init
      uint32_t seg = r.U32();
      uint32_t table = r.U32();
      if (!r.ok()) return r.error();
      if (table >= m_.tables.size()) return Fail("unknown table");
      // Element segments come before the code, so unlike data segments they can be looked up
      // directly.
      if (seg >= m_.elems.size()) return Fail("unknown elem segment");
      if (m_.elems[seg].type != m_.tables[table].elem) return Fail("type mismatch: table.init");
      for (int i = 0; i < 3; i++) VT_RETURN_IF_ERROR(Pop(V::kI32));
      Emit(op, seg, table);
      return Error();
    }
    case 13: {  // elem.drop
      uint32_t seg = r.U32();
      if (!r.ok()) return r.error();
      if (seg >= m_.elems.size()) return Fail("unknown elem segment");
      Emit(op, seg);
      return Error();
    }
    case 14: {  // table.copy
      uint32_t dst = r.U32();
      uint32_t src = r.U32();
      if (!r.ok()) return r.error();
      if (dst >= m_.tables.size() || src >= m_.tables.size()) return Fail("unknown table");
      if (m_.tables[dst].elem != m_.tables[src].elem) return Fail("type mismatch: table.copy");
      for (int i = 0; i < 3; i++) VT_RETURN_IF_ERROR(Pop(V::kI32));
      // The destination goes into the first field and the source into the second, as they stand in
      // the module.
      Emit(op, dst, src);
      return Error();
    }
    case 15:    // table.grow
    case 16:    // table.size
    case 17: {  // table.fill
      uint32_t table = r.U32();
      if (!r.ok()) return r.error();
      if (table >= m_.tables.size()) return Fail("unknown table");
      V et = m_.tables[table].elem;
      // Growing pops the number of new entries and then their initial value. Filling pops the
      // count, the value and the start index.
      if (sub == 15) {
        VT_RETURN_IF_ERROR(Pop(V::kI32));
        VT_RETURN_IF_ERROR(Pop(et));
        Push(V::kI32);
      } else if (sub == 16) {
        Push(V::kI32);
      } else {
        VT_RETURN_IF_ERROR(Pop(V::kI32));
        VT_RETURN_IF_ERROR(Pop(et));
        VT_RETURN_IF_ERROR(Pop(V::kI32));
      }
      Emit(op, table);
      return Error();
    }
  }
  return Errorf("wasm: illegal opcode 0xfc 0x%x", sub);
}

}  // namespace

// Both name and kind must match, so asking for a function under the name of a memory gives null.
// The pointer refers into `exports` and holds only as long as that vector is unchanged.
const Export* Module::FindExport(std::string_view name, ExternKind kind) const {
  for (const Export& e : exports) {
    if (e.name == name && e.kind == kind) return &e;
  }
  return nullptr;
}

Result<Module> DecodeModule(std::string_view bytes, const DecodeLimits& limits) {
  // Refuses an oversized module before any of it is read.
  if (bytes.size() > limits.max_module_bytes) {
    return Errorf("wasm: a module of %d bytes exceeds the bound of %d bytes", bytes.size(),
                  limits.max_module_bytes);
  }
  // The decoder only points into `bytes`, which must stay alive during the call. Names and data
  // segments are copied out as strings.
  Decoder d(bytes);
  return d.Run();
}

}  // namespace morva::impl::wasm
