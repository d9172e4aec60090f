#pragma once

// The runtime's side of the plug-in Value: what it holds and the conversions the message API
// uses. Not for plug-ins.

#include <memory>
#include <utility>

#include "morva/internal/value/value.h"
#include "morva/public/service/message.h"
#include "morva/public/service/value.h"

namespace morva::pub::service {

struct Value::Impl {
  value::Value v;
  // Set for a view of a message's content (Message::AsStructuredMut): v is then unused.
  std::shared_ptr<Message::Impl> msg;
};

inline Value WrapValue(value::Value v) {
  return Value(std::make_unique<Value::Impl>(Value::Impl{std::move(v), nullptr}));
}
// A view of the message's structured content.
inline Value ViewOfContent(std::shared_ptr<Message::Impl> msg) {
  return Value(std::make_unique<Value::Impl>(Value::Impl{value::Value(), std::move(msg)}));
}
// The value as it stands now (for a view, the message's current content; null when the message
// has none). Valid until the next change of the value or of the message.
const value::Value& ValueOf(const Value& v);

}  // namespace morva::pub::service
