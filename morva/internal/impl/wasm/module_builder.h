/*
 * Appends each declared item, already encoded, to a list per section, and Build joins the lists
 * behind the module header. Type, ImportFunc and Func return the index that later calls take, so a
 * module is declared in order of use: types, imports, functions, then exports and elements.
 * Nothing is checked, which lets a test produce a module that the decoder must refuse.
 */
#pragma once

// Assembles small WebAssembly modules byte by byte for tests: hostile and edge cases that a
// compiler would never write.

#include <cstdint>
#include <string>
#include <vector>

namespace morva::impl::wasm::builder {

// Unsigned LEB128: seven bits per byte, low bits first, with the top bit set on every byte but the
// last. 300 gives 0xAC 0x02, and 0 still gives one byte.
inline std::string Leb(uint64_t v) {
  std::string out;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v != 0);
  return out;
}

// The signed form stops only when the rest is pure sign and bit 6 of the last byte agrees with it.
// So 64 takes two bytes, 0xC0 0x00, since a lone 0x40 would read back as -64, while -1 is just
// 0x7F.
inline std::string Sleb(int64_t v) {
  std::string out;
  for (;;) {
    uint8_t b = v & 0x7F;
    v >>= 7;
    bool done = (v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40));
    if (!done) b |= 0x80;
    out.push_back(static_cast<char>(b));
    if (done) return out;
  }
}

inline std::string Str(const std::string& s) { return Leb(s.size()) + s; }

// Operand types.
constexpr char kI32 = 0x7F;
constexpr char kI64 = 0x7E;
constexpr char kF32 = 0x7D;
constexpr char kF64 = 0x7C;

class ModuleBuilder {
 public:
  // Equal types are not merged: each call adds an entry and returns a new index.
  uint32_t Type(const std::string& params, const std::string& results) {
    types_.push_back("\x60" + Str(params) + Str(results));
    return static_cast<uint32_t>(types_.size() - 1);
  }
  // Imported functions come first in the index space, so add every import before the first Func; a
  // later one would shift the indices Func has already returned.
  uint32_t ImportFunc(const std::string& module, const std::string& name, uint32_t type) {
    imports_.push_back(Str(module) + Str(name) + '\x00' + Leb(type));
    return imported_++;
  }
  // body: the instructions with the final end; locals: the local declarations (count + groups).
  uint32_t Func(uint32_t type, const std::string& body,
                const std::string& locals = std::string(1, '\0')) {
    // The type goes to one section and the body to another, matched by position, so both lists
    // must grow together. With two imports the first function here gets index 2.
    funcs_.push_back(Leb(type));
    std::string code = locals + body;
    bodies_.push_back(Leb(code.size()) + code);
    return imported_ + static_cast<uint32_t>(funcs_.size() - 1);
  }
  // The leading byte says whether a maximum follows. A second call replaces the memory instead of
  // adding one.
  void Memory(uint32_t min) { memory_ = std::string(1, '\0') + Leb(min); }
  void Memory(uint32_t min, uint32_t max) { memory_ = std::string(1, '\1') + Leb(min) + Leb(max); }
  // A further funcref table (the first is table 0).
  void Table(uint32_t min) { tables_.push_back(std::string("\x70\x00", 2) + Leb(min)); }
  void ExportFunc(const std::string& name, uint32_t index) {
    exports_.push_back(Str(name) + '\x00' + Leb(index));
  }
  // Active element segment for table 0 at a constant offset.
  void Elems(uint32_t offset, const std::vector<uint32_t>& funcs) {
    std::string e = std::string(1, '\0') + "\x41" + Sleb(offset) + "\x0b" + Leb(funcs.size());
    for (uint32_t f : funcs) e += Leb(f);
    elems_.push_back(e);
  }
  void Data(uint32_t offset, const std::string& bytes) {
    datas_.push_back(std::string(1, '\0') + "\x41" + Sleb(offset) + "\x0b" + Str(bytes));
  }

  std::string Build() const {
    // The explicit length is needed because the header holds zero bytes, at which a plain C string
    // would end.
    std::string out("\0asm\1\0\0\0", 8);
    auto section = [&](char id, const std::vector<std::string>& items) {
      if (items.empty()) return;
      std::string body = Leb(items.size());
      for (const std::string& i : items) body += i;
      out += id + Leb(body.size()) + body;
    };
    // The format wants these sections in ascending order of id, whatever the order in which items
    // were added.
    section(1, types_);
    section(2, imports_);
    section(3, funcs_);
    section(4, tables_);
    if (!memory_.empty()) section(5, {memory_});
    section(7, exports_);
    section(9, elems_);
    section(10, bodies_);
    section(11, datas_);
    return out;
  }

 private:
  std::vector<std::string> types_, imports_, funcs_, tables_, exports_, bodies_, elems_, datas_;
  std::string memory_;
  uint32_t imported_ = 0;
};

}  // namespace morva::impl::wasm::builder
