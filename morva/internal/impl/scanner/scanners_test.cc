// The position scanners through their registered constructors: what each cuts from a stream fed
// in small reads, and how the stream's acknowledgement follows the batches cut from it.

#include "morva/internal/impl/scanner/scanners.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/codec/read_limit.h"
#include "morva/internal/component/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/impl/scanner/register.h"
#include "morva/internal/impl/scanner/testing/sources.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/value/json.h"
#include "pkg/core/executor.h"

namespace morva::impl::scanner {
namespace {

using component::scanner::CreatorPtr;
using component::scanner::NextResult;
using component::scanner::ScannerPtr;
using testing::SourceAcks;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

const bundle::EnvironmentPtr& Registered() {
  static const bundle::EnvironmentPtr env = [] {
    bundle::EnvironmentPtr e = bundle::Environment::New();
    EXPECT_FALSE(RegisterScanners(*e));
    return e;
  }();
  return env;
}

// The creator the registry builds from {"<name>": <json>}.
Result<CreatorPtr> Build(const std::string& name, const std::string& json) {
  Result<value::Value> v = value::DecodeJSON(json);
  EXPECT_TRUE(v.ok()) << json;
  component::scanner::Config conf;
  conf.Type = name;
  conf.Plugin = *v;
  return Registered()->scanners->Init(conf, manager::mock::NewManager());
}

struct ScanRun {
  std::vector<std::string> messages;
  std::string end;  // the error that ended the reads
  std::vector<component::scanner::AckFn> acks;
  std::vector<message::Part> parts;  // the messages themselves, kept while the reads go on
};

ScanRun ReadAll(component::scanner::Scanner& s, size_t limit = 100) {
  ScanRun out;
  for (size_t i = 0; i < limit; ++i) {
    Result<NextResult> r = vt::core::RunSync(s.Next(Context::Background()));
    if (!r.ok()) {
      out.end = r.error().message();
      break;
    }
    EXPECT_EQ(r->batch.Len(), 1u);
    out.messages.push_back(std::string(r->batch.At(0).AsBytes().view()));
    out.acks.push_back(r->ack);
    out.parts.push_back(r->batch.At(0));
  }
  return out;
}

Error Ack(const component::scanner::AckFn& fn, Error err = Error()) {
  return vt::core::RunSync(fn(Context::Background(), std::move(err)));
}

const std::string kEnd = component::ErrTypeClosed().message();

struct Case {
  std::string name;
  std::string scanner;
  std::string conf;
  std::string input;
  std::vector<std::string> want;
  std::string end = kEnd;
  Error fail = Error();
};

TEST(PositionScanners, CutStreamsAsConfigured) {
  const std::string long_line(65535, 'x');
  const Case cases[] = {
      {"lines drop one carriage return", "lines", "{}", "a\r\nb\n\nc", {"a", "b", "", "c"}},
      {"lines omit empty", "lines", R"({"omit_empty": true})", "a\r\nb\n\nc", {"a", "b", "c"}},
      {"custom delimiter", "lines", R"({"custom_delimiter": "||"})", "a||b||", {"a", "b"}},
      {"custom delimiter tail",
       "lines",
       R"({"custom_delimiter": "||"})",
       "a||b||c",
       {"a", "b", "c"}},
      {"custom delimiter keeps carriage returns",
       "lines",
       R"({"custom_delimiter": "|"})",
       "a\r|b",
       {"a\r", "b"}},
      {"line longer than the buffer",
       "lines",
       R"({"max_buffer_size": 8})",
       "0123456789\nab\n",
       {},
       "token too long"},
      {"lines cut before one too long",
       "lines",
       R"({"max_buffer_size": 8})",
       "ab\ncd\n0123456789\nef\n",
       {"ab", "cd"},
       "token too long"},
      {"line and feed filling the buffer", "lines", "{}", long_line + "\nz", {long_line, "z"}},
      {"line one past the buffer", "lines", "{}", long_line + "x\n", {}, "token too long"},
      {"lines before a read error",
       "lines",
       "{}",
       "a\nb",
       {"a", "b"},
       "disk gone",
       Error("disk gone")},
      {"re_match segments",
       "re_match",
       R"({"pattern": "(?m)^\\d\\d:\\d\\d:\\d\\d"})",
       "x\n12:00:01 a\nb\n12:00:02 c\n",
       {"x\n", "12:00:01 a\nb\n", "12:00:02 c\n"}},
      {"re_match no match", "re_match", R"({"pattern": "z+"})", "abc", {"abc"}},
      // The end of a read is not the end of the stream: matches that hang on what follows are
      // found only where the whole stream has them, whatever the reads.
      {"re_match line ends across reads",
       "re_match",
       R"({"pattern": "(?m)$"})",
       "ab\ncd",
       {"ab", "\ncd"}},
      {"re_match word boundaries across reads",
       "re_match",
       R"({"pattern": "\\b"})",
       "hello world",
       {"hello", " ", "world"}},
      {"re_match segment too long",
       "re_match",
       R"({"pattern": "(?m)^#", "max_buffer_size": 8})",
       "#0123456789#",
       {},
       "token too long"},
      {"chunker with a short tail",
       "chunker",
       R"({"size": 4})",
       "abcdefghij",
       {"abcd", "efgh", "ij"}},
      {"chunker exact", "chunker", R"({"size": 4})", "abcdefgh", {"abcd", "efgh"}},
      {"chunker empty stream", "chunker", R"({"size": 4})", "", {}},
      {"to_the_end empty stream", "to_the_end", "{}", "", {""}},
      {"to_the_end whole stream", "to_the_end", "{}", "abc\ndef\n", {"abc\ndef\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<CreatorPtr> creator = Build(c.scanner, c.conf);
    ASSERT_TRUE(creator.ok()) << creator.error().message();
    SourceAcks acks;
    auto closes = std::make_shared<int>(0);
    Result<ScannerPtr> s = (*creator)->Create(
        std::make_unique<testing::TextSource>(c.input, 3, c.fail, closes), acks.Fn(), {});
    ASSERT_TRUE(s.ok());
    ScanRun got = ReadAll(**s);
    EXPECT_EQ(got.messages, c.want);
    EXPECT_EQ(got.end, c.end);
    // A further read reports the same end.
    Result<NextResult> again = vt::core::RunSync((*s)->Next(Context::Background()));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), c.end);
    for (const auto& a : got.acks) EXPECT_FALSE(Ack(a));
    EXPECT_FALSE(vt::core::RunSync((*s)->Close(Context::Background())));
    EXPECT_GE(*closes, 1);
    // A read failure acknowledges the source with it; a stream read whole, with success.
    std::vector<std::string> want_acks = {c.end == kEnd ? "ok" : c.end};
    EXPECT_EQ(acks.Get(), want_acks);
  }
}

// Long lines share the scanner's read buffer: every message kept while the scanner reads on (and
// moves, refills and grows its buffer) still holds its own line. Lines of every size from empty to
// past the starting buffer, in reads that end mid-line.
TEST(PositionScanners, KeptLinesKeepTheirBytesWhileTheScannerReadsOn) {
  std::vector<std::string> want;
  std::string input;
  for (int i = 0; i < 300; ++i) {
    const size_t len = static_cast<size_t>((i * 397) % 1500) + (i % 50 == 49 ? 6000 : 0);
    std::string line(len, static_cast<char>('a' + i % 26));
    if (!line.empty()) line[0] = static_cast<char>('A' + i % 26);
    input += line + "\n";
    want.push_back(std::move(line));
  }
  Result<CreatorPtr> creator = Build("lines", "{}");
  ASSERT_TRUE(creator.ok()) << creator.error().message();
  Result<ScannerPtr> s =
      (*creator)->Create(testing::Text(input, 1000), component::scanner::AckFn(), {});
  ASSERT_TRUE(s.ok());
  ScanRun run = ReadAll(**s, want.size() + 1);
  EXPECT_EQ(run.end, kEnd);
  const std::vector<message::Part>& kept = run.parts;
  ASSERT_EQ(kept.size(), want.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].AsBytes().view(), want[i]) << "line " << i;
  }
  EXPECT_FALSE(vt::core::RunSync((*s)->Close(Context::Background())));
}

// Buffers whose lines have all been let go are written again, and only those: read a line at a
// time with most lines dropped at once, every line reads as it was cut, and so does every line
// still kept after the reads went on past its buffer.
TEST(PositionScanners, BuffersOfLinesLetGoAreReused) {
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < 400; ++i) {
    std::string line(1100 + static_cast<size_t>(i % 3), static_cast<char>('a' + i % 26));
    line[0] = static_cast<char>('A' + i % 26);
    input += line + "\n";
    want.push_back(std::move(line));
  }
  for (const size_t keep_every : {size_t{0}, size_t{5}, size_t{97}}) {
    SCOPED_TRACE("keeping every " + std::to_string(keep_every) + "th line");
    Result<CreatorPtr> creator = Build("lines", "{}");
    ASSERT_TRUE(creator.ok()) << creator.error().message();
    Result<ScannerPtr> s =
        (*creator)->Create(testing::Text(input, 3000), component::scanner::AckFn(), {});
    ASSERT_TRUE(s.ok());
    std::vector<std::pair<size_t, value::Bytes>> kept;
    for (size_t i = 0;; ++i) {
      Result<NextResult> r = vt::core::RunSync((*s)->Next(Context::Background()));
      if (!r.ok()) {
        EXPECT_EQ(r.error().message(), kEnd);
        EXPECT_EQ(i, want.size());
        break;
      }
      ASSERT_EQ(r->batch.Len(), 1u);
      value::Bytes line = r->batch.At(0).AsBytes();
      ASSERT_EQ(line.view(), want[i]) << "line " << i;
      EXPECT_FALSE(Ack(r->ack));
      if (keep_every != 0 && i % keep_every == 0) kept.emplace_back(i, std::move(line));
    }
    for (const auto& [i, line] : kept) EXPECT_EQ(line.view(), want[i]) << "kept line " << i;
    EXPECT_FALSE(vt::core::RunSync((*s)->Close(Context::Background())));
  }
}

// Lines of one size share the buffers they were read into, each buffer at most eight lines (so a
// kept line holds no more than eight times its size), and once the first one is full the next
// take eight lines each rather than staying at the first buffer's four.
TEST(PositionScanners, LinesShareBuffersOfAboutEightOfThem) {
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < 100; ++i) {
    std::string line(1100, static_cast<char>('a' + i % 26));
    input += line + "\n";
    want.push_back(std::move(line));
  }
  Result<CreatorPtr> creator = Build("lines", "{}");
  ASSERT_TRUE(creator.ok()) << creator.error().message();
  Result<ScannerPtr> s =
      (*creator)->Create(testing::Text(input, 1 << 20), component::scanner::AckFn(), {});
  ASSERT_TRUE(s.ok());
  ScanRun run = ReadAll(**s, want.size() + 1);
  EXPECT_EQ(run.end, kEnd);
  std::vector<value::Bytes> kept;
  for (const message::Part& p : run.parts) kept.push_back(p.AsBytes());
  ASSERT_EQ(kept.size(), want.size());
  std::vector<size_t> groups{1};
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].view(), want[i]) << "line " << i;
    if (i > 0) {
      if (kept[i].SharesBufferWith(kept[i - 1])) {
        ++groups.back();
      } else {
        groups.push_back(1);
      }
    }
  }
  size_t later = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    EXPECT_LE(groups[i], 8u) << "buffer " << i;
    if (i > 0 && i + 1 < groups.size()) later += groups[i];
  }
  ASSERT_GT(groups.size(), 3u);
  // Between the first and the last buffer, seven lines or more a buffer on average.
  EXPECT_GE(later, 7 * (groups.size() - 2)) << "buffers: " << groups.size();
  EXPECT_FALSE(vt::core::RunSync((*s)->Close(Context::Background())));
}

// A read that gives up part way (the stdin input's context ending) loses nothing, acknowledges
// nothing, and the next call carries on where the stream was.
TEST(PositionScanners, AGivenUpReadIsNotTheEnd) {
  const Case cases[] = {
      {"lines", "lines", "{}", "ab\ncd\nef", {"ab", "cd", "ef"}},
      {"chunker", "chunker", R"({"size": 4})", "abcdefghij", {"abcd", "efgh", "ij"}},
      {"to_the_end", "to_the_end", "{}", "abcdefghij", {"abcdefghij"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<CreatorPtr> creator = Build(c.scanner, c.conf);
    ASSERT_TRUE(creator.ok());
    SourceAcks acks;
    auto src = std::make_unique<testing::TextSource>(c.input, 3, Error(), std::make_shared<int>(0));
    src->TimeOutAt(3);
    Result<ScannerPtr> s = (*creator)->Create(std::move(src), acks.Fn(), {});
    ASSERT_TRUE(s.ok());
    std::vector<std::string> got;
    int timeouts = 0;
    for (int i = 0; i < 20; ++i) {
      Result<NextResult> r = vt::core::RunSync((*s)->Next(Context::Background()));
      if (!r.ok() && vt::core::Is(r.error(), component::ErrTimeout())) {
        ++timeouts;
        EXPECT_TRUE(acks.Get().empty());
        continue;
      }
      if (!r.ok()) {
        EXPECT_EQ(r.error().message(), kEnd);
        break;
      }
      got.push_back(std::string(r->batch.At(0).AsBytes().view()));
      EXPECT_FALSE(Ack(r->ack));
    }
    EXPECT_EQ(timeouts, 1);
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(vt::core::RunSync((*s)->Close(Context::Background())));
    EXPECT_EQ(acks.Get(), std::vector<std::string>{"ok"});
  }
}

TEST(PositionScanners, ConstructionRefusesBadSettings) {
  Result<CreatorPtr> zero = Build("chunker", R"({"size": 0})");
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "chunker size must be at least 1, got 0");
  EXPECT_FALSE(Build("chunker", R"({"size": -3})").ok());
  Result<CreatorPtr> bad = Build("re_match", R"({"pattern": "a("})");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("missing )"), std::string::npos) << bad.error().message();
}

TEST(PositionScanners, ToTheEndStopsAtTheProcessByteCap) {
  const int64_t before = codec::MaxStreamBytes();
  codec::SetMaxStreamBytes(4);
  Result<CreatorPtr> creator = Build("to_the_end", "{}");
  ASSERT_TRUE(creator.ok());
  for (const auto& [input, fits] : {std::pair<std::string, bool>{"abcd", true}, {"abcde", false}}) {
    SourceAcks acks;
    auto closes = std::make_shared<int>(0);
    Result<ScannerPtr> s = (*creator)->Create(
        std::make_unique<testing::TextSource>(input, 64, Error(), closes), acks.Fn(), {});
    ASSERT_TRUE(s.ok());
    ScanRun got = ReadAll(**s);
    if (fits) {
      EXPECT_EQ(got.messages, std::vector<std::string>{"abcd"});
    } else {
      EXPECT_TRUE(got.messages.empty());
      EXPECT_EQ(got.end, "stream exceeds the limit of 4 bytes held in memory");
      EXPECT_EQ(acks.Get(), std::vector<std::string>{got.end});
    }
    (void)vt::core::RunSync((*s)->Close(Context::Background()));
  }
  codec::SetMaxStreamBytes(before);
}

// Three batches of "a\nb\nc\n", read with the end reported or not, and acknowledged in the
// order given; what reaches the source and when.
TEST(PositionScanners, SourceAcknowledgementFollowsTheBatches) {
  Result<CreatorPtr> creator = Build("lines", "{}");
  ASSERT_TRUE(creator.ok());
  auto open = [&](SourceAcks& acks) {
    Result<ScannerPtr> s = (*creator)->Create(
        std::make_unique<testing::TextSource>("a\nb\nc\n", 64, Error(), std::make_shared<int>(0)),
        acks.Fn(), {});
    EXPECT_TRUE(s.ok());
    return std::move(*s);
  };
  auto next = [](ScannerPtr& s) {
    Result<NextResult> r = vt::core::RunSync(s->Next(Context::Background()));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->ack : component::scanner::AckFn();
  };

  {  // The second nacked: the source hears that error at once, and nothing after it.
    SourceAcks acks;
    ScannerPtr s = open(acks);
    ScanRun got = ReadAll(*s);
    ASSERT_EQ(got.acks.size(), 3u);
    EXPECT_FALSE(Ack(got.acks[1], Error("rejected")));
    EXPECT_EQ(acks.Get(), std::vector<std::string>{"rejected"});
    EXPECT_FALSE(Ack(got.acks[0]));
    EXPECT_FALSE(Ack(got.acks[2]));
    EXPECT_FALSE(vt::core::RunSync(s->Close(Context::Background())));
    EXPECT_EQ(acks.Get(), std::vector<std::string>{"rejected"});
  }
  {  // All three acknowledged before the end is read: success comes at Close, not earlier.
    SourceAcks acks;
    ScannerPtr s = open(acks);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Ack(next(s)));
    EXPECT_TRUE(acks.Get().empty());
    Result<NextResult> end = vt::core::RunSync(s->Next(Context::Background()));
    EXPECT_FALSE(end.ok());
    EXPECT_TRUE(acks.Get().empty());
    EXPECT_FALSE(vt::core::RunSync(s->Close(Context::Background())));
    EXPECT_EQ(acks.Get(), std::vector<std::string>{"ok"});
  }
  {  // The end read and closed before the last acknowledgement: success comes with it.
    SourceAcks acks;
    ScannerPtr s = open(acks);
    ScanRun got = ReadAll(*s);
    EXPECT_FALSE(vt::core::RunSync(s->Close(Context::Background())));
    EXPECT_FALSE(Ack(got.acks[0]));
    EXPECT_FALSE(Ack(got.acks[1]));
    EXPECT_TRUE(acks.Get().empty());
    EXPECT_FALSE(Ack(got.acks[2]));
    EXPECT_EQ(acks.Get(), std::vector<std::string>{"ok"});
  }
  {  // Closed after one batch, before the end: the source hears the shutdown, whatever follows.
    SourceAcks acks;
    ScannerPtr s = open(acks);
    component::scanner::AckFn first = next(s);
    EXPECT_FALSE(vt::core::RunSync(s->Close(Context::Background())));
    EXPECT_FALSE(Ack(first));
    EXPECT_EQ(acks.Get(), std::vector<std::string>{"service shutting down"});
  }
  {  // A stream closed before any read.
    SourceAcks acks;
    ScannerPtr s = open(acks);
    EXPECT_FALSE(vt::core::RunSync(s->Close(Context::Background())));
    EXPECT_EQ(acks.Get(), std::vector<std::string>{"service shutting down"});
  }
}

// Batches acknowledged on other threads while the reader goes on to the end and closes: the
// source hears exactly one result, the success only once every batch is answered, and a failure
// among them in place of it.
TEST(PositionScanners, AcknowledgementsRacingTheEndReachTheSourceOnce) {
  constexpr int kLines = 3000;
  constexpr int kAckers = 4;
  Result<CreatorPtr> creator = Build("lines", "{}");
  ASSERT_TRUE(creator.ok());
  std::string text;
  for (int i = 0; i < kLines; ++i) text += "x\n";
  for (int nacked : {-1, kLines / 2, kLines - 1}) {
    SCOPED_TRACE(nacked);
    SourceAcks acks;
    Result<ScannerPtr> s = (*creator)->Create(
        std::make_unique<testing::TextSource>(text, 512, Error(), std::make_shared<int>(0)),
        acks.Fn(), {});
    ASSERT_TRUE(s.ok());
    std::mutex mu;
    std::condition_variable more;
    std::deque<std::pair<int, component::scanner::AckFn>> queue;  // guarded by mu
    bool done = false;                                            // guarded by mu
    int answered = 0;                                             // guarded by mu
    bool heard_early = false;                                     // guarded by mu
    std::vector<std::thread> ackers;
    for (int k = 0; k < kAckers; ++k) {
      ackers.emplace_back([&] {
        for (;;) {
          std::pair<int, component::scanner::AckFn> item;
          {
            std::unique_lock<std::mutex> lock(mu);
            more.wait(lock, [&] { return !queue.empty() || done; });
            if (queue.empty()) return;
            item = std::move(queue.front());
            queue.pop_front();
            // Nothing reaches the source before the last answer, unless a failure came.
            if (nacked < 0 && !acks.Get().empty()) heard_early = true;
          }
          EXPECT_FALSE(Ack(item.second, item.first == nacked ? Error("rejected") : Error()));
          std::lock_guard<std::mutex> lock(mu);
          ++answered;
        }
      });
    }
    int read = 0;
    for (;;) {
      Result<NextResult> r = vt::core::RunSync((*s)->Next(Context::Background()));
      if (!r.ok()) {
        EXPECT_EQ(r.error().message(), kEnd);
        break;
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        queue.emplace_back(read++, std::move(r->ack));
      }
      more.notify_one();
    }
    EXPECT_FALSE(vt::core::RunSync((*s)->Close(Context::Background())));
    {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
    }
    more.notify_all();
    for (std::thread& t : ackers) t.join();
    EXPECT_EQ(read, kLines);
    EXPECT_EQ(answered, kLines);
    EXPECT_FALSE(heard_early);
    EXPECT_EQ(acks.Get(), std::vector<std::string>{nacked < 0 ? "ok" : "rejected"});
  }
}

}  // namespace
}  // namespace morva::impl::scanner
