// Whole mappings: a single root import, a statement list, or a bare query.

#include "morva/internal/tarquish/parser/mapping_parser.h"

#include <utility>

#include "morva/internal/tarquish/parser/lexer.h"
#include "morva/internal/tarquish/parser/rules.h"
#include "morva/internal/tarquish/parser/tokens.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::parser {

using mapping::ExecutorPtr;
using mapping::StatementPtr;
using ExecutorResult = Result<ExecutorPtr>;

namespace {

// The text of a bare query as the shorthand failure quotes it: at most 12 code points.
std::string ShorthandQuote(const Runes& from, const Runes& to) {
  // What the query read is the difference in length, so to must be a tail of from. Cutting by code
  // points never splits a character.
  std::u32string_view q = from.view().substr(0, from.size() - to.size());
  if (q.size() <= 12) return text::ToUTF8(q);
  return text::ToUTF8(q.substr(0, 12)) + "...";
}

ExecutorResult SingleRootMapping(const Rules& r, const Runes& in) {
  const Runes start = AfterWhitespace(in);
  QueryResult q = Query(r, start);
  if (!q.ok()) return Fail<ExecutorPtr>(std::move(q.Err), in);
  const Runes rest = AfterWhitespace(q.Remaining);
  // Anything after the query makes the shorthand fail, but not fatally, so ParseMapping can still
  // weigh it against the statement list. The error is placed where the extra text begins.
  if (!rest.empty()) {
    return Fail<ExecutorPtr>(
        NewError(rest, {vt::core::Sprintf(
                           "the mapping to end here as the beginning is shorthand for `root = %v`, "
                           "but this shorthand form cannot be followed with more assignments",
                           ShorthandQuote(start, q.Remaining))}),
        in);
  }
  StatementPtr s =
      mapping::NewSingleStatement(in, mapping::NewJSONAssignment(), std::move(q.Payload));
  return Success(mapping::NewExecutor("", in, nullptr, {std::move(s)}), rest);
}

// Reads the whole import line before the file, so a malformed path never reaches the importer.
// Errors up to that point keep their own severity: a missing "from" lets ParseMapping go on, an
// unclosed quote stops it.
ExecutorResult SingleRootImport(const Rules& r, const Runes& in) {
  static const Term kFrom("from");
  Runes rest = AfterWhitespace(in);
  Result<std::string> from = kFrom(rest);
  if (!from.ok()) return Fail<ExecutorPtr>(std::move(from.Err), in);
  Result<std::string> sp = SpacesAndTabs(from.Remaining);
  if (!sp.ok()) return Fail<ExecutorPtr>(std::move(sp.Err), in);
  Result<std::string> path = QuotedString(sp.Remaining);
  if (!path.ok()) return Fail<ExecutorPtr>(std::move(path.Err), in);
  rest = AfterWhitespace(path.Remaining);

  // Lives until the function returns, so it also spans the parsing of the imported text, which may
  // import in turn.
  Nest nest(r.st, in);
  if (nest.err() != nullptr) return Fail<ExecutorPtr>(nest.err(), in);
  Result<Runes> read = ReadImport(r, path.Payload, in);
  if (!read.ok()) return Fail<ExecutorPtr>(std::move(read.Err), in);
  const Runes& text = read.Payload;
  // Paths inside the imported text are resolved relative to that file, not to the importing one.
  ExecutorResult imported =
      StatementList(r.With(r.ctx.WithImporterRelativeToFile(path.Payload)), text);
  if (!imported.ok()) {
    // An aborted parse is passed on as the abort itself, with the import noted, and not wrapped as
    // an ordinary import error.
    if (r.st->aborted() != nullptr) {
      r.st->AbortedInImport(in, path.Payload, text);
      return Fail<ExecutorPtr>(r.st->aborted(), in);
    }
    // Fatal, so that ParseMapping reports it instead of retrying the line as a statement.
    return Fail<ExecutorPtr>(FatalAt(in, NewImportError(path.Payload, text, imported.Err)), in);
  }
  // Tested only after the import has parsed, so an error inside the imported file is reported
  // first.
  if (!rest.empty()) {
    return Fail<ExecutorPtr>(
        FatalAt(in,
                vt::core::Errorf("unexpected content after single root import: %s", rest.ToUTF8())),
        in);
  }
  return Success(std::move(imported.Payload), rest);
}

}  // namespace

// Needs at least one statement, then a line break before each further one. All statements share
// one NamedMaps, whose table goes to the executor at the end.
ExecutorResult StatementList(const Rules& r, const Runes& in) {
  NamedMaps maps;
  std::vector<StatementPtr> statements;
  auto add = [&](Result<StatementPtr>& s) {
    // A statement can succeed with a null payload; its text is consumed but nothing is added to
    // the list.
    if (s.Payload != nullptr) statements.push_back(std::move(s.Payload));
  };
  Result<StatementPtr> first = Statement(r, true, &maps, AfterWhitespace(in));
  if (!first.ok()) return Fail<ExecutorPtr>(std::move(first.Err), in);
  add(first);
  Runes rest = std::move(first.Remaining);
  while (true) {
    rest = AfterSpaces(rest);
    if (rest.empty()) break;
    // Text left on the statement's line must be a comment or a line break, so two statements on
    // one line fail here.
    Result<std::string> line = NewlineAllowComment(rest);
    if (!line.ok()) return Fail<ExecutorPtr>(std::move(line.Err), in);
    rest = AfterWhitespace(line.Remaining);
    // Line breaks after the last statement end the list instead of calling for another statement.
    if (rest.empty()) break;
    Result<StatementPtr> next = Statement(r, true, &maps, rest);
    if (!next.ok()) return Fail<ExecutorPtr>(std::move(next.Err), in);
    add(next);
    rest = std::move(next.Remaining);
  }
  return Success(mapping::NewExecutor("", in, maps.table, std::move(statements)), rest);
}

// Tries the import, then the statement list, then the bare query, each from the start of the text.
Result<ExecutorPtr> ParseMapping(const Context& ctx, std::string_view text, ParseStats* stats) {
  const Runes input = Runes::FromUTF8(text);
  return RunParse<ExecutorPtr>(ctx, input, stats, [](const Rules& r, const Runes& in) {
    ExecutorResult imported = SingleRootImport(r, in);
    if (imported.ok() || imported.Err->IsFatal()) return imported;
    ExecutorResult list = StatementList(r, in);
    // A fatal error settles the matter: the shorthand is not tried and cannot hide it.
    if (!list.ok() && list.Err->IsFatal()) return list;
    // Runs even when the list succeeded; bestMatch then chooses between the two results.
    ExecutorResult shorthand = SingleRootMapping(r, in);
    return bestMatch(list, shorthand);
  });
}

Func<ExecutorPtr> parseExecutor(const Context& ctx) {
  // Captures a copy of the context, so the returned function does not depend on the caller's
  // object staying alive.
  return [ctx](const Runes& in) {
    return WithinParse<ExecutorPtr>(
        ctx, in, [](const Rules& r, const Runes& i) { return StatementList(r, i); });
  };
}

Func<StatementPtr> mappingStatement(const Context& ctx, bool allow_meta,
                                    std::shared_ptr<query::MapTable> table) {
  std::shared_ptr<NamedMaps> maps;
  if (table != nullptr) {
    // Held by shared pointer, so copies of the returned function and repeated calls work on the
    // same maps. Without a table, Statement receives a null pointer.
    maps = std::make_shared<NamedMaps>();
    maps->table = std::move(table);
  }
  return [ctx, allow_meta, maps](const Runes& in) -> Result<StatementPtr> {
    return WithinParse<StatementPtr>(ctx, in, [&](const Rules& r, const Runes& i) {
      return Statement(r, allow_meta, maps.get(), i);
    });
  };
}

}  // namespace morva::tarquish::parser
