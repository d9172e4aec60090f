/*
 * Reads environment files with parser combinators built once and reused. Each line yields a list
 * of texts: six for an assignment, none for blanks and comments, which is how dotEnvParser tells
 * them apart when filling the map. ParseEnvFile runs dotEnvParser and turns both its failures and
 * any leftover input into one positioned error.
 */
#include "morva/internal/tarquish/parser/dotenv.h"

#include <utility>
#include <vector>

#include "morva/internal/tarquish/parser/lexer.h"
#include "morva/internal/tarquish/parser/tokens.h"

namespace morva::tarquish::parser {

using text::Runes;
using Texts = std::vector<std::string>;

namespace {

const Func<Texts>& assignmentParser() {
  // The payload has one text per step, so the key is at index 0 and the value at index 4, with an
  // empty text where an optional step matched nothing. dotEnvParser relies on these positions. The
  // triple-quoted form stands before the quoted one because """ also begins with a complete empty
  // string "".
  static const auto* p = new Func<Texts>(Sequence(
      Func<std::string>(NotInSet(U"= \n#")), Func<std::string>(Optional(SpacesAndTabs)),
      Func<std::string>(charEquals), Func<std::string>(Optional(SpacesAndTabs)),
      Func<std::string>(
          Optional(OneOf(Func<std::string>(TripleQuoteString), Func<std::string>(QuotedString),
                         Func<std::string>(NotInSet(U"# \n"))))),
      Func<std::string>(Optional(SpacesAndTabs))));
  return *p;
}

const Func<DelimitedResult<Texts, std::string>>& envFileParser() {
  static const auto* p = [] {
    Func<Texts> comment = ZeroedFuncAs<Texts>(
        Sequence(Func<std::string>(charHash),
                 Func<std::string>(JoinStringPayloads(Optional(UntilFail(NotChar(U'\n')))))));
    // End of input counts as a line, so "A=1\n" is accepted: after the separator there is nothing
    // left to read.
    Func<Texts> line =
        Expect(OneOf(assignmentParser(), Func<Texts>(ZeroedFuncAs<Texts>(SpacesAndTabs)),
                     Func<Texts>(ZeroedFuncAs<Texts>(EmptyLine)),
                     Func<Texts>(ZeroedFuncAs<Texts>(EndOfInput)), comment),
               {"Environment variable assignment"});
    return new Func<DelimitedResult<Texts, std::string>>(Delimited(line, NewlineAllowComment));
  }();
  return *p;
}

}  // namespace

Result<EnvMap> dotEnvParser(const Runes& in) {
  Result<DelimitedResult<Texts, std::string>> lines = envFileParser()(in);
  if (!lines.ok()) return Fail<EnvMap>(std::move(lines.Err), in);
  EnvMap out;
  for (Texts& l : lines.Payload.Primary) {
    if (l.size() == 6) out[std::move(l[0])] = std::move(l[4]);
  }
  return Success(std::move(out), std::move(lines.Remaining));
}

vt::core::Result<EnvMap> ParseEnvFile(std::string_view text) {
  const Runes input = Runes::FromUTF8(text);
  Result<EnvMap> r = dotEnvParser(input);
  ErrorPtr err = r.Err;
  // For "  FOO=bar" the blank form takes the two spaces and no separator follows, so the error
  // lies at char 3.
  if (err == nullptr && !r.Remaining.empty()) err = NewError(r.Remaining, {"line break"});
  if (err == nullptr) return std::move(r.Payload);
  std::string msg = err->ErrorAtPosition(input);
  return vt::core::Error::WithPayload(std::move(msg), std::shared_ptr<const Error>(err), err->Err);
}

}  // namespace morva::tarquish::parser
