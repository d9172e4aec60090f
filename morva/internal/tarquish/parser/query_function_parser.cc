// Function and method calls, their argument lists, and variable and metadata references. Calls
// are resolved while parsing: the name is looked up in the context's set, the arguments are
// checked against the entry's parameters and the entry's constructor builds the node.

#include <map>
#include <utility>

#include "morva/internal/tarquish/parser/rules.h"
#include "morva/internal/tarquish/parser/tokens.h"
#include "morva/internal/tarquish/query/literal.h"
#include "morva/internal/tarquish/query/params.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::parser {

namespace {

// The tokens of an argument list. They stay out of line so that their locals take no room in
// the frames that nested calls recurse through.
[[gnu::noinline]] Result<std::string> ArgsStart(const Runes& in) {
  Result<std::string> o = charBracketOpen(in);
  if (!o.ok()) return o;
  return Success(std::string(), AfterWhitespace(o.Remaining));
}

[[gnu::noinline]] Result<std::string> ArgsSeparator(const Runes& in) {
  // The comma must stand on the line where the argument ends, as only spaces and tabs may come
  // before it; line breaks and comments may follow it.
  static const auto p = MustBe(Expect(
      Sequence(Optional(SpacesAndTabs), charComma, DiscardedWhitespaceNewlineComments), {"comma"}));
  Result<std::vector<std::string>> r = p(in);
  if (!r.ok()) return Fail<std::string>(std::move(r.Err), in);
  return Success(std::string(), std::move(r.Remaining));
}

[[gnu::noinline]] Result<std::string> ArgsEnd(const Runes& in) {
  // Unlike the comma, the closing bracket may stand on a later line, after comments too.
  static const auto p = MustBe(
      Expect(Sequence(DiscardedWhitespaceNewlineComments, charBracketClose), {"closing bracket"}));
  Result<std::vector<std::string>> r = p(in);
  if (!r.ok()) return Fail<std::string>(std::move(r.Err), in);
  return Success(std::string(), std::move(r.Remaining));
}

// The call's name and checked arguments, or the failure. A failure after the argument list
// lies just after its closing bracket.
template <class Set, class Build>
QueryResult Call(const Rules& r, const Set& set, const Runes& in, const Result<std::string>& name,
                 Build build) {
  // The arguments are read before the name is looked up. A bare name without an opening bracket
  // thus fails as a mismatch and leaves other readings open, instead of being reported as an
  // unknown function.
  Result<std::vector<Arg>> args = FunctionArgs(r, name.Remaining);
  if (!args.ok()) return Fail<FunctionPtr>(std::move(args.Err), in);
  // A reference into args, which therefore has to live until the result is built.
  const Runes& end = args.Remaining;
  auto [params, unknown] = set.Params(name.Payload);
  if (unknown) return Fail<FunctionPtr>(FatalAt(end, unknown), in);
  vt::core::Result<query::ParsedParamsPtr> parsed = extractArgsParserResult(params, args.Payload);
  if (!parsed.ok()) return Fail<FunctionPtr>(FatalAt(end, parsed.error()), in);
  // The constructor runs during the parse, so arguments it rejects fail the mapping before
  // anything is evaluated.
  vt::core::Result<FunctionPtr> fn = build(*parsed);
  if (!fn.ok()) return Fail<FunctionPtr>(FatalAt(end, fn.error()), in);
  return Success(std::move(fn).value(), end);
}

}  // namespace

QueryResult FunctionCall(const Rules& r, const Runes& in) {
  Result<std::string> name = SnakeCase(in);
  if (!name.ok()) return Fail<FunctionPtr>(std::move(name.Err), in);
  // The callback captures name and r by reference, which holds because Call runs it before
  // returning.
  return Call(r, *r.ctx.Functions, in, name, [&](const query::ParsedParamsPtr& args) {
    return r.ctx.InitFunction(name.Payload, args);
  });
}

QueryResult MethodCall(const Rules& r, const FunctionPtr& target, const Runes& in) {
  static const auto method_name = Expect(SnakeCase, {"method"});
  Result<std::string> name = method_name(in);
  if (!name.ok()) return Fail<FunctionPtr>(std::move(name.Err), in);
  // Same path as a function call, but looked up among the methods; target is handed over only once
  // the arguments have passed their checks.
  return Call(r, *r.ctx.Methods, in, name, [&](const query::ParsedParamsPtr& args) {
    return r.ctx.InitMethod(name.Payload, target, args);
  });
}

Result<std::vector<Arg>> FunctionArgs(const Rules& r, const Runes& in) {
  // Looks for the bracket before taking a nesting level, so names without arguments cost none. The
  // list below starts from the same input, and ArgsStart reads the bracket a second time.
  Result<std::string> open = charBracketOpen(in);
  if (!open.ok()) return Fail<std::vector<Arg>>(std::move(open.Err), in);
  Nest nest(r.st, in);
  if (nest.err() != nullptr) return Fail<std::vector<Arg>>(nest.err(), in);

  // The named form is tried first: read as a query, `a: 1` could end after `a` and leave the colon
  // where a comma or bracket is needed. Without a colon, the argument is read again from its start
  // as a query.
  auto item = MustBe(Expect(
      OneOf([&r](const Runes& i) { return NamedArg(r, i); },
            [&r](const Runes& i) -> Result<Arg> {
              QueryResult q = Query(r, i);
              if (!q.ok()) return ResultInto<Arg>(q);
              return Success(Arg{std::nullopt, std::move(q.Payload)}, std::move(q.Remaining));
            }),
      {"function argument"}));
  return DelimitedPattern(ArgsStart, item, ArgsSeparator, ArgsEnd)(in);
}

Result<Arg> NamedArg(const Rules& r, const Runes& in) {
  Result<std::string> name = SnakeCase(in);
  if (!name.ok()) return Fail<Arg>(std::move(name.Err), in);
  // The colon must directly follow the name, so `a : 1` is not a named argument.
  Result<std::string> colon = charColon(name.Remaining);
  if (!colon.ok()) return Fail<Arg>(std::move(colon.Err), in);
  Result<std::string> sp = SpacesAndTabs(colon.Remaining);
  QueryResult value = Query(r, sp.ok() ? sp.Remaining : colon.Remaining);
  // With name and colon read, a missing value is reported as a required argument value; a fatal
  // failure from inside the value keeps its own text.
  if (!value.ok() && !value.Err->IsFatal()) {
    value.Err->Expected = {"argument value"};
    value.Err->Err = ErrRequired();
  }
  if (!value.ok()) return Fail<Arg>(std::move(value.Err), in);
  return Success(Arg{std::move(name.Payload), std::move(value.Payload)},
                 std::move(value.Remaining));
}

vt::core::Result<query::ParsedParamsPtr> extractArgsParserResult(const query::Params& params,
                                                                 const std::vector<Arg>& args) {
  // Nameless arguments keep their written order, which gives them their meaning; named ones are
  // found by key.
  std::vector<value::Value> nameless;
  std::map<std::string, value::Value> named;
  for (const Arg& a : args) {
    if (!a.name.has_value()) {
      nameless.push_back(query::FunctionValue(a.value));
      continue;
    }
    // Checked while collecting, so it wins over the mixing error: `a: 1, a: 2, 3` reports the
    // duplicate.
    if (named.contains(*a.name)) return vt::core::Errorf("duplicate named arg: %v", *a.name);
    named.emplace(*a.name, query::FunctionValue(a.value));
  }
  if (!named.empty() && !nameless.empty()) {
    return vt::core::Error("cannot mix named and nameless arguments");
  }
  if (!named.empty()) return params.PopulateNamed(named);
  // An empty list also ends here, with no values, leaving it to params to decide whether the call
  // may omit them all.
  return params.PopulateNameless(nameless);
}

[[gnu::noinline]] QueryResult VariableReference(const Runes& in) {
  Result<std::vector<std::string>> ref = variableReferencePattern(in);
  if (!ref.ok()) return Fail<FunctionPtr>(std::move(ref.Err), in);
  // The pattern yields its pieces in order and the name is the second, so a change to the pattern
  // must keep that place.
  return Success(query::NewVarFunction(ref.Payload[1]), std::move(ref.Remaining));
}

[[gnu::noinline]] QueryResult MetadataReference(const Runes& in) {
  Result<std::vector<std::string>> ref = metadataReferencePattern(in);
  if (!ref.ok()) return Fail<FunctionPtr>(std::move(ref.Err), in);
  // Relies on the same order of pieces as the variable reference above.
  return Success(query::NewMetaFunction(ref.Payload[1]), std::move(ref.Remaining));
}

}  // namespace morva::tarquish::parser
