#pragma once

// The custom functions of the `awk` processor: reading and editing the message's JSON document
// and metadata, logging, time stamps, JSON builders and base64. The names and signatures are
// fixed (awkFunctionsMap); the functions bound to a message get it through a MessageBinding.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/impl/awk/interpreter.h"
#include "morva/internal/log/modular.h"
#include "morva/internal/message/part.h"
#include "pkg/core/result.h"

namespace morva::impl::awk {

// The message a run works on. The JSON writes share one mutable copy of its document, fetched
// on the first write; after each write the copy becomes the message's structured content.
struct MessageBinding : NativeContext {
  message::Part* part = nullptr;
  bool doc_fetched = false;
  value::Value doc;
};

struct FunctionEntry {
  std::string name;
  Signature signature;
};
// The 23 functions in a fixed order: the signature table every program is compiled against.
const SignatureTable& awkFunctionsMap();

// The implementations in awkFunctionsMap's order, made once per processor. Those bound to a
// message read the MessageBinding that each run passes as its native context; print_log logs on
// log.
std::vector<NativeFn> NewFunctionTable(log::ModularPtr log);

// Time resolution of the time-stamp functions: an empty date is now; a format parses the date
// with it alone; otherwise the built-in layouts are tried in order.
vt::core::Result<value::Timestamp> getTime(std::string_view date, std::string_view format);

}  // namespace morva::impl::awk
