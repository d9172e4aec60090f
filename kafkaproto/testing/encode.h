#pragma once

// Encoding for fakes and benchmarks, whose messages are fixed and must encode: a failure is a
// fault in the caller and stops the process with the reason.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kafkaproto/message.h"

namespace kafkaproto::testing {

inline void MustAppend(const Message& m, std::string& dst) {
  if (vt::core::Error err = m.AppendTo(dst)) {
    std::fprintf(stderr, "encoding a fixed message failed: %s\n", err.message().c_str());
    std::abort();
  }
}

}  // namespace kafkaproto::testing
