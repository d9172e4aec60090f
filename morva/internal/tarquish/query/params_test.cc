/*
 * Checks how argument lists become typed values by comparing short text renderings, or the error
 * text, with expected strings. The helpers wrap functions as values, run PopulateNameless or
 * PopulateNamed, and join the entries of Raw() with commas, showing an unresolved query as
 * "<query>". The later tests keep the ParsedParams itself, to follow dynamic arguments through
 * ResolveDynamic and to read single values through the typed getters. Error texts are compared in
 * full, so rewording a message breaks the test that covers it.
 */
#include "morva/internal/tarquish/query/params.h"

#include <gtest/gtest.h>

#include "morva/internal/tarquish/query/literal.h"
#include "morva/internal/tarquish/testutil/builder.h"
#include "morva/internal/value/type.h"

namespace morva::tarquish::query {
namespace {

using testutil::Fail;
using testutil::Float;
using testutil::Int;
using testutil::Lit;
using testutil::Null;
using testutil::Str;
using testutil::This;
using testutil::ToJSON;
using value::Value;

// The populate methods take values, not functions, so each function is wrapped with FunctionValue;
// AsFunction is how the helpers below recognise one that stayed a query.
std::vector<Value> Args(std::initializer_list<FunctionPtr> fns) {
  std::vector<Value> out;
  for (const FunctionPtr& f : fns) out.push_back(FunctionValue(f));
  return out;
}

// The type name is put before the JSON because the JSON alone cannot show a conversion: an integer
// 5 given for a float prints as float64:5.
std::string Nameless(const Params& p, std::initializer_list<FunctionPtr> fns) {
  std::vector<Value> args = Args(fns);
  Result<ParsedParamsPtr> r = p.PopulateNameless(args);
  if (!r.ok()) return "error: " + r.error().message();
  std::string out;
  for (const Value& v : (*r)->Raw()) {
    if (!out.empty()) out += ",";
    out += AsFunction(v) != nullptr ? "<query>"
                                    : std::string(value::ValueTypeName(v)) + ":" + ToJSON(v);
  }
  return out;
}

// Prints no type names, so a converted default shows as plain 5. Values follow the order of the
// definitions, since Raw() is indexed by definition and not by argument name.
std::string Named(const Params& p, std::map<std::string, FunctionPtr> fns) {
  std::map<std::string, Value> args;
  for (auto& [k, f] : fns) args.emplace(k, FunctionValue(f));
  Result<ParsedParamsPtr> r = p.PopulateNamed(args);
  if (!r.ok()) return "error: " + r.error().message();
  std::string out;
  for (const Value& v : (*r)->Raw()) {
    if (!out.empty()) out += ",";
    out += AsFunction(v) != nullptr ? "<query>" : ToJSON(v);
  }
  return out;
}

// Both parameters are required, so leaving either one out is an error.
Params Two() { return Params::NewParams().Add(ParamString("a", "")).Add(ParamString("b", "")); }

TEST(ParamsTest, PositionalChecks) {
  const Params typed = Params::NewParams()
                           .Add(ParamString("s", ""))
                           .Add(ParamAny("u", "").Optional())
                           .Add(ParamFloat("f", "").Optional())
                           .Add(ParamInt64("i", "").Optional());
  struct Case {
    std::string name;
    Params params;
    std::vector<FunctionPtr> args;
    std::string want;
  };
  // Omitted trailing optionals come out as null, but an explicit null given for the float is an
  // error. In that case the string in the integer's place goes unreported: the message names the
  // first bad argument in definition order, f before i.
  const std::vector<Case> cases = {
      {"too many",
       Two(),
       {Str("x"), Str("y"), Str("z")},
       "error: wrong number of arguments, expected 2, got 3"},
      {"one missing", Two(), {Str("x")}, "error: missing parameter: b"},
      {"two missing", Two(), {}, "error: missing parameters: a, b"},
      {"null for a string",
       typed,
       {Null()},
       "error: field s: wrong argument type, expected string, got null"},
      {"null for unknown", typed, {Str("x"), Null()}, "string:\"x\",null:null,null:null,null:null"},
      {"5 for a float",
       typed,
       {Str("x"), Null(), Int(5)},
       "string:\"x\",null:null,float64:5,null:null"},
      {"null for a float",
       typed,
       {Str("x"), Null(), Null(), Str("5")},
       "error: field f: expected number value, got null"},
      {"bytes for a string",
       typed,
       {Lit(Value::ByteString(value::Bytes("b")))},
       "string:\"b\",null:null,null:null,null:null"},
      {"a query stays a query", typed, {This("q")}, "<query>,null:null,null:null,null:null"},
  };
  // Repeats the body of Nameless because that helper takes an initializer list, while the table
  // holds vectors.
  for (const Case& c : cases) {
    std::vector<Value> args;
    for (const FunctionPtr& f : c.args) args.push_back(FunctionValue(f));
    Result<ParsedParamsPtr> r = c.params.PopulateNameless(args);
    std::string got;
    if (!r.ok()) {
      got = "error: " + r.error().message();
    } else {
      for (const Value& v : (*r)->Raw()) {
        if (!got.empty()) got += ",";
        got += AsFunction(v) != nullptr ? "<query>"
                                        : std::string(value::ValueTypeName(v)) + ":" + ToJSON(v);
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // A string of digits is not parsed into a number, although an integer is accepted for a float
  // above.
  const Params integer = Params::NewParams().Add(ParamInt64("i", ""));
  EXPECT_EQ(Nameless(integer, {Str("5")}),
            "error: field i: expected number value, got string (\"5\")");
}

TEST(ParamsTest, NamedChecksAndHints) {
  // The hint appears when one unknown name faces one missing required name: a is given, b is
  // missing and c is unknown, so b is suggested.
  EXPECT_EQ(Named(Two(), {{"a", Str("x")}, {"c", Str("y")}}),
            "error: unknown parameter c, did you mean b?");
  // With two unknown names there is no single candidate, so the message lists the expected names.
  // The unknown ones come out as y, z although z is written first here, because the argument map
  // is sorted.
  EXPECT_EQ(Named(Two(), {{"z", Str("x")}, {"y", Str("y")}}),
            "error: unknown parameters y, z, expected a, b");
  // No hint here: both required names are present, and the unset optional c is not offered in
  // place of q.
  EXPECT_EQ(Named(Two().Add(ParamString("c", "").Optional()),
                  {{"a", Str("x")}, {"b", Str("y")}, {"q", Str("z")}}),
            "error: unknown parameter q");
  EXPECT_EQ(Named(Two(), {{"b", Str("y")}}), "error: missing parameter: a");
  EXPECT_EQ(Named(Two(), {{"b", Str("y")}, {"a", Str("x")}}), "\"x\",\"y\"");
  EXPECT_EQ(Named(Params::VariadicParams(), {{"a", Str("x")}}),
            "error: named arguments are not supported");

  // The entries used are taken out of the caller's table.
  std::map<std::string, Value> args{{"a", FunctionValue(Str("x"))}, {"b", FunctionValue(Str("y"))}};
  ASSERT_TRUE(Two().PopulateNamed(args).ok());
  EXPECT_TRUE(args.empty());
}

TEST(ParamsTest, DefaultsAndOptionals) {
  const Params p = Params::NewParams()
                       .Add(ParamFloat("f", "").Default(Value::Int(5)))
                       .Add(ParamString("o", "").Optional().Default(Value::String("d")));
  // A default is converted like an argument; positionally an optional default is used, by name not.
  EXPECT_EQ(Nameless(p, {}), "float64:5,string:\"d\"");
  EXPECT_EQ(Named(p, {}), "5,null");
  // The default is printed as JSON, hence the quotes. An absent default gives empty text, while a
  // null default gives the text null.
  EXPECT_EQ(p.Definitions[1].PrettyDefault(), "\"d\"");
  EXPECT_EQ(ParamString("x", "").PrettyDefault(), "");
  EXPECT_EQ(ParamString("x", "").Default(Value()).PrettyDefault(), "null");
}

TEST(ParamsTest, QueriesAndDynamicArguments) {
  // Disabling dynamic arguments refuses a query but still accepts a literal, whose value is known
  // at parse time.
  const Params no_dynamic = Params::NewParams().Add(ParamString("p", "").DisableDynamic());
  EXPECT_EQ(Nameless(no_dynamic, {This("x")}), "error: param p must not be dynamic");
  EXPECT_EQ(Nameless(no_dynamic, {Str("lit")}), "string:\"lit\"");
  // A query parameter wants the query itself, so the same flag does not refuse one here.
  const Params query = Params::NewParams().Add(ParamQuery("q", "", false).DisableDynamic());
  EXPECT_EQ(Nameless(query, {This("x")}), "<query>");
  // A literal for a query parameter stays the literal query.
  EXPECT_EQ(Nameless(query, {Int(1)}), "<query>");

  // With the last argument true, the scalar default 5 is wrapped into a query; with false, the
  // same default is refused as a plain number.
  const Params scalars = Params::NewParams().Add(ParamQuery("q", "", true).Default(Value::Int(5)));
  EXPECT_EQ(Nameless(scalars, {}), "<query>");
  const Params strict = Params::NewParams().Add(ParamQuery("q", "", false).Default(Value::Int(5)));
  EXPECT_EQ(Nameless(strict, {}),
            "error: field q: wrong argument type, expected query expression, got number");
}

TEST(ParamsTest, VariadicResolution) {
  // The two literals are replaced by their values, so the failing function at index 2 is the one
  // dynamic argument. Its error appears at ResolveDynamic, not while populating.
  std::vector<Value> args = Args({Int(1), Int(2), Fail("boom")});
  ParsedParamsPtr parsed = Params::VariadicParams().PopulateNameless(args).value();
  ASSERT_EQ(parsed->dynamic().size(), 1u);
  EXPECT_EQ(parsed->dynamic()[0].index, 2u);
  EXPECT_EQ(ToJSON(parsed->Raw()[0]), "1");
  EXPECT_EQ(parsed->ResolveDynamic(FunctionContext()).error().message(),
            "failed to extract input arg '0': boom");
  // A variadic list has no names to look up. Three arguments make 0 to 2 the valid indexes, so 3
  // is the first one past the end.
  EXPECT_EQ(parsed->Field("x").error().message(), "parameter x not found");
  EXPECT_EQ(parsed->Index(-1).error().message(), "parameter index -1 out of bounds");
  EXPECT_EQ(parsed->Index(3).error().message(), "parameter index 3 out of bounds");

  // Resolution converts by the definition and leaves the call site's arguments alone.
  std::vector<Value> one = Args({This("n")});
  ParsedParamsPtr typed =
      Params::NewParams().Add(ParamInt64("n", "")).PopulateNameless(one).value();
  // The query's result is converted at execution by the same rules as a literal, so a string for
  // an integer fails here and not at the call site.
  const Value doc = testutil::JSON(R"({"n":"x"})");
  EXPECT_EQ(typed->ResolveDynamic(FunctionContext().WithValue(doc)).error().message(),
            "failed to extract input arg 'n': expected number value, got string (\"x\")");
  // Conversion to an integer drops the fraction: 4.9 becomes 4, not 5.
  const Value good = testutil::JSON(R"({"n":4.9})");
  ParsedParamsPtr resolved = typed->ResolveDynamic(FunctionContext().WithValue(good)).value();
  EXPECT_EQ(resolved->FieldInt64("n").value(), 4);
  // The original still holds the query, so one parsed call site can be resolved again for another
  // document.
  EXPECT_NE(AsFunction(typed->Raw()[0]), nullptr);
  std::vector<Value> none = Args({Int(1)});
  ParsedParamsPtr constant =
      Params::NewParams().Add(ParamInt64("n", "")).PopulateNameless(none).value();
  // Compares pointers: with nothing dynamic to resolve, the same object is returned rather than a
  // copy.
  EXPECT_EQ(constant->ResolveDynamic(FunctionContext()).value(), constant);
}

TEST(ParamsTest, TypedGetters) {
  std::vector<Value> args = Args({Float(5)});
  const ParsedParamsPtr p = Params::NewParams()
                                .Add(ParamFloat("n", ""))
                                .Add(ParamString("o", "").Optional())
                                .PopulateNameless(args)
                                .value();
  // Getters check the stored type and do not convert, so the float 5 is refused as an integer even
  // though it is whole.
  EXPECT_EQ(p->FieldInt64("n").error().message(), "expected integer value, got number (5)");
  EXPECT_EQ(p->FieldFloat("n").value(), 5.0);
  // An omitted optional is stored as null. The optional getter turns that into an empty result,
  // while the plain getter reports an error.
  Result<std::optional<std::string>> opt = p->FieldOptionalString("o");
  ASSERT_TRUE(opt.ok());
  EXPECT_FALSE(opt->has_value());
  EXPECT_EQ(p->FieldString("o").error().message(), "expected string value, got null");
  // The optional getters let null through, not a wrong type: a number read as a bool is still an
  // error.
  EXPECT_EQ(p->FieldOptionalBool("n").error().message(), "expected bool value, got number (5)");
  EXPECT_EQ(p->FieldQuery("n").error().message(),
            "expected query expression value, got number (5)");
  EXPECT_EQ(p->FieldString("zz").error().message(), "parameter zz not found");
}

TEST(ParamsTest, RegistrationChecks) {
  // Add accepts anything, so these mistakes surface when validate is called on the finished list.
  EXPECT_EQ(Params::VariadicParams().Add(ParamString("a", "")).validate().message(),
            "cannot add named parameters to a variadic parameter definition");
  EXPECT_EQ(Two().Add(ParamString("a", "")).validate().message(), "duplicate parameter name: a");
  EXPECT_EQ(Params::NewParams().Add(ParamString("Bad", "")).validate().message(),
            "parameter name 'Bad' does not match the required regular expression "
            "/^[a-z0-9]+(_[a-z0-9]+)*$/");
  // An Error converts to true when it holds an error, so false means the list is valid.
  EXPECT_FALSE(Two().validate());
  // A name may begin with a digit or consist of one. The bad names below fail on an outer or
  // doubled underscore, on emptiness, or on a character outside the set.
  for (const char* good : {"to_upper", "x2", "a_1_b", "9"})
    EXPECT_TRUE(MatchesNameRule(good)) << good;
  for (const char* bad : {"_a", "a_", "a__b", "", "A", "a-b", "a b"}) {
    EXPECT_FALSE(MatchesNameRule(bad)) << bad;
  }
}

}  // namespace
}  // namespace morva::tarquish::query
