/*
 * Answers a module's WASI imports by matching the name and exact signature against a table once,
 * when the import is resolved, and returning a host function that runs the matching entry on each
 * call. Arguments arrive in 64-bit slots, of which an i32 uses the low half, and the errno goes
 * back in slot 0. Addresses from the module go through Instance::Memory, whose null answer becomes
 * an errno. Of the host functions built here, only the one for proc_exit returns an error.
 */
#include "morva/internal/impl/wasm/wasi.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "pkg/core/sprintf.h"

namespace morva::impl::wasm {
namespace {

using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using V = ValType;

enum Errno : uint32_t {
  kSuccess = 0,
  kBadF = 8,
  kFault = 21,
  kInval = 28,
  kIO = 29,
  kNoSys = 52,
  kSPipe = 70,
};

// The cast drops the upper half of the slot, and being unsigned it turns a descriptor of -1 into
// 4294967295, which is refused.
bool IsStdio(uint64_t fd) { return static_cast<uint32_t>(fd) <= 2; }

// Copies with memcpy because the module may pass an address that is not aligned for the type;
// false means the four bytes are not all in memory.
bool Put32(Instance& inst, uint64_t addr, uint32_t v) {
  uint8_t* p = inst.Memory(static_cast<uint32_t>(addr), 4);
  if (p == nullptr) return false;
  std::memcpy(p, &v, 4);
  return true;
}

bool Put64(Instance& inst, uint64_t addr, uint64_t v) {
  uint8_t* p = inst.Memory(static_cast<uint32_t>(addr), 8);
  if (p == nullptr) return false;
  std::memcpy(p, &v, 8);
  return true;
}

// Sums the lengths of an iovec array, checking every buffer lies in memory.
bool IovecTotal(Instance& inst, uint64_t iovs, uint64_t count, uint64_t* total) {
  *total = 0;
  // The count is widened before the multiplication: 0x20000000 entries need 0x100000000 bytes,
  // which 32 bits would wrap to 0 and let pass the bounds check.
  inst.ChargeBytes(uint64_t{static_cast<uint32_t>(count)} * 8);
  const uint8_t* arr =
      inst.Memory(static_cast<uint32_t>(iovs), uint64_t{static_cast<uint32_t>(count)} * 8);
  if (arr == nullptr) return false;
  for (uint32_t i = 0; i < static_cast<uint32_t>(count); i++) {
    // An entry is eight bytes, the buffer's address followed by its length.
    uint32_t buf, len;
    std::memcpy(&buf, arr + i * 8, 4);
    std::memcpy(&len, arr + i * 8 + 4, 4);
    if (inst.Memory(buf, len) == nullptr) return false;
    *total += len;
  }
  return true;
}

// Ids 1 to 3 share the steady clock, which never runs backwards; for an unknown id ns is left
// untouched, so callers must check the errno before using it.
uint32_t ClockTime(uint64_t id, uint64_t* ns) {
  switch (static_cast<uint32_t>(id)) {
    case 0:
      *ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
      return kSuccess;
    case 1:
    case 2:
    case 3:
      *ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
      return kSuccess;
  }
  return kInval;
}

uint32_t RandomGet(Instance& inst, uint64_t addr, uint64_t len) {
  uint8_t* p = inst.Memory(static_cast<uint32_t>(addr), static_cast<uint32_t>(len));
  if (p == nullptr) return kFault;
  inst.ChargeBytes(static_cast<uint32_t>(len));
  size_t done = 0;
  size_t n = static_cast<uint32_t>(len);
  while (done < n) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from done until the range is full. A length of zero succeeds without calling it.
    ssize_t got = getrandom(p + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return kIO;
    }
    done += static_cast<size_t>(got);
  }
  return kSuccess;
}

// Each entry: the expected signature and what the call does; results are one errno.
struct Entry {
  const char* name;
  std::vector<V> params;
  // A plain function pointer, so the lambdas in the table cannot capture; whatever they need comes
  // from the instance and the slots.
  uint32_t (*fn)(Instance&, const uint64_t* a);
};

// Reports zero items and zero buffer bytes, which is why args_get and environ_get can succeed
// without writing. A bad first address leaves the second untouched.
uint32_t ZeroSizes(Instance& inst, const uint64_t* a) {
  return Put32(inst, a[0], 0) && Put32(inst, a[1], 0) ? kSuccess : kFault;
}

const std::vector<Entry>& Entries() {
  // Built on the first call and never changed afterwards; the language makes that initialization
  // safe between threads.
  static const std::vector<Entry> kEntries = {
      {"args_get",
       {V::kI32, V::kI32},
       [](Instance&, const uint64_t*) -> uint32_t { return kSuccess; }},
      {"args_sizes_get", {V::kI32, V::kI32}, &ZeroSizes},
      {"environ_get",
       {V::kI32, V::kI32},
       [](Instance&, const uint64_t*) -> uint32_t { return kSuccess; }},
      {"environ_sizes_get", {V::kI32, V::kI32}, &ZeroSizes},
      {"clock_res_get",
       {V::kI32, V::kI32},
       [](Instance& inst, const uint64_t* a) -> uint32_t {
         uint64_t ignored;
         if (uint32_t e = ClockTime(a[0], &ignored); e != kSuccess) return e;
         // Reports a resolution of one nanosecond for each known clock.
         return Put64(inst, a[1], 1) ? kSuccess : kFault;
       }},
      {"clock_time_get",
       {V::kI32, V::kI64, V::kI32},
       [](Instance& inst, const uint64_t* a) -> uint32_t {
         uint64_t ns = 0;
         if (uint32_t e = ClockTime(a[0], &ns); e != kSuccess) return e;
         return Put64(inst, a[2], ns) ? kSuccess : kFault;
       }},
      {"random_get",
       {V::kI32, V::kI32},
       [](Instance& inst, const uint64_t* a) -> uint32_t { return RandomGet(inst, a[0], a[1]); }},
      {"fd_write",
       {V::kI32, V::kI32, V::kI32, V::kI32},
       [](Instance& inst, const uint64_t* a) -> uint32_t {
         uint32_t fd = static_cast<uint32_t>(a[0]);
         if (fd != 1 && fd != 2) return kBadF;
         uint64_t total = 0;
         if (!IovecTotal(inst, a[1], a[2], &total)) return kFault;
         // The bytes are dropped but the full total is reported, so buffers of 5 and 1 bytes
         // answer 6 and the C library does not retry a short write.
         return Put32(inst, a[3], static_cast<uint32_t>(total)) ? kSuccess : kFault;
       }},
      {"fd_read",
       {V::kI32, V::kI32, V::kI32, V::kI32},
       [](Instance& inst, const uint64_t* a) -> uint32_t {
         if (static_cast<uint32_t>(a[0]) != 0) return kBadF;
         uint64_t total = 0;
         if (!IovecTotal(inst, a[1], a[2], &total)) return kFault;
         // Zero bytes with success is how a read signals end of input; the buffers are checked but
         // stay unwritten.
         return Put32(inst, a[3], 0) ? kSuccess : kFault;
       }},
      {"fd_fdstat_get",
       {V::kI32, V::kI32},
       [](Instance& inst, const uint64_t* a) -> uint32_t {
         if (!IsStdio(a[0])) return kBadF;
         uint8_t* p = inst.Memory(static_cast<uint32_t>(a[1]), 24);
         if (p == nullptr) return kFault;
         // Clearing the 24-byte record first leaves the flags and the inheriting rights at zero;
         // only the file type at offset 0 and the base rights at offset 8 are then filled in.
         std::memset(p, 0, 24);
         p[0] = 2;                                                         // character device
         uint64_t rights = static_cast<uint32_t>(a[0]) == 0 ? 0x2 : 0x40;  // fd_read / fd_write
         std::memcpy(p + 8, &rights, 8);
         return kSuccess;
       }},
      {"fd_close",
       {V::kI32},
       [](Instance&, const uint64_t* a) -> uint32_t { return IsStdio(a[0]) ? kSuccess : kBadF; }},
      {"fd_seek",
       {V::kI32, V::kI64, V::kI32, V::kI32},
       [](Instance&, const uint64_t* a) -> uint32_t { return IsStdio(a[0]) ? kSPipe : kBadF; }},
      {"fd_prestat_get",
       {V::kI32, V::kI32},
       [](Instance&, const uint64_t*) -> uint32_t { return kBadF; }},
      {"fd_prestat_dir_name",
       {V::kI32, V::kI32, V::kI32},
       [](Instance&, const uint64_t*) -> uint32_t { return kBadF; }},
      {"sched_yield", {}, [](Instance&, const uint64_t*) -> uint32_t { return kSuccess; }},
  };
  return kEntries;
}

Error WrongSignature(const Import& im) {
  return Errorf("wasm: import %q.%q has the wrong signature", im.module, im.name);
}

}  // namespace

Result<HostFunc> ResolveWASI(const Import& im, const FuncType& type) {
  if (im.name == "proc_exit") {
    if (type.params != std::vector<V>{V::kI32} || !type.results.empty()) return WrongSignature(im);
    // Every exit code, 0 included, becomes an error, so a module that calls exit(0) also ends its
    // call this way. The cast shows the code as signed.
    return HostFunc([](Instance&, uint64_t* slots) -> Error {
      return Errorf("wasm: the module exited with code %d", static_cast<int32_t>(slots[0]));
    });
  }
  for (const Entry& e : Entries()) {
    if (im.name != e.name) continue;
    if (type.params != e.params || type.results != std::vector<V>{V::kI32}) {
      return WrongSignature(im);
    }
    auto fn = e.fn;
    return HostFunc([fn](Instance& inst, uint64_t* slots) -> Error {
      // Slot 0 holds both the first argument and the result, so it is overwritten only after fn
      // has returned.
      slots[0] = fn(inst, slots);
      return Error();
    });
  }
  // Any other call of the interface is there but not served.
  if (type.results != std::vector<V>{V::kI32}) return WrongSignature(im);
  // Parameters are not checked here, only the single i32 result that carries the errno. By prefix,
  // fd_sync answers kBadF while path_open answers kNoSys, so a module importing them still loads.
  uint32_t answer = im.name.rfind("fd_", 0) == 0 ? kBadF : kNoSys;
  return HostFunc([answer](Instance&, uint64_t* slots) -> Error {
    slots[0] = answer;
    return Error();
  });
}

}  // namespace morva::impl::wasm
