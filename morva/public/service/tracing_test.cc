// Tracing span mapping fields around plug-in inputs and outputs, with a recording tracer.

#include "morva/public/service/tracing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/tracing/tracing.h"
#include "morva/internal/value/json.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/message_test_util.h"
#include "pkg/core/executor.h"
#include "pkg/instrumentation/trace/trace.h"

namespace morva::pub::service {
namespace {

namespace trace = vt::instrumentation::trace;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// A W3C traceparent: version, trace id of 32 hex digits, parent span id of 16, then flags,
// separated by dashes. The two constants below repeat parts of it and must change with it.
constexpr const char* kParent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
constexpr uint64_t kParentSpan = 0xb7ad6b7169203331ULL;
// The last 16 of the trace id's 32 digits; the recorded span context keeps the id as two 64-bit
// halves, and trace_id is the low one.
constexpr uint64_t kParentTraceLow = 0x8448eb211c80319cULL;

// Keeps every line logged, with its level.
class CaptureLogger final : public log::Modular {
 public:
  // Held apart from the logger because derived loggers come and go: the fixture and each logger
  // made by WithArgs or WithFields point to this one list, so a line is seen whichever of them
  // logged it.
  struct Shared {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  explicit CaptureLogger(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  log::ModularPtr WithArgs(std::vector<value::Value>) const override {
    return std::make_shared<CaptureLogger>(s_);
  }
  log::ModularPtr WithFields(const std::map<std::string, std::string>&) const override {
    return std::make_shared<CaptureLogger>(s_);
  }
  void Logf(log::Level level, std::string_view format,
            std::initializer_list<vt::core::FmtArg> args) const override {
    std::lock_guard lock(s_->mu);
    // The level becomes a prefix of the line, so one string comparison in a test checks both the
    // level and the text.
    const char* name = level == log::Level::kError  ? "error: "
                       : level == log::Level::kWarn ? "warn: "
                                                    : "other: ";
    s_->lines.push_back(name + vt::core::SprintfArgs(format, args));
  }
  [[noreturn]] void Fatalf(std::string_view,
                           std::initializer_list<vt::core::FmtArg>) const override {
    // The function is declared noreturn, so it must not come back to its caller; a fatal log line
    // ends the whole test process.
    std::abort();
  }

 private:
  std::shared_ptr<Shared> s_;
};

// Each Read makes a new message from the same content and never reports an end, so a test decides
// by its calls how much is read. The acknowledgement just succeeds.
class FixedInput final : public Input {
 public:
  explicit FixedInput(std::string content) : content_(std::move(content)) {}
  Task<Error> Connect(Context) override { co_return Error(); }
  Task<Error> Close(Context) override { co_return Error(); }
  Task<Result<ReadResult>> Read(Context) override {
    ReadResult r;
    r.msg = Message(content_);
    r.ack = [](Context, Error) -> Task<Error> { co_return Error(); };
    co_return r;
  }

 private:
  std::string content_;
};

// Returns the whole list as one batch at each read. An empty list gives a successful read of an
// empty batch, the edge case the batch wrapper has to let through.
class FixedBatchInput final : public BatchInput {
 public:
  explicit FixedBatchInput(std::vector<std::string> contents) : contents_(std::move(contents)) {}
  Task<Error> Connect(Context) override { co_return Error(); }
  Task<Error> Close(Context) override { co_return Error(); }
  Task<Result<BatchReadResult>> ReadBatch(Context) override {
    BatchReadResult r;
    for (const std::string& c : contents_) r.batch.push_back(Message(c));
    r.ack = [](Context, Error) -> Task<Error> { co_return Error(); };
    co_return r;
  }

 private:
  std::vector<std::string> contents_;
};

// What an output received, shared between the test and the output because the output itself
// disappears into a wrapper. Both vectors grow together, so index i in one belongs to index i in
// the other.
struct Written {
  std::vector<std::string> bytes;
  std::vector<std::string> meta;  // the "tp" metadata of each
};

class CollectOutput final : public Output {
 public:
  explicit CollectOutput(std::shared_ptr<Written> w) : w_(std::move(w)) {}
  Task<Error> Connect(Context) override { co_return Error(); }
  Task<Error> Close(Context) override { co_return Error(); }
  Task<Error> Write(Context, Message m) override {
    w_->bytes.emplace_back(m.AsBytes());
    // MetaGet returns a pair whose first member is the value, and just that is kept. The inject
    // tests set "tp" in their mapping and compare it here.
    w_->meta.push_back(m.MetaGet("tp").first);
    co_return Error();
  }

 private:
  std::shared_ptr<Written> w_;
};

class CollectBatchOutput final : public BatchOutput {
 public:
  explicit CollectBatchOutput(std::shared_ptr<Written> w) : w_(std::move(w)) {}
  Task<Error> Connect(Context) override { co_return Error(); }
  Task<Error> Close(Context) override { co_return Error(); }
  Task<Error> WriteBatch(Context, MessageBatch b) override {
    for (const Message& m : b) {
      w_->bytes.emplace_back(m.AsBytes());
      w_->meta.push_back(m.MetaGet("tp").first);
    }
    co_return Error();
  }

 private:
  std::shared_ptr<Written> w_;
};

// Gives the wrappers a manager with a recording tracer and a capturing logger. Conf puts that
// manager into the parsed configuration, the Scope takes tracer and logger from there, and the
// tests read the results back with SpanOf and Logs. GoogleTest makes a new fixture object for each
// test, so spans and lines don't leak from one to the next.
class TracingTest : public ::testing::Test {
 protected:
  // Has to run before a mapping is parsed; once for the suite is enough, as the name of the call
  // says.
  static void SetUpTestSuite() { StartMappingLanguageOnce(); }

  void SetUp() override {
    provider_ = std::make_shared<trace::RecordingTracerProvider>(trace::RecordingTracerConfig{});
    mgr_ = manager::mock::NewManager();
    mgr_->T = provider_;
    mgr_->L = std::make_shared<CaptureLogger>(logs_);
  }

  // The component's configuration holding the two tracing fields as given.
  ParsedConfig Conf(const std::string& json) {
    // The specification is built from the real field constructors, so a test's configuration
    // passes through the same definitions a component would use. Both fields are optional, which
    // is why "{}" parses.
    ConfigSpec spec;
    spec.Field(NewExtractTracingSpanMappingField());
    spec.Field(NewInjectTracingSpanMappingField());
    Result<value::Value> v = value::DecodeJSON(json);
    EXPECT_TRUE(v.ok());
    // If the JSON did not decode, an empty value is parsed instead: the failure has been noted
    // above, and dereferencing the failed result is avoided.
    std::pair<docs::ParsedConfig, Error> pc =
        docs::ParsedConfigFromAny(spec.impl()->spec.Config, v.ok() ? *v : value::Value());
    EXPECT_FALSE(pc.second) << pc.second.message();
    return WrapParsed(std::move(pc.first), mgr_);
  }

  static std::string Extract(const std::string& mapping) {
    // The mapping is encoded as a JSON string because mappings contain quotes themselves: root =
    // "text" has to arrive as "root = \"text\"" to keep the document valid.
    return "{\"extract_tracing_map\":" + *value::EncodeJSON(value::Value::String(mapping)) + "}";
  }
  static std::string Inject(const std::string& mapping) {
    return "{\"inject_tracing_map\":" + *value::EncodeJSON(value::Value::String(mapping)) + "}";
  }

  // The recorded span a message carries.
  static std::optional<trace::SpanData> SpanOf(const Message& m) {
    tracing::Span s = tracing::GetActiveSpan(PartOf(m));
    if (!s) return std::nullopt;
    // The cast tells a recorded span from another tracer's. A message without a span and one whose
    // span was not recorded both give nullopt, so tests that need a span check has_value() first.
    auto recorded = std::dynamic_pointer_cast<trace::RecordedSpan>(s.Otel());
    if (!recorded) return std::nullopt;
    return recorded->Data();
  }

  std::vector<std::string> Logs() {
    std::lock_guard lock(logs_->mu);
    // Returns a copy made under the lock, so a test can index it without holding the mutex.
    return logs_->lines;
  }

  std::shared_ptr<trace::RecordingTracerProvider> provider_;
  manager::mock::ManagerPtr mgr_;
  std::shared_ptr<CaptureLogger::Shared> logs_ = std::make_shared<CaptureLogger::Shared>();
};

TEST_F(TracingTest, FieldsAreOptionalAdvancedMappings) {
  ConfigField extract = NewExtractTracingSpanMappingField();
  EXPECT_EQ(extract.impl()->f.Name, "extract_tracing_map");
  EXPECT_TRUE(extract.impl()->f.Tarquish);
  EXPECT_TRUE(extract.impl()->f.IsOptional);
  EXPECT_TRUE(extract.impl()->f.IsAdvanced);
  EXPECT_EQ(extract.impl()->f.Version, "1.0.0");
  EXPECT_EQ(extract.impl()->f.Examples.size(), 2u);
  EXPECT_EQ(NewInjectTracingSpanMappingField().impl()->f.Name, "inject_tracing_map");
}

TEST_F(TracingTest, WithoutAMappingTheComponentComesBackUnwrapped) {
  auto in = std::make_shared<FixedInput>("x");
  Result<std::shared_ptr<Input>> got = WrapInputExtractTracingSpanMapping(Conf("{}"), "in", in);
  ASSERT_TRUE(got.ok());
  // Compares addresses, not behaviour: the very object passed in must come back, which shows that
  // no wrapper was put around it. The absent key and the empty text below take the same path in
  // ReadScope.
  EXPECT_EQ(got->get(), in.get());
  got = WrapInputExtractTracingSpanMapping(Conf(Extract("")), "in", in);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->get(), in.get());

  auto out = std::make_shared<CollectOutput>(std::make_shared<Written>());
  Result<std::shared_ptr<Output>> wrapped =
      WrapOutputExtractTracingSpanMapping(Conf("{}"), "out", out);
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(wrapped->get(), out.get());

  Result<std::shared_ptr<Input>> bad =
      WrapInputExtractTracingSpanMapping(Conf(Extract("root = ")), "in", in);
  // "root = " has nothing to assign, so the parse fails while wrapping and no read is needed to
  // see the error, which names the field.
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(),
              testing::StartsWith("failed to parse tarquish mapping 'extract_tracing_map': "));
}

TEST_F(TracingTest, AnExtractedTraceparentMakesTheReadSpanItsChild) {
  // Keys in any case; members that are not text are ignored.
  const std::string content = std::string(R"({"TraceParent":")") + kParent + R"(","n":5})";
  Result<std::shared_ptr<Input>> in = WrapInputExtractTracingSpanMapping(
      Conf(Extract("root = this")), "kafka", std::make_shared<FixedInput>(content));
  ASSERT_TRUE(in.ok()) << in.error().message();
  Result<ReadResult> read = vt::core::RunSync((*in)->Read(Context::Background()));
  ASSERT_TRUE(read.ok()) << read.error().message();
  // The mapping's result feeds the carrier and nothing else, so the content has to come out byte
  // for byte as it went in.
  EXPECT_EQ(read->msg.AsBytes(), content);
  std::optional<trace::SpanData> span = SpanOf(read->msg);
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(span->name, "input_kafka");
  // Parent span and trace id both come from kParent, which shows that the mixed-case key was found
  // and the number member "n" did no harm.
  EXPECT_EQ(span->parent_span_id, kParentSpan);
  EXPECT_EQ(span->context.trace_id, kParentTraceLow);
  EXPECT_TRUE(Logs().empty());
  // The read result was rebuilt by the wrapper, so this checks that the acknowledgement was
  // carried over and can still be called.
  ASSERT_TRUE(read->ack);
  EXPECT_FALSE(vt::core::RunSync(read->ack(Context::Background(), Error())));
}

// The failures come from different places: a result that is no object, an error while the mapping
// runs, and a deleted message. The outcome must be the same for them: read succeeds, content
// unchanged, no span, one error line.
TEST_F(TracingTest, AFailingExtractLeavesTheMessageAsRead) {
  struct Case {
    const char* mapping;
    const char* content;
    const char* log;
  } cases[] = {
      {"root = \"text\"", "{}", "error: Mapping failed for tracing span: "},
      {"root = [1]", "{}",
       "error: Mapping failed for tracing span: expected an object, got: array"},
      {"root = this.nope.uppercase()", "{}", "error: Mapping failed for tracing span: "},
      {"root = deleted()", "{}", "error: Mapping failed for tracing span: "},
  };
  for (const Case& c : cases) {
    // The list is shared by the cases of the loop; without clearing it, the check for exactly one
    // line would fail from the second case on.
    logs_->lines.clear();
    Result<std::shared_ptr<Input>> in = WrapInputExtractTracingSpanMapping(
        Conf(Extract(c.mapping)), "in", std::make_shared<FixedInput>(c.content));
    // These mappings parse, so wrapping succeeds and the failure can come only when a message is
    // read.
    ASSERT_TRUE(in.ok()) << in.error().message();
    Result<ReadResult> read = vt::core::RunSync((*in)->Read(Context::Background()));
    ASSERT_TRUE(read.ok()) << c.mapping;
    EXPECT_EQ(read->msg.AsBytes(), c.content);
    EXPECT_FALSE(SpanOf(read->msg).has_value()) << c.mapping;
    ASSERT_EQ(Logs().size(), 1u) << c.mapping;
    EXPECT_THAT(Logs()[0], testing::StartsWith(c.log));
  }
}

TEST_F(TracingTest, ABatchReadGivesEveryMessageItsOwnSpanFromTheFirst) {
  const std::string first = std::string(R"({"traceparent":")") + kParent + R"("})";
  Result<std::shared_ptr<BatchInput>> in = WrapBatchInputExtractTracingSpanMapping(
      Conf(Extract("root = this")), "b",
      std::make_shared<FixedBatchInput>(std::vector<std::string>{first, "not json", "{}"}));
  ASSERT_TRUE(in.ok()) << in.error().message();
  Result<BatchReadResult> read = vt::core::RunSync((*in)->ReadBatch(Context::Background()));
  ASSERT_TRUE(read.ok()) << read.error().message();
  ASSERT_EQ(read->batch.size(), 3u);
  // A set drops duplicates, so three ids at the end prove three separate spans, while the parent
  // is the same for all of them.
  std::set<uint64_t> span_ids;
  for (const Message& m : read->batch) {
    std::optional<trace::SpanData> span = SpanOf(m);
    ASSERT_TRUE(span.has_value());
    EXPECT_EQ(span->name, "input_b");
    EXPECT_EQ(span->parent_span_id, kParentSpan);
    span_ids.insert(span->context.span_id);
  }
  EXPECT_EQ(span_ids.size(), 3u);
  // "not json" could not have produced a carrier itself, yet it has a span: the mapping ran on the
  // first message and its carrier served the whole batch.
  EXPECT_EQ(read->batch[1].AsBytes(), "not json");

  // An empty batch passes through.
  Result<std::shared_ptr<BatchInput>> empty = WrapBatchInputExtractTracingSpanMapping(
      Conf(Extract("root = this")), "b",
      std::make_shared<FixedBatchInput>(std::vector<std::string>{}));
  ASSERT_TRUE(empty.ok());
  Result<BatchReadResult> none = vt::core::RunSync((*empty)->ReadBatch(Context::Background()));
  ASSERT_TRUE(none.ok());
  // The wrapper must return before it looks at the first message, since there is none to run the
  // mapping on.
  EXPECT_TRUE(none->batch.empty());
}

TEST_F(TracingTest, InjectWritesTheSpansFieldsIntoWhatIsSent) {
  auto written = std::make_shared<Written>();
  Result<std::shared_ptr<Output>> out =
      WrapOutputExtractTracingSpanMapping(Conf(Inject("meta tp = this.traceparent.or(\"none\")")),
                                          "o", std::make_shared<CollectOutput>(written));
  ASSERT_TRUE(out.ok()) << out.error().message();

  // A message with a span: its traceparent names that span.
  Message traced("payload");
  // Starts a span outside the wrapper and returns a part that carries it, along with the span,
  // whose ids are needed below for the expected text.
  std::pair<message::Part, tracing::Span> started =
      tracing::WithChildSpan(provider_, "op", PartOf(traced));
  Message with_span = WrapPart(started.first);
  ASSERT_FALSE(vt::core::RunSync((*out)->Write(Context::Background(), with_span)));
  // Without a span the mapping reads an empty object.
  ASSERT_FALSE(vt::core::RunSync((*out)->Write(Context::Background(), Message("plain"))));
  ASSERT_EQ(written->meta.size(), 2u);
  const trace::SpanContext sc = started.second.Otel()->GetSpanContext();
  // The text takes 55 characters: 2 for the version, 32 for the trace id, 16 for the span id, 2
  // for the flags and 3 dashes. With the terminating zero that fits in 64.
  char want[64];
  // Rebuilds the traceparent from the span's own ids. The trace id is printed as two halves padded
  // to 16 digits each; without the padding, a half with leading zeros would come out too short.
  std::snprintf(want, sizeof(want), "00-%016llx%016llx-%016llx-01",
                static_cast<unsigned long long>(sc.trace_id_high),
                static_cast<unsigned long long>(sc.trace_id),
                static_cast<unsigned long long>(sc.span_id));
  EXPECT_EQ(written->meta[0], want);
  // The message had no span, so this.traceparent was missing from the empty object and the
  // mapping's fallback applied.
  EXPECT_EQ(written->meta[1], "none");
  // The mapping assigns metadata only, so the payloads stay as they were, "plain" included, which
  // is not JSON.
  EXPECT_THAT(written->bytes, testing::ElementsAre("payload", "plain"));

  // A failing mapping is logged, and the message is still written unchanged.
  auto batch_written = std::make_shared<Written>();
  // Neither message has a span, so traceparent is missing and uppercase() has no text to work on:
  // the mapping parses but fails when run.
  Result<std::shared_ptr<BatchOutput>> failing = WrapBatchOutputExtractTracingSpanMapping(
      Conf(Inject("root = this.traceparent.uppercase()")), "o",
      std::make_shared<CollectBatchOutput>(batch_written));
  ASSERT_TRUE(failing.ok()) << failing.error().message();
  MessageBatch b{Message("a"), Message("b")};
  ASSERT_FALSE(vt::core::RunSync((*failing)->WriteBatch(Context::Background(), b)));
  EXPECT_THAT(batch_written->bytes, testing::ElementsAre("a", "b"));
  std::vector<std::string> logs = Logs();
  // Two messages give two warnings, so the mapping ran for each and the first failure did not keep
  // the second message from its turn.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_THAT(logs[0], testing::StartsWith("warn: Failed to inject span: "));

  // The batch form changes the messages of the batch it was given.
  Result<std::shared_ptr<BatchOutput>> setting = WrapBatchOutputExtractTracingSpanMapping(
      Conf(Inject("root.span = this")), "o", std::make_shared<CollectBatchOutput>(batch_written));
  ASSERT_TRUE(setting.ok());
  MessageBatch objects{Message(R"({"keep":1})")};
  ASSERT_FALSE(vt::core::RunSync((*setting)->WriteBatch(Context::Background(), objects)));
  // Checks the test's own batch and not what the output collected: WriteBatch took the vector by
  // value, but its messages share their content with these. "span" is an empty object because the
  // message carries no span.
  EXPECT_EQ(objects[0].AsBytes(), R"({"keep":1,"span":{}})");
}

}  // namespace
}  // namespace morva::pub::service
