/*
 * Checks conversions from YAML and from JSON values, skeletons, inferred specs and the omit test.
 * The conversion tables work on text: the FromYAML and FromAny helpers convert against one shared
 * spec list and return either Show's rendering of the result or the error message, so a single
 * comparison covers success and failure. Expected objects list their keys in sorted order.
 */
#include "morva/internal/docs/conversion.h"

#include <gtest/gtest.h>

#include "morva/internal/docs/inference.h"
#include "morva/internal/value/json.h"
#include "morva/internal/yaml/value.h"

namespace morva::docs {
namespace {

using value::Value;

// JSON of a converted tree; node references print as "<node L:C>".
std::string Show(const Value& v) {
  if (yaml::NodePtr n = yaml::AsNode(v)) {
    return "\"<node " + std::to_string(n->line) + ":" + std::to_string(n->column) + ">\"";
  }
  if (v.is(value::Kind::kArray)) {
    std::string out = "[";
    for (const Value& e : v.array()) out += (out.size() > 1 ? "," : "") + Show(e);
    return out + "]";
  }
  if (v.is(value::Kind::kObject)) {
    std::string out = "{";
    for (const auto& [k, e] : v.object()) {
      out += (out.size() > 1 ? "," : "") + *value::EncodeJSON(Value::String(k)) + ":" + Show(e);
    }
    return out + "}";
  }
  auto j = value::EncodeJSON(v);
  return j.ok() ? *j : "?";
}

// `s` is the one field that must be given, which is why inputs about other fields start with `s:
// x`. `b` has no default and stays absent unless set, while missing arrays and maps come out empty
// and `obj` is built from its child's default.
const FieldSpecs& Specs() {
  static const FieldSpecs fs = {
      FieldString("s", ""),
      FieldInt("i", "").HasDefault(Value::Int(1)),
      FieldString("arr", "").Array().Optional(),
      FieldString("grid", "").ArrayOfArrays().Optional(),
      FieldFloat("m", "").Map().Optional(),
      FieldObject("obj", "").WithChildren({FieldInt("a", "").HasDefault(Value::Int(2))}),
      FieldProcessor("procs", "").Array().Optional(),
      FieldBool("b", "").Optional(),
  };
  return fs;
}

// The prefix "parse: " marks text the YAML parser refused, so that it cannot pass for a conversion
// error.
std::string FromYAML(std::string_view text, ToValueConfig conf = {}) {
  auto node = UnmarshalYAML(text);
  if (!node.ok()) return "parse: " + node.error().message();
  auto v = YAMLToMap(Specs(), *node, conf);
  return v.ok() ? Show(*v) : v.error().message();
}

TEST(ConversionTest, YAMLToMap) {
  // What the fields other than `s` give when left out. The names all sort before "s", so a case
  // can append its own `s` at the end.
  const std::string rest = R"("arr":[],"grid":[],"i":1,"m":{},"obj":{"a":2},"procs":[])";
  struct Case {
    const char* yaml;
    std::string want;
  } cases[] = {
      {"s: x", "{" + rest + R"(,"s":"x"})"},
      {"s: ~\ni: 0x10\nb: True\nm: {a: 1, b: .5}\ngrid: [[a], []]",
       R"({"arr":[],"b":true,"grid":[["a"],[]],"i":16,"m":{"a":1,"b":0.5},"obj":{"a":2},)"
       R"("procs":[],"s":""})"},
      {"i: 5", "field 's' is required and was not present in the config"},
      {"s: x\ni: '5'", "field 'i': yaml: line 2: cannot unmarshal !!str into int64"},
      {"s: x\ni: 9223372036854775808",
       "field 'i': yaml: line 2: integer 9223372036854775808 is out of range for int64"},
      {"s: x\nb: yes", "field 'b': yaml: line 2: cannot unmarshal !!str into bool"},
      {"s: x\narr: y", "field 'arr': line 2: expected array value, got !!str"},
      {"s: x\ngrid: [a]", "field 'grid': line 2: expected array value, got !!str"},
      {"s: x\nm: [1]", "field 'm': line 2: expected map value, got !!seq"},
      {"s: [x]", "field 's': yaml: line 1: cannot unmarshal !!seq into string"},
      {"s: x\nobj: {a: x}",
       "field 'obj': field 'a': yaml: line 2: cannot unmarshal !!str into int64"},
      // An object given a scalar takes its children's defaults; a sequence reads pairwise.
      {"s: x\nobj: 5", "{" + rest + R"(,"s":"x"})"},
      {"s: x\nobj: [a, 7]",
       R"({"arr":[],"grid":[],"i":1,"m":{},"obj":{"a":7},"procs":[],"s":"x"})"},
      // Unknown keys and second occurrences are decoded generically.
      {"s: x\nextra: {k: [1, yes, ~]}\ns: 5",
       R"({"arr":[],"extra":{"k":[1,"yes",null]},"grid":[],"i":1,"m":{},"obj":{"a":2},)"
       R"("procs":[],"s":5})"},
      // Components stay references to their nodes.
      {"s: x\nprocs:\n  - mapping: root = this\n  - noop: {}",
       R"({"arr":[],"grid":[],"i":1,"m":{},"obj":{"a":2},"procs":["<node 3:5>","<node 4:5>"],)"
       R"("s":"x"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(FromYAML(c.yaml), c.want) << c.yaml;

  // Passive: shapes tolerated, missing required fields skipped; scalar failures still fail.
  EXPECT_EQ(FromYAML("arr: y\nm: 5", {.Passive = true}),
            R"({"arr":[],"grid":[],"i":1,"m":{},"obj":{"a":2},"procs":[]})");
  EXPECT_EQ(FromYAML("i: x", {.Passive = true}),
            "field 'i': yaml: line 1: cannot unmarshal !!str into int64");
  // `s` is given here because FallbackToAny alone still demands required fields.
  EXPECT_EQ(FromYAML("s: x\nprocs: [{noop: {}}]", {.FallbackToAny = true}),
            R"({"arr":[],"grid":[],"i":1,"m":{},"obj":{"a":2},"procs":[{"noop":{}}],"s":"x"})");
  // The node as given, before anything is read: an alias to the document's top mapping.
  auto top = UnmarshalYAML("a: &x {s: y}\nb: *x");
  ASSERT_TRUE(top.ok());
  // Children run key, value, key, value, so index 3 is the value of `b`, still an alias; Map has
  // to unwrap it itself.
  auto alias = (*top)->children[3];
  EXPECT_EQ(Show(*YAMLToMap(Specs(), alias)), "{" + rest + R"(,"s":"y"})");
}

TEST(ConversionTest, OneBudgetPerConversion) {
  // Each alias alone is small; all of them together would expand past the budget.
  std::string text = "s: x\nbig: &a [";
  for (int i = 0; i < 1000; ++i) text += "1,";
  text += "1]\n";
  // The anchor holds 1001 elements, so 1100 aliases visit at least 1,101,100 nodes against a limit
  // of 1,048,576. Each key on its own visits about a thousand, so the error appears only if the
  // keys share one budget.
  for (int i = 0; i < 1100; ++i) text += "k" + std::to_string(i) + ": *a\n";
  // The message has no field prefix because `k0` and its successors are unknown keys, whose errors
  // Map returns as they are.
  EXPECT_EQ(FromYAML(text),
            "yaml: expanding the document's aliases visits more than 1048576 nodes");
}

std::string FromAny(std::string_view json, ToValueConfig conf = {}) {
  auto v = value::DecodeJSON(json, {.use_number = false});
  if (!v.ok()) return "json: " + v.error().message();
  auto r = AnyToMap(Specs(), *v, conf);
  return r.ok() ? Show(*r) : r.error().message();
}

// Shows where generic values differ from YAML: 3.7 is cut to 3 and 0 becomes false, components
// stay the objects they are, and errors name no line.
TEST(ConversionTest, AnyToMap) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"s":"x","i":3.7,"b":0,"extra":[1],"procs":[{"noop":{}}]})",
       R"({"arr":[],"b":false,"extra":[1],"grid":[],"i":3,"m":{},"obj":{"a":2},)"
       R"("procs":[{"noop":{}}],"s":"x"})"},
      {R"({"s":"x","m":{"a":1}})",
       R"({"arr":[],"grid":[],"i":1,"m":{"a":1},"obj":{"a":2},"procs":[],"s":"x"})"},
      {R"({"s":"x","arr":"y"})", "field 'arr': expected array value, got string"},
      {R"({"s":"x","m":[]})", "field 'm': expected map value, got array"},
      {R"({"s":"x","obj":{"a":"z"}})",
       R"(field 'obj': field 'a': expected number value, got string ("z"))"},
      {R"({"i":2})", "field 's' is required and was not present in the config"},
      {"[]", "expected map value, got array"},
  };
  for (const Case& c : cases) EXPECT_EQ(FromAny(c.json), c.want) << c.json;
  EXPECT_EQ(FromAny(R"({"arr":"y","m":5})", {.Passive = true}),
            R"({"arr":[],"grid":[],"i":1,"m":{},"obj":{"a":2},"procs":[]})");
  EXPECT_EQ(FromAny("[]", {.Passive = true}), "expected map value, got array");
  EXPECT_EQ(Show(*AnyToValue(FieldAnything("u", ""), Value::Float(1.5))), "1.5");
}

TEST(ConversionTest, ToYAMLSkeleton) {
  // The entries spread over the branches of ToYAML: `n` has a default and so no comment, `proc`
  // becomes null, `ex` shows its example, `obj` its child, and the rest the placeholder for their
  // type or kind.
  const FieldSpecs fs = {
      FieldString("name", ""),
      FieldString("opt", "").Optional(),
      FieldInt("n", "").HasDefault(Value::Int(4)),
      FieldFloat("f", ""),
      FieldBool("on", ""),
      FieldString("list", "").Array(),
      FieldProcessor("proc", ""),
      FieldString("ex", "", {Value::String("5")}),
      FieldObject("obj", "").WithChildren({FieldString("inner", "").Optional()}),
      FieldString("tags", "").Map(),
  };
  EXPECT_EQ(yaml::Emit(*ToYAML(fs)),
            "name: \"\" # No default (required)\n"
            "opt: \"\" # No default (optional)\n"
            "n: 4\n"
            "f: 0.0 # No default (required)\n"
            "on: false # No default (required)\n"
            "list: [] # No default (required)\n"
            "proc: null # No default (required)\n"
            "ex: \"5\" # No default (required)\n"
            "obj:\n"
            "  inner: \"\" # No default (optional)\n"
            "tags: {} # No default (required)\n");
  // Index 8 is `obj`. With recursion off its child is not listed, and it gets the `{}` placeholder
  // with a comment of its own.
  EXPECT_EQ(yaml::Emit(*ToYAML(fs[8], false)), "{} # No default (required)\n");
}

TEST(ConversionTest, FieldsFromAnExample) {
  auto node = UnmarshalYAML(
      "ints: [1, 2]\nbools: [true, false]\nnone: []\nempty: {}\nratio: 1.5\nnothing: ~\n"
      "obj:\n  name: x\n  n: 3\nobjs: [{a: 1}]\n");
  ASSERT_TRUE(node.ok());
  const FieldSpecs fs = FieldsFromYAML(**node);
  // `bools` and `objs` have no default because only string and int lists collect one, and `obj`
  // has none because its children hold theirs; `nothing` shows a null inferred as a string.
  struct Want {
    const char* name;
    const char* kind;
    const char* type;
    const char* def;  // JSON, or "-" for none
    size_t children;
  } want[] = {
      {"ints", "array", "int", "[1,2]", 0},   {"bools", "array", "bool", "-", 0},
      {"none", "array", "unknown", "[]", 0},  {"empty", "scalar", "object", "{}", 0},
      {"ratio", "scalar", "float", "1.5", 0}, {"nothing", "scalar", "string", R"("")", 0},
      {"obj", "scalar", "object", "-", 2},    {"objs", "array", "object", "-", 1},
  };
  // Fatal, because the loop below uses positions in `fs` to index `want`.
  ASSERT_EQ(fs.size(), std::size(want));
  for (size_t i = 0; i < fs.size(); ++i) {
    EXPECT_EQ(fs[i].Name, want[i].name);
    EXPECT_EQ(fs[i].Kind, want[i].kind) << want[i].name;
    EXPECT_EQ(fs[i].Type, want[i].type) << want[i].name;
    EXPECT_EQ(fs[i].Default ? Show(*fs[i].Default) : "-", want[i].def) << want[i].name;
    EXPECT_EQ(fs[i].Children.size(), want[i].children) << want[i].name;
  }
  // Index 6 is `obj` and its second child is `n`, so the 3 of the example is found in the child's
  // default.
  EXPECT_EQ(Show(*fs[6].Children[1].Default), "3");
}

TEST(ConversionTest, OmitTest) {
  auto parent = UnmarshalYAML("stdin: {}\nprocessors: []\nlabel: a\nresource: r");
  ASSERT_TRUE(parent.ok());
  const auto reserved = ReservedFieldsByType(TypeInput);
  // This refers into `reserved`, which must stay in scope for as long as `procs` is used.
  const FieldSpec& procs = reserved.at("processors");
  // With no parent fields given, the parent's keys are all unknown and decoded generically, so
  // none can be reported missing. Indexes 3 and 5 are the values of `processors` and `label`.
  auto omit = shouldOmitYAML(procs, {}, (*parent)->children[3], *parent);
  EXPECT_EQ(omit,
            (std::pair<std::string, bool>("field processors is empty and can be removed", true)));
  auto label = shouldOmitYAML(reserved.at("label"), {}, (*parent)->children[5], *parent);
  EXPECT_EQ(label, (std::pair<std::string, bool>(
                       "label field should be omitted when pointing to a resource", true)));
  auto busy = UnmarshalYAML("processors: [{noop: {}}]");
  ASSERT_TRUE(busy.ok());
  EXPECT_FALSE(shouldOmitYAML(procs, {}, (*busy)->children[1], *busy).second);
  EXPECT_FALSE(shouldOmitYAML(FieldString("x", ""), {}, (*busy)->children[1], *busy).second);
}

// The omit test reads the field and its parent loosely (`Passive` and `FallbackToAny`): a parent
// missing a required field or holding one of the wrong shape is still read, and a component
// value reaches the rule as its generic object rather than as a reference to its node.
TEST(ConversionTest, OmitTestReadsLoosely) {
  // Omits only if `proc` arrives as an object holding `noop` and the parent as an object, so the
  // answer shows in what form both were handed over.
  const OmitRule has_noop = [](const Value& v, const Value& parent) {
    const bool noop = v.is(value::Kind::kObject) && v.object().count(std::string_view("noop"));
    const bool seen = parent.is(value::Kind::kObject);
    return std::pair<std::string, bool>(noop && seen ? "noop can go" : "", noop && seen);
  };
  const FieldSpecs siblings = {
      FieldProcessor("proc", "").OmitWhen(has_noop),
      FieldString("required", ""),
      FieldString("list", "").Array(),
      FieldInt("n", "").HasDefault(Value::Int(1)),
  };
  // The last case holds `noop` and is still kept: `many` cannot become the int that `n` asks for,
  // so the parent fails to convert and the rule is not called.
  struct Case {
    std::string name, yaml;
    bool omit;
  } cases[] = {
      {"complete parent", "proc: {noop: {}}\nrequired: x\nlist: [a]", true},
      {"required sibling missing", "proc: {noop: {}}\nlist: [a]", true},
      {"sibling of the wrong shape", "proc: {noop: {}}\nrequired: x\nlist: a", true},
      {"another component", "proc: {drop: {}}\nrequired: x", false},
      {"sibling failing as a scalar", "proc: {noop: {}}\nrequired: x\nn: many", false},
  };
  for (const Case& c : cases) {
    auto parent = UnmarshalYAML(c.yaml);
    ASSERT_TRUE(parent.ok()) << c.name;
    // Index 1 is the value of the first key, so each document has to start with `proc`.
    auto got = shouldOmitYAML(siblings[0], siblings, (*parent)->children[1], *parent);
    EXPECT_EQ(got.second, c.omit) << c.name;
    EXPECT_EQ(got.first, c.omit ? "noop can go" : "") << c.name;
  }
}

}  // namespace
}  // namespace morva::docs
