/*
 * Checks the conversions between YAML nodes and generic values, mostly by parsing short documents.
 * The decoding tests compare JSON text or error messages, which pins down both the resolved types
 * and the budget refusals. One test ties the advance measure to the counts the decoding itself
 * reports. The last sends a value through EncodeValue, Emit, Parse and DecodeValue and expects it
 * back unchanged.
 */
#include "morva/internal/yaml/value.h"

#include <gtest/gtest.h>

#include "morva/internal/value/json.h"

namespace morva::yaml {
namespace {

using value::Value;

// Folds every outcome into one string, so a table row can expect a value or a failure alike; the
// prefixes "parse: ", "error: " and "json: " tell which stage failed.
std::string DecodeToJSON(std::string_view text, DecodeBudget budget = {}) {
  auto doc = Parse(text);
  if (!doc.ok()) return "parse: " + doc.error().message();
  auto v = DecodeValue(**doc, budget);
  if (!v.ok()) return "error: " + v.error().message();
  auto j = value::EncodeJSON(*v);
  return j.ok() ? *j : "json: " + j.error().message();
}

TEST(YAMLValueTest, DecodesByTheCoreSchema) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"a: 0x10\nb: 0o17\nc: 010\nd: -5", R"({"a":16,"b":15,"c":10,"d":-5})"},
      {"[~, null, yes, on, 'true', True, FALSE]", R"([null,null,"yes","on","true",true,false])"},
      {"[1.5, .5, 1e3, 1_000, 0755]", R"([1.5,0.5,1000,"1_000",755])"},
      {"[9223372036854775807, -9223372036854775808, 18446744073709551615]",
       R"([9223372036854775807,-9223372036854775808,18446744073709551615])"},
      {"n: 18446744073709551616",
       "error: yaml: line 1: integer 18446744073709551616 is out of range"},
      {"!!str 5", R"("5")"},
      {"!custom 5", R"("5")"},
      // Merge keys: the mapping's own keys win, then the first merged source.
      {"a: &a {x: 1, y: 1}\nb: &b {y: 2, z: 2}\nc:\n  <<: [*a, *b]\n  x: 3",
       R"({"a":{"x":1,"y":1},"b":{"y":2,"z":2},"c":{"x":3,"y":1,"z":2}})"},
      {"a: 1\na: 2", R"({"a":2})"},
      {"? [1]\n: x", "error: yaml: line 1: a mapping key that is not a scalar"},
      {"<<: 5", "error: yaml: line 1: a merge key needs a mapping"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeToJSON(c.yaml), c.want) << c.yaml;
}

// Each line lists the one before it ten times, so a holds 10 scalars, b 100 and j, the tenth,
// 10^10, all from less than a kilobyte of text. The default limit is 2^20 nodes.
TEST(YAMLValueTest, AliasExpansionIsBudgeted) {
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    laughs += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" +
              prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
              ", *" + prev + "]\n";
  }
  EXPECT_EQ(DecodeToJSON(laughs),
            "error: yaml: expanding the document's aliases visits more than 1048576 nodes");
  // Refused by its measure before any of it is decoded: nothing of the budget is used.
  auto bomb = Parse(laughs);
  ASSERT_TRUE(bomb.ok());
  DecodeBudget shared;
  auto refused = DecodeValue(**bomb, &shared);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "yaml: expanding the document's aliases visits more than 1048576 nodes");
  EXPECT_EQ(shared.used_nodes, 0u);
  EXPECT_EQ(shared.used_bytes, 0u);
  // The 600 characters are charged at the anchor and again at the alias. That makes 1200 bytes of
  // text, past the limit of 1000, though the source holds them once.
  DecodeBudget bytes;
  bytes.max_bytes = 1000;
  EXPECT_EQ(DecodeToJSON("a: &a " + std::string(600, 'x') + "\nb: *a", bytes),
            "error: yaml: the decoded document exceeds 1000 bytes");
  // An alias inside its own anchor never reaches the decoder.
  EXPECT_EQ(DecodeToJSON("a: &a [*a]").rfind("parse: ", 0), 0u);
}

// The measure taken before decoding counts exactly what the decoding charges: a budget of the
// decoding's own use passes, one less is refused before anything is decoded.
TEST(YAMLValueTest, TheMeasureMatchesTheDecodingsCount) {
  // The first document visits 7 nodes: the root mapping, 1, the sequence, x, yy, the inner mapping
  // and ~. Keys aren't visited but charge their text. In the merge rows a source is decoded in
  // full, even where its values lose to others.
  const char* docs[] = {
      "a: 1\nbb: [x, yy, {c: ~}]\n",
      "a: &a {x: 1, y: [1, 2]}\nb: *a\nc: [*a, *a]\n",
      "a: &a {x: 1, y: 1}\nb: &b {y: 2, z: 2}\nc:\n  <<: [*a, *b]\n  x: 3\n",
      "a: &a {x: 1}\nb:\n  <<: *a\n  <<: {w: 4}\n",
      "k: &k key\n*k : v\n",
      "[[[], []], [[1]], '', \"\"]",
  };
  for (const char* text : docs) {
    auto doc = Parse(text);
    ASSERT_TRUE(doc.ok()) << text;
    DecodeBudget used;
    used.used_nodes = 7;  // a budget that earlier decodings already drew on
    used.used_bytes = 5;
    ASSERT_TRUE(DecodeValue(**doc, &used).ok()) << text;

    // The limits are totals that include the earlier 7 nodes and 5 bytes: for the first document 7
    // + 7 = 14 nodes pass and 13 are refused. An empty error marks the row that must succeed.
    struct Limit {
      size_t nodes, bytes;
      const char* error;
    } limits[] = {
        {used.used_nodes, used.used_bytes, ""},
        {used.used_nodes - 1, used.used_bytes,
         "yaml: expanding the document's aliases visits more than"},
        {used.used_nodes, used.used_bytes - 1, "yaml: the decoded document exceeds"},
    };
    for (const Limit& l : limits) {
      DecodeBudget b;
      b.max_nodes = l.nodes;
      b.max_bytes = l.bytes;
      b.used_nodes = 7;
      b.used_bytes = 5;
      auto v = DecodeValue(**doc, &b);
      if (*l.error == '\0') {
        EXPECT_TRUE(v.ok()) << text << ": " << v.error().message();
        continue;
      }
      ASSERT_FALSE(v.ok()) << text << " " << l.nodes << " " << l.bytes;
      // Only the start is compared, because the message goes on with the limit, which differs
      // between documents.
      EXPECT_EQ(v.error().message().rfind(l.error, 0), 0u) << text << ": " << v.error().message();
      EXPECT_EQ(b.used_nodes, 7u) << text;
      EXPECT_EQ(b.used_bytes, 5u) << text;
    }
  }
}

TEST(YAMLValueTest, TypedScalars) {
  struct Case {
    const char* yaml;
    const char* want;  // "s:...", "i:...", "f:...", "b:..." or the error
  } cases[] = {
      {"~", "s:"},
      {"'5'", "s:5"},
      {"[a]", "s:yaml: line 1: cannot unmarshal !!seq into string"},
      {"0x10", "i:16"},
      {"-9223372036854775808", "i:-9223372036854775808"},
      {"9223372036854775808",
       "i:yaml: line 1: integer 9223372036854775808 is out of range for int64"},
      {"'5'", "i:yaml: line 1: cannot unmarshal !!str into int64"},
      {"1.5", "i:yaml: line 1: cannot unmarshal !!float into int64"},
      {"3", "f:3"},
      {"-.inf", "f:-inf"},
      {"x", "f:yaml: line 1: cannot unmarshal !!str into float64"},
      {"True", "b:1"},
      {"yes", "b:yaml: line 1: cannot unmarshal !!str into bool"},
  };
  for (const Case& c : cases) {
    auto doc = Parse(c.yaml);
    ASSERT_TRUE(doc.ok()) << c.yaml;
    const Node& n = **doc;
    std::string got;
    // The first letter of want picks the typed function and is put in front of its result or
    // error, so the same '5' can serve as a row for DecodeString and another for DecodeInt.
    const char kind = c.want[0];
    auto show = [&](const auto& r, auto fmt) {
      got = std::string(1, kind) + ":" + (r.ok() ? fmt(*r) : r.error().message());
    };
    if (kind == 's') show(DecodeString(n), [](const std::string& s) { return s; });
    if (kind == 'i') show(DecodeInt(n), [](int64_t i) { return std::to_string(i); });
    if (kind == 'f') {
      show(DecodeFloat(n), [](double d) {
        char buf[32];
        // "%g" writes 3.0 as "3" and negative infinity as "-inf", which is the form the table
        // expects.
        std::snprintf(buf, sizeof(buf), "%g", d);
        return std::string(buf);
      });
    }
    if (kind == 'b') show(DecodeBool(n), [](bool b) { return std::to_string(b); });
    EXPECT_EQ(got, c.want) << c.yaml;
  }
}

TEST(YAMLValueTest, EncodeReadsBackAsTheSameValue) {
  auto v = value::DecodeJSON(
      R"({"s":"5","t":"true","e":"","n":null,"f":2.0,"g":1.5,"i":-3,"a":[["x"],{"k y":"v: w"}]})",
      {.use_number = false});
  ASSERT_TRUE(v.ok());
  const std::string text = Emit(*EncodeValue(*v));
  auto back = Parse(text);
  ASSERT_TRUE(back.ok()) << text;
  auto decoded = DecodeValue(**back);
  ASSERT_TRUE(decoded.ok());
  // Equal JSON alone might not tell a float 2.0 from an int 2, so the kind of f and the emitted
  // texts are checked separately below.
  EXPECT_EQ(*value::EncodeJSON(*decoded), *value::EncodeJSON(*v)) << text;
  EXPECT_TRUE(decoded->object().find(std::string_view("f"))->second.is(value::Kind::kFloat));
  EXPECT_NE(text.find("s: \"5\""), std::string::npos) << text;
  EXPECT_NE(text.find("f: 2.0"), std::string::npos) << text;

  // These compare pointers: AsNode and EncodeValue must hand back the very node given to
  // NodeValue, not an equal copy. An ordinary string value must not pass for a node reference.
  NodePtr ref = Node::Scalar("x");
  EXPECT_EQ(AsNode(NodeValue(ref)), ref);
  EXPECT_EQ(EncodeValue(NodeValue(ref)), ref);
  EXPECT_EQ(AsNode(Value::String("x")), nullptr);
}

}  // namespace
}  // namespace morva::yaml
