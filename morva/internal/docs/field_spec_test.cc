/*
 * Checks field specs by building them through the public constructors and builders and then
 * reading their fields, computed defaults and generated mapping texts. Most rules are laid out as
 * tables of cases, with the type, kind or expected result showing which row failed. Mapping texts
 * are compared as strings and are not compiled or run here, so a change in their wording or
 * spacing needs a matching change in these tests. Programming errors that stop the process are
 * covered by separate death tests.
 */
#include "morva/internal/docs/field_spec.h"

#include <gtest/gtest.h>

#include "morva/internal/value/json.h"

namespace morva::docs {
namespace {

using value::Value;

// Bad JSON is recorded as a test failure and null is returned, so the calling test carries on
// instead of reading a failed result.
Value J(std::string_view json) {
  auto v = value::DecodeJSON(json, {.use_number = false});
  EXPECT_TRUE(v.ok()) << json;
  return v.ok() ? *v : Value();
}

// The "?" stands for an encoding failure; it equals no expected text, so the comparison fails
// visibly.
std::string ToJSON(const Value& v) {
  auto j = value::EncodeJSON(v);
  return j.ok() ? *j : "?";
}

TEST(FieldSpecTest, BuildersChangeOnlyTheirCopy) {
  const FieldSpec base = FieldString("level", "The level.", {Value::String("INFO")});
  const FieldSpec built = base.HasType(FieldTypeInt)
                              .Array()
                              .IsInterpolated()
                              .IsTarquish()
                              .Optional()
                              .HasDefault(Value::Int(3))
                              .AtVersion("4.2.0");
  // The base is read after the whole chain has run, which shows that no builder wrote through to
  // the spec it was called on.
  EXPECT_EQ(base.Type, "string");
  EXPECT_EQ(base.Kind, "scalar");
  // Default is tested for presence here, not for the value it holds.
  EXPECT_FALSE(base.IsOptional || base.Interpolated || base.Tarquish || base.Default);
  EXPECT_EQ(base.Examples.size(), 1u);
  EXPECT_EQ(built.Type, "int");
  EXPECT_EQ(built.Kind, "array");
  EXPECT_TRUE(built.IsOptional && built.Interpolated && built.Tarquish);
  EXPECT_EQ(built.Default->int_value(), 3);
  EXPECT_EQ(built.Version, "4.2.0");
  EXPECT_EQ(base.ArrayOfArrays().Kind, "2darray");
  EXPECT_EQ(base.Map().Kind, "map");
  // Scalar() undoes Map(), since each kind builder overwrites the previous kind.
  EXPECT_EQ(base.Map().Scalar().Kind, "scalar");
  // A null default is still a default.
  EXPECT_TRUE(FieldString("x", "").HasDefault(Value()).Default.has_value());
}

TEST(FieldSpecTest, Constructors) {
  // One row per constructor: the type it must set, whether it raises the mapping flag and whether
  // it attaches a scrubber. Kind and IsSecret are the same for all rows and are checked in the
  // loop.
  struct Case {
    FieldSpec f;
    const char* type;
    bool tarquish;
    bool scrubbed;
  } cases[] = {
      {FieldString("a", ""), "string", false, false},
      {FieldInt("a", ""), "int", false, false},
      {FieldFloat("a", ""), "float", false, false},
      {FieldBool("a", ""), "bool", false, false},
      {FieldObject("a", ""), "object", false, false},
      {FieldAnything("a", ""), "unknown", false, false},
      {FieldTarquish("a", ""), "string", true, false},
      {FieldInput("a", ""), "input", false, false},
      {FieldBuffer("a", ""), "buffer", false, false},
      {FieldCache("a", ""), "cache", false, false},
      {FieldProcessor("a", ""), "processor", false, false},
      {FieldRateLimit("a", ""), "rate_limit", false, false},
      {FieldOutput("a", ""), "output", false, false},
      {FieldMetrics("a", ""), "metrics", false, false},
      {FieldTracer("a", ""), "tracer", false, false},
      {FieldScanner("a", ""), "scanner", false, false},
      {FieldURL("a", ""), "string", false, true},
      {FieldComponent(), "", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.f.Type, c.type);
    EXPECT_EQ(c.f.Kind, "scalar") << c.type;
    EXPECT_EQ(c.f.Tarquish, c.tarquish) << c.type;
    EXPECT_EQ(!c.f.Scrubber.empty(), c.scrubbed) << c.type;
    // Holds for the URL row too: it has a scrubber but is not flagged secret.
    EXPECT_FALSE(c.f.IsSecret) << c.type;
  }
  const FieldSpec m = MetricsMappingFieldSpec("mapping");
  EXPECT_EQ(m.Name, "mapping");
  EXPECT_TRUE(m.Tarquish);
  EXPECT_EQ(m.Default->str(), "");
  ASSERT_EQ(m.Examples.size(), 2u);
  EXPECT_EQ(m.Examples[0].str(), R"(this.replace("input", "source").replace("output", "sink"))");
  EXPECT_EQ(m.Examples[1].str(),
            "root = if ![\n  \"input_received\",\n  \"input_latency\",\n  \"output_sent\"\n]"
            ".contains(this) { deleted() }");
  // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
  // the description may change freely.
  EXPECT_EQ(m.Description.rfind("An optional [Tarquish mapping](/docs/guides/tarquish/about) ", 0),
            0u);

  for (const char* t : {"input", "buffer", "cache", "processor", "rate_limit", "output", "tracer",
                        "metrics", "scanner"}) {
    // A lookup that finds nothing yields the empty view, which differs from every name in the list
    // and so fails the check.
    EXPECT_EQ(IsCoreComponent(t).value_or(""), t);
  }
  // The empty type, which FieldComponent() leaves, must not count as a component either.
  for (const char* t : {"object", "string", "unknown", ""}) EXPECT_FALSE(IsCoreComponent(t)) << t;
}

TEST(FieldSpecTest, FlagsReachDescendants) {
  // Three levels, o over g over leaf, so that Children[0].Children[0] shows a flag going past the
  // direct children.
  const FieldSpec grand = FieldObject("g", "").WithChildren({FieldString("leaf", "")});
  const FieldSpec obj = FieldObject("o", "").WithChildren({grand});
  EXPECT_TRUE(obj.Deprecated().Children[0].Children[0].IsDeprecated);
  EXPECT_TRUE(obj.Advanced().Children[0].Children[0].IsAdvanced);
  // Unlike the two flags above, optionality belongs to the field alone.
  EXPECT_FALSE(obj.Optional().Children[0].IsOptional);
  const FieldSpec secret = obj.Secret();
  EXPECT_TRUE(secret.IsSecret);
  EXPECT_EQ(secret.Scrubber, SecretScrubberMapping());
  // The secret flag stays on the parent; a child that needs hiding must be marked itself.
  EXPECT_FALSE(secret.Children[0].IsSecret);

  // WithChildren: an advanced parent passes the flag down; deprecation and optionality do not.
  EXPECT_TRUE(
      FieldObject("a", "").Advanced().WithChildren({grand}).Children[0].Children[0].IsAdvanced);
  // The order of calls decides: Deprecated() before WithChildren leaves the children unflagged,
  // while obj.Deprecated() above, called with its children already attached, flags them.
  EXPECT_FALSE(FieldObject("a", "").Deprecated().WithChildren({grand}).Children[0].IsDeprecated);
  EXPECT_FALSE(FieldObject("a", "").Optional().WithChildren({grand}).Children[0].IsOptional);
  // Also shows that grand itself was not changed by the advanced parent earlier, because
  // WithChildren works on its own copy of the list.
  EXPECT_FALSE(FieldObject("p", "").WithChildren({grand}).Children[0].IsAdvanced);
  FieldSpec untyped;
  // Even an empty list of children gives an untyped field its object type, while a type already
  // set is kept.
  EXPECT_EQ(untyped.WithChildren({}).Type, "object");
  EXPECT_EQ(FieldInt("n", "").WithChildren({}).Type, "int");
  // A second call appends: g stays first and b becomes the second child.
  const FieldSpec two = obj.WithChildren({FieldBool("b", "")});
  ASSERT_EQ(two.Children.size(), 2u);
  EXPECT_EQ(two.Children[1].Name, "b");
}

TEST(FieldSpecTest, DefaultRule) {
  // The four children differ only in how they behave when missing: a1 and b2 supply a value, b_opt
  // may be left out, and b_req makes the parent fail unless it is deprecated.
  const FieldSpec a1 = FieldInt("a", "").HasDefault(Value::Int(1));
  const FieldSpec b2 = FieldInt("b", "").HasDefault(Value::Int(2));
  const FieldSpec b_opt = FieldInt("b", "").Optional();
  const FieldSpec b_req = FieldInt("b", "");
  // Each row gives a field and the outcome of asking for its default. In the completed row,
  // {"a":5} keeps its own a rather than the child's 1 and gains b from the child's 2.
  struct Case {
    FieldSpec f;
    const char* want;  // JSON or the error
  } cases[] = {
      {FieldString("p", "").Array(), "[]"},
      {FieldString("p", "").ArrayOfArrays(), "[]"},
      {FieldString("p", "").Map(), "{}"},
      {FieldObject("p", "").WithChildren({a1, b_opt}), R"({"a":1})"},
      {FieldObject("p", "").WithChildren({a1, b_req}),
       "field 'p.b' is required and was not present in the config"},
      {FieldObject("p", "").WithChildren({a1, b_req.Deprecated()}), R"({"a":1})"},
      {FieldObject("p", "").HasDefault(J(R"({"a":5})")).WithChildren({a1, b2}), R"({"a":5,"b":2})"},
      {FieldObject("p", "").HasDefault(J(R"({"a":5})")).WithChildren({a1, b_req}),
       "field 'p.b' is required and was not present in the config"},
      // Only an object default of a scalar object field is completed.
      {FieldObject("p", "").Array().HasDefault(J(R"([{"x":1}])")).WithChildren({b2}),
       R"([{"x":1}])"},
      {FieldString("p", "").HasDefault(Value()), "null"},
      {FieldString("p", ""), "field 'p' is required and was not present in the config"},
      // The rule ignores the field's own flags; callers look at them.
      {FieldString("p", "").Optional(), "field 'p' is required and was not present in the config"},
  };
  for (const Case& c : cases) {
    // Every field is evaluated at the path "p", whatever its name, so a failing child is reported
    // as 'p.b'.
    auto d = getDefault("p", c.f);
    // Success and failure share one column: the value as JSON, or else the error message.
    EXPECT_EQ(d.ok() ? ToJSON(*d) : d.error().message(), c.want);
  }
  // The declared default is not changed by completing a copy of it.
  const FieldSpec declared = FieldObject("p", "").HasDefault(J(R"({"a":5})")).WithChildren({b2});
  ASSERT_TRUE(getDefault("p", declared).ok());
  // Completion would give {"a":5,"b":2}; the stored default must still lack b, or a later reader
  // of the spec would see a changed declaration.
  EXPECT_EQ(ToJSON(*declared.Default), R"({"a":5})");
}

TEST(FieldSpecTest, CheckRequiredAndNeedsDefault) {
  // The deprecated row is required here although needsDefault is false for the same field below:
  // the two questions treat deprecation differently. A null default is enough to make a field not
  // required.
  struct Case {
    FieldSpec f;
    bool required;
  } cases[] = {
      {FieldString("x", ""), true},
      {FieldString("x", "").Deprecated(), true},
      {FieldString("x", "").Array(), true},
      {FieldString("x", "").Optional(), false},
      {FieldString("x", "").HasDefault(Value()), false},
      {FieldObject("x", "").WithChildren({FieldInt("a", "").HasDefault(Value::Int(1))}), false},
      {FieldObject("x", "").WithChildren(
           {FieldInt("a", "").HasDefault(Value::Int(1)), FieldInt("b", "")}),
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.f.CheckRequired(), c.required) << c.f.Kind;
  EXPECT_TRUE(FieldString("x", "").needsDefault());
  EXPECT_FALSE(FieldString("x", "").Optional().needsDefault());
  EXPECT_FALSE(FieldString("x", "").Deprecated().needsDefault());
}

TEST(FieldSpecTest, SetDefaultAndFillFrom) {
  // Two fields share the name "http", one whose child already has a default and one whose child
  // has none, and "other" holds a child of the same name that must not be reached.
  FieldSpecs top = {
      FieldObject("http", "")
          .WithChildren({FieldBool("enabled", "").HasDefault(Value::Bool(true))}),
      FieldObject("http", "").WithChildren({FieldBool("enabled", "")}),
      FieldObject("other", "").WithChildren({FieldBool("enabled", "")}),
  };
  // Overwrites the existing true in the first field and creates a default in the second.
  SetDefault(top, Value::Bool(false), {"http", "enabled"});
  EXPECT_FALSE(top[0].Children[0].Default->bool_value());
  EXPECT_FALSE(top[1].Children[0].Default->bool_value());
  EXPECT_FALSE(top[2].Children[0].Default.has_value());
  // An empty path and an unknown first name must both do nothing. They pass true, so a stray write
  // to the first field would turn its false back and be caught below.
  SetDefault(top, Value::Bool(true), {});
  SetDefault(top, Value::Bool(true), {"nope", "enabled"});
  EXPECT_FALSE(top[0].Children[0].Default->bool_value());

  // Has a name but no type, so it can show a type being filled in; the fields made by constructors
  // below already have one.
  FieldSpec untyped;
  untyped.Name = "a";
  const FieldSpecs fields = {untyped, FieldString("b", "").HasDefault(Value::String("mine")),
                             FieldString("c", "")};
  // The name "a" appears twice with different defaults, and "b" differs from its namesake in both
  // type and default.
  const FieldSpecs from = {FieldInt("a", "").HasDefault(Value::Int(1)),
                           FieldInt("b", "").HasDefault(Value::String("theirs")),
                           FieldInt("a", "").HasDefault(Value::Int(2))};
  const FieldSpecs filled = DefaultAndTypeFrom(fields, from);
  ASSERT_EQ(filled.size(), 3u);
  EXPECT_EQ(filled[0].Type, "int");
  EXPECT_EQ(filled[0].Default->int_value(), 2);  // the later namesake wins
  EXPECT_EQ(filled[1].Type, "string");
  // Values already present win over the source, for the type as well as the default.
  EXPECT_EQ(filled[1].Default->str(), "mine");
  // No entry in the source is called "c", so the field comes through unchanged.
  EXPECT_FALSE(filled[2].Default.has_value());

  EXPECT_EQ(Add({FieldString("a", "")}, {FieldString("b", ""), FieldString("c", "")}).size(), 3u);
  EXPECT_EQ(Merge({FieldString("a", "")}, {FieldString("b", "")})[1].Name, "b");
}

TEST(FieldSpecTest, OptionsLinterText) {
  // Each option exercises one step of the text generation: upper case must be lowered, a dot must
  // stay inside a single key, and a quote must be escaped.
  const FieldSpec f = FieldString("codec", "").HasOptions({"JSON", "a.b", "q\"x"});
  EXPECT_EQ(f.Linter,
            "\nlet options = {\n  \"json\": true,\n  \"a.b\": true,\n  \"q\\\"x\": true,\n}\n"
            "\nroot = if !$options.keys().contains(this.string().lowercase()) {\n  {\"type\": 3, "
            "\"what\": \"value %v is not a valid option for this field\".format(this.string())}\n}"
            "\n");
  // Alternating values and summaries: "A" goes with "first" and "b" with "2nd".
  const FieldSpec annotated = FieldString("c", "").HasAnnotatedOptions({"A", "first", "b", "2nd"});
  ASSERT_EQ(annotated.AnnotatedOptions.size(), 2u);
  EXPECT_EQ(annotated.AnnotatedOptions[1], (std::pair<std::string, std::string>("b", "2nd")));
  // The object lists just the lower-cased values; the summaries are not part of it. The stored
  // options keep their original case.
  EXPECT_NE(annotated.Linter.find("{\n  \"a\": true,\n  \"b\": true,\n}\n"), std::string::npos);
}

TEST(FieldSpecDeathTest, OptionMisuseStops) {
  // The death assertion runs the statement in a child process and matches its stderr against the
  // text, so the abort does not end the test run.
  EXPECT_DEATH(FieldString("c", "").HasAnnotatedOptions({"a", "x"}).HasOptions({"b"}),
               "cannot combine annotated and non-annotated options for a field");
  // The reverse order is a separate check, because each builder tests only for the other one's
  // list.
  EXPECT_DEATH(FieldString("c", "").HasOptions({"b"}).HasAnnotatedOptions({"a", "x"}),
               "cannot combine annotated and non-annotated options for a field");
  // Three strings leave "b" without a summary.
  EXPECT_DEATH(FieldString("c", "").HasAnnotatedOptions({"a", "x", "b"}),
               "annotated field options must each have a summary");
}

TEST(FieldSpecTest, ScrubberTexts) {
  // Pinned as a literal because the expected texts below spell the pattern out again instead of
  // using the constant.
  EXPECT_EQ(kEnvVarReferencePattern, R"(\${[0-9A-Za-z_.]+(:((\${[^}]+})|[^}])*)?})");
  // The expected text mixes escaped and raw literals: the raw part is the pattern, and the pieces
  // around it hold the triple quotes, the anchors and the marker.
  EXPECT_EQ(SecretScrubberMapping(),
            "root = if this != null && this != \"\" && !this.trim().re_match(\"\"\"^"
            R"(\${[0-9A-Za-z_.]+(:((\${[^}]+})|[^}])*)?})"
            "$\"\"\") {\n  \"!!!SECRET_SCRUBBED!!!\"\n} else if this == null { \"\" }");
  // Same pattern and marker as the secret scrubber, but the test applies to the parsed password,
  // and there is no branch for null.
  EXPECT_EQ(URLScrubberMapping(),
            "\nlet pass = this.parse_url().user.password.or(\"\")\nroot = if $pass != \"\" && "
            "!$pass.trim().re_match(\"\"\"^"
            R"(\${[0-9A-Za-z_.]+(:((\${[^}]+})|[^}])*)?})"
            "$\"\"\") {\n  \"!!!SECRET_SCRUBBED!!!\"\n}\n");
}

}  // namespace
}  // namespace morva::docs
