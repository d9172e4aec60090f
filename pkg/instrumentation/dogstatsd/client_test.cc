/*
 * Checks the DogStatsD client end to end: metrics go in through the client and come back as
 * datagrams on a loopback UDP socket, where their text is compared. Cases built with NewClient
 * flush by hand, so the content of a datagram does not depend on timing, while one case uses a 20
 * ms interval to exercise the background flusher. The last two cases need no listener, as they
 * cover address lookup, value formatting and rejected addresses.
 */
#include "pkg/instrumentation/dogstatsd/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>

#include "pkg/instrumentation/dogstatsd/udp_listener_test_util.h"

namespace vt::instrumentation::dogstatsd {
namespace {

using testing::UDPListener;

// Sorted, so that a test does not depend on the order in which the client writes its series.
std::vector<std::string> Lines(const std::string& datagram) {
  std::vector<std::string> out;
  std::istringstream in(datagram);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

// The one-hour interval keeps the background flusher out of the way, so each test must call Flush
// before it reads.
std::unique_ptr<Client> NewClient(const UDPListener& l, size_t max_datagram = 1432) {
  Options o;
  o.address = l.Address();
  o.flush_interval = std::chrono::hours(1);  // flushed explicitly
  o.max_datagram_bytes = max_datagram;
  auto c = Client::New(o);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return std::move(*c);
}

TEST(DogStatsDClientTest, AggregatedDatagrams) {
  UDPListener l;
  auto c = NewClient(l);
  c->Count("vellumtide_x", 2, {"a:1"}, 1);
  c->Count("vellumtide_x", 3, {"a:1"}, 1);
  c->Count("vellumtide_x", 1, {"a:2"}, 1);
  c->Gauge("vellumtide_g", 1, {}, 1);
  c->Gauge("vellumtide_g", 5.5, {}, 1);
  c->Distribution("vellumtide_lat", 1.5, {"op:get", "ok:true"}, 1);
  c->Distribution("vellumtide_lat", 0.25, {"op:get", "ok:true"}, 1);
  c->Flush();
  auto d = l.Read();
  ASSERT_TRUE(d.has_value());
  // Counts with equal tags add up (2 + 3 = 5), a gauge keeps its last value, and a distribution
  // keeps each sample in call order on one line.
  EXPECT_EQ(Lines(*d), (std::vector<std::string>{
                           "vellumtide_g:5.5|g",
                           "vellumtide_lat:1.5:0.25|d|#op:get,ok:true",
                           "vellumtide_x:1|c|#a:2",
                           "vellumtide_x:5|c|#a:1",
                       }));
}

TEST(DogStatsDClientTest, OddNamesAndTagsStayWellFormed) {
  UDPListener l;
  auto c = NewClient(l);
  c->Count("bad name:with|pipes@#,", 1, {"q:say \"hi\"", "t:a|b,c\nd"}, 1);
  c->Flush();
  auto d = l.Read();
  ASSERT_TRUE(d.has_value());
  // In the name, blanks and separators each become "_". In tags the colon, blank and quotes
  // survive, while "|", "," and the newline are replaced, since they would end the tag or the
  // line.
  EXPECT_EQ(*d, "bad_name_with_pipes___:1|c|#q:say \"hi\",t:a_b_c_d");
}

TEST(DogStatsDClientTest, SampleRateIsWrittenAndNotAggregated) {
  UDPListener l;
  auto c = NewClient(l);
  c->Count("x", 1, {}, 0.5);
  c->Count("x", 1, {}, 0.5);
  c->Flush();
  // Two lines of 1 rather than one of 2: each sampled call keeps its raw value and carries its own
  // rate.
  EXPECT_EQ(*l.Read(), "x:1|c|@0.5\nx:1|c|@0.5");
}

TEST(DogStatsDClientTest, LargeBatchesSplitIntoDatagramsBelowTheLimit) {
  UDPListener l;
  auto c = NewClient(l, 200);
  // A hundred distinct names, so nothing aggregates and each count needs a line of its own,
  // including the one with value 0.
  for (int i = 0; i < 100; i++) c->Count("metric_" + std::to_string(i), i, {"k:v"}, 1);
  for (int i = 0; i < 100; i++) c->Distribution("d", i, {}, 1);
  c->Flush();
  int counts = 0, samples = 0;
  // The loop below ends only when a read times out, so the 5 s default is cut to 0.3 s.
  l.SetTimeout(0, 300000);
  while (auto d = l.Read()) {
    EXPECT_LE(d->size(), 200u);
    for (const auto& line : Lines(*d)) {
      if (line.rfind("d:", 0) == 0) {
        // Each sample follows one colon and these lines have no tags, so colons count samples:
        // "d:0:1:2|d" holds three.
        samples += static_cast<int>(std::count(line.begin(), line.end(), ':'));
      } else {
        counts++;
      }
    }
  }
  EXPECT_EQ(counts, 100);
  EXPECT_EQ(samples, 100);
}

TEST(DogStatsDClientTest, BackgroundFlushAndClose) {
  UDPListener l;
  Options o;
  o.address = "udp://" + l.Address();
  o.flush_interval = std::chrono::milliseconds(20);
  auto c = Client::New(o);
  ASSERT_TRUE(c.ok());
  (*c)->Count("tick", 1, {}, 1);
  auto d = l.Read();  // sent by the background flusher
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, "tick:1|c");
  (*c)->Close();
  (*c)->Count("after", 1, {}, 1);
  (*c)->Flush();
  // Silence can only be shown by waiting, here 0.2 s, for a datagram that must not come after
  // Close.
  l.SetTimeout(0, 200000);
  EXPECT_FALSE(l.Read().has_value());
}

TEST(DogStatsDClientTest, AddressFromEnvironment) {
  // The environment belongs to the whole process, so values inherited from the shell are removed
  // first and those set here are removed at the end.
  unsetenv("DD_DOGSTATSD_URL");
  unsetenv("DD_AGENT_HOST");
  unsetenv("DD_DOGSTATSD_PORT");
  EXPECT_FALSE(AddressFromEnvironment().ok());
  EXPECT_FALSE(Client::New(Options{}).ok());
  setenv("DD_AGENT_HOST", "127.0.0.1", 1);
  // The host alone is enough; the port then defaults to 8125.
  EXPECT_EQ(*AddressFromEnvironment(), "127.0.0.1:8125");
  setenv("DD_DOGSTATSD_PORT", "9125", 1);
  EXPECT_EQ(*AddressFromEnvironment(), "127.0.0.1:9125");
  // The URL wins although host and port are still set.
  setenv("DD_DOGSTATSD_URL", "unix:///tmp/dsd.socket", 1);
  EXPECT_EQ(*AddressFromEnvironment(), "unix:///tmp/dsd.socket");
  unsetenv("DD_DOGSTATSD_URL");
  unsetenv("DD_AGENT_HOST");
  unsetenv("DD_DOGSTATSD_PORT");
}

TEST(DogStatsDClientTest, ValuesAndBadAddresses) {
  EXPECT_EQ(FormatValue(1), "1");
  // Small values must come out in plain decimals, not as 1e-06.
  EXPECT_EQ(FormatValue(0.000001), "0.000001");
  EXPECT_EQ(FormatValue(-2.5), "-2.5");
  // In turn: no port, empty host, empty port, empty socket path.
  for (const char* bad : {"nohost", ":99", "host:", "unix://"}) {
    Options o;
    o.address = bad;
    EXPECT_FALSE(Client::New(o).ok()) << bad;
  }
}

}  // namespace
}  // namespace vt::instrumentation::dogstatsd
