// The built-in catalogue as the program's start-up registers it: the order of registration, the
// records, the views of the sets, the argument checks against the real entries, and every
// documented example.

#include "morva/internal/tarquish/query/catalogue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "morva/internal/impl/pure/mapping_plugins.h"
#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/parser/context.h"
#include "morva/internal/tarquish/parser/mapping_parser.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/tarquish/testutil/catalogue_rows.h"
#include "morva/internal/tarquish/testutil/language.h"
#include "morva/internal/tarquish/text/runes.h"
#include "morva/internal/tracing/tracing.h"
#include "morva/internal/value/json.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::tarquish {
namespace {

using query::FunctionSpec;
using query::MethodSpec;

// Holds the files the examples read; a function-local static, so that it goes (and takes them
// with it) at exit, after every test.
const vt::core::testing::TempDir& ExampleFiles() {
  static const vt::core::testing::TempDir dir("tarquish_catalogue");
  return dir;
}

// Start-up here adds the mapping plug-ins to the default steps, unlike
// builtins_testing::StartOnce. The tests below therefore find names such as env and file in the
// global sets, and have to subtract kPluginNames wherever they compare with the catalogue's own
// tables.
class CatalogueTest : public ::testing::Test {
 protected:
  // The file is written and the variables are set before start-up, so both are in place by the
  // time an example is parsed or run.
  static void SetUpTestSuite() {
    // The examples that read a file name it through these variables.
    static const std::string schema =
        ExampleFiles().Write("catalogue_example_schema.json", R"({"type":"object"})");
    ::setenv("MORVA_TEST_TARQUISH_SCHEMA_FILE", schema.c_str(), 1);
    ::setenv("MORVA_TEST_TARQUISH_FILE", schema.c_str(), 1);
    // The static pointer makes start-up run once per process and is never freed, so no destructor
    // runs for it at exit. The lambda lets the steps be changed before Start sees them.
    static const vt::core::Error* started = new vt::core::Error([] {
      StartupSteps steps = DefaultSteps();
      steps.plugins = impl::pure::MappingPluginSteps();
      return Start(steps);
    }());
    // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that start-up
    // succeeded. The same reading applies to the registration calls below.
    ASSERT_FALSE(*started) << started->message();
  }
};

// The names the mapping plug-ins register, which the catalogue's tables do not hold.
const std::set<std::string> kPluginNames = {"int64",
                                            "int32",
                                            "int16",
                                            "int8",
                                            "uint64",
                                            "uint32",
                                            "uint16",
                                            "uint8",
                                            "float64",
                                            "float32",
                                            "abs",
                                            "pow",
                                            "sin",
                                            "cos",
                                            "tan",
                                            "pi",
                                            "squash",
                                            "with",
                                            "concat",
                                            "zip",
                                            "parse_form_url_encoded",
                                            "ts_round",
                                            "ts_tz",
                                            "ts_add_iso8601",
                                            "ts_sub_iso8601",
                                            "parse_duration",
                                            "parse_duration_iso8601",
                                            "ts_parse",
                                            "parse_timestamp",
                                            "ts_strptime",
                                            "parse_timestamp_strptime",
                                            "ts_format",
                                            "format_timestamp",
                                            "ts_strftime",
                                            "format_timestamp_strftime",
                                            "ts_unix",
                                            "format_timestamp_unix",
                                            "ts_unix_milli",
                                            "format_timestamp_unix_milli",
                                            "ts_unix_micro",
                                            "format_timestamp_unix_micro",
                                            "ts_unix_nano",
                                            "format_timestamp_unix_nano",
                                            "ts_sub",
                                            "compress",
                                            "decompress",
                                            "counter",
                                            "hostname",
                                            "env",
                                            "file",
                                            "file_rel",
                                            "slug",
                                            "fake",
                                            "snowflake_id",
                                            "ulid",
                                            "json_path",
                                            "parse_msgpack",
                                            "format_msgpack",
                                            "parse_parquet",
                                            "parse_xml",
                                            "format_xml"};

// The hidden twins and their stable twins.
const std::pair<const char*, const char*> kTwins[] = {{"replace", "replace_all"},
                                                      {"replace_many", "replace_all_many"},
                                                      {"re_replace", "re_replace_all"}};

// The start-up sequence and the 124 entries in registration order.
const char* const kOrder[] = {"name rule",
                              "function set",
                              "function batch_index",
                              "function batch_size",
                              "function content",
                              "function tracing_span",
                              "function tracing_id",
                              "counters",
                              "function count",
                              "function deleted",
                              "function error",
                              "function errored",
                              "function range",
                              "function nothing",
                              "function random_int",
                              "function now",
                              "function timestamp_unix",
                              "function timestamp_unix_milli",
                              "function timestamp_unix_micro",
                              "function timestamp_unix_nano",
                              "function throw",
                              "function uuid_v4",
                              "function nanoid",
                              "function ksuid",
                              "method set",
                              "method apply",
                              "method array",
                              "method bool",
                              "method catch",
                              "method from",
                              "method from_all",
                              "method get",
                              "method map",
                              "method not",
                              "method not_null",
                              "method number",
                              "method or",
                              "method type",
                              "method ceil",
                              "method floor",
                              "method log",
                              "method log10",
                              "method max",
                              "method min",
                              "method round",
                              "method bytes",
                              "method capitalize",
                              "method encode",
                              "method decode",
                              "method encrypt_aes",
                              "method decrypt_aes",
                              "method escape_html",
                              "method index_of",
                              "method unescape_html",
                              "method escape_url_query",
                              "method unescape_url_query",
                              "method filepath_join",
                              "method filepath_split",
                              "method format",
                              "method has_prefix",
                              "method has_suffix",
                              "method hash",
                              "method join",
                              "method uppercase",
                              "method lowercase",
                              "method parse_csv",
                              "method parse_json",
                              "method parse_yaml",
                              "method format_yaml",
                              "method format_json",
                              "method parse_url",
                              "method reverse",
                              "method quote",
                              "method unquote",
                              "method replace",
                              "method replace_all",
                              "method replace_many",
                              "method replace_all_many",
                              "method re_find_all",
                              "method re_find_all_submatch",
                              "method re_find_object",
                              "method re_find_all_object",
                              "method re_match",
                              "method re_replace",
                              "method re_replace_all",
                              "method split",
                              "method string",
                              "method strip_html",
                              "method trim",
                              "method trim_prefix",
                              "method trim_suffix",
                              "method all",
                              "method any",
                              "method append",
                              "method collapse",
                              "method contains",
                              "method enumerated",
                              "method exists",
                              "method explode",
                              "method filter",
                              "method find",
                              "method find_all",
                              "method find_by",
                              "method find_all_by",
                              "method flatten",
                              "method fold",
                              "method index",
                              "method json_schema",
                              "method keys",
                              "method key_values",
                              "method length",
                              "method map_each",
                              "method map_each_key",
                              "method merge",
                              "method assign",
                              "method not_empty",
                              "method sort",
                              "method sort_by",
                              "method slice",
                              "method sum",
                              "method unique",
                              "method values",
                              "method without",
                              "function metadata",
                              "function meta",
                              "function root_meta",
                              "function json",
                              "function var"};

// The catalogue is registered a second time, into fresh sets through a sink of the test's own,
// because the global sets are already sealed and keep no trace of the order in which they were
// filled.
TEST_F(CatalogueTest, RegistersInTheStartUpOrder) {
  std::vector<std::string> trace;
  auto functions = query::FunctionSet::New();
  auto methods = query::MethodSet::New();
  query::CatalogueSink sink;
  sink.function = [&](FunctionSpec s, query::FunctionCtor c) {
    return functions->Add(std::move(s), std::move(c));
  };
  sink.method = [&](MethodSpec s, query::MethodCtor c) {
    return methods->Add(std::move(s), std::move(c));
  };
  // The view is copied into a string because the trace is read only after registration has
  // returned.
  sink.step = [&](std::string_view s) { trace.emplace_back(s); };
  // The real bodies are passed in, so this follows the same path as start-up, apart from where the
  // entries land.
  ASSERT_FALSE(query::RegisterCatalogue(sink, query::BuiltinBodies()));

  // Comparing the whole sequence catches a missing, extra, repeated or moved entry at once. The
  // steps that are not entries, "name rule", "function set" and "counters", take part too, so
  // moving the counters behind "function count" would fail here.
  EXPECT_EQ(trace, std::vector<std::string>(std::begin(kOrder), std::end(kOrder)));
  EXPECT_NE(query::GlobalCounters(), nullptr);
  // The start-up that registered the catalogue globally sealed the process-wide sets.
  EXPECT_TRUE(query::AllFunctions()->sealed());
  EXPECT_TRUE(query::AllMethods()->sealed());
}

// One entry's record as compared: parameters as "name type [flags] [=default]" joined by "; ".
std::string ParamsText(const query::Params& p) {
  // A variadic record has no named parameters to list; the registry refuses a record that has
  // both, as RegistryRefusesBadRecords shows.
  if (p.Variadic) return "variadic";
  std::string out;
  // The flags come in a fixed order, so the text can be compared with the table as it is. An
  // optional parameter n of type t with no default reads "n t optional", and a second one would
  // follow after "; ".
  for (const query::ParamDefinition& d : p.Definitions) {
    if (!out.empty()) out += "; ";
    out += d.Name + " " + d.ValueType;
    if (d.NoDynamic) out += " no_dynamic";
    if (d.ScalarsToLiteral) out += " scalars_to_literal";
    if (d.IsOptional) out += " optional";
    if (d.DefaultValue.has_value()) {
      out += " =";
      // A query default is an object with no text form of its own, so it is run against an empty
      // context and its result is recorded: a default query that yields true reads "=query:true".
      // Such a default must therefore not depend on a message, or the text of its error ends up in
      // the comparison.
      if (d.DefaultValue->is(value::Kind::kQuery)) {
        auto fn = std::dynamic_pointer_cast<const query::Function>(d.DefaultValue->query());
        // A query value that is not a Function becomes an error, which shows as a mismatch in the
        // table row instead of a null dereference.
        auto v = fn == nullptr ? vt::core::Result<value::Value>(vt::core::Error("not a function"))
                               : fn->Exec(query::FunctionContext());
        out += "query:" + (v.ok() ? value::EncodeJSON(*v).value_or("?") : v.error().message());
      } else {
        out += d.PrettyDefault();
      }
    }
  }
  return out;
}

// The general template is declared without a body, so only the two kinds of record specialised
// below can be used with ExpectRecords.
template <class Spec>
std::string Categories(const Spec& s);
// A function belongs to exactly one category, held in a plain field.
template <>
std::string Categories(const FunctionSpec& s) {
  return s.Category;
}
// A method can be listed in several categories; they are joined in record order, so categories A
// and B read "A|B" and a swap counts as a difference.
template <>
std::string Categories(const MethodSpec& s) {
  std::string out;
  for (const query::MethodCatSpec& c : s.Categories) out += (out.empty() ? "" : "|") + c.Category;
  return out;
}

// Rows are looked up among the records, not the other way round, so a record with no row goes
// unnoticed here; the counts in RecordsMatchTheirTables close that gap. The array is taken by
// reference so that its length N is deduced.
template <class Spec, size_t N>
void ExpectRecords(const std::vector<Spec>& docs, const testutil::RecordRow (&rows)[N]) {
  std::map<std::string, const Spec*> by_name;
  // The map points into docs, which outlives it even when the caller passes a temporary, since
  // that lives until the call is finished.
  for (const Spec& s : docs) by_name[s.Name] = &s;
  for (const testutil::RecordRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto it = by_name.find(row.name);
    // A fatal assertion leaves this helper alone: the remaining rows of this table are skipped,
    // but the calling test goes on with its next statement.
    ASSERT_NE(it, by_name.end());
    const Spec& s = *it->second;
    EXPECT_EQ(s.Status, row.status);
    EXPECT_EQ(Categories(s), row.categories);
    EXPECT_EQ(s.Impure, row.impure);
    EXPECT_EQ(s.Version, row.version);
    EXPECT_EQ(ParamsText(s.Params), row.params);
    // None of these examples may opt out of comparison, so a result that depends on chance cannot
    // slip in here unnoticed.
    for (const query::ExampleSpec& e : s.Examples) EXPECT_FALSE(e.SkipTesting);
  }
}

// Matching all rows and then comparing counts proves that tables and records cover each other, as
// long as the row names are distinct. A new built-in needs a row in its table, and a new plug-in
// name has to go into kPluginNames, or the counts differ.
TEST_F(CatalogueTest, RecordsMatchTheirTables) {
  ExpectRecords(query::AllFunctions()->Docs(), testutil::kFunctionRows);
  ExpectRecords(query::AllMethods()->Docs(), testutil::kMethodRows);
  // Every entry has its row; the plug-ins' entries are not the catalogue's.
  size_t functions = 0, methods = 0;
  // The negated count is 1 for a name that is not a plug-in's and 0 for one that is, so the sum is
  // the number of catalogue entries.
  for (const FunctionSpec& f : query::AllFunctions()->Docs())
    functions += !kPluginNames.count(f.Name);
  for (const MethodSpec& m : query::AllMethods()->Docs()) methods += !kPluginNames.count(m.Name);
  EXPECT_EQ(functions, std::size(testutil::kFunctionRows));
  // The methods besides the engine's own tarquish, registered after the catalogue.
  EXPECT_EQ(methods, std::size(testutil::kMethodRows) + 1);
  // Params returns the parameters together with an error; no error means that the name is
  // registered, which confirms that the extra one counted above is tarquish.
  EXPECT_FALSE(query::AllMethods()->Params("tarquish").second);
}

// A twin is a separate entry with its own record, so a change to the parameters of one has to be
// made to the other as well. Name, description and type are compared position by position.
TEST_F(CatalogueTest, HiddenTwinsShareTheirStableTwinsParameters) {
  for (const auto& [twin, stable] : kTwins) {
    SCOPED_TRACE(twin);
    auto [tp, terr] = query::AllMethods()->Params(twin);
    auto [sp, serr] = query::AllMethods()->Params(stable);
    ASSERT_FALSE(terr);
    ASSERT_FALSE(serr);
    // The sizes must agree before the loop, which indexes both lists with the bound of the first.
    ASSERT_EQ(tp.Definitions.size(), sp.Definitions.size());
    for (size_t i = 0; i < tp.Definitions.size(); ++i) {
      EXPECT_EQ(tp.Definitions[i].Name, sp.Definitions[i].Name);
      EXPECT_EQ(tp.Definitions[i].Description, sp.Definitions[i].Description);
      EXPECT_EQ(tp.Definitions[i].ValueType, sp.Definitions[i].ValueType);
    }
  }
}

// The expected views are built by taking names away from the full set, plug-ins included. A newly
// registered function is thus expected in both views until it is added to the lists of names to
// erase.
TEST_F(CatalogueTest, ViewsOfTheFunctionSet) {
  auto names = [](const std::shared_ptr<query::FunctionSet>& set) {
    std::set<std::string> out;
    for (const FunctionSpec& s : set->Docs()) out.insert(s.Name);
    return out;
  };
  const std::set<std::string> all = names(query::AllFunctions());
  std::set<std::string> no_message = all;
  for (const char* n : {"batch_index", "batch_size", "content", "tracing_span", "tracing_id",
                        "error", "errored", "metadata", "json"}) {
    no_message.erase(n);
  }
  EXPECT_EQ(names(query::AllFunctions()->NoMessage()), no_message);
  // meta and root_meta stay available without a message although metadata does not, which is easy
  // to get wrong because the names are so close.
  EXPECT_TRUE(no_message.count("meta") && no_message.count("root_meta"));
  std::set<std::string> pure = all;
  // The impure built-in and the impure plug-ins.
  for (const char* n : {"count", "hostname", "env", "file", "file_rel"}) pure.erase(n);
  // Impure has a narrow meaning here: now, random_int and uuid_v4 differ from call to call and
  // still remain in this view, while count and the plug-ins that read the environment, files or
  // host name are removed.
  EXPECT_EQ(names(query::AllFunctions()->OnlyPure()), pure);
}

// A fresh set is used for each attempt, so neither sealing nor an earlier entry can be the cause
// of a refusal. The constructors are null because the record alone decides the outcome.
TEST_F(CatalogueTest, RegistryRefusesBadRecords) {
  const std::string rule = "/^[a-z0-9]+(_[a-z0-9]+)*$/";
  // Each name breaks the pattern in its own way: a capital letter, an underscore at the start, at
  // the end or doubled, a hyphen, and no characters at all.
  for (const char* name : {"Upper", "_lead", "trail_", "dou__ble", "hy-phen", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(query::FunctionSet::New()
                  ->Add(query::NewFunctionSpec(query::FunctionCategoryGeneral, name, ""), nullptr)
                  .message(),
              "function name '" + std::string(name) +
                  "' does not match the required regular expression " + rule);
    EXPECT_EQ(query::MethodSet::New()->Add(query::NewMethodSpec(name, ""), nullptr).message(),
              "method name '" + std::string(name) +
                  "' does not match the required regular expression " + rule);
  }
  // The parameter is added through the builder and the flag is set on the record afterwards, so
  // the contradiction is found only when the record is added to a set.
  MethodSpec variadic = query::NewMethodSpec("v", "").Param(query::ParamString("a", ""));
  variadic.Params.Variadic = true;
  EXPECT_EQ(query::MethodSet::New()->Add(variadic, nullptr).message(),
            "cannot add named parameters to a variadic parameter definition");
  EXPECT_EQ(query::MethodSet::New()
                ->Add(query::NewMethodSpec("p", "").Param(query::ParamString("Bad", "")), nullptr)
                .message(),
            "parameter name 'Bad' does not match the required regular expression " + rule);

  // The deprecation rule reads the status when the category is added, not later.
  MethodSpec deprecated = query::NewMethodSpec("d", "");
  // With the status set first, InCategory files the method under "Deprecated" and ignores the
  // category it was given.
  deprecated.Status = std::string(query::StatusDeprecated);
  EXPECT_EQ(deprecated.InCategory(query::MethodCategoryStrings, "").Categories[0].Category,
            "Deprecated");
  // In the opposite order the category is already stored, and changing the status leaves it as
  // "String Manipulation". Code that builds a record must therefore set the status before it adds
  // categories.
  MethodSpec later = query::NewMethodSpec("l", "").InCategory(query::MethodCategoryStrings, "");
  later.Status = std::string(query::StatusDeprecated);
  EXPECT_EQ(later.Categories[0].Category, "String Manipulation");
}

// Parses mapping with the global context; the error at its position, or "" when it parses.
std::string ParseError(std::string_view mapping) {
  // The mapping is parsed but not run, so what comes back is a syntax or argument error; failures
  // that need a message do not show here.
  auto exec = parser::ParseMapping(parser::GlobalContext(), mapping);
  if (exec.ok()) return "";
  // The mapping is converted to code points because the error's position is worked out over runes,
  // not over UTF-8 bytes.
  return exec.Err->ErrorAtPosition(text::Runes::FromUTF8(mapping));
}

// These calls fail before any message is seen. A parameter marked no_dynamic refuses this.n but
// would take a literal. A variable such as $k counts as a supplied argument although its value is
// unknown at this point, so with it only iv is reported missing, and the message changes from
// "parameters" to "parameter".
TEST_F(CatalogueTest, ArgumentsAreCheckedAgainstTheRecords) {
  struct Case {
    const char* mapping;
    const char* want;  // a fragment of the parse error; "" when the mapping must parse
  } cases[] = {
      {"root = random_int(max: this.n)", "param max must not be dynamic"},
      {"root = random_int(min: this.n)", "param min must not be dynamic"},
      {"root = this.a.bool(true, false)", "wrong number of arguments, expected 1, got 2"},
      {"root = range(0)", "missing parameter: stop"},
      {"root = this.a.not_null(1)", "wrong number of arguments, expected 0, got 1"},
      {"root = this.a.escape_html(1)", "wrong number of arguments, expected 0, got 1"},
      {"root = this.a.encrypt_aes(\"ctr\")", "missing parameters: key, iv"},
      {"root = this.a.encrypt_aes(\"ctr\", $k)", "missing parameter: iv"},
      {"root = \"%v\".format(a: 1)", "named arguments are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mapping);
    // Only a fragment is looked for, because the full error text also carries the position in the
    // mapping.
    EXPECT_NE(ParseError(c.mapping).find(c.want), std::string::npos) << ParseError(c.mapping);
  }
  // Defaults reach the constructor of a call that names only some parameters.
  std::map<std::string, value::Value> named = {{"indent", value::Value::String("  ")}};
  // One of the parameters is named; the others must be filled from the defaults in the record.
  auto fj = query::AllMethods()->Params("format_json").first.PopulateNamed(named);
  ASSERT_TRUE(fj.ok()) << fj.error().message();
  EXPECT_EQ((*fj)->FieldString("indent").value_or("?"), "  ");
  // The fallback given to value_or is the opposite of the wanted value, so a field that is missing
  // or has another type fails the check instead of passing by accident. The next line does the
  // same the other way round.
  EXPECT_EQ((*fj)->FieldBool("no_indent").value_or(true), false);
  EXPECT_EQ((*fj)->FieldBool("escape_html").value_or(false), true);

  // A literal for a query parameter: catch wraps it into a literal query, map refuses it.
  std::vector<value::Value> literal = {value::Value::Int(5)};
  // The parameter of catch accepts a bare 5 and turns it into a query, so its constructor can
  // always read fallback as a query.
  auto caught = query::AllMethods()->Params("catch").first.PopulateNameless(literal);
  ASSERT_TRUE(caught.ok()) << caught.error().message();
  EXPECT_TRUE((*caught)->FieldQuery("fallback").ok());
  // The list is set again so that the second call does not depend on what the first one left in
  // it.
  literal = {value::Value::Int(5)};
  auto mapped = query::AllMethods()->Params("map").first.PopulateNameless(literal);
  ASSERT_FALSE(mapped.ok());
  EXPECT_NE(mapped.error().message().find("wrong argument type, expected query expression"),
            std::string::npos)
      << mapped.error().message();
}

// Instead of adding to sets, the sink keeps the constructors by name, so they can be called
// directly without a parser.
TEST_F(CatalogueTest, EntriesWithoutBodiesSaySo) {
  // The catalogue run with no bodies at all: every entry is registered and refuses its call sites.
  std::map<std::string, query::FunctionCtor> functions;
  std::map<std::string, query::MethodCtor> methods;
  query::CatalogueSink sink;
  sink.function = [&](FunctionSpec spec, query::FunctionCtor ctor) {
    functions[spec.Name] = std::move(ctor);
    return vt::core::Error();
  };
  sink.method = [&](MethodSpec spec, query::MethodCtor ctor) {
    methods[spec.Name] = std::move(ctor);
    return vt::core::Error();
  };
  // An empty Bodies must not make registration itself fail: a missing body is reported where the
  // entry is called, not at start-up.
  ASSERT_FALSE(query::RegisterCatalogue(sink, query::Bodies{}));
  // The names are checked first because operator[] on a map would add an empty constructor for a
  // missing name, and the call below would then fail in a confusing way.
  ASSERT_EQ(functions.count("uuid_v4"), 1u);
  ASSERT_EQ(methods.count("array"), 1u);
  auto fn = functions["uuid_v4"](nullptr);
  ASSERT_FALSE(fn.ok());
  EXPECT_EQ(fn.error().message(), "function uuid_v4 is not implemented yet");
  auto m = methods["array"](nullptr, nullptr);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "method array is not implemented yet");
}

// Every documented example, run as a user would: parsed with the global sets, one message of the
// input as raw content without metadata, the output compared byte for byte.
struct ExampleCase {
  // The entry's name and its index, counted from 1, together form the id used by the lists and the
  // failure messages, as in "tracing_span 1". Adding an example in front of others shifts their
  // ids.
  std::string entry;
  size_t index;
  query::ExampleSpec example;
};

// The list is built in three passes, functions, methods and then twins. The twins must come last
// because their examples are derived from the method examples already collected.
std::vector<ExampleCase> AllExamples() {
  std::vector<ExampleCase> out;
  // The counter is passed by reference so that numbering runs on from a method's own examples into
  // those of its categories: two of its own and one in a category are numbered 1, 2 and 3.
  auto add = [&](const std::string& name, const std::vector<query::ExampleSpec>& examples,
                 size_t& n) {
    for (const query::ExampleSpec& e : examples) out.push_back({name, ++n, e});
  };
  for (const FunctionSpec& s : query::AllFunctions()->Docs()) {
    size_t n = 0;
    add(s.Name, s.Examples, n);
  }
  for (const MethodSpec& s : query::AllMethods()->Docs()) {
    size_t n = 0;
    add(s.Name, s.Examples, n);
    for (const query::MethodCatSpec& c : s.Categories) add(s.Name, c.Examples, n);
  }
  // A hidden twin runs the examples of its stable twin under its own name.
  for (const auto& [twin, stable] : kTwins) {
    size_t n = 0;
    // The loop walks a copy because push_back on the original can reallocate it and leave the
    // iterators dangling.
    for (const ExampleCase& c : std::vector<ExampleCase>(out)) {
      if (c.entry != stable) continue;
      query::ExampleSpec e = c.example;
      // The dot and the bracket pin the whole method name: ".replace_all(" matches neither
      // ".replace_all_many(" nor ".re_replace_all(".
      const std::string from = "." + std::string(stable) + "(";
      // The first call in the mapping is renamed, so ".replace_all(" becomes ".replace(" and later
      // calls keep the stable name. Each example of a stable twin must call it in this form; if it
      // did not, find would give npos and replace would throw std::out_of_range.
      e.Mapping.replace(e.Mapping.find(from), from.size(), "." + std::string(twin) + "(");
      out.push_back({twin, ++n, e});
    }
  }
  return out;
}

// Examples that need functions or methods of plug-ins this start-up does not register; they
// must fail here. Every plug-in group is registered, so there are none.
const std::set<std::string>& NeedPlugins() {
  // An id listed here is expected to fail, and DocumentedExamples reports it if it runs cleanly.
  static const std::set<std::string> ids = {};
  return ids;
}

// Examples that cannot pass yet, by "<entry> <n>": those of entries without a body, and those
// that call one.
const std::set<std::string>& Pending() {
  // An id belongs in this list or in NeedPlugins, not in both; DocumentedExamples checks that the
  // two do not overlap.
  static const std::set<std::string> pending = {};
  return pending;
}

// The example of tracing_span reads the span that its input message carries.
constexpr std::string_view kExampleTraceparent =
    "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// Maps a message of the input's bytes that carries the example's span, as RunMapping does.
std::string RunMappingWithSpan(std::string_view mapping, std::string_view input) {
  parser::Result<mapping::ExecutorPtr> exec =
      parser::ParseMapping(parser::GlobalContext(), mapping);
  if (!exec.ok()) return "Parse(" + exec.Err->ErrorAtPosition(text::Runes::FromUTF8(mapping)) + ")";
  message::Batch batch({message::Part(value::Bytes(input))});
  tracing::TextMap tm{{"traceparent", value::Value::String(kExampleTraceparent)}};
  // The span is attached to the batch before MapPart runs, because the mapping reads it from the
  // message. The no-op provider means that no tracing backend is needed for this.
  vt::core::Error err = tracing::InitSpansFromParentTextMap(
      vt::instrumentation::trace::NoopTracerProvider(), "example", tm, batch);
  if (err) return "Error(" + err.message() + ")";
  auto out = exec.Payload->MapPart(0, batch);
  if (!out.ok()) return "Error(" + out.error().message() + ")";
  // A deleted message is spelled as the documented results spell it, which differs from the
  // "<deleted>" used in builtins_testing.
  if (!out->has_value()) return "<Message deleted>";
  return (*out)->AsBytes().str();
}

// What an example's run gives: "" when every result matches (or it has none and parses), else
// the first difference.
std::string RunExample(const query::ExampleSpec& e, bool with_span) {
  // Parsing is checked before SkipTesting is looked at, so even an example whose output is not
  // compared has to be valid.
  std::string err = ParseError(e.Mapping);
  if (!err.empty()) return "parse: " + err;
  // Results that depend on state kept between runs, or on chance, are shown but not compared.
  if (e.SkipTesting) return "";
  for (const auto& [input, want] : e.Results) {
    std::string got = with_span ? RunMappingWithSpan(e.Mapping, input)
                                : testutil::RunMapping(parser::GlobalContext(), e.Mapping, input);
    // Documented results write an error with its text in quotes, so the run's output is brought
    // into that form. The 7 removed characters are "Error(" and the closing bracket: "Error(boom)"
    // has 11, so 4 are taken from position 6, giving Error("boom").
    if (got.rfind("Error(", 0) == 0) {
      got = "Error(\"" + got.substr(6, got.size() - 7) + "\")";
    }
    // The first difference ends the example, and the input is included because one example can
    // have several results.
    if (got != want) return "input " + input + ": got " + got + ", want " + want;
  }
  return "";
}

// All examples run in a single test, with non-fatal checks, so one failure does not hide the
// others. The ids seen on the way are kept to check the two exception lists at the end.
TEST_F(CatalogueTest, DocumentedExamples) {
  std::set<std::string> seen;
  for (const ExampleCase& c : AllExamples()) {
    const std::string id = c.entry + " " + std::to_string(c.index);
    seen.insert(id);
    // The span is given to this one example; the rest run without one, just as a plain message
    // would.
    const std::string outcome = RunExample(c.example, id == "tracing_span 1");
    // For a listed id the expectation is turned round: an empty outcome, which means success, is
    // the failure. An entry that is no longer needed therefore cannot stay on its list unnoticed.
    // NeedPlugins is looked at first, so an id on both lists would never be judged as pending.
    if (NeedPlugins().count(id)) {
      EXPECT_NE(outcome, "") << id << " runs without its plug-in";
    } else if (Pending().count(id)) {
      EXPECT_NE(outcome, "") << id << " passes now: take it off the pending list";
    } else {
      EXPECT_EQ(outcome, "") << id;
    }
  }
  // An id with a typing error, or one left over after examples were removed, would otherwise sit
  // in the list without any effect.
  for (const std::string& id : Pending()) EXPECT_TRUE(seen.count(id)) << id << " is no example";
  for (const std::string& id : NeedPlugins()) {
    EXPECT_TRUE(seen.count(id)) << id << " is no example";
    EXPECT_EQ(Pending().count(id), 0u) << id << " is listed twice";
  }
}

}  // namespace
}  // namespace morva::tarquish
