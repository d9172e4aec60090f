/*
 * Checks what the syslog formats of the log processor make of a line: the object it becomes, the
 * error it is flagged with, and the settings refused at construction. The fixture builds
 * processors from JSON over a mock manager and a fake clock, and Outcome turns each result into a
 * string, so the tables compare whole results. The clock moves only when a test advances it, which
 * fixes the year given to lines that carry none. The last test binds a UDP socket and runs the
 * real `logger` command, so that program has to be installed.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/pure/parse_test_peers.h"
#include "morva/internal/impl/pure/processor_parse_log.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "pkg/core/clock.h"
#include "pkg/core/executor.h"

namespace morva::impl::pure {
namespace {

using component::testing::Msgs;
using component::testing::Text;
using testing::Conf;
using namespace std::chrono_literals;

// 2026-06-15T12:00:00Z
constexpr int64_t kMidYear = 1781524800;

class ParseLogTest : public ::testing::Test {
 protected:
  // Returns the Result unopened so that tests can look at a refused construction as well as at a
  // working processor.
  vt::core::Result<component::processor::V1Ptr> ParseLog(const std::string& json) {
    return NewParseLogProcessor(Conf(ParseLogProcessorSpec(), json), mgr, clock);
  }
  std::vector<std::string> Outcome(const component::processor::V1Ptr& p,
                                   const std::vector<std::string>& lines) {
    return testing::Outcome(p, lines);
  }
  // Each line's outcome: its content, and " !" with the error when flagged.
  std::vector<std::string> Outcome(const std::string& json, const std::vector<std::string>& lines) {
    auto p = ParseLog(json);
    EXPECT_TRUE(p.ok()) << json << ": " << (p.ok() ? "" : p.error().message());
    // A refused config gives an empty list, so the caller's comparison fails too and no missing
    // processor is used.
    return p.ok() ? Outcome(*p, lines) : std::vector<std::string>{};
  }

  manager::mock::ManagerPtr mgr = manager::mock::NewManager();
  vt::core::FakeClock clock{vt::core::WallTime(std::chrono::seconds(kMidYear))};
};

TEST_F(ParseLogTest, LinesTable) {
  const std::string rfc5424 = R"({"format":"syslog_rfc5424"})";
  const std::string rfc3164 = R"({"format":"syslog_rfc3164"})";
  // Shared by the three rows that differ only in their year and timezone settings, so a difference
  // in the timestamp comes from the settings.
  const std::string line3164 = "<34>Oct 11 22:14:15 mymachine su[230]: 'su root' failed";
  struct Case {
    std::string conf;
    std::string in;
    std::string want;
  };
  // The priority is facility * 8 + severity: 34 is 4 * 8 + 2 and 165 is 20 * 8 + 5. The highest is
  // 23 * 8 + 7 = 191, so 192 is refused. Columns in errors count from 0: in the line with a bare
  // date, column 16 is the space where the time should begin. For America/Bogota the line's time
  // is read as UTC and then converted, so 22:14:15 becomes 17:14:15-05:00, the same instant. A
  // line that fails keeps its content and gains the error.
  const Case cases[] = {
      {rfc5424,
       R"(<34>1 2003-10-11T22:14:15.003Z mymachine.example.com su 77 ID47 )"
       R"([exampleSDID@32473 iut="3" eventSource="App\"li\]cation"] BOM'su root' failed)",
       R"({"appname":"su","facility":4,"hostname":"mymachine.example.com","message":)"
       R"("BOM'su root' failed","msgid":"ID47","priority":34,"procid":"77","severity":2,)"
       R"("structureddata":{"exampleSDID@32473":{"eventSource":"App\"li]cation","iut":"3"}},)"
       R"("timestamp":"2003-10-11T22:14:15.003Z","version":1})"},
      // the nil value "-" gives no key; a byte-order mark is not part of the message
      {rfc5424, "<165>1 - - - - - - \xEF\xBB\xBFhi",
       R"({"facility":20,"message":"hi","priority":165,"severity":5,"version":1})"},
      {rfc5424, "<13>1 2024-02-29T23:59:59.123456789+05:30 h a p m [x@1][y@2 k=\"v\"]",
       R"({"appname":"a","facility":1,"hostname":"h","msgid":"m","priority":13,"procid":"p",)"
       R"("severity":5,"structureddata":{"x@1":{},"y@2":{"k":"v"}},)"
       R"("timestamp":"2024-02-29T23:59:59.123456789+05:30","version":1})"},
      {rfc5424, "<34>1 2003-10-11 host a p m -",
       "<34>1 2003-10-11 host a p m - "
       "!syslog: invalid timestamp at column 16"},
      {rfc5424, "<192>1 - - - - - -", "<192>1 - - - - - - !syslog: invalid priority at column 4"},
      {rfc5424, "not syslog",
       "not syslog !syslog: expected a priority within angle brackets at column 0"},
      // the defaults: the current year, UTC
      {rfc3164, line3164,
       R"({"appname":"su","facility":4,"hostname":"mymachine","message":"'su root' failed",)"
       R"("priority":34,"procid":"230","severity":2,"timestamp":"2026-10-11T22:14:15Z"})"},
      {R"({"format":"syslog_rfc3164","default_year":""})", line3164,
       R"({"appname":"su","facility":4,"hostname":"mymachine","message":"'su root' failed",)"
       R"("priority":34,"procid":"230","severity":2,"timestamp":"0000-10-11T22:14:15Z"})"},
      {R"({"format":"syslog_rfc3164","default_year":"2019",)"
       R"("default_timezone":"America/Bogota"})",
       line3164,
       R"({"appname":"su","facility":4,"hostname":"mymachine","message":"'su root' failed",)"
       R"("priority":34,"procid":"230","severity":2,"timestamp":"2019-10-11T17:14:15-05:00"})"},
      // an RFC 3339 timestamp keeps its year and offset; a space-padded day; no tag
      {rfc3164, "<13>2021-01-02T03:04:05.5+01:00 host app: text",
       R"({"appname":"app","facility":1,"hostname":"host","message":"text","priority":13,)"
       R"("severity":5,"timestamp":"2021-01-02T03:04:05.5+01:00"})"},
      {R"({"format":"syslog_rfc3164","allow_rfc3339":false})",
       "<13>2021-01-02T03:04:05Z host app: text",
       "<13>2021-01-02T03:04:05Z host app: text !syslog: invalid timestamp at column 4"},
      {rfc3164, "<13>Feb  3 04:05:06 host just words",
       R"({"facility":1,"hostname":"host","message":"just words","priority":13,"severity":5,)"
       R"("timestamp":"2026-02-03T04:05:06Z"})"},
      {R"({"format":"syslog_rfc3164","best_effort":false})", "plain text",
       "plain text !syslog: expected a priority within angle brackets at column 0"},
      {rfc3164, "<13>Foo 11 22:14:15 host x",
       "<13>Foo 11 22:14:15 host x !syslog: invalid timestamp at column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf + " " + c.in);
    EXPECT_EQ(Outcome(c.conf, {c.in}), std::vector<std::string>{c.want});
  }
}

// The rfc5424 row has both a bad year and a bad timezone and must still construct, because that
// format uses neither. With syslog_rfc3164 either one is refused, and an unknown format is refused
// by name.
TEST_F(ParseLogTest, ConstructionChecksOnlyWhatTheFormatUses) {
  struct Case {
    const char* conf;
    const char* want;  // "" when construction succeeds
  };
  const Case cases[] = {
      {R"({"format":"syslog_rfc3164","default_year":"next"})",
       "failed to convert year next into integer:  \"next\" is not a decimal integer"},
      {R"({"format":"syslog_rfc5424","default_year":"next","default_timezone":"Nowhere/X"})", ""},
      {R"({"format":"syslog_rfc3164","default_timezone":"Nowhere/X"})",
       "failed to lookup timezone Nowhere/X - unknown time zone Nowhere/X"},
      {R"({"format":"apache"})", "format not recognised: apache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    auto p = ParseLog(c.conf);
    EXPECT_EQ(p.ok() ? "" : p.error().message(), c.want);
  }
}

TEST_F(ParseLogTest, CurrentYearIsTakenPerMessage) {
  // One second before New Year in UTC. This test uses its own clock, separate from the fixture's,
  // because it has to cross the year's end.
  vt::core::FakeClock eve(
      vt::core::WallTime(std::chrono::seconds(1798761599)));  // 2026-12-31T23:59:59Z
  auto p = NewParseLogProcessor(Conf(ParseLogProcessorSpec(), R"({"format":"syslog_rfc3164"})"),
                                mgr, eve);
  ASSERT_TRUE(p.ok());
  const std::string line = "<13>Jan  1 00:00:01 host app: first";
  // At this point the clock still reads 2026, so the January line gets 2026 although that puts it
  // almost a year back: the current year is applied as it is, with no search for the nearest date.
  EXPECT_EQ(Outcome(*p, {line}),
            std::vector<std::string>{
                R"({"appname":"app","facility":1,"hostname":"host","message":"first",)"
                R"("priority":13,"severity":5,"timestamp":"2026-01-01T00:00:01Z"})"});
  // The clock now reads 2027-01-01T00:00:01Z. A year stored at construction would give 2026 again.
  // The processor reads this clock object while it runs, so the clock has to outlive it.
  eve.Advance(2s);  // the same processor, after New Year
  EXPECT_EQ(Outcome(*p, {line}),
            std::vector<std::string>{
                R"({"appname":"app","facility":1,"hostname":"host","message":"first",)"
                R"("priority":13,"severity":5,"timestamp":"2027-01-01T00:00:01Z"})"});
}

// What the util-linux logger sends over UDP, in both formats.
TEST_F(ParseLogTest, ReadsWhatLoggerSends) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the system picks a free one, and getsockname below reads it back
  // for the command line.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // Limits recv to 30 seconds, so a datagram that does not arrive fails the test and does not hang
  // it.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string port = std::to_string(ntohs(a.sin_port));
  // Runs logger to its end and only then reads. That works because the socket is already bound,
  // and the system queues the datagram until recv asks for it.
  auto receive = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"logger", "-n", "127.0.0.1", "-P", port, "-d"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::RunResult r = testing::Run(argv);
    EXPECT_EQ(r.status, 0) << "logger is missing or failed: " << r.err;
    // Larger than the biggest UDP payload, so one recv takes a whole datagram without cutting it.
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    EXPECT_GT(n, 0) << "no datagram from logger";
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  // The -i option adds the process ID, without which the `procid` expected below could be missing.
  const std::string d5424 = receive(
      {"--rfc5424", "-i", "--msgid", "MID7", "-t", "myapp", "-p", "local4.crit", "hello over udp"});
  const std::string d3164 =
      receive({"--rfc3164", "-i", "-t", "myapp", "-p", "user.notice", "old style"});
  close(fd);

  struct Case {
    const char* format;
    // A reference to one of the two strings received above, which live until the end of the test.
    const std::string& line;
    size_t keys;
    int priority;
    const char* message;
  };
  // The priorities follow from the -p options: local4.crit is 20 * 8 + 2 = 162 and user.notice is
  // 1 * 8 + 5 = 13. The eleven keys of the first row are the full set for RFC 5424, structured
  // data included; a field sent as "-" would give no key and lower the count.
  const Case cases[] = {
      {"syslog_rfc5424", d5424, 11, 20 * 8 + 2, "hello over udp"},
      // a traditional line carries no message ID, so eight of the nine keys
      {"syslog_rfc3164", d3164, 8, 8 + 5, "old style"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto p = ParseLog(std::string(R"({"format":")") + c.format + R"("})");
    ASSERT_TRUE(p.ok());
    auto got = vt::core::RunSync((*p)->ProcessBatch(vt::core::Context(), Msgs({c.line})));
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 1u);
    const message::Part& m = (*got)[0].At(0);
    // A line that does not parse comes back as a flagged message, not as a failed batch, so the
    // flag has to be checked besides the result.
    ASSERT_FALSE(m.ErrorGet()) << m.ErrorGet().message();
    auto v = m.AsStructured();
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE((*v)->is(value::Kind::kObject));
    EXPECT_EQ((*v)->object().size(), c.keys) << Text(m);
    // Gives "?" for a key that is missing or not a string. The process ID, host name and timestamp
    // differ from run to run, so the checks below only require that they are present as strings.
    auto text = [&](const char* k) {
      const value::Value* f = (*v)->Find(k);
      return f && f->is(value::Kind::kString) ? std::string(f->str().view()) : std::string("?");
    };
    const value::Value* pri = (*v)->Find("priority");
    ASSERT_NE(pri, nullptr);
    EXPECT_EQ(pri->int_value(), c.priority);
    EXPECT_EQ(text("message"), c.message);
    EXPECT_EQ(text("appname"), "myapp");
    EXPECT_NE(text("procid"), "?");
    EXPECT_NE(text("hostname"), "?");
    EXPECT_NE(text("timestamp"), "?");
  }
}

}  // namespace
}  // namespace morva::impl::pure
