#include "zolvane/pkg/zir/record.h"

#include <cstring>
#include <new>
#include <ostream>

#include "pkg/xerrors/invariant.h"

namespace zolvane::zir {

using vt::core::Error;

std::ostream& operator<<(std::ostream& os, const RecordBytes& b) {
  if (!b.has_value()) return os << "(absent)";
  return os << '"' << b.view() << '"';
}

namespace {

// Allocates what it is asked for with `extra` bytes after it in the same block, and reports
// where they start: a shared record and its control block, then its key and value.
template <class T>
struct withTrailing {
  using value_type = T;
  size_t extra = 0;
  char** trailing = nullptr;  // set by allocate

  withTrailing(size_t e, char** t) : extra(e), trailing(t) {}
  template <class U>
  withTrailing(const withTrailing<U>& o) : extra(o.extra), trailing(o.trailing) {}  // NOLINT

  T* allocate(size_t n) {
    const size_t head = n * sizeof(T);
    char* p = static_cast<char*>(::operator new(head + extra));
    if (trailing != nullptr) *trailing = p + head;
    return reinterpret_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) { ::operator delete(p, n * sizeof(T) + extra); }
  template <class U>
  bool operator==(const withTrailing<U>& o) const {
    return extra == o.extra;
  }
};

}  // namespace

std::shared_ptr<Record> NewRecord(std::string_view topic, std::optional<std::string_view> key,
                                  std::optional<std::string_view> value) {
  const size_t keyLen = key ? key->size() : 0;
  const size_t valueLen = value ? value->size() : 0;
  char* at = nullptr;
  auto r = std::allocate_shared<Record>(withTrailing<Record>(keyLen + valueLen, &at));
  r->Topic.assign(topic);
  auto place = [&at](RecordBytes& b, std::string_view v) {
    if (!v.empty()) std::memcpy(at, v.data(), v.size());
    b.view_ = std::string_view(at, v.size());
    b.present_ = true;
    b.beside_ = true;
    at += v.size();
  };
  if (key) place(r->Key, *key);
  if (value) place(r->Value, *value);
  return r;
}

int64_t userSize(const Record& r) {
  int64_t n = 0;
  if (r.Key) n += static_cast<int64_t>(r.Key->size());
  if (r.Value) n += static_cast<int64_t>(r.Value->size());
  for (const RecordHeader& h : r.Headers) {
    n += static_cast<int64_t>(h.Key.size() + h.Value.size());
  }
  return n;
}

void noPromise(Record*, Error) {}

std::optional<vt::core::Context> promisedRec::cancelingCtx() const {
  if (ctx.CanEnd()) return ctx;
  if (Record && Record->Context && Record->Context->CanEnd()) return Record->Context;
  return std::nullopt;
}

std::pair<std::shared_ptr<Record>, Error> ProduceResults::First() const {
  if (empty()) {
    return {nullptr, vt::xerrors::NewInvariantViolation(Error("First of no produce results"))};
  }
  return {front().Record, front().Err};
}

Error ProduceResults::FirstErr() const {
  for (const ProduceResult& r : *this) {
    if (r.Err) return r.Err;
  }
  return Error();
}

}  // namespace zolvane::zir
