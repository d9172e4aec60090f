#pragma once

// What the tests of the control-flow processors share: the registry with this package's
// components and a few scripted child processors, processors built from JSON configurations,
// and batches run through them.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/processor/config.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "pkg/core/executor.h"

namespace morva::impl::pure::testing {

using Batches = std::vector<message::Batch>;

// A scripted child: the function runs on each batch it is given.
using ScriptFn =
    std::function<vt::core::Task<vt::core::Result<Batches>>(vt::core::Context, message::Batch)>;

// Scripts the tests install under a name; the "test_script" processor's configuration (a string)
// names the script it runs.
void SetScript(const std::string& name, ScriptFn fn);

// Calls meet here: each Arrive waits until `parties` calls have arrived (or the context ends),
// and counts the most that were inside at once.
class Barrier {
 public:
  explicit Barrier(int parties) : parties_(parties) {}
  vt::core::Task<vt::core::Error> Arrive(vt::core::Context ctx);
  // Leaving the guarded section.
  void Leave() { inside_.fetch_sub(1); }
  int Peak() const { return peak_.load(); }

 private:
  const int parties_;
  std::atomic<int> arrived_{0};
  std::atomic<int> inside_{0};
  std::atomic<int> peak_{0};
  vt::core::Event all_;
};

// A script whose chains meet at the barrier, then pass their batch on with suffix appended to
// the first message's text.
void SetBarrierScript(const std::string& name, std::shared_ptr<Barrier> barrier,
                      std::string suffix);

// A script that, on the at-th call, calls cancel; every call then waits for its context to end
// and fails with the context's error.
void SetCancelScript(const std::string& name, int at, vt::core::CancelFunc cancel);

// Registers this package's components and the scripted processor once.
void RegisterOnce();

vt::core::Result<component::processor::V1Ptr> Build(const bundle::NewManagementPtr& mgr,
                                                    const std::string& json);

vt::core::Result<Batches> Run(const component::processor::V1Ptr& p, message::Batch b,
                              vt::core::Context ctx = vt::core::Context());

// Each batch's texts, batch after batch.
std::vector<std::vector<std::string>> Texts(const Batches& bs);
// Each message's error text ("" when unflagged), batch after batch.
std::vector<std::string> Errors(const Batches& bs);

}  // namespace morva::impl::pure::testing
