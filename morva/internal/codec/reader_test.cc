// Reader codecs through GetReader: the name grammar and its errors, the `auto` table, what each
// codec cuts from streams (tool-made files among them, read through a file source), and how the
// stream's acknowledgement follows batches and Close.

#include "morva/internal/codec/reader.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/codec/deprecated.h"
#include "morva/internal/codec/read_limit.h"
#include "morva/internal/component/component.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/impl/pure/algorithms.h"
#include "morva/internal/impl/scanner/register.h"
#include "morva/internal/impl/scanner/testing/sources.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/value/json.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::codec {
namespace {

using component::scanner::NextResult;
using impl::scanner::testing::FileSource;
using impl::scanner::testing::SourceAcks;
using impl::scanner::testing::Text;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;

// Readers report the end of a stream as an error as well, so the tests compare message text with
// this one to tell a full read from a failure.
const std::string kEnd = component::ErrTypeClosed().message();

// What one pass over a reader gave. `batches` is nested by batch, while `meta` is flat with one
// entry per message, so the two line up by index just when each batch holds one message. `end`
// stays empty if the pass stopped at its call limit.
struct ReadRun {
  std::vector<std::vector<std::string>> batches;  // each message as bytes
  std::vector<std::vector<std::string>> meta;     // row_number/row_empty/row_parse_error
  std::string end;
  // acks[i] belongs to batches[i]. They are stored uncalled, so that a test can choose the order
  // and the outcome.
  std::vector<ReaderAckFn> acks;
};

// Gives "-" for an absent key, which keeps a missing row_parse_error distinct from one that is set
// but empty.
std::string Meta(const message::Part& p, std::string_view key) {
  const value::Value* v = p.MetaGet(key);
  return v ? p.MetaGetStr(key) : "-";
}

// Calls Next until it returns an error, whose message becomes `end`. The limit bounds a reader
// that would go on for ever: `end` is then empty and a comparison with kEnd fails. It neither
// acknowledges batches nor closes the reader; both are left to the caller.
ReadRun ReadAll(Reader& r, size_t limit = 100) {
  ReadRun out;
  for (size_t i = 0; i < limit; ++i) {
    Result<NextResult> got = vt::core::RunSync(r.Next(Context::Background()));
    if (!got.ok()) {
      out.end = got.error().message();
      break;
    }
    std::vector<std::string> msgs;
    for (size_t j = 0; j < got->batch.Len(); ++j) {
      message::Part p = got->batch.At(j);
      msgs.push_back(std::string(p.AsBytes().view()));
      out.meta.push_back({Meta(p, "row_number"), Meta(p, "row_empty"), Meta(p, "row_parse_error")});
    }
    out.batches.push_back(std::move(msgs));
    out.acks.push_back(got->ack);
  }
  return out;
}

// Runs one acknowledgement to its end. The default Error() means success, and the returned error
// is that of the acknowledgement call itself, so callers expect it to be false even where the
// stream was rejected.
Error Ack(const ReaderAckFn& fn, Error err = Error()) {
  return vt::core::RunSync(fn(Context::Background(), std::move(err)));
}

Error CloseReader(Reader& r) { return vt::core::RunSync(r.Close(Context::Background())); }

std::string Gzip(std::string_view plain) {
  // The lookup by name below needs the algorithms registered first. This runs on every call, so
  // registering them again has to be harmless.
  impl::pure::RegisterBaseAlgorithms();
  Result<impl::pure::CompressFunc> gz = impl::pure::strToCompressFunc("gzip");
  EXPECT_TRUE(gz.ok());
  Result<std::string> out = (*gz)(6, plain);
  EXPECT_TRUE(out.ok());
  return *out;
}

// Gives the error of the name alone, or "" when it is accepted. The constructor is not called, so
// faults that show when a stream opens do not appear here.
std::string GrammarError(const std::string& name) {
  Result<ReaderConstructor> c = GetReader(name, ReaderConfig{});
  return c.ok() ? "" : c.error().message();
}

TEST(ReaderCodecs, NameGrammarAndParameterErrors) {
  // An empty second string means the name is accepted. Whole names such as `csv-gzip` and `auto`
  // are refused inside a chain, and `lines/` fails on the empty element after its slash. The
  // delimiter of `csv:` is counted in characters, not bytes: the two bytes C3 A9 are one UTF-8
  // character and pass, while `ab` is two and fails.
  const std::pair<std::string, std::string> cases[] = {
      {"lines", ""},
      {"csv-gzip", ""},
      {"tar-gzip", ""},
      {"auto", ""},
      {"gzip/skipbom/lines", ""},
      {"lines/multipart/multipart", ""},
      {"csv:\xC3\xA9", ""},
      {"regex:(", ""},  // compiled when a stream opens
      {"gzip/csv-gzip", "codec was not recognised: csv-gzip"},
      {"gzip", "codec was not recognised: [gzip]"},
      {"gzip/skipbom", "codec was not recognised: [gzip skipbom]"},
      {"lines/gzip", "unable to follow codec 'lines' with 'gzip'"},
      {"lines/csv", "unable to follow codec 'lines' with 'csv'"},
      {"lines/multipart/gzip", "unable to follow codec 'multipart' with 'gzip'"},
      {"multipart", "unable to codec 'multipart' must be preceded by a structured codec"},
      {"gzip/multipart", "unable to codec 'multipart' must be preceded by a structured codec"},
      {"", "codec was not recognised: "},
      {"lines/", "codec was not recognised: "},
      {"gzip/auto", "codec was not recognised: auto"},
      {"LINES", "codec was not recognised: LINES"},
      {"delim:", "custom delimiter codec requires a non-empty delimiter"},
      {"csv:", "csv codec requires a non-empty delimiter"},
      {"csv:ab", "csv codec requires a single character delimiter"},
      {"csv-safe:", "csv-safe codec requires a non-empty delimiter"},
      {"csv-safe:ab", "csv-safe codec requires a single character delimiter"},
      {"regex:", "regex codec requires a non-empty delimiter"},
      {"avro-ocf:", "avro-ocf codec requires a non-empty marshaler"},
      {"avro-ocf:marshaler=xml", "avro-ocf codec requires a non-empty marshaler"},
      {"chunker:x", "invalid chunk size for chunker codec: parsing \"x\": invalid syntax"},
      {"chunker:99999999999999999999",
       "invalid chunk size for chunker codec: parsing \"99999999999999999999\": value out of "
       "range"},
      {"chunker:0", "chunker codec requires a chunk size of at least 1, got 0"},
      {"chunker:-3", "chunker codec requires a chunk size of at least 1, got -3"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(GrammarError(name), want) << name;
}

TEST(ReaderCodecs, AutoChoosesByPathSuffix) {
  // Suffixes are compared with case, against the end of the whole path: `x.CSV` and `a.csv/x` both
  // fall through to `all-bytes`. A bare `.gz` says nothing of what is inside, so it falls through
  // too.
  const std::pair<std::string, std::string> cases[] = {
      {"d/x.tar.gz", "gzip/tar"}, {"x.tar.gzip", "gzip/tar"}, {"x.tgz", "gzip/tar"},
      {"x.csv.gz", "gzip/csv"},   {"x.csv.gzip", "gzip/csv"}, {"a.b/x.csv", "csv"},
      {"x.tar", "tar"},           {"x.avro", "avro-ocf"},     {"x.CSV", "all-bytes"},
      {"x.gz", "all-bytes"},      {"a.csv/x", "all-bytes"},   {"", "all-bytes"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(AutoCodecName(path), want) << path;
}

// One stream and what a codec must make of it: `want` lists the batches, each a list of message
// bytes, and `end` the message of the error that stops the reads.
struct Cut {
  std::string codec;
  std::string input;
  std::vector<std::vector<std::string>> want;
  std::string end = kEnd;
  // Passed on as MaxScanTokenSize, so it matters for the `lines`, `delim:` and `regex:` rows.
  int64_t max = 1000000;
};

TEST(ReaderCodecs, CutStreams) {
  // A delimiter at the very end adds no empty message, but one in the middle does: "a,,b," gives
  // a, "" and b. The size limit counts the delimiter: with a limit of 10, nine x and a newline
  // fit, ten x and a newline do not. A regex match starts a segment, so text before the first
  // match is a segment of its own. `multipart` ends a batch at an empty message and drops it, and
  // several in a row make no empty batch.
  const Cut cases[] = {
      {"lines", "a\r\nb\n\nc", {{"a"}, {"b"}, {""}, {"c"}}},
      {"lines", "a\n", {{"a"}}},
      {"lines", "", {}},
      {"delim:,", "a,,b,", {{"a"}, {""}, {"b"}}},
      {"regex:(?m)^X", "X1\nX2\n", {{"X1\n"}, {"X2\n"}}},
      {"regex:(?m)^X", "pre\nX1", {{"pre\n"}, {"X1"}}},
      {"regex:\\AX", "X1\nX2\n", {{"X1\nX2\n"}}},
      {"chunker:3", "1234567", {{"123"}, {"456"}, {"7"}}},
      {"chunker:3", "123456", {{"123"}, {"456"}}},
      {"lines", std::string(9, 'x') + "\n", {{std::string(9, 'x')}}, kEnd, 10},
      {"lines", std::string(10, 'x') + "\n", {}, "token too long", 10},
      {"delim:,", std::string(9, 'x') + ",", {{std::string(9, 'x')}}, kEnd, 10},
      {"delim:,", std::string(10, 'x') + ",", {}, "token too long", 10},
      {"regex:(?m)^X", "X" + std::string(10, 'y'), {}, "token too long", 10},
      {"csv", "a,b\n1,2\n3,4\n", {{R"({"a":"1","b":"2"})"}, {R"({"a":"3","b":"4"})"}}},
      {"csv:;", "a;b\n1;2\n", {{R"({"a":"1","b":"2"})"}}},
      {"csv", "a,b\n1,2,3\n", {}, "record on line 2: wrong number of fields"},
      {"csv", "", {}, "csv stream holds no header row"},
      {"all-bytes", "abc\ndef", {{"abc\ndef"}}},
      {"skipbom/lines", "\xEF\xBB\xBFx\ny", {{"x"}, {"y"}}},
      {"skipbom/all-bytes", "\xFF\xFE", {{""}}},
      {"skipbom/all-bytes",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "a",
       {{"\xEF\xBB\xBF"
         "a"}}},
      {"skipbom/all-bytes", std::string("\xFF\xFE\x00\x00z", 5), {{"z"}}},
      {"lines/multipart", "a\nb\n\n\nc\n", {{"a", "b"}, {"c"}}},
      {"lines/multipart", "\n\na\n", {{"a"}}},
  };
  for (const Cut& c : cases) {
    // The input is shown as JSON so that line breaks and control bytes can be read in a failure.
    SCOPED_TRACE(c.codec + " on " + value::EncodeJSON(value::Value::String(c.input)).value());
    Result<ReaderConstructor> ctor = GetReader(c.codec, ReaderConfig{c.max});
    ASSERT_TRUE(ctor.ok()) << ctor.error().message();
    SourceAcks acks;
    // Shared with the source, because the source itself moves into the reader and can't be asked
    // afterwards how often it was closed.
    auto closes = std::make_shared<int>(0);
    // Two bytes per read put markers across read boundaries: "a\r\nb" arrives as "a\r" and then
    // "\nb", and a three-byte UTF-8 mark takes two reads. Codecs must join these pieces before
    // they decide.
    Result<ReaderPtr> r = (*ctor)("x", Text(c.input, 2, Error(), closes), acks.Fn());
    ASSERT_TRUE(r.ok()) << r.error().message();
    ReadRun run = ReadAll(**r);
    EXPECT_EQ(run.batches, c.want);
    EXPECT_EQ(run.end, c.end);
    for (const ReaderAckFn& a : run.acks) EXPECT_FALSE(Ack(a));
    EXPECT_FALSE(CloseReader(**r));
    EXPECT_EQ(*closes, 1);
    // The source hears one result. A failed read passes its own message on, and the later Close
    // must not add "service shutting down" to it.
    std::vector<std::string> want_acks = {c.end == kEnd ? "ok" : c.end};
    EXPECT_EQ(acks.Get(), want_acks);
  }
}

TEST(ReaderCodecs, RegexPatternFailsWhenAStreamOpens) {
  // The name is accepted although the pattern is broken, since nothing compiles it until the
  // constructor gets a stream.
  Result<ReaderConstructor> ctor = GetReader("regex:(", ReaderConfig{});
  ASSERT_TRUE(ctor.ok());
  SourceAcks acks;
  Result<ReaderPtr> r = (*ctor)("x", Text("abc"), acks.Fn());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("missing )"), std::string::npos) << r.error().message();
  // When construction fails, the error travels in the returned Result and the acknowledgement is
  // not called, so the caller hears of the failure once and not twice.
  EXPECT_TRUE(acks.Get().empty());
}

TEST(ReaderCodecs, CSVSafeTurnsRowFailuresIntoMessages) {
  Result<ReaderConstructor> ctor = GetReader("csv-safe", ReaderConfig{});
  ASSERT_TRUE(ctor.ok());
  SourceAcks acks;
  Result<ReaderPtr> r = (*ctor)("x", Text("a,b\n1,2\n1,2,3\n ,x\n"), acks.Fn());
  ASSERT_TRUE(r.ok());
  ReadRun run = ReadAll(**r);
  EXPECT_EQ(run.end, kEnd);
  // The row with three fields becomes an empty object in its own place, and the row after it is
  // still read. Plain `csv` ends at such a row.
  std::vector<std::vector<std::string>> want = {
      {R"({"a":"1","b":"2"})"}, {"{}"}, {R"({"a":" ","b":"x"})"}};
  EXPECT_EQ(run.batches, want);
  // Row numbers count the header as row 1, so the first data row is 2, in step with the line named
  // in the parse error.
  std::vector<std::vector<std::string>> want_meta = {
      {"2", "false", "-"},
      {"3", "false", "record on line 3: wrong number of fields"},
      {"4", "true", "-"}};
  EXPECT_EQ(run.meta, want_meta);
  for (const ReaderAckFn& a : run.acks) EXPECT_FALSE(Ack(a));
  EXPECT_FALSE(CloseReader(**r));
  EXPECT_EQ(acks.Get(), std::vector<std::string>{"ok"});
}

// A stream that fails ends the tolerant CSV reader and rejects the stream, instead of giving
// error rows for ever.
TEST(ReaderCodecs, CSVSafeEndsOnAStreamFailure) {
  Result<ReaderConstructor> ctor = GetReader("csv-safe", ReaderConfig{});
  ASSERT_TRUE(ctor.ok());
  SourceAcks acks;
  // The source hands out 3 bytes per read and, once its text is used up, fails with this error
  // instead of ending.
  Result<ReaderPtr> r = (*ctor)("x", Text("a,b\n1,2\n", 3, Error("disk gone")), acks.Fn());
  ASSERT_TRUE(r.ok());
  ReadRun run = ReadAll(**r, 10);
  // The row before the failure was complete, so it is still delivered. Its acknowledgement is not
  // called in this test: the read failure alone rejects the stream.
  EXPECT_EQ(run.batches.size(), 1u);
  EXPECT_EQ(run.end, "disk gone");
  // The failure has to stick. Reading on returns the same error and no rows, and the source still
  // hears of it once.
  ReadRun again = ReadAll(**r, 10);
  EXPECT_TRUE(again.batches.empty());
  EXPECT_EQ(again.end, "disk gone");
  EXPECT_FALSE(CloseReader(**r));
  EXPECT_EQ(acks.Get(), std::vector<std::string>{"disk gone"});
}

// A source read that gives up (a wait cancelled) at any offset costs nothing: the reader
// returns ErrTimeout once and then goes on where it was, with the same messages in the end.
TEST(ReaderCodecs, AReadThatGivesUpLosesNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"lines", "ab\ncd\n\nef"},
      {"csv", "a,b\n\"1\n2\",3\n4,5\n"},
      {"csv-safe", "a,b\n1,2,3\n4,5\n"},
      {"all-bytes", "abcdefg"},
      {"lines/multipart", "a\nb\n\nc\n"},
      {"chunker:3", "abcdefg"},
      {"skipbom/csv",
       "\xEF\xBB\xBF"
       "a\n1\n"},
      // Two members, so that the decoder also gives up between them.
      {"gzip/lines", Gzip("ab\ncd\n") + Gzip("\nef")},
      {"pgzip/csv", Gzip("a,b\n1,2\n3,4\n")},
  };
  for (const auto& [codec, input] : cases) {
    Result<ReaderConstructor> ctor = GetReader(codec, ReaderConfig{});
    ASSERT_TRUE(ctor.ok());
    // Reads the input through a new source and reader, with one give-up at the chosen offset or
    // none, and returns what was read. The source must hear success, which takes an
    // acknowledgement of every batch, so ReadPastTimeouts has to do that as it reads.
    auto read = [&](std::optional<size_t> timeout_at, int* timeouts) {
      SourceAcks acks;
      // One byte per read makes every offset a boundary between reads, so a give-up can land
      // inside a quoted field, a mark or a gzip header.
      auto src = std::make_unique<impl::scanner::testing::TextSource>(input, 1);
      // Set before the move below, after which the reader owns the source.
      if (timeout_at) src->TimeOutAt(*timeout_at);
      Result<ReaderPtr> r = (*ctor)("x", std::move(src), acks.Fn());
      EXPECT_TRUE(r.ok());
      auto got = impl::scanner::testing::ReadPastTimeouts(**r, timeouts);
      EXPECT_FALSE(CloseReader(**r));
      EXPECT_EQ(acks.Get(), std::vector<std::string>{"ok"}) << codec;
      return got;
    };
    int none = 0;
    // The run without a give-up is the yardstick: a byte lost or read twice in a later run shows
    // up as a difference from it.
    const auto want = read(std::nullopt, &none);
    // The bound is inclusive so that the read which would find the end gives up as well: 7 bytes
    // take offsets 0 to 7, which is eight runs. For the gzip rows the offsets count compressed
    // bytes.
    for (size_t at = 0; at <= input.size(); ++at) {
      int timeouts = 0;
      EXPECT_EQ(read(at, &timeouts), want) << codec << " giving up at " << at;
      EXPECT_EQ(timeouts, 1) << codec << " giving up at " << at;
    }
  }
}

TEST(ReaderCodecs, AllBytesHoldsNoMoreThanTheCap) {
  // The cap applies to the process and not to one reader, so the old value is kept and put back at
  // the end for the tests that follow.
  const int64_t before = MaxStreamBytes();
  SetMaxStreamBytes(8);
  // The cap is inclusive: 8 bytes pass under a cap of 8, and the ninth fails the whole stream
  // without giving a partial message.
  for (const auto& [input, want_end] : std::vector<std::pair<std::string, std::string>>{
           {"12345678", kEnd}, {"123456789", ErrStreamTooLarge(8).message()}}) {
    Result<ReaderConstructor> ctor = GetReader("all-bytes", ReaderConfig{});
    ASSERT_TRUE(ctor.ok());
    SourceAcks acks;
    Result<ReaderPtr> r = (*ctor)("x", Text(input), acks.Fn());
    ASSERT_TRUE(r.ok());
    ReadRun run = ReadAll(**r);
    EXPECT_EQ(run.end, want_end);
    for (const ReaderAckFn& a : run.acks) EXPECT_FALSE(Ack(a));
    EXPECT_FALSE(CloseReader(**r));
    EXPECT_EQ(acks.Get(), std::vector<std::string>{want_end == kEnd ? "ok" : want_end});
  }
  SetMaxStreamBytes(before);
}

// Every order of the acknowledgements of two batches and Close, each batch acknowledged with
// success or with an error: the source hears exactly once, with the first failure, else with
// success once everything is acknowledged and the end was read.
TEST(ReaderCodecs, SourceAcknowledgedOnceInEveryOrder) {
  for (const std::string codec : {"lines", "lines/multipart", "chunker:2", "skipbom/csv"}) {
    // Each input is shaped to give exactly two batches with its codec: `multipart` needs a blank
    // line between them, and the CSV input starts with a header row, which yields no batch.
    const std::string input = codec == "skipbom/csv"       ? "h\n1\n2\n"
                              : codec == "lines/multipart" ? "1\n\n2\n"
                                                           : "1\n2\n";
    // Bit 0 fails batch 0 and bit 1 fails batch 1, so the four masks cover every mix of success
    // and failure. With six orders, that makes 24 runs per codec.
    for (int fail_mask = 0; fail_mask < 4; ++fail_mask) {
      // The order must start sorted: std::next_permutation returns false after the last
      // arrangement, so from a sorted start the loop visits all six.
      std::vector<int> order = {0, 1, 2};  // 0 and 1 the batches, 2 Close
      do {
        SCOPED_TRACE(codec + " order " + std::to_string(order[0]) + std::to_string(order[1]) +
                     std::to_string(order[2]) + " failures " + std::to_string(fail_mask));
        Result<ReaderConstructor> ctor = GetReader(codec, ReaderConfig{});
        ASSERT_TRUE(ctor.ok());
        SourceAcks acks;
        Result<ReaderPtr> r = (*ctor)("x", Text(input), acks.Fn());
        ASSERT_TRUE(r.ok());
        // The end is read before any step runs, so a Close that comes first does not count as
        // closing early and leaves the result to the batches.
        ReadRun run = ReadAll(**r);
        ASSERT_EQ(run.batches.size(), 2u);
        ASSERT_EQ(run.end, kEnd);
        std::string first_failure;
        for (int step : order) {
          if (step == 2) {
            EXPECT_FALSE(CloseReader(**r));
            continue;
          }
          bool fail = (fail_mask >> step) & 1;
          // First means first in the order of the steps, not by batch number. With order 1, 2, 0
          // and both failing, the source must hear "nack 1", and the later "nack 0" must change
          // nothing.
          if (fail && first_failure.empty()) first_failure = "nack " + std::to_string(step);
          (void)Ack(run.acks[step], fail ? Error("nack " + std::to_string(step)) : Error());
        }
        std::vector<std::string> want = {first_failure.empty() ? "ok" : first_failure};
        EXPECT_EQ(acks.Get(), want);
      } while (std::next_permutation(order.begin(), order.end()));
    }
  }
}

// Acknowledgements from several threads at once, racing Close: the source hears once.
TEST(ReaderCodecs, ConcurrentAcknowledgementsReachTheSourceOnce) {
  std::string input;
  // A blank line after every fifth number gives `lines/multipart` 40 batches of five, while
  // `lines` gives 240 messages with the empty ones counted.
  for (int i = 0; i < 200; ++i) input += std::to_string(i) + (i % 5 == 4 ? "\n\n" : "\n");
  for (const std::string codec : {"lines", "lines/multipart", "csv-safe"}) {
    // A flag rather than an index: at -1 every batch succeeds, at 0 the middle one fails.
    for (int failing = -1; failing < 1; ++failing) {
      Result<ReaderConstructor> ctor = GetReader(codec, ReaderConfig{});
      ASSERT_TRUE(ctor.ok());
      SourceAcks acks;
      Result<ReaderPtr> r = (*ctor)("x", Text(input, 64), acks.Fn());
      ASSERT_TRUE(r.ok());
      // The default limit of 100 calls would stop short of the 240 batches of `lines`.
      ReadRun run = ReadAll(**r, 1000);
      ASSERT_EQ(run.end, kEnd);
      ASSERT_GT(run.acks.size(), 10u);
      std::vector<std::thread> threads;
      for (size_t t = 0; t < 4; ++t) {
        // Thread t takes the batches t, t+4, t+8 and so on, so each acknowledgement is called
        // exactly once. `t` is captured by value because the loop goes on changing it, and `run`
        // by reference because it outlives the threads, which are joined below.
        threads.emplace_back([&run, t, failing] {
          for (size_t i = t; i < run.acks.size(); i += 4) {
            bool fail = failing >= 0 && i == run.acks.size() / 2;
            (void)Ack(run.acks[i], fail ? Error("nack") : Error());
          }
        });
      }
      EXPECT_FALSE(CloseReader(**r));
      // Whichever thread acknowledges last settles the result, so it can be looked at only after
      // all have been joined.
      for (std::thread& t : threads) t.join();
      EXPECT_EQ(acks.Get(), std::vector<std::string>{failing >= 0 ? "nack" : "ok"}) << codec;
    }
  }
}

TEST(ReaderCodecs, CloseBeforeTheEndRejectsTheStream) {
  for (const std::string codec : {"lines", "all-bytes", "lines/multipart", "csv"}) {
    Result<ReaderConstructor> ctor = GetReader(codec, ReaderConfig{});
    ASSERT_TRUE(ctor.ok());
    SourceAcks acks;
    Result<ReaderPtr> r = (*ctor)("x", Text("a,b\n1,2\n"), acks.Fn());
    ASSERT_TRUE(r.ok());
    // No Next has been called yet, so even for `csv` the header row is still unread and closing
    // rejects the stream.
    EXPECT_FALSE(CloseReader(**r));
    EXPECT_EQ(acks.Get(), std::vector<std::string>{"service shutting down"}) << codec;
  }
  // all-bytes closed after its one message was read leaves the source to that message.
  Result<ReaderConstructor> ctor = GetReader("all-bytes", ReaderConfig{});
  ASSERT_TRUE(ctor.ok());
  SourceAcks acks;
  Result<ReaderPtr> r = (*ctor)("x", Text("abc"), acks.Fn());
  ASSERT_TRUE(r.ok());
  // A limit of 1 stops before the end is reported, yet the one message already holds the whole
  // stream, so Close does not count as early.
  ReadRun run = ReadAll(**r, 1);
  EXPECT_FALSE(CloseReader(**r));
  EXPECT_TRUE(acks.Get().empty());
  EXPECT_FALSE(Ack(run.acks[0]));
  EXPECT_EQ(acks.Get(), std::vector<std::string>{"ok"});
}

// The deprecated fields: `codec` wins over `scanner`, `max_buffer` 0 stands for 1000000, and
// without `codec` the configured (or default) scanner reads.
TEST(ReaderCodecs, DeprecatedFieldsChooseTheCodecOrTheScanner) {
  // A static local is set up once per process, so the scanners are not registered a second time if
  // the test runs again in the same process.
  static const Error registered = impl::scanner::RegisterScanners(*bundle::GlobalEnvironment());
  ASSERT_FALSE(registered);
  // Twenty bytes are over a limit of 10 and far under 1000000. A `max_buffer` of 0 taken literally
  // would fail on this line too.
  const std::string line(20, 'x');
  struct Bridge {
    std::string conf, input;
    std::vector<std::vector<std::string>> want;
    std::string end = kEnd;
  };
  const Bridge cases[] = {
      {R"({"codec":"delim:,","scanner":{"chunker":{"size":1}}})", "ab,c", {{"ab"}, {"c"}}},
      {R"({"codec":"lines","max_buffer":0})", line + "\n", {{line}}},
      {R"({"codec":"lines","max_buffer":10})", line + "\n", {}, "token too long"},
      {R"({})", "a\nb", {{"a"}, {"b"}}},
      {R"({"scanner":{"chunker":{"size":3}}})", "abcd", {{"abc"}, {"d"}}},
  };
  // The argument names the scanner used when the config has neither field, which the `{}` case
  // shows by splitting at newlines.
  docs::FieldSpec spec = docs::FieldComponent().WithChildren(DeprecatedCodecFields("lines"));
  manager::mock::ManagerPtr mgr = manager::mock::NewManager();
  for (const Bridge& c : cases) {
    SCOPED_TRACE(c.conf);
    Result<value::Value> v = value::DecodeJSON(c.conf);
    ASSERT_TRUE(v.ok());
    Result<docs::ParsedConfig> pc = docs::ParseComponentConfig(spec, *v);
    ASSERT_TRUE(pc.ok()) << pc.error().message();
    Result<DeprecatedFallbackCodecPtr> codec = DeprecatedCodecFromParsed(*pc, *mgr);
    ASSERT_TRUE(codec.ok()) << codec.error().message();
    SourceAcks acks;
    Result<ReaderPtr> r = (*codec)->Create(Text(c.input), acks.Fn(), {"x"});
    ASSERT_TRUE(r.ok()) << r.error().message();
    ReadRun run = ReadAll(**r);
    EXPECT_EQ(run.batches, c.want);
    EXPECT_EQ(run.end, c.end);
    // The reader is closed before the codec that made it. The batches stay unacknowledged here, so
    // what the source hears is not checked.
    EXPECT_FALSE(CloseReader(**r));
    EXPECT_FALSE(vt::core::RunSync((*codec)->Close(Context::Background())));
  }
  Result<value::Value> bad = value::DecodeJSON(R"({"codec":"bogus"})");
  Result<docs::ParsedConfig> pc = docs::ParseComponentConfig(spec, *bad);
  // Parsing the config does not look into the codec name. The unknown name is refused when the
  // codec is built from the parsed config, with no fallback to the default scanner.
  ASSERT_TRUE(pc.ok());
  Result<DeprecatedFallbackCodecPtr> codec = DeprecatedCodecFromParsed(*pc, *mgr);
  ASSERT_FALSE(codec.ok());
  EXPECT_EQ(codec.error().message(), "codec was not recognised: bogus");
}

// Files made by the standard tools, read by name.
class ToolMadeFiles : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_ / "d"); }

  std::string Path(const std::string& name) const { return dir_.File(name); }
  // Binary mode keeps the bytes exactly as given. The stream is a temporary, so the file is
  // flushed and closed by the end of the statement and the tools run next see all of it.
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  // The command runs in a child shell, so the `cd` does not move the test process. A failed ASSERT
  // leaves just this helper, and the calling test goes on.
  void Sh(const std::string& cmd) const {
    std::string full = "cd '" + dir_.path() + "' && " + cmd;
    ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
  }
  // Reads a file to its end, acknowledges every batch with success and closes the reader. ASSERT
  // can't be used in a function that returns a value, so a failed step is recorded and an empty
  // run returned.
  ReadRun ReadFile(const std::string& codec, const std::string& name, SourceAcks* acks) const {
    Result<ReaderConstructor> ctor = GetReader(codec, ReaderConfig{});
    EXPECT_TRUE(ctor.ok()) << ctor.error().message();
    if (!ctor.ok()) return {};
    Result<ReaderPtr> r = (*ctor)(Path(name), std::make_unique<FileSource>(Path(name)), acks->Fn());
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return {};
    ReadRun run = ReadAll(**r);
    for (const ReaderAckFn& a : run.acks) EXPECT_FALSE(Ack(a));
    EXPECT_FALSE(CloseReader(**r));
    return run;
  }

  vt::core::testing::TempDir dir_{"codec_reader_test"};
};

TEST_F(ToolMadeFiles, CodecsReadWhatTheToolsWrite) {
  Write("rows.csv", "name,n\n\"a, b\",1\n\"say \"\"hi\"\"\",2\n");
  // The archive is made while d is still empty, so arch.tar holds a directory entry and the CSV.
  // Writing d/f before this line would add a third message to the checks of arch.tgz.
  Sh("gzip -k rows.csv && cp rows.csv.gz rows.gz && tar -cf arch.tar d rows.csv && "
     "gzip -c arch.tar > arch.tgz && cp arch.tgz arch.tar.gz");
  Write("d/f", "hi");
  Sh("tar -cf files.tar d");
  Write("multi.txt", "a\nb\n\nc\n");
  Write("seven", "1234567");
  // The octal escapes write the bytes EF BB BF, the UTF-8 mark. Without `skipbom` they would be
  // part of the first column name.
  Sh("printf '\\357\\273\\277x,y\\n1,2\\n' > bom.csv");
  // Keys come out in sorted order, n before name, and not in the order of the columns.
  const std::string rows = R"({"n":"1","name":"a, b"})";
  const std::string rows2 = R"({"n":"2","name":"say \"hi\""})";
  struct FileCase {
    std::string codec, file;
    std::vector<std::vector<std::string>> want;
  };
  const FileCase cases[] = {
      {"gzip/csv", "rows.csv.gz", {{rows}, {rows2}}},
      {"pgzip/csv", "rows.csv.gz", {{rows}, {rows2}}},
      {"csv-gzip", "rows.csv.gz", {{rows}, {rows2}}},
      {"auto", "rows.csv.gz", {{rows}, {rows2}}},
      {"auto", "rows.csv", {{rows}, {rows2}}},
      {"auto", "files.tar", {{""}, {"hi"}}},
      {"tar", "files.tar", {{""}, {"hi"}}},
      {"lines/multipart", "multi.txt", {{"a", "b"}, {"c"}}},
      {"chunker:3", "seven", {{"123"}, {"456"}, {"7"}}},
      {"skipbom/csv", "bom.csv", {{R"({"x":"1","y":"2"})"}}},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.codec + " on " + c.file);
    SourceAcks acks;
    ReadRun run = ReadFile(c.codec, c.file, &acks);
    EXPECT_EQ(run.batches, c.want);
    EXPECT_EQ(run.end, kEnd);
    EXPECT_EQ(acks.Get(), std::vector<std::string>{"ok"});
  }
  // A tarball through auto: the (then empty) directory, then the CSV's bytes.
  for (const std::string name : {"arch.tgz", "arch.tar.gz"}) {
    SourceAcks acks;
    ReadRun run = ReadFile("auto", name, &acks);
    // Stops the test here if the count is wrong, since the lines below index both batches.
    ASSERT_EQ(run.batches.size(), 2u) << name;
    EXPECT_EQ(run.batches[0][0], "");
    EXPECT_EQ(run.batches[1][0], "name,n\n\"a, b\",1\n\"say \"\"hi\"\"\",2\n");
  }
  // x.gz is not one of auto's suffixes: the compressed bytes come whole.
  SourceAcks acks;
  ReadRun whole = ReadFile("auto", "rows.gz", &acks);
  ASSERT_EQ(whole.batches.size(), 1u);
  // These two bytes open every gzip stream, which shows that nothing was inflated.
  EXPECT_EQ(whole.batches[0][0].substr(0, 2), "\x1f\x8b");
}

// Inflated bytes count against the cap: a small file of zeros that inflates past it fails
// instead of being held.
TEST_F(ToolMadeFiles, GzipBombsStopAtTheCap) {
  // 16777216 zeros are 16 times the cap set below, while their gzip form is far smaller than the
  // cap. A failure therefore has to come from counting inflated bytes, not the bytes of the file.
  Sh("head -c 16777216 /dev/zero | gzip -9 > zeros.gz");
  const int64_t before = MaxStreamBytes();
  SetMaxStreamBytes(1 << 20);
  const std::string too_large = ErrStreamTooLarge(1 << 20).message();
  for (const std::string codec : {"gzip/all-bytes", "gzip/csv", "gzip/lines"}) {
    SourceAcks acks;
    ReadRun run = ReadFile(codec, "zeros.gz", &acks);
    // The zeros hold no newline, so `lines` reaches its own limit of 1000000 bytes before the cap
    // of 1048576 and fails with that error instead.
    const std::string want = codec == "gzip/lines" ? "token too long" : too_large;
    EXPECT_TRUE(run.batches.empty()) << codec;
    EXPECT_EQ(run.end, want) << codec;
    EXPECT_EQ(acks.Get(), std::vector<std::string>{want}) << codec;
  }
  SetMaxStreamBytes(before);
}

TEST_F(ToolMadeFiles, GzipOverAStreamThatIsNotGzipRejectsIt) {
  Write("plain.txt", "not gzip at all\n");
  SourceAcks acks;
  ReadRun run = ReadFile("gzip/lines", "plain.txt", &acks);
  EXPECT_TRUE(run.batches.empty());
  // The constructor succeeds, as the header is read by the first Next. The error therefore ends
  // the reads and reaches the source with the same text.
  EXPECT_EQ(run.end, "gzip: incorrect header check");
  EXPECT_EQ(acks.Get(), std::vector<std::string>{"gzip: incorrect header check"});
}

}  // namespace
}  // namespace morva::codec
