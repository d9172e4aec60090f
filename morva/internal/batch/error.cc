/*
 * Keeps a failed batch with its cause and an optional map of errors by message index. ErrorAt
 * decides what a message reports, both walks go through it, and ToError packs a copy of the record
 * into a general error.
 */
#include "morva/internal/batch/error.h"

#include <memory>

namespace morva::batch {

Error::Error(message::Batch errored, vt::core::Error cause) : errored_(std::move(errored)) {
  // Looks at the payload of the cause itself; a batch error wrapped further down stays inside the
  // cause.
  if (const auto* inner = dynamic_cast<const Error*>(cause.payload()); inner != nullptr) {
    cause_ = inner->cause_;
  } else {
    cause_ = std::move(cause);
  }
}

Error& Error::Failed(int64_t index, vt::core::Error err) {
  if (index < 0 || static_cast<size_t>(index) >= errored_.Len()) return *this;
  // Creating the map, even for a success, switches ErrorAt from the shared cause to recorded
  // errors.
  if (!part_errors_) part_errors_.emplace();
  (*part_errors_)[static_cast<size_t>(index)] = std::move(err);
  return *this;
}

vt::core::Error Error::ErrorAt(size_t index) const {
  if (!part_errors_) return cause_;
  auto it = part_errors_->find(index);
  return it == part_errors_->end() ? vt::core::Error() : it->second;
}

void Error::WalkPartsNaively(WalkFn fn) const {
  for (size_t i = 0; i < errored_.Len(); ++i) {
    message::Part p = errored_.At(i);
    if (!fn(i, p, ErrorAt(i))) return;
  }
}

void Error::WalkPartsBySource(const message::SortGroup& group, message::Batch& source,
                              WalkFn fn) const {
  for (size_t i = 0; i < errored_.Len(); ++i) {
    const int64_t at = group.GetIndex(errored_.At(i));
    if (at < 0 || static_cast<size_t>(at) >= source.Len()) continue;
    message::Part p = source.Get(at);
    // The position passed on is the source's, but the error is looked up by the errored batch's
    // own index.
    if (!fn(static_cast<size_t>(at), p, ErrorAt(i))) return;
  }
}

vt::core::Error Error::ToError() const {
  return vt::core::Error::WithPayload(cause_.message(), std::make_shared<const Error>(*this),
                                      cause_);
}

}  // namespace morva::batch
