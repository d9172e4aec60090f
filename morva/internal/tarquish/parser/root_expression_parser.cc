// Statements: assignments to the new value, to metadata and to variables, named mapping
// definitions, imports of named mappings, and if / else if / else over blocks of statements.

#include <algorithm>
#include <utility>

#include "morva/internal/tarquish/parser/lexer.h"
#include "morva/internal/tarquish/parser/rules.h"
#include "morva/internal/tarquish/parser/tokens.h"
#include "morva/internal/tarquish/query/function.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::parser {

using mapping::StatementPtr;
using StatementResult = Result<StatementPtr>;

namespace {

// A quoted string or a name run: the name of a map, variable or metadata key.
Result<std::string> QuotedOrName(const Runes& in) {
  // The quoted form comes first, and a fatal error in it, such as a bad escape, is reported
  // instead of trying the bare name.
  static const auto p = OneOf(QuotedString, nameLiteralParser);
  return p(in);
}

// " = " and a query: the right-hand side of an assignment.
bool AssignedQuery(const Rules& r, Steps* f, FunctionPtr* query) {
  // SpacesAndTabs needs at least one character, so `x=1` is refused: blank space is required on
  // both sides of the sign. The chain stops at the first failed step, whose error stays in f for
  // the caller, and query is filled in by the last step alone.
  return f->Then(SpacesAndTabs) && f->Then(charEquals) && f->Then(SpacesAndTabs) &&
         f->Then([&r](const Runes& i) { return Query(r, i); }, query);
}

// in is the start of the statement and is stored with it; rest is where the reading ended.
StatementResult Assign(const Runes& in, mapping::AssignmentPtr target, FunctionPtr query,
                       const Runes& rest) {
  return Success<StatementPtr>(mapping::NewSingleStatement(in, std::move(target), std::move(query)),
                               rest);
}

// Declared ahead because the rules are mutually recursive: the statement list calls these two, a
// map definition reads a block, and a block reads statements.
StatementResult ImportStatement(const Rules& r, NamedMaps* maps, const Runes& in);
StatementResult MapStatement(const Rules& r, NamedMaps* maps, const Runes& in);

// The tokens of a block of statements, out of line so that their locals take no room in the
// frames of nested blocks.
[[gnu::noinline]] Result<std::string> BlockStart(const Runes& in) {
  Result<std::string> o = charSquigOpen(in);
  if (!o.ok()) return o;
  return Success(std::string(), AfterWhitespace(o.Remaining));
}

// A line break is required between statements, so two on one line do not parse. A comment may
// stand before the break, and further blank or comment lines are swallowed with it.
[[gnu::noinline]] Result<std::string> BlockSeparator(const Runes& in) {
  static const auto p =
      Sequence(Optional(SpacesAndTabs), NewlineAllowComment, DiscardedWhitespaceNewlineComments);
  Result<std::vector<std::string>> sep = p(in);
  if (!sep.ok()) return Fail<std::string>(std::move(sep.Err), in);
  return Success(std::string(), std::move(sep.Remaining));
}

// On failure the position goes back to before the skipped blank space, so a line break in it is
// not lost to the separator.
[[gnu::noinline]] Result<std::string> BlockEnd(const Runes& in) {
  Result<std::string> c = charSquigClose(AfterWhitespace(in));
  if (!c.ok()) return Fail<std::string>(std::move(c.Err), in);
  return c;
}

// A failure at the word or the space after it is soft, so a field such as `letter` can still be
// read as a plain assignment. After `let ` the name is a must and its absence is fatal.
[[gnu::noinline]] StatementResult LetStatement(const Rules& r, const Runes& in) {
  static const auto let = Expect(Term("let"), {"assignment"});
  static const auto name = MustBe(Expect(QuotedOrName, {"variable name"}));
  Steps f(in);
  std::string var;
  FunctionPtr query;
  if (!f.Then(let) || !f.Then(SpacesAndTabs) || !f.Then(name, &var) ||
      !AssignedQuery(r, &f, &query)) {
    return Fail<StatementPtr>(f.err(), in);
  }
  return Assign(in, mapping::NewVarAssignment(std::move(var)), std::move(query), f.rest());
}

[[gnu::noinline]] StatementResult MetaStatement(const Rules& r, bool allow_meta, const Runes& in) {
  static const auto meta = Expect(Term("meta"), {"assignment"});
  Steps f(in);
  if (!f.Then(meta) || !f.Then(SpacesAndTabs)) return Fail<StatementPtr>(f.err(), in);
  // No key and an empty key differ: `meta = x` leaves this unset and `meta "" = x` sets it to an
  // empty string.
  std::optional<std::string> key;
  Result<std::string> k = QuotedOrName(f.rest());
  // A soft failure just means that no key was given, but a fatal one, such as a bad escape in a
  // quoted key, must not pass for that.
  if (!k.ok() && k.Err->IsFatal()) return Fail<StatementPtr>(std::move(k.Err), in);
  if (k.ok()) {
    key = std::move(k.Payload);
    // The key was read outside the chain, so the chain starts afresh behind it.
    f = Steps(std::move(k.Remaining));
  }
  // Optional because without a key, as in `meta = 1`, the step after the word has already taken
  // the space before the equals sign.
  f.Optionally(SpacesAndTabs);
  FunctionPtr query;
  if (!f.Then(charEquals) || !f.Then(SpacesAndTabs) ||
      !f.Then([&r](const Runes& i) { return Query(r, i); }, &query)) {
    return Fail<StatementPtr>(f.err(), in);
  }
  // Tested after the whole statement is read, so a syntax error in it is reported first. The error
  // is fatal to keep the later forms from being tried, where `meta = 1` could pass as an
  // assignment to a field of that name.
  if (!allow_meta) {
    return Fail<StatementPtr>(
        FatalAt(in, vt::core::Error("setting meta fields is not allowed within this block")), in);
  }
  return Assign(in, mapping::NewMetaAssignment(std::move(key)), std::move(query), f.rest());
}

// Turns the parsed path into a list of keys: the first segment and the rest are joined with dots,
// then split again.
[[gnu::noinline]] StatementResult PlainAssignment(const Rules& r, const Runes& in) {
  Steps f(in);
  std::vector<std::any> path;
  FunctionPtr query;
  if (!f.Then(pathParserPattern, &path) || !AssignedQuery(r, &f, &query)) {
    return Fail<StatementPtr>(f.err(), in);
  }
  // Quoted segments travel escaped; the dot path of all segments splits them back.
  std::string dotted = std::any_cast<std::string>(path[0]);
  for (const std::string& s : std::any_cast<const PathSegments&>(path[1]).Primary) {
    dotted += '.';
    dotted += s;
  }
  std::vector<std::string> segments = query::DotPathToSlice(dotted);
  // A leading root names the new value itself, so `root.a` and `a` both give the one key a, and
  // `root` alone gives an empty path, the whole value. Just the first segment is dropped:
  // `root.root` still targets the key root.
  if (!segments.empty() && segments[0] == "root") segments.erase(segments.begin());
  return Assign(in, mapping::NewJSONAssignment(std::move(segments)), std::move(query), f.rest());
}

// Reads the first branch, then as many else-if branches as follow, then at most one else. rest
// moves forward only when a branch has been read in full, so after `if a { b = 1 }` and a new line
// with `c = 2` it still stands before the line break that separates the two statements.
[[gnu::noinline]] StatementResult IfStatement(const Rules& r, const Runes& in) {
  static const auto kIf = Expect(Term("if"), {"assignment"});
  // The term holds exactly one space; with two, this is no else-if and the else below looks for a
  // brace instead.
  static const Term kElseIf("else if");
  static const Term kElse("else");
  // Once the keyword is read a condition has to follow, so its absence is fatal.
  auto condition = [&r](const Runes& i) { return Required(Query(r, i)); };
  auto block = [&r](const Runes& i) { return Block(r, true, i); };

  Steps f(in);
  FunctionPtr cond;
  std::vector<StatementPtr> body;
  if (!f.Then(kIf) || !f.Then(SpacesAndTabs) || !f.Then(condition, &cond)) {
    return Fail<StatementPtr>(f.err(), in);
  }
  f.Skip();
  if (!f.Then(block, &body)) return Fail<StatementPtr>(f.err(), in);
  std::shared_ptr<mapping::RootLevelIfStatement> stmt = mapping::NewRootLevelIfStatement(in);
  stmt->Add(std::move(cond), std::move(body));
  Runes rest = f.rest();
  while (true) {
    // Each try works on a copy of the position, past the blank space, and leaves rest alone if it
    // fails.
    Steps part(AfterWhitespace(rest));
    FunctionPtr c;
    std::vector<StatementPtr> b;
    if (part.Then(kElseIf) && part.Then(SpacesAndTabs) && part.Then(condition, &c)) {
      part.Skip();
      if (part.Then(block, &b)) {
        stmt->Add(std::move(c), std::move(b));
        rest = part.rest();
        continue;
      }
    }
    // Reached only when some step has failed, so err() is set here. A soft error means that no
    // further else-if follows.
    if (part.err()->IsFatal()) return Fail<StatementPtr>(part.err(), in);
    break;
  }
  Steps last(AfterWhitespace(rest));
  std::vector<StatementPtr> else_body;
  if (last.Then(kElse)) {
    last.Skip();
    if (last.Then(block, &else_body)) {
      // The null condition marks the else branch. It is added last, behind the branches that have
      // a condition.
      stmt->Add(nullptr, std::move(else_body));
      rest = last.rest();
    }
  }
  // This chain may have succeeded, hence the null test before the error is looked at.
  if (last.err() != nullptr && last.err()->IsFatal()) return Fail<StatementPtr>(last.err(), in);
  return Success<StatementPtr>(std::move(stmt), rest);
}

}  // namespace

namespace {

// The forms of a block (if branches, map bodies).
[[gnu::noinline]] StatementResult BlockStatement(const Rules& r, bool allow_meta, const Runes& in) {
  auto let = [&r](const Runes& i) { return LetStatement(r, i); };
  auto meta = [&r, allow_meta](const Runes& i) { return MetaStatement(r, allow_meta, i); };
  auto plain = [&r](const Runes& i) { return PlainAssignment(r, i); };
  auto if_statement = [&r](const Runes& i) { return IfStatement(r, i); };
  // The order matters: if comes after the plain assignment, so `if = 3` can still assign to a
  // field of that name. Tried earlier, it would demand a condition after the space and fail
  // fatally.
  return OneOf(let, meta, plain, if_statement)(in);
}

// The forms of a statement list, map definitions and imports among them.
[[gnu::noinline]] StatementResult ListStatement(const Rules& r, bool allow_meta, NamedMaps* maps,
                                                const Runes& in) {
  auto import = [&r, maps](const Runes& i) { return ImportStatement(r, maps, i); };
  auto map = [&r, maps](const Runes& i) { return MapStatement(r, maps, i); };
  auto let = [&r](const Runes& i) { return LetStatement(r, i); };
  auto meta = [&r, allow_meta](const Runes& i) { return MetaStatement(r, allow_meta, i); };
  auto plain = [&r](const Runes& i) { return PlainAssignment(r, i); };
  auto if_statement = [&r](const Runes& i) { return IfStatement(r, i); };
  // Map definitions and imports are offered here and not in blocks, since they need the table of
  // named maps to add to.
  return OneOf(import, map, let, meta, plain, if_statement)(in);
}

}  // namespace

// A null maps selects the forms of a block. With a table, success may come with a null statement,
// which callers have to expect: map definitions and imports leave nothing to run.
StatementResult Statement(const Rules& r, bool allow_meta, NamedMaps* maps, const Runes& in) {
  if (ErrorPtr e = r.st->Step(in)) return Fail<StatementPtr>(std::move(e), in);
  if (maps == nullptr) return BlockStatement(r, allow_meta, in);
  return ListStatement(r, allow_meta, maps, in);
}

Result<std::vector<StatementPtr>> Block(const Rules& r, bool allow_meta, const Runes& in) {
  // Checked before a nesting level is taken, and soft, so the caller decides what a missing block
  // means.
  if (in.empty() || in[0] != '{') return Fail<std::vector<StatementPtr>>(NewError(in, {"{"}), in);
  // Has to be a named local: the level is held until the function returns, which covers the
  // statements inside.
  Nest nest(r.st, in);
  if (nest.err() != nullptr) return Fail<std::vector<StatementPtr>>(nest.err(), in);
  auto item = [&r, allow_meta](const Runes& i) { return Statement(r, allow_meta, nullptr, i); };
  Result<std::vector<StatementPtr>> items =
      DelimitedPattern(BlockStart, item, BlockSeparator, BlockEnd)(in);
  if (!items.ok()) return items;
  std::erase(items.Payload, nullptr);
  return items;
}

namespace {

// Registers the map while parsing and yields no statement.
StatementResult MapStatement(const Rules& r, NamedMaps* maps, const Runes& in) {
  static const Term kMap("map");
  static const auto name = MustBe(Expect(QuotedOrName, {"map name"}));
  Steps f(in);
  std::string map_name;
  std::vector<StatementPtr> body;
  if (!f.Then(kMap) || !f.Then(SpacesAndTabs) || !f.Then(name, &map_name) ||
      !f.Then(SpacesAndTabs) ||
      !f.Then([&r](const Runes& i) { return Block(r, false, i); }, &body)) {
    return Fail<StatementPtr>(f.err(), in);
  }
  // Tested once the body has been read, so an error inside the body is reported ahead of the
  // collision.
  if (maps->table->Get(map_name) != nullptr) {
    return Fail<StatementPtr>(FatalAt(in, vt::core::Errorf("map name collision: %v", map_name)),
                              in);
  }
  // The map's executor gets the same table it is registered in, not a copy made here.
  mapping::ExecutorPtr exec =
      mapping::NewExecutor("map " + map_name, in, maps->table, std::move(body));
  maps->table->Set(map_name, exec);
  // Comes after Set because the move empties exec.
  maps->keep.push_back(std::move(exec));
  return Success<StatementPtr>(nullptr, f.rest());
}

// Parses the named file as a statement list and takes over its maps; its other statements are
// parsed but not added to the importing mapping.
StatementResult ImportStatement(const Rules& r, NamedMaps* maps, const Runes& in) {
  Result<std::string> path = importParserComb(in);
  if (!path.ok()) return Fail<StatementPtr>(std::move(path.Err), in);
  // Held while the imported file is parsed, so a chain of imports nests as brackets do.
  Nest nest(r.st, in);
  if (nest.err() != nullptr) return Fail<StatementPtr>(nest.err(), in);
  Result<Runes> read = ReadImport(r, path.Payload, in);
  if (!read.ok()) return Fail<StatementPtr>(std::move(read.Err), in);
  const Runes& text = read.Payload;
  // Imports inside the file are resolved relative to that file, while the parse state r.st stays
  // shared with the importing text.
  Result<mapping::ExecutorPtr> imported =
      StatementList(r.With(r.ctx.WithImporterRelativeToFile(path.Payload)), text);
  if (!imported.ok()) {
    // An abort concerns the whole parse, so it is passed up as it is, once the import it happened
    // in has been noted. Other errors carry positions in the imported text and are wrapped with
    // its path and content to make sense to the reader.
    if (r.st->aborted() != nullptr) {
      r.st->AbortedInImport(in, path.Payload, text);
      return Fail<StatementPtr>(r.st->aborted(), in);
    }
    return Fail<StatementPtr>(FatalAt(in, NewImportError(path.Payload, text, imported.Err)), in);
  }
  // A reference into the imported executor, which therefore has to stay alive until the loop is
  // done.
  const query::MapTable& theirs = imported.Payload->Maps();
  if (theirs.size() == 0) {
    return Fail<StatementPtr>(
        FatalAt(in, vt::core::Errorf("no maps to import from '%v'", path.Payload)), in);
  }
  // Collisions are gathered instead of stopping at the first, so that one error names them all, as
  // in `[a b]`. Names without a clash are already in the table by then, but the error is fatal.
  std::vector<std::string> collisions;
  for (const std::string& name : theirs.Names()) {
    FunctionPtr fn = theirs.Get(name);
    if (maps->table->Get(name) != nullptr) {
      collisions.push_back(name);
      continue;
    }
    maps->table->Set(name, fn);
    maps->keep.push_back(std::move(fn));
  }
  if (!collisions.empty()) {
    std::string names = "[";
    for (size_t i = 0; i < collisions.size(); ++i) {
      if (i > 0) names += ' ';
      names += collisions[i];
    }
    names += ']';
    return Fail<StatementPtr>(
        FatalAt(in,
                vt::core::Errorf("map name collisions from import '%v': %v", path.Payload, names)),
        in);
  }
  // Reading goes on in the importing text, behind the path.
  return Success<StatementPtr>(nullptr, path.Remaining);
}

}  // namespace

// Failing to read the file and being refused by AddImport are reported alike, as a fatal error at
// the import statement.
Result<Runes> ReadImport(const Rules& r, const std::string& path, const Runes& at) {
  vt::core::Result<std::string> content = r.ctx.ImportFile(path);
  vt::core::Error read_err = content.ok() ? vt::core::Error() : content.error();
  Runes text;
  if (content.ok()) {
    text = Runes::FromUTF8(*content, path);
    // The size passed is that of the raw content in bytes, not the number of characters in text.
    read_err = r.st->AddImport(content->size(), text);
  }
  if (read_err) {
    return Fail<Runes>(FatalAt(at, vt::core::Errorf("failed to read import: %w", read_err)), at);
  }
  return Success(std::move(text), at);
}

}  // namespace morva::tarquish::parser
