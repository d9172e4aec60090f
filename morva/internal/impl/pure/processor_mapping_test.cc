/*
 * Runs small batches through the mapping, tarquish and mutation processors and checks the text,
 * metadata and error flags that come out, plus log lines and counters. A test picks a constructor
 * through the Ctor pointer, gets a processor from Build and feeds it with Run, or with Texts when
 * only the contents matter. The log and counters belong to the harness in the fixture, so they add
 * up over all processors built within one test.
 */
#include "morva/internal/impl/pure/processor_mapping.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/value/json.h"
#include "pkg/core/executor.h"

namespace morva::impl::pure {
namespace {

using component::testing::Msgs;
using component::testing::Text;
using testing::Env;
using vt::core::Result;

using Ctor = Result<component::processor::V1Ptr> (*)(const docs::ParsedConfig&,
                                                     component::ObservabilityPtr,
                                                     const tarquish::Environment&);

// The config is the bare mapping string itself, not an object with a named field. This is why the
// type error checked in the last test speaks of field ''.
docs::ParsedConfig MappingConf(const std::string& text) {
  return docs::ParsedConfig(value::Value::String(text));
}

// gtest makes a new fixture for each TEST_F, so counters and log text do not carry over between
// tests, but they do between the cases of a table.
class MappingProcTest : public ::testing::Test, public component::testing::Harness {
 protected:
  // ASSERT macros need a function that returns void, so a failed build is recorded with EXPECT and
  // reported to the caller as null.
  component::processor::V1Ptr Build(Ctor ctor, const std::string& text) {
    auto p = ctor(MappingConf(text), obs, Env());
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
    return p.ok() ? *p : nullptr;
  }
  // Blocks until the coroutine is done. An empty result can mean a failure or a batch whose
  // messages were all deleted; the EXPECT tells the two apart by failing the test in the first
  // case.
  std::vector<message::Batch> Run(const component::processor::V1Ptr& p, message::Batch b) {
    auto got = vt::core::RunSync(p->ProcessBatch(vt::core::Context(), std::move(b)));
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().message());
    return got.ok() ? *got : std::vector<message::Batch>{};
  }
  // Flattens all batches into one list, so it says nothing of how many batches came back. Tests
  // that care about that call Run.
  std::vector<std::string> Texts(const component::processor::V1Ptr& p, message::Batch b) {
    std::vector<std::string> out;
    for (message::Batch& r : Run(p, std::move(b))) {
      for (size_t i = 0; i < r.Len(); ++i) out.push_back(Text(r.At(i)));
    }
    return out;
  }
};

// Two likes, so the length taken by the mappings below is 2.
constexpr const char* kDoc =
    R"({"id":"wat1","message":"hello world","user":{"likes":["trees","cats"]}})";

TEST_F(MappingProcTest, MappingBuildsANewDocumentMutationEditsInPlace) {
  struct Case {
    const char* name;
    Ctor ctor;
    std::string mapping;
    std::vector<std::string> in, want;
  };
  // On kDoc this gives id "wat1" and fans 2. A mapping outputs just these two keys, while a
  // mutation keeps message and user beside them.
  const std::string ids = "root.id = this.id\nroot.fans = this.user.likes.length()";
  // The second message reads the first one's v: as it came in, or as the mutation left it.
  const std::string cross = "root.v = this.v + 10\nroot.prev = json(\"v\").from(0)";
  // For inputs 1 and 2, v becomes 11 and 12 under both forms. The second prev differs: a mapping
  // reads the untouched first message and gets 1, a mutation reads the one already edited and gets
  // 11.
  const Case cases[] = {
      {"mapping", NewMappingProcessor, ids, {kDoc}, {R"({"fans":2,"id":"wat1"})"}},
      {"tarquish", NewTarquishProcessor, ids, {kDoc}, {R"({"fans":2,"id":"wat1"})"}},
      {"mutation",
       NewMutationProcessor,
       ids,
       {kDoc},
       {R"({"fans":2,"id":"wat1","message":"hello world","user":{"likes":["trees","cats"]}})"}},
      {"mutation deleting",
       NewMutationProcessor,
       "root.message = deleted()\nroot.fans = this.user.likes.length()",
       {kDoc},
       {R"({"fans":2,"id":"wat1","user":{"likes":["trees","cats"]}})"}},
      {"mapping across the batch",
       NewMappingProcessor,
       cross,
       {R"({"v":1})", R"({"v":2})"},
       {R"({"prev":1,"v":11})", R"({"prev":1,"v":12})"}},
      {"mutation across the batch",
       NewMutationProcessor,
       cross,
       {R"({"v":1})", R"({"v":2})"},
       {R"({"prev":1,"v":11})", R"({"prev":11,"v":12})"}},
      {"a string root is raw bytes", NewMutationProcessor, "root = \"plain\"", {"{}"}, {"plain"}},
      {"a null root", NewMappingProcessor, "root = null", {"{}"}, {"null"}},
      {"no root keeps the bytes",
       NewMappingProcessor,
       "meta a = 1",
       {R"({ "x" :1})"},
       {R"({ "x" :1})"}},
      {"mutation re-serialises JSON",
       NewMutationProcessor,
       "meta a = 1",
       {R"({ "x" :1})"},
       {R"({"x":1})"}},
      {"mutation of a JSON string", NewMutationProcessor, "meta a = 1", {R"("hello")"}, {"hello"}},
      {"content that is not JSON",
       NewMappingProcessor,
       "root = content().uppercase()",
       {"not json"},
       {"NOT JSON"}},
  };
  for (const Case& c : cases) {
    // The name goes into the failure text because all cases share this one line.
    EXPECT_EQ(Texts(Build(c.ctor, c.mapping), Msgs(c.in)), c.want) << c.name;
  }
}

// With every message deleted there is no batch at all, not one of length zero. The `if` has no
// else, so a message with drop false gets no root assignment and keeps its bytes.
TEST_F(MappingProcTest, DeletedMessagesLeaveNoBatch) {
  auto p = Build(NewMappingProcessor, "root = if this.drop { deleted() }");
  EXPECT_TRUE(Run(p, Msgs({R"({"drop":true})", R"({"drop":true})"})).empty());
  EXPECT_EQ(Texts(p, Msgs({R"({"drop":true})", R"({"drop":false})"})),
            (std::vector<std::string>{R"({"drop":false})"}));
}

TEST_F(MappingProcTest, MetadataOfTheInputStaysUnderMapping) {
  auto p = Build(NewMappingProcessor, "meta k = \"new\"");
  message::Batch in = Msgs({"body"});
  in.Get(0).MetaSetMut("k", value::Value::String("old"));
  // Taken before the run so that a metadata write reaching through to the input would show up here
  // as "new".
  message::Part original = in.Get(0);
  std::vector<message::Batch> out = Run(p, in);
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(Text(out[0].At(0)), "body");
  EXPECT_EQ(out[0].At(0).MetaGetStr("k"), "new");
  EXPECT_EQ(original.MetaGetStr("k"), "old");
}

// A failing message keeps its content, carries the error and does not hold up its neighbour, which
// is mapped without a flag.
TEST_F(MappingProcTest, FailedMessagesPassOnFlaggedAndLogged) {
  struct Case {
    const char* name;
    Ctor ctor;
    std::string content, want_err;
  };
  const Case cases[] = {
      {"mapping, empty", NewMappingProcessor, "",
       "failed assignment (line 1): unable to reference message as structured (with "
       "'this.a'): message is empty"},
      {"mutation, not JSON", NewMutationProcessor, "nope",
       "failed assignment (line 1): unable to reference message as structured (with "
       "'this.a'): parse as json: "},
  };
  for (const Case& c : cases) {
    auto p = Build(c.ctor, "root.b = this.a");
    std::vector<message::Batch> out = Run(p, Msgs({c.content, R"({"a":1})"}));
    ASSERT_EQ(out.size(), 1U) << c.name;
    ASSERT_EQ(out[0].Len(), 2U) << c.name;
    EXPECT_EQ(Text(out[0].At(0)), c.content) << c.name;
    const std::string err = out[0].At(0).ErrorGet().message();
    // Compares only a prefix, as the JSON case ends where the parser's own detail begins.
    EXPECT_EQ(err.substr(0, c.want_err.size()), c.want_err) << c.name;
    EXPECT_FALSE(out[0].At(1).ErrorGet()) << c.name;
    // `this->` is needed because the local `out` hides the harness member. The first 20 characters
    // are "failed assignment (l", enough to find the line without relying on how the rest is
    // written to the log.
    EXPECT_NE(this->out->Text().find("level=error msg=\"" + c.want_err.substr(0, 20)),
              std::string::npos)
        << this->out->Text();
  }
  // Two cases with two messages each went through the shared harness: four received, one failure
  // per case.
  EXPECT_EQ(Counter("processor_error"), 2);
  EXPECT_EQ(Counter("processor_received"), 4);
}

// A message that arrives flagged is still mapped and keeps its old error, but the error counter
// stays at 0 because this processor did not fail.
TEST_F(MappingProcTest, AnEarlierFlagStaysOnTheNewMessage) {
  auto p = Build(NewMappingProcessor, "root.x = this.a");
  message::Batch in = Msgs({R"({"a":1})"});
  in.Get(0).ErrorSet(vt::core::Error("earlier"));
  std::vector<message::Batch> out = Run(p, in);
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(Text(out[0].At(0)), R"({"x":1})");
  EXPECT_EQ(out[0].At(0).ErrorGet().message(), "earlier");
  EXPECT_EQ(Counter("processor_error"), 0);
}

TEST_F(MappingProcTest, ARecursiveNamedMapFailsAtEntry5001WithItsOwnText) {
  // Called from an executor thread, whose stack is far smaller than 5000 entries need.
  auto p = Build(NewMappingProcessor,
                 "map foo {\n  root = this.apply(\"foo\")\n}\nroot = this.apply(\"foo\")");
  std::vector<message::Batch> out = Run(p, Msgs({"{}"}));
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0].At(0).ErrorGet().message(),
            "failed assignment (line 4): failed assignment (line 2): entering map foo exceeded "
            "maximum allowed stacks of 5000, this could be due to unbounded recursion");
}

TEST_F(MappingProcTest, ParseFailuresNameTheirForm) {
  const std::string bad = "root = \nwat";
  auto m = NewMappingProcessor(MappingConf(bad), obs, Env());
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message().substr(0, 34), "failed to parse tarquish mapping '");
  EXPECT_EQ(m.error().message().find("line "), std::string::npos) << m.error().message();
  auto t = NewTarquishProcessor(MappingConf(bad), obs, Env());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message().substr(0, 14), "line 1 char 8:") << t.error().message();
  auto not_text = NewMutationProcessor(docs::ParsedConfig(value::Value::Int(5)), obs, Env());
  ASSERT_FALSE(not_text.ok());
  EXPECT_EQ(not_text.error().message().substr(0, 33), "expected field '' to be a string,");
}

}  // namespace
}  // namespace morva::impl::pure
