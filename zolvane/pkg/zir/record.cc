#include "zolvane/pkg/zir/record.h"

#include <ostream>

#include "pkg/xerrors/invariant.h"

namespace zolvane::zir {

using vt::core::Error;

std::ostream& operator<<(std::ostream& os, const RecordBytes& b) {
  if (!b.has_value()) return os << "(absent)";
  return os << '"' << b.view() << '"';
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
