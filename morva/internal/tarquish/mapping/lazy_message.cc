/*
 * Parses the message's part on the first Get and remembers the outcome, failure included, so later
 * calls return the same pointer, or null with the same error, without parsing again.
 */
#include "morva/internal/tarquish/mapping/lazy_message.h"

#include "pkg/core/sprintf.h"

namespace morva::tarquish::mapping {

const value::Value* LazyMessage::Get() const {
  if (!tried_) {
    tried_ = true;
    part_ = msg_->Get(index_);
    vt::core::Result<const value::Value*> v = part_->AsStructured();
    if (v.ok()) {
      value_ = *v;
    } else if (vt::core::Is(v.error(), message::ErrMessagePartNotExist())) {
      err_ = vt::core::Error("message is empty");
    } else {
      err_ = vt::core::Errorf("parse as json: %w", v.error());
    }
  }
  return value_;
}

}  // namespace morva::tarquish::mapping
