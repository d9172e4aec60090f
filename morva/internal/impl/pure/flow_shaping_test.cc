// group_by, group_by_value and the batch-shaping processors through the registry.

#include <string>
#include <vector>

#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/pure/flow_test_util.h"

namespace morva::impl::pure {
namespace {

using component::testing::Msgs;
using testing::Batches;
using testing::Build;
using testing::Errors;
using testing::Texts;
using vt::core::Error;
using vt::core::Result;
using Texts2 = std::vector<std::vector<std::string>>;

class ShapingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::RegisterOnce(); }
  manager::mock::ManagerPtr mgr = manager::mock::NewManager();

  // A build error is returned like a run error, so a caller's single check of the result covers
  // both.
  Result<Batches> RunConf(const std::string& json, message::Batch in) {
    VT_ASSIGN_OR_RETURN(component::processor::V1Ptr p, Build(mgr, json));
    return testing::Run(p, std::move(in));
  }
};

// Messages of the given sizes, each of that many "x".
std::vector<std::string> Sized(const std::vector<int>& sizes) {
  std::vector<std::string> out;
  // A size of 0 gives an empty message, which the bounds check cases rely on.
  for (int n : sizes) out.emplace_back(static_cast<size_t>(n), 'x');
  return out;
}

// Keeps the nesting of the batches, so a comparison also covers where one batch ends and the next
// begins.
std::vector<std::vector<size_t>> Sizes(const Batches& bs) {
  std::vector<std::vector<size_t>> out;
  for (const auto& texts : Texts(bs)) {
    std::vector<size_t> sizes;
    for (const auto& t : texts) sizes.push_back(t.size());
    out.push_back(std::move(sizes));
  }
  return out;
}

TEST_F(ShapingTest, Split) {
  struct Case {
    std::string conf;
    std::vector<int> in;
    std::vector<std::vector<size_t>> out;
  };
  std::vector<int> ninety_five(95, 1);
  // 95 messages at 10 a batch make nine full batches and a last one of 5.
  std::vector<std::vector<size_t>> nine_and_five(9, std::vector<size_t>(10, 1));
  nine_and_five.emplace_back(5, 1);
  // A size of 0 turns the count limit off. The byte limit is inclusive: 60 and 40 share a batch of
  // exactly 100, and the 1 after them opens another. A message of 150 is over the limit by itself
  // and still passes, alone in its batch, with no empty batch put before it. Where both limits are
  // set, the one reached first cuts: three messages of 10 bytes split after two.
  const Case cases[] = {
      {R"j({"split":{"size":10}})j", ninety_five, nine_and_five},
      {R"j({"split":{"size":0}})j", {1, 2, 3}, {{1, 2, 3}}},
      {R"j({"split":{"size":2,"byte_size":100}})j", {10, 10, 10}, {{10, 10}, {10}}},
      {R"j({"split":{"size":0,"byte_size":100}})j", {60, 40, 1}, {{60, 40}, {1}}},
      {R"j({"split":{"size":0,"byte_size":100}})j", {60, 150, 10}, {{60}, {150}, {10}}},
      {R"j({"split":{"size":0,"byte_size":100}})j", {150, 10}, {{150}, {10}}},
      {R"j({"split":{}})j", {}, {}},
  };
  for (const Case& c : cases) {
    Result<Batches> out = RunConf(c.conf, Msgs(Sized(c.in)));
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(Sizes(*out), c.out) << c.conf;
  }
}

TEST_F(ShapingTest, SelectParts) {
  struct Case {
    std::string parts;
    Texts2 out;
  };
  // Output follows the order of the list, and an index given twice yields the message twice.
  // Negative indexes count from the end: of four messages, -1 is "3", while -5 falls before the
  // start and is skipped like the too large 5. When nothing is selected there is no batch at all,
  // rather than an empty one.
  const Case cases[] = {
      {"[]", {}},
      {"[-1]", {{"3"}}},
      {"[5]", {}},
      {"[0,0]", {{"0", "0"}}},
      {"[2,0,1]", {{"2", "0", "1"}}},
      {"[-5,1]", {{"1"}}},
  };
  for (const Case& c : cases) {
    Result<Batches> out =
        RunConf(R"j({"select_parts":{"parts":)j" + c.parts + "}}", Msgs({"0", "1", "2", "3"}));
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(Texts(*out), c.out) << c.parts;
  }
}

TEST_F(ShapingTest, InsertPart) {
  struct Case {
    // Either empty, which leaves the field to its default, or a JSON field ending with the comma
    // that the content field after it needs.
    std::string index;
    std::vector<std::string> in;
    Texts2 out;
  };
  // A negative index refers to the batch after insertion: with three messages, -2 means 3 + 1 - 2
  // = 2, so N lands between "b" and "c". Indexes out of range are clamped, 10 to the end and -10
  // to the front. With the default index the message goes last, and an empty batch becomes a batch
  // of one.
  const Case cases[] = {
      {"", {"a", "b", "c"}, {{"a", "b", "c", "N"}}},
      {R"j("index":0,)j", {"a", "b", "c"}, {{"N", "a", "b", "c"}}},
      {R"j("index":-2,)j", {"a", "b", "c"}, {{"a", "b", "N", "c"}}},
      {R"j("index":10,)j", {"a", "b", "c"}, {{"a", "b", "c", "N"}}},
      {R"j("index":-10,)j", {"a", "b", "c"}, {{"N", "a", "b", "c"}}},
      {"", {}, {{"N"}}},
  };
  for (const Case& c : cases) {
    Result<Batches> out =
        RunConf(R"j({"insert_part":{)j" + c.index + R"j("content":"N"}})j", Msgs(c.in));
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(Texts(*out), c.out) << c.index;
  }

  // The new message takes the first message's metadata and flag, as its own copy.
  message::Batch in = Msgs({"a", "b"});
  in.Get(0).MetaSetMut("k", value::Value::String("v"));
  in.Get(0).ErrorSet(Error("first"));
  Result<Batches> out =
      RunConf(R"j({"insert_part":{"content":"${! meta(\"k\") }-${! batch_size() }"}})j", in);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // The "2" shows that `batch_size()` counts the messages that came in, without the one being
  // inserted.
  EXPECT_EQ(Texts(*out), (Texts2{{"a", "b", "v-2"}}));
  message::Part fresh = out->front().At(2);
  EXPECT_EQ(fresh.MetaGetStr("k"), "v");
  EXPECT_EQ(fresh.ErrorGet().message(), "first");
  // Written through the new message and then read from the first one: shared metadata would show
  // "changed" there.
  fresh.MetaSetMut("k", value::Value::String("changed"));
  EXPECT_EQ(out->front().At(0).MetaGetStr("k"), "v");

  // A content that fails to evaluate leaves the batch as it was.
  out = RunConf(R"j({"insert_part":{"content":"${! throw(\"no\") }"}})j", Msgs({"a"}));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(Texts(*out), (Texts2{{"a"}}));
  // The evaluation error is not put on the messages either.
  EXPECT_EQ(Errors(*out), std::vector<std::string>{""});
}

TEST_F(ShapingTest, BoundsCheck) {
  struct Case {
    std::string conf;
    std::vector<int> in;
    bool passes;
  };
  // The limits themselves are allowed: 100 messages pass by default and 101 do not, and with a
  // maximum of 5 a part of 5 bytes passes and one of 6 does not. One empty message is enough to
  // reject the whole batch.
  const Case cases[] = {
      {R"j({"bounds_check":{}})j", std::vector<int>(100, 1), true},
      {R"j({"bounds_check":{}})j", std::vector<int>(101, 1), false},
      {R"j({"bounds_check":{}})j", {1, 0}, false},
      {R"j({"bounds_check":{"max_part_size":5}})j", {5}, true},
      {R"j({"bounds_check":{"max_part_size":5}})j", {6}, false},
      {R"j({"bounds_check":{"min_parts":2}})j", {1}, false},
  };
  for (const Case& c : cases) {
    Result<Batches> out = RunConf(c.conf, Msgs(Sized(c.in)));
    ASSERT_TRUE(out.ok()) << out.error().message();
    // A rejected batch is not an error; the run succeeds and returns no batches.
    EXPECT_EQ(out->size(), c.passes ? 1u : 0u) << c.conf << " " << c.in.size();
  }
}

TEST_F(ShapingTest, GroupBy) {
  struct Case {
    const char* name;
    std::string conf;
    std::vector<std::string> in;
    Texts2 out;
  };
  // Groups come out in the order of the configuration, not of the input: "c" arrives first but
  // matches no group and so comes last. "ab" satisfies both checks and goes to the first. For
  // "nojson" the check `this.n > 0` cannot be evaluated, which counts as not passing, so the
  // message is offered to the next group.
  const Case cases[] = {
      {"first passing group takes the message, groupless last",
       R"j({"group_by":[{"check":"content().contains(\"a\")","processors":[{"mapping":"root = content() + \"!\""}]},
                        {"check":"content().contains(\"b\")"}]})j",
       {"c", "b", "ab", "a"},
       {{"ab!", "a!"}, {"b"}, {"c"}}},
      {"a failing check moves on",
       R"j({"group_by":[{"check":"this.n > 0"},{"check":"true"}]})j",
       {"nojson", "{\"n\":1}"},
       {{"{\"n\":1}"}, {"nojson"}}},
      {"a group whose processors drop everything gives nothing",
       R"j({"group_by":[{"check":"true","processors":[{"mapping":"root = deleted()"}]}]})j",
       {"a"},
       {}},
      {"empty batch", R"j({"group_by":[{"check":"true"}]})j", {}, {}},
      {"group_by_value in order of first appearance",
       R"j({"group_by_value":{"value":"${! content() }"}})j",
       {"a", "b", "a", "c"},
       {{"a", "a"}, {"b"}, {"c"}}},
  };
  for (const Case& c : cases) {
    Result<Batches> out = RunConf(c.conf, Msgs(c.in));
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message();
    EXPECT_EQ(Texts(*out), c.out) << c.name;
  }

  // A value that cannot be resolved flags the message and groups it under the empty text.
  Result<Batches> out = RunConf(R"j({"group_by_value":{"value":"${! this.k }"}})j",
                                Msgs({"{\"k\":\"\"}", "nojson", "{\"k\":\"x\"}"}));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(Texts(*out), (Texts2{{"{\"k\":\"\"}", "nojson"}, {"{\"k\":\"x\"}"}}));
  std::vector<std::string> errs = Errors(*out);
  EXPECT_EQ(errs[0], "");
  // Position 0 makes this a prefix test, so the detail that follows the prefix is left open.
  EXPECT_EQ(errs[1].rfind("group value interpolation error: ", 0), 0u) << errs[1];

  // The unfinished query is refused when the processor is built, before any message is seen, and
  // the error names the group by its index.
  Result<component::processor::V1Ptr> bad = Build(mgr, R"j({"group_by":[{"check":"this."}]})j");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "failed to init processor <no label>: group '0' parse error: required: expected "
            "method or field path, but reached end of input");
}

}  // namespace
}  // namespace morva::impl::pure
