#pragma once

// For tests of inputs through their layers: every transaction of a queue, taken until it closes,
// with some rejected once, checked for what the replay layer promises.

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/test_util.h"

namespace morva::component::testing {

// Takes transactions until the queue closes (or, with `fresh_wanted`, until that many fresh
// batches came and none is to come again), rejecting every `nack_every`-th taken (none when 0).
// A rejected batch must come again, as it was, with at most one fresh batch (the one read ahead)
// before it, and then be acknowledged. Returns the fresh batches, each as its messages' texts, in
// the order they came.
inline std::vector<std::vector<std::string>> TakeAllRejectingSome(const TransactionQueuePtr& q,
                                                                  int nack_every,
                                                                  size_t fresh_wanted = 0) {
  std::vector<std::vector<std::string>> fresh;
  std::vector<std::vector<std::string>> nacked;
  int overtaking = 0;  // fresh batches since the rejection still to come again
  for (int taken = 1;; ++taken) {
    if (fresh_wanted > 0 && fresh.size() >= fresh_wanted && nacked.empty()) break;
    vt::core::Result<message::Transaction> t = Take(q);
    if (!t.ok()) {
      EXPECT_EQ(t.error().message(), "channel closed");
      break;
    }
    std::vector<std::string> got;
    for (size_t i = 0; i < t->Payload.Len(); ++i) got.push_back(Text(t->Payload.At(i)));
    if (!nacked.empty() && got == nacked.front()) {
      nacked.erase(nacked.begin());
      overtaking = 0;
      EXPECT_FALSE(Ack(*t, vt::core::Error()));
      continue;
    }
    if (!nacked.empty()) {
      EXPECT_LE(++overtaking, 1) << "a rejected batch was overtaken by " << overtaking;
    }
    const bool nack = nack_every > 0 && taken % nack_every == 0;
    if (nack) nacked.push_back(got);
    fresh.push_back(std::move(got));
    EXPECT_FALSE(Ack(*t, nack ? vt::core::Error("rejected") : vt::core::Error()));
  }
  EXPECT_TRUE(nacked.empty()) << nacked.size() << " rejected batches never came again";
  return fresh;
}

}  // namespace morva::component::testing
