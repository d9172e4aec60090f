/*
 * Builds the heap form of Bytes, for strings above the inline capacity. Each of three block types
 * starts with a Rep, whose destroy pointer frees the block as its own type once the last reference
 * goes. The new Bytes takes over the count of 1 that a fresh Rep starts with.
 */
#include "morva/internal/value/bytes.h"

#include <cstddef>
#include <new>
#include <utility>

namespace morva::value {
namespace {

// Bytes copied into the block that also holds the count.
struct OwnedRep {
  // Must stay the first member, since Destroy casts the Rep pointer back to the whole block.
  Bytes::Rep rep;
  char data[1];

  static void Destroy(Bytes::Rep* r) { ::operator delete(reinterpret_cast<OwnedRep*>(r)); }
};

struct AdoptedRep {
  Bytes::Rep rep;
  std::string s;

  static void Destroy(Bytes::Rep* r) { delete reinterpret_cast<AdoptedRep*>(r); }
};

struct SharedRep {
  Bytes::Rep rep;
  std::shared_ptr<const void> owner;

  static void Destroy(Bytes::Rep* r) { delete reinterpret_cast<SharedRep*>(r); }
};

}  // namespace

Bytes::Rep* Bytes::AllocateCopy(std::string_view s, const char** data) {
  void* mem = ::operator new(offsetof(OwnedRep, data) + s.size());
  auto* r = reinterpret_cast<OwnedRep*>(mem);
  new (&r->rep) Rep{};
  r->rep.destroy = &OwnedRep::Destroy;
  // An empty view may hold a null pointer, which memcpy must not be given.
  if (!s.empty()) std::memcpy(r->data, s.data(), s.size());
  *data = r->data;
  return &r->rep;
}

// Overwrites the fields without releasing a former buffer, so it is only for a Bytes under
// construction.
void Bytes::Assign(std::string_view s) {
  if (s.size() <= kInlineCapacity) {
    if (!s.empty()) std::memcpy(small_.buf, s.data(), s.size());
    SetInline(s.size());
    return;
  }
  const char* data;
  Rep* rep = AllocateCopy(s, &data);
  heap_ = Heap{rep, data, s.size()};
}

Bytes Bytes::Adopt(std::string&& s) {
  if (s.size() <= kInlineCapacity) return Bytes(std::string_view(s));
  auto* r = new AdoptedRep{Rep{}, std::move(s)};
  r->rep.destroy = &AdoptedRep::Destroy;
  Bytes b;
  // Pointer and size are read from the string in its final place, after the move.
  b.heap_ = Heap{&r->rep, r->s.data(), r->s.size()};
  return b;
}

Bytes Bytes::Shared(std::shared_ptr<const void> owner, std::string_view data) {
  if (data.size() <= kInlineCapacity) return Bytes(data);
  auto* r = new SharedRep{Rep{}, std::move(owner)};
  r->rep.destroy = &SharedRep::Destroy;
  Bytes b;
  b.heap_ = Heap{&r->rep, data.data(), data.size()};
  return b;
}

}  // namespace morva::value
