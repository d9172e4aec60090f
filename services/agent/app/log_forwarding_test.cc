/*
 * Drives AgentLogForwarding from a logger down to a fake shipper that keeps the batches it is
 * given. Each test sets the shipper as the provider's client, logs through the handler and calls
 * Finish, which makes the queued records leave. The tests then unpack the batches and check the
 * zone, the cutting of huge records and the bound on a send that hangs.
 */
#include "services/agent/app/log_forwarding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "pkg/compression/compression.h"
#include "pkg/core/event.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/logging/logger.h"
#include "pkg/xsync/wait.h"

namespace vt::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Stands in for the control plane. Batches are kept compressed, in order of arrival, and are
// unpacked only when a test asks for the records.
class Shipper : public logging::forwarder::LogShipper {
 public:
  core::Task<core::Error> SendLogs(core::Context ctx, rsmpb::SendLogsRequest request) override {
    // The wait comes before the lock, so mu_ is never held while the send is suspended and Records
    // can still run.
    if (hold_) co_await xsync::AwaitEvent(release_, ctx);
    std::lock_guard lock(mu_);
    batches_.push_back(std::move(request));
    co_return core::Error();
  }
  void Hold() { hold_ = true; }
  void Release() { release_.Set(); }
  std::vector<rsmpb::LogRecord> Records() const {
    std::lock_guard lock(mu_);
    std::vector<rsmpb::LogRecord> out;
    for (const auto& b : batches_) {
      std::string raw;
      // Decompress returns an error, so a false value is the good case here.
      EXPECT_FALSE(compression::Zstd().Decompress(raw, b.compressed_batch(), 1 << 20));
      rsmpb::LogBuffer buf;
      EXPECT_TRUE(buf.ParseFromString(raw));
      out.insert(out.end(), buf.records().begin(), buf.records().end());
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<rsmpb::SendLogsRequest> batches_;
  std::atomic<bool> hold_{false};
  core::Event release_;
};

// A missing key gives a marker text and not an empty string, so a failed comparison tells an
// absent attribute from an empty one.
std::string Attr(const rsmpb::LogRecord& r, const std::string& key) {
  for (const auto& a : r.attrs()) {
    if (a.key() == key) return a.str_value();
  }
  return "<absent>";
}

class Quiet : public logging::LineWriter {
 public:
  void WriteLine(std::string_view) override {}
};

// The local writer swallows its lines, so the errors logged on purpose do not fill the test's
// output.
logging::forwarder::ForwarderOptions QuietOptions() {
  logging::forwarder::ForwarderOptions o;
  o.local = logging::NewJSONHandler(std::make_shared<Quiet>(), {logging::LevelInfo});
  return o;
}

// Both records are logged before Finish, one on each side of SetZoneLoader. Each is expected to
// keep the zone that held when it was logged, so the loader must not change records already
// queued.
TEST(AgentLogForwardingTest, RecordsCarryTheZoneOnceTheAgentKnowsIt) {
  auto shipper = std::make_shared<Shipper>();
  AgentLogForwarding fwd("agent-7", "vci_x", std::make_shared<instrumentation::NoopMetrics>(),
                         QuietOptions());
  fwd.Provider()->SetClient(shipper);
  logging::Logger log(std::make_shared<logging::StructuredLogger>(fwd.Handler()));
  log.Error(core::Context(), "before the zone");
  fwd.SetZoneLoader([] { return std::string("eu-west-1b"); });
  log.Error(core::Context(), "after the zone");
  ASSERT_TRUE(fwd.Finish(seconds(10)));
  auto records = shipper->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message(), "before the zone");
  EXPECT_EQ(Attr(records[0], "agent_availability_zone"), "VELLUMTIDE_UNSET_AZ");
  EXPECT_EQ(records[1].message(), "after the zone");
  EXPECT_EQ(Attr(records[1], "agent_availability_zone"), "eu-west-1b");
  EXPECT_EQ(Attr(records[1], "agent_id"), "agent-7");
}

TEST(AgentLogForwardingTest, FinishSendsTheLastBatchWithinItsBound) {
  auto shipper = std::make_shared<Shipper>();
  AgentLogForwarding fwd("agent-7", "vci_x", std::make_shared<instrumentation::NoopMetrics>(),
                         QuietOptions());
  fwd.Provider()->SetClient(shipper);
  logging::Logger log(std::make_shared<logging::StructuredLogger>(fwd.Handler()));
  // Fewer records than make a batch leave on their own; only the end of forwarding sends them.
  for (int i = 0; i < 3; ++i) log.Error(core::Context(), "last words");
  ASSERT_TRUE(fwd.Finish(seconds(10)));
  EXPECT_EQ(shipper->Records().size(), 3u);
}

// An error text can carry what a peer answered (a proxy's error page in front of the control
// plane or a bucket, say). Such a record is forwarded in part; it neither holds its whole size in
// the queue nor sinks the other records of its batch.
TEST(AgentLogForwardingTest, AHugeRecordIsForwardedInPartWithItsBatch) {
  auto shipper = std::make_shared<Shipper>();
  AgentLogForwarding fwd("agent-7", "vci_x", std::make_shared<instrumentation::NoopMetrics>(),
                         QuietOptions());
  fwd.Provider()->SetClient(shipper);
  logging::Logger log(std::make_shared<logging::StructuredLogger>(fwd.Handler()));
  // The fixed seed gives the same page on every run.
  std::mt19937 rng(7);
  std::string page(4 << 20, ' ');
  // The results run from '!' (33) to '!' + 93, which is '~' (126).
  for (char& c : page) c = static_cast<char>('!' + rng() % 94);  // printable, hardly compressible
  for (int i = 0; i < 8; ++i) log.Error(core::Context(), "ordinary");
  // Record 8 has its size in the message and record 9 has it in an attribute, so both ways of
  // being cut are covered. With the 8 ordinary ones that makes 10.
  log.Error(core::Context(), "call failed: " + page);
  log.Error(core::Context(), "call failed", "answer", page);
  ASSERT_TRUE(fwd.Finish(seconds(10)));
  auto records = shipper->Records();
  ASSERT_EQ(records.size(), 10u);
  EXPECT_EQ(records[0].message(), "ordinary");
  const rsmpb::LogRecord& long_message = records[8];
  EXPECT_LT(long_message.message().size(), size_t{64} << 10);
  // The first 100 characters are the 13 of "call failed: " and 87 of the page: the start of the
  // text survives the cut.
  EXPECT_EQ(long_message.message().substr(0, 100), ("call failed: " + page).substr(0, 100));
  EXPECT_EQ(Attr(long_message, "agent_id"), "agent-7");
  EXPECT_EQ(Attr(long_message, "agent_availability_zone"), "VELLUMTIDE_UNSET_AZ");
  const rsmpb::LogRecord& long_value = records[9];
  EXPECT_EQ(long_value.message(), "call failed");
  EXPECT_EQ(Attr(long_value, "agent_id"), "agent-7");
  const std::string answer = Attr(long_value, "answer");
  EXPECT_LT(answer.size(), size_t{64} << 10);
  EXPECT_EQ(answer.substr(0, 100), page.substr(0, 100));
}

// The shipper is held before anything is logged, so the send cannot slip through before Finish. A
// false result shows that the 200 ms bound ended the wait.
TEST(AgentLogForwardingTest, FinishGivesUpOnAHangingSendAtItsBound) {
  auto shipper = std::make_shared<Shipper>();
  shipper->Hold();
  AgentLogForwarding fwd("agent-7", "vci_x", std::make_shared<instrumentation::NoopMetrics>(),
                         QuietOptions());
  fwd.Provider()->SetClient(shipper);
  logging::Logger log(std::make_shared<logging::StructuredLogger>(fwd.Handler()));
  log.Error(core::Context(), "stuck");
  // The send would end at its own 5 s bound; the exit does not wait that long.
  EXPECT_FALSE(fwd.Finish(milliseconds(200)));
  // Wakes the send if it still waits on the event, so it is not left hanging behind the test.
  shipper->Release();
}

}  // namespace
}  // namespace vt::app
