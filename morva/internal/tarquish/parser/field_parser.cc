// Interpolated strings: static text, "${! query }" and the escaped "${{! text }}".

#include <utility>

#include "morva/internal/tarquish/parser/lexer.h"
#include "morva/internal/tarquish/parser/mapping_parser.h"
#include "morva/internal/tarquish/parser/rules.h"
#include "morva/internal/tarquish/parser/tokens.h"

namespace morva::tarquish::parser {

using field::ResolverPtr;
using ResolverResult = Result<ResolverPtr>;

// A failed opening is returned as it came, so OneOf in ParseField can try the next alternative.
// Once the opening has matched, MustBe makes a missing end fatal, and the text is not reread as
// something else.
ResolverResult escapedBlock(const Runes& in) {
  static const auto body = MustBe(Expect(untilInterpEscapedEnd, {"end of escaped expression"}));
  Result<std::string> open = interpEscapedStart(in);
  if (!open.ok()) return Fail<ResolverPtr>(std::move(open.Err), in);
  Result<std::string> text = body(open.Remaining);
  if (!text.ok()) return Fail<ResolverPtr>(std::move(text.Err), in);
  Result<std::string> close = interpEscapedEnd(text.Remaining);
  if (!close.ok()) return Fail<ResolverPtr>(std::move(close.Err), in);
  // Drops one pair of braces and keeps the inner text unparsed: "${{! this.id }}" resolves to the
  // literal "${! this.id }".
  return Success<ResolverPtr>(std::make_shared<field::StaticResolver>("${!" + text.Payload + "}"),
                              std::move(close.Remaining));
}

namespace {

// "${foo}" fails at the opening without being fatal and ends up as plain text. After "${!" the
// query and the closing brace are required, so "a ${!}" is an error and not a literal.
ResolverResult Interpolation(const Rules& r, const Runes& in) {
  static const auto close = MustBe(Expect(charSquigClose, {"end of expression"}));
  Result<std::string> open = interpStart(in);
  if (!open.ok()) return Fail<ResolverPtr>(std::move(open.Err), in);
  // Stays in scope until the return, so the nesting level covers the whole query.
  Nest nest(r.st, in);
  if (nest.err() != nullptr) return Fail<ResolverPtr>(nest.err(), in);
  QueryResult q = Required(Query(r, AfterSpaces(open.Remaining)));
  if (!q.ok()) return Fail<ResolverPtr>(std::move(q.Err), in);
  // Skips spaces but no line break: "${! this.id\n}" fails at char 12, the line break.
  Result<std::string> c = close(AfterSpaces(q.Remaining));
  if (!c.ok()) return Fail<ResolverPtr>(std::move(c.Err), in);
  return Success<ResolverPtr>(std::make_shared<field::QueryResolver>(std::move(q.Payload)),
                              std::move(c.Remaining));
}

// Takes a single "$" or the run up to the next one. Stopping before every "$" gives the other
// alternatives a chance there: "$${{!x}}$" splits into "$", the escaped block and "$".
ResolverResult Text(const Runes& in) {
  static const auto dollar = [](const Runes& i) -> Result<std::string> { return charDollar(i); };
  static const NotChar run(U'$');
  auto text = OneOf(dollar, run);
  Result<std::string> t = text(in);
  if (!t.ok()) return Fail<ResolverPtr>(std::move(t.Err), in);
  return Success<ResolverPtr>(std::make_shared<field::StaticResolver>(std::move(t.Payload)),
                              std::move(t.Remaining));
}

}  // namespace

Result<field::ExpressionPtr> ParseField(const Context& ctx, std::string_view text,
                                        ParseStats* stats) {
  const Runes input = Runes::FromUTF8(text);
  return RunParse<field::ExpressionPtr>(
      ctx, input, stats, [](const Rules& r, const Runes& in) -> Result<field::ExpressionPtr> {
        // Text must come last, since it accepts the "$" that begins both other forms.
        auto piece = OneOf(
            escapedBlock, [&r](const Runes& i) { return Interpolation(r, i); }, Text);
        std::vector<ResolverPtr> pieces;
        Runes rest = in;
        // Empty input skips the loop and gives an expression without pieces, which resolves to "".
        while (!rest.empty()) {
          // Charges one step per piece, so a long string of tiny pieces counts against the parse's
          // step bound.
          if (ErrorPtr e = r.st->Step(rest)) return Fail<field::ExpressionPtr>(std::move(e), in);
          ResolverResult p = piece(rest);
          if (!p.ok()) return Fail<field::ExpressionPtr>(std::move(p.Err), in);
          pieces.push_back(std::move(p.Payload));
          rest = std::move(p.Remaining);
        }
        return Success(field::NewExpression(std::move(pieces)), rest);
      });
}

}  // namespace morva::tarquish::parser
