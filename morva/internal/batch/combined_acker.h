#pragma once

#include <memory>
#include <mutex>

#include "morva/internal/message/transaction.h"
#include "pkg/core/error.h"

namespace morva::batch {

// Joins the acknowledgements derived from one root into a single call of the root, made once the
// last of them arrives, with the most recent error any of them reported (a later failure replaces
// an earlier one; successes never clear it), or success.
//
// Derive every acknowledgement before the first one that could complete the count: one derived
// after the root was called makes the count positive again, and the root is called once more.
class CombinedAcker {
 public:
  explicit CombinedAcker(message::AckFunc root);

  // A new acknowledgement; calls after its first do nothing and report success. Any task may
  // call it; the one that completes the count calls the root.
  message::AckFunc Derive();

  struct State {
    std::mutex mu;
    int remaining = 0;
    vt::core::Error err;
    message::AckFunc root;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace morva::batch
