/*
 * Checks the exporter against real UDP sockets on loopback, comparing the exact bytes of whole
 * datagrams. JSON goes through the component's own spec to a parsed configuration, the exporter is
 * built from that, updates are made through its counters, gauges and timers, and a listener
 * collects what arrives. Where the flush period is an hour, lines leave only when a datagram is
 * full or at Close, so those tests close first and receive afterwards. The last test sends to a
 * statsd daemon run under node and reads the totals back over its TCP management port.
 */
#include "morva/internal/impl/statsd/statsd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/log/test_util.h"
#include "morva/internal/value/json.h"
#include "morva/public/service/impl.h"
#include "pkg/core/test_temp_dir.h"
#include "tests/e2e/process.h"

namespace morva::impl::statsd {
namespace {

namespace svc = pub::service;

// Parses the JSON against the exporter's own spec, so a test also exercises the field names and
// types that the spec declares.
docs::ParsedConfig Conf(const std::string& json) {
  auto v = value::DecodeJSON(json);
  EXPECT_TRUE(v.ok()) << json;
  auto c = docs::ParsedConfigFromAny(StatsdMetricsSpec().Config, *v);
  EXPECT_FALSE(c.second) << c.second.message();
  return c.first;
}

// A UDP socket on loopback that keeps every datagram it receives.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays zero, so bind lets the kernel pick a free one; getsockname then reads back
    // which one it chose for Address.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Every datagram that arrives before none has come for `quiet`.
  std::vector<std::string> Receive(std::chrono::milliseconds quiet) {
    std::vector<std::string> got;
    // The wait starts afresh after each datagram, so `quiet` bounds the gap between datagrams and
    // not the whole call. A call therefore lasts at least `quiet` even when everything has already
    // arrived.
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return got;
      // One recv returns one datagram, and the buffer is larger than a UDP payload can be, so each
      // element of the result is one complete datagram.
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) got.emplace_back(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class StatsdTest : public ::testing::Test {
 protected:
  StatsdTest() {
    log::Config lc;
    lc.StaticFields.clear();
    logger = svc::WrapLogger(*log::New(out, nullptr, lc));
  }
  std::shared_ptr<svc::MetricsExporter> New(const std::string& json) {
    auto e = newStatsdFromParsed(Conf(json), logger);
    EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().message());
    return e.ok() ? *e : nullptr;
  }
  // Initialised here because the constructor body already hands it to the logger.
  std::shared_ptr<log::testing::CaptureOutput> out =
      std::make_shared<log::testing::CaptureOutput>();
  svc::Logger logger;
  // Bound when the fixture is built, before an exporter exists, so datagrams sent before Receive
  // is called wait in the socket's buffer.
  Listener udp;
};

// Each case expects a single datagram: its lines together are far below the size limit and the
// period is an hour, so nothing is sent until Close.
TEST_F(StatsdTest, TheLinesOfEachTagFormatReachAListener) {
  struct Case {
    std::string format;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"none",
       {"input_received,label=a,path=b:3|c\ninput_received:2|c\ndepth:0|g\ndepth:-4|g\n"
        "lat,label=a,path=b:1.5|ms\nevil,label=a_b_c_d_e_f_g_h:1|c"}},
      {"influxdb",
       {"input_received,label=a,path=b:3|c\ninput_received:2|c\ndepth:0|g\ndepth:-4|g\n"
        "lat,label=a,path=b:1.5|ms\nevil,label=a_b_c_d_e_f_g_h:1|c"}},
      {"datadog",
       {"input_received:3|c|#label:a,path:b\ninput_received:2|c\ndepth:0|g\ndepth:-4|g\n"
        "lat:1.5|ms|#label:a,path:b\nevil:1|c|#label:a_b_c_d_e_f_g_h"}},
  };
  for (const Case& c : cases) {
    auto e = New(R"({"address":")" + udp.Address() + R"(","flush_period":"1h","tag_format":")" +
                 c.format + R"("})");
    auto ctr = e->NewCounterCtor("input_received", {"label", "path"});
    ctr({"a", "b"})->Incr(3);
    ctr({"a"})->Incr(2);  // the wrong number of values: no tags
    // Adds no line: the expected text goes from the count of 2 straight to the gauge.
    ctr({"a", "b"})->Incr(0);
    // Gives two lines, "depth:0|g" and "depth:-4|g", because "-4" alone would lower the gauge by 4
    // rather than set it.
    e->NewGaugeCtor("depth", {})({})->Set(-4);
    e->NewTimerCtor("lat", {"label", "path"})({"a", "b"})->Timing(1'500'000);
    // Seven characters with a meaning in the protocol, each replaced by its own "_", which gives
    // a_b_c_d_e_f_g_h.
    e->NewCounterCtor("evil", {"label"})({"a\nb,c:d|e#f=g h"})->Incr(1);
    EXPECT_FALSE(e->Close(vt::core::Context()));
    EXPECT_EQ(udp.Receive(std::chrono::milliseconds(500)), c.want) << c.format;
  }
  // An unknown format has to fail when the exporter is built, not at the first update.
  auto bad = newStatsdFromParsed(Conf(R"({"address":"x:1","tag_format":"graphite"})"), logger);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "tag format 'graphite' was not recognised");
}

// Fractional values are truncated toward zero; NaN and the infinities, whose conversion to an
// integer is undefined, give 0 and the ends of the range.
TEST_F(StatsdTest, FloatValuesBeyondTheIntegersSaturate) {
  auto e = New(R"({"address":")" + udp.Address() + R"(","flush_period":"1h"})");
  // The float methods belong to separate interfaces; the cast gives null if the exporter's gauge
  // or counter does not implement them, which the assertions below catch.
  auto gauge =
      std::dynamic_pointer_cast<svc::MetricsExporterFloatGauge>(e->NewGaugeCtor("g", {})({}));
  auto ctr =
      std::dynamic_pointer_cast<svc::MetricsExporterFloatCounter>(e->NewCounterCtor("c", {})({}));
  ASSERT_NE(gauge, nullptr);
  ASSERT_NE(ctr, nullptr);
  gauge->SetFloat64(std::numeric_limits<double>::infinity());
  gauge->SetFloat64(std::nan(""));
  // Becomes the lowest int64. As a negative gauge it is preceded by its own "g:0|g", which is why
  // the expected text has that line twice in a row: once for the NaN and once for this reset.
  gauge->SetFloat64(-1e300);
  ctr->IncrFloat64(2.9);
  ctr->IncrFloat64(std::nan(""));  // 0: nothing is sent
  ctr->IncrFloat64(1e300);
  EXPECT_FALSE(e->Close(vt::core::Context()));
  EXPECT_EQ(udp.Receive(std::chrono::milliseconds(500)),
            std::vector<std::string>{"g:9223372036854775807|g\ng:0|g\ng:0|g\n"
                                     "g:-9223372036854775808|g\nc:2|c\nc:9223372036854775807|c"});
}

// The flusher sends what was buffered every flush period, not only when the exporter closes.
TEST_F(StatsdTest, TheFlushPeriodSendsBeforeTheClose) {
  auto e = New(R"({"address":")" + udp.Address() + R"(","flush_period":"20ms"})");
  e->NewCounterCtor("ticks", {})({})->Incr(1);
  // Receives before closing, so only the periodic flush can have sent the line. The quiet time
  // spans about 100 periods of 20 ms, which also shows that periods with an empty buffer send
  // nothing.
  EXPECT_EQ(udp.Receive(std::chrono::milliseconds(2000)), std::vector<std::string>{"ticks:1|c"});
  EXPECT_FALSE(e->Close(vt::core::Context()));
}

// Sends more than one datagram can hold, then takes the datagrams apart again: each line must be
// whole, and the number of lines must equal the number of updates.
TEST_F(StatsdTest, DatagramsStayWithinTheirSizeAndNoLineIsSplit) {
  auto e = New(R"({"address":")" + udp.Address() + R"(","flush_period":"1h"})");
  auto ctr = e->NewCounterCtor("a_fairly_long_counter_name_for_the_test", {"n"});
  // About 50 bytes a line, so seven datagrams' worth: the queue of ten holds them all even when
  // the sender has not yet taken the first.
  constexpr size_t kLines = 200;
  for (size_t i = 0; i < kLines; ++i) ctr({std::to_string(i)})->Incr(1);
  EXPECT_FALSE(e->Close(vt::core::Context()));
  std::vector<std::string> got = udp.Receive(std::chrono::milliseconds(500));
  // With a single datagram the checks below would say nothing about where lines are divided.
  ASSERT_GT(got.size(), 1u);
  size_t lines = 0;
  for (const std::string& d : got) {
    EXPECT_LE(d.size(), kMaxDatagramBytes);
    EXPECT_NE(d.back(), '\n');
    size_t at = 0;
    // The last line of a datagram has no line break, so its end is the end of the datagram; `at`
    // then becomes size + 1 and the loop stops.
    while (at <= d.size()) {
      size_t nl = d.find('\n', at);
      if (nl == std::string::npos) nl = d.size();
      std::string line = d.substr(at, nl - at);
      EXPECT_EQ(line.rfind("a_fairly_long_counter_name_for_the_test,n=", 0), 0u) << line;
      EXPECT_EQ(line.substr(line.size() - 4), ":1|c") << line;
      ++lines;
      at = nl + 1;
    }
  }
  EXPECT_EQ(lines, kLines);
}

// One nanosecond is the smallest step and needs all six decimals; trailing zeros are dropped, and
// the point with them when the value is whole.
TEST(StatsdFormat, Milliseconds) {
  EXPECT_EQ(Milliseconds(1'500'000), "1.5");
  EXPECT_EQ(Milliseconds(2'000'000'000), "2000");
  EXPECT_EQ(Milliseconds(1), "0.000001");
  EXPECT_EQ(Milliseconds(-500'000), "-0.5");
}

}  // namespace
}  // namespace morva::impl::statsd

namespace morva::impl::statsd {
namespace {

// The answer of the daemon's management interface to "counters", up to its "END".
std::string MgmtCounters(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::write(fd, "counters\n", 9) == 9) {
    // The answer may come in several pieces, so the search covers all the text so far. A timeout,
    // an error or a closed connection ends the loop with what has arrived, and the caller simply
    // asks again.
    while (got.find("END") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// The npm statsd daemon counts what the exporter sends: its management interface's `counters`
// shows the untagged counts (no packaged receiver reads tagged lines; those are checked byte by
// byte above).
TEST(StatsdDaemon, CountsTheUntaggedCounters) {
  const vt::core::testing::TempDir dir("statsd_daemon");
  int udp = vt::e2e::FreeLoopbackPort();
  int mgmt = vt::e2e::FreeLoopbackPort();
  ASSERT_GT(udp, 0);
  ASSERT_GT(mgmt, 0);
  // The stream is a temporary, so the file is closed and complete before the daemon starts. The
  // flush interval of an hour keeps the daemon from resetting its counters while the test reads
  // them.
  std::ofstream(dir / "config.js") << "{ port: " << udp << ", mgmt_port: " << mgmt
                                   << ", address: '127.0.0.1', mgmt_address: '127.0.0.1',"
                                      " backends: [], flushInterval: 3600000 }\n";
  vt::e2e::Child daemon(
      {"/usr/bin/node", std::string(STATSD_PEERS) + "/node_modules/statsd/stats.js",
       (dir / "config.js").string()},
      {}, dir / "statsd.log");
  ASSERT_TRUE(daemon.Started());
  // UDP gives no sign that anyone is listening, so the TCP management port serves as the sign that
  // the daemon is up.
  ASSERT_TRUE(
      vt::e2e::WaitUntil([&] { return vt::e2e::Accepts(mgmt); }, std::chrono::milliseconds(15000)))
      << vt::e2e::ReadFile(dir / "statsd.log");

  log::Config lc;
  auto out = std::make_shared<log::testing::CaptureOutput>();
  auto e = newStatsdFromParsed(Conf(R"({"address":"127.0.0.1:)" + std::to_string(udp) + R"("})"),
                               svc::WrapLogger(*log::New(out, nullptr, lc)));
  ASSERT_TRUE(e.ok());
  (*e)->NewCounterCtor("input_received", {})({})->Incr(3);
  (*e)->NewCounterCtor("output_sent", {})({})->Incr(2);
  (*e)->NewCounterCtor("output_sent", {})({})->Incr(5);
  EXPECT_FALSE((*e)->Close(vt::core::Context()));

  // The daemon handles datagrams in its own time, so the totals are polled. It adds up the two
  // updates of output_sent, 2 and 5, to 7.
  std::string counters;
  EXPECT_TRUE(vt::e2e::WaitUntil(
      [&] {
        counters = MgmtCounters(mgmt);
        return counters.find("input_received: 3") != std::string::npos &&
               counters.find("output_sent: 7") != std::string::npos;
      },
      std::chrono::milliseconds(10000)))
      << counters;
}

}  // namespace
}  // namespace morva::impl::statsd
