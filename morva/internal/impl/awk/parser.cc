// The parser of AWK programs: recursive descent over the POSIX grammar, one function per level
// of precedence, building the tree of ast.h with every name resolved to its slot.

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "morva/internal/impl/awk/ast.h"
#include "morva/internal/impl/awk/interpreter.h"
#include "morva/internal/impl/awk/lexer.h"
#include "morva/internal/impl/awk/regex.h"
#include "pkg/core/path.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::awk {

// The position of a name here is its global slot: the constructor of Parser registers the table
// first and in order, so NF gets 0, NR gets 1 and ARGV gets 15. ParseFunction relies on this when
// it takes any slot below kNumSpecials for a special variable. The list must fill the whole array,
// because a missing entry would be a null pointer that the constructor turns into a std::string.
const char* const kSpecialNames[kNumSpecials] = {
    "NF",      "NR",   "FNR",    "FS",      "OFS",      "ORS",     "RS",   "SUBSEP",
    "CONVFMT", "OFMT", "RSTART", "RLENGTH", "FILENAME", "ENVIRON", "ARGC", "ARGV",
};

namespace {

using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

// Nesting deeper than this is refused, so that hostile text cannot exhaust the stack.
constexpr int kMaxNesting = 200;

// Maps a name to its Builtin. ParseBuiltin looks names up with at(), which has no fallback, so
// every word the lexer reports as kBuiltin must have an entry here. The keys are views of string
// literals and stay valid for the whole run.
const absl::flat_hash_map<std::string_view, Builtin>& Builtins() {
  // Built on first use and never deleted, so no destructor runs at exit while something may still
  // be using the table.
  static const auto* m = new absl::flat_hash_map<std::string_view, Builtin>{
      {"length", Builtin::kLength},   {"substr", Builtin::kSubstr},
      {"index", Builtin::kIndex},     {"split", Builtin::kSplit},
      {"sub", Builtin::kSub},         {"gsub", Builtin::kGsub},
      {"match", Builtin::kMatch},     {"sprintf", Builtin::kSprintf},
      {"sin", Builtin::kSin},         {"cos", Builtin::kCos},
      {"atan2", Builtin::kAtan2},     {"exp", Builtin::kExp},
      {"log", Builtin::kLog},         {"sqrt", Builtin::kSqrt},
      {"int", Builtin::kInt},         {"rand", Builtin::kRand},
      {"srand", Builtin::kSrand},     {"tolower", Builtin::kTolower},
      {"toupper", Builtin::kToupper}, {"system", Builtin::kSystem},
      {"close", Builtin::kClose},     {"fflush", Builtin::kFflush},
  };
  return *m;
}

// Argument counts: minimum and maximum (-1: any).
std::pair<int, int> Arity(Builtin b) {
  // The default covers the functions that take exactly one argument, such as sin, int, tolower,
  // system and close. A Builtin added without a case of its own gets that rule too.
  switch (b) {
    case Builtin::kLength:
      return {0, 1};
    case Builtin::kSubstr:
      return {2, 3};
    case Builtin::kIndex:
      return {2, 2};
    case Builtin::kSplit:
      return {2, 3};
    case Builtin::kSub:
    case Builtin::kGsub:
      return {2, 3};
    case Builtin::kMatch:
      return {2, 2};
    case Builtin::kSprintf:
      // With -1 as the maximum, ParseBuiltin checks the lower bound alone: sprintf() is refused,
      // sprintf("%d", 1) and longer lists pass.
      return {1, -1};
    case Builtin::kAtan2:
      return {2, 2};
    case Builtin::kRand:
      return {0, 0};
    case Builtin::kSrand:
      return {0, 1};
    case Builtin::kFflush:
      return {0, 1};
    default:
      return {1, 1};
  }
}

// Functions of other dialects: named in the refusal rather than called undefined.
bool IsOtherDialectFunction(std::string_view n) {
  // ResolveCalls asks this after both function tables have missed, so a program or a native table
  // may define one of these names for itself.
  static const auto* s = new absl::flat_hash_set<std::string_view>{
      "gensub",  "asort",  "asorti", "patsplit",       "strftime",  "systime",    "mktime",
      "and",     "or",     "xor",    "lshift",         "rshift",    "compl",      "strtonum",
      "isarray", "typeof", "mkbool", "bindtextdomain", "dcgettext", "dcngettext",
  };
  return s->contains(n);
}

// The forms that can be stored into: a global, a parameter, a field and an array element.
// Assignment, ++ and --, and the third argument of sub and gsub are checked with it.
bool IsLvalue(const Expr* e) {
  return e->op == Op::kGlobal || e->op == Op::kLocal || e->op == Op::kField || e->op == Op::kIndex;
}

// Keeps one token of lookahead in tok_; lex_ already stands behind it. A parse method starts with
// tok_ on the first token of its construct and leaves it on the first token after. The first error
// ends the parse: it is passed straight up, and counters such as depth_ need not be unwound on
// that path. Nodes belong to the arenas of prog_ and point at one another with raw pointers. Calls
// are collected in calls_ and bound after the whole text is read, since AWK lets a function be
// called above its definition. One Parser serves one Run.
class Parser {
 public:
  // The lexer keeps a view of src, so the text must outlive the parser.
  Parser(std::string_view src, const SignatureTable& natives)
      : lex_(src), prog_(std::make_shared<Program>()) {
    prog_->natives = natives;
    for (size_t i = 0; i < natives.size(); ++i) {
      // emplace keeps an existing entry, so if a name occurs twice in natives the first one is the
      // one called.
      native_slots_.emplace(natives[i].first, static_cast<int32_t>(i));
    }
    // Must come before any parsing, or a name in the program would take one of the low slots that
    // belong to the special variables.
    for (int i = 0; i < kNumSpecials; ++i) GlobalSlot(kSpecialNames[i]);
  }

  // The order matters. Advance loads the first token, ResolveCalls needs the full set of functions
  // and globals, and CheckGroups walks the finished tree. The last step moves prog_ out, which
  // leaves the parser without a program.
  Result<ProgramPtr> Run() {
    if (Error e = Advance()) return e;
    if (Error e = ParseProgram()) return e;
    if (Error e = ResolveCalls()) return e;
    if (Error e = CheckGroups()) return e;
    return ProgramPtr(std::move(prog_));
  }

 private:
  // Tokens.
  Error Advance() { return lex_.Next(&tok_); }
  bool Is(Tok k) const { return tok_.kind == k; }
  // Moves on only when the token matches; on a mismatch tok_ stays put, so that Fail reports the
  // offending token.
  Error Expect(Tok k, const char* what) {
    if (!Is(k)) return Fail(vt::core::Sprintf("expected %s", what));
    return Advance();
  }
  Error SkipNewlines() {
    while (Is(Tok::kNewline)) {
      if (Error e = Advance()) return e;
    }
    return Error();
  }
  Error SkipTerminators() {
    while (Is(Tok::kNewline) || Is(Tok::kSemi)) {
      if (Error e = Advance()) return e;
    }
    return Error();
  }
  Error Fail(std::string_view what) const {
    std::string near = tok_.kind == Tok::kEOF       ? "end of program"
                       : tok_.kind == Tok::kNewline ? "end of line"
                                                    : "";
    if (near.empty()) near = tok_.text.empty() ? "here" : "\"" + tok_.text + "\"";
    return Errorf("awk: syntax error at line %d near %s: %s", tok_.line, near, what);
  }

  // Nodes.
  Expr* New(Op op) {
    // The arena holds unique_ptrs, so a node keeps its address when the vector grows and the
    // pointers in kids and calls_ stay valid. It also means that freeing a program walks a flat
    // list instead of recursing through a deep tree.
    prog_->expr_arena.push_back(std::make_unique<Expr>());
    Expr* e = prog_->expr_arena.back().get();
    e->op = op;
    return e;
  }
  Expr* New(Op op, Expr* a) {
    Expr* e = New(op);
    e->kids.push_back(a);
    return e;
  }
  Expr* New(Op op, Expr* a, Expr* b) {
    Expr* e = New(op, a);
    e->kids.push_back(b);
    return e;
  }
  Stmt* NewStmt(StmtKind k) {
    prog_->stmt_arena.push_back(std::make_unique<Stmt>());
    Stmt* s = prog_->stmt_arena.back().get();
    s->kind = k;
    return s;
  }

  // Slots are handed out densely in order of first appearance. Merely mentioning a name creates
  // its global, which ResolveCalls later uses to detect a function name that also serves as a
  // variable.
  int32_t GlobalSlot(const std::string& name) {
    auto it = prog_->global_slots.find(name);
    if (it != prog_->global_slots.end()) return it->second;
    const auto slot = static_cast<int32_t>(prog_->globals.size());
    prog_->globals.push_back(name);
    prog_->global_slots.emplace(name, slot);
    return slot;
  }
  // A variable by name: a parameter of the function being parsed, else a global.
  Expr* Variable(const std::string& name) {
    // Parameters are looked up first, so inside function f(x) the name x never reaches the global
    // table, even if the program has a global x as well.
    if (locals_ != nullptr) {
      auto it = locals_->find(name);
      if (it != locals_->end()) {
        Expr* e = New(Op::kLocal);
        e->idx = it->second;
        e->str = name;
        return e;
      }
    }
    Expr* e = New(Op::kGlobal);
    e->idx = GlobalSlot(name);
    e->str = name;
    return e;
  }
  // The array reference of a name as (sub, idx) on e.
  void ArrayRef(const std::string& name, Expr* e) {
    // The node made by Variable serves just to find the scope and slot; it stays unused in the
    // arena. In sub, 1 means a parameter and 0 a global. A name not seen before becomes a global
    // here.
    Expr* v = Variable(name);
    e->sub = v->op == Op::kLocal ? 1 : 0;
    e->idx = v->idx;
    e->str = name;
  }

  // Terminators between items are optional, so BEGIN { } { print } on one line parses as two
  // items.
  Error ParseProgram() {
    if (Error e = SkipTerminators()) return e;
    while (!Is(Tok::kEOF)) {
      if (Error e = ParseItem()) return e;
      if (Error e = SkipTerminators()) return e;
    }
    return Error();
  }

  // One item: a BEGIN or END action, a function, or a rule with a pattern, an action or both.
  Error ParseItem() {
    if (Is(Tok::kBegin) || Is(Tok::kEnd)) {
      const bool begin = Is(Tok::kBegin);
      if (Error e = Advance()) return e;
      // No newlines are skipped before this test: the brace has to be on the same line as BEGIN or
      // END.
      if (!Is(Tok::kLBrace)) return Fail(begin ? "BEGIN needs an action" : "END needs an action");
      Stmt* action = nullptr;
      if (Error e = ParseBlock(&action)) return e;
      (begin ? prog_->begins : prog_->ends).push_back(action);
      return Error();
    }
    if (Is(Tok::kFunction)) return ParseFunction();
    Rule rule;
    if (!Is(Tok::kLBrace)) {
      if (Error e = ParseExpr(&rule.begin)) return e;
      if (Is(Tok::kComma)) {
        if (Error e = Advance()) return e;
        if (Error e = SkipNewlines()) return e;
        if (Error e = ParseExpr(&rule.end)) return e;
        rule.range = true;
      }
    }
    // A newline after the pattern ends the rule. A pattern x with { print } on the next line
    // therefore becomes two rules: x without an action, and an action without a pattern.
    if (Is(Tok::kLBrace)) {
      if (Error e = ParseBlock(&rule.action)) return e;
    }
    prog_->rules.push_back(rule);
    return Error();
  }

  // Parses the name, the parameters and the body. The parameters map lives on this stack frame,
  // and locals_ points to it just while the body is parsed.
  Error ParseFunction() {
    if (Error e = Advance()) return e;
    // Both kinds are accepted because the name may touch the parenthesis, f(a), or be separated
    // from it, f (a).
    if (!Is(Tok::kName) && !Is(Tok::kFuncName)) return Fail("expected a function name");
    Function fn;
    fn.name = tok_.text;
    // A clash with an ordinary global is left to ResolveCalls, because the variable may also first
    // appear further down.
    if (prog_->global_slots.contains(fn.name) && prog_->global_slots.at(fn.name) < kNumSpecials) {
      return Fail("a special variable cannot name a function");
    }
    if (function_slots_.contains(fn.name)) {
      return Errorf("awk: function %s is defined twice", fn.name);
    }
    if (Error e = Advance()) return e;
    if (Error e = Expect(Tok::kLParen, "(")) return e;
    absl::flat_hash_map<std::string, int32_t> params;
    while (!Is(Tok::kRParen)) {
      if (!Is(Tok::kName)) return Fail("expected a parameter name");
      if (params.contains(tok_.text)) return Fail("a parameter is named twice");
      if (tok_.text == fn.name) return Fail("a parameter cannot have the function's name");
      for (const char* s : kSpecialNames) {
        if (tok_.text == s) return Fail("a special variable cannot be a parameter");
      }
      // The size is taken before the insertion, so the parameters of f(a, b) get slots 0 and 1.
      params.emplace(tok_.text, static_cast<int32_t>(params.size()));
      if (Error e = Advance()) return e;
      if (Is(Tok::kComma)) {
        if (Error e = Advance()) return e;
        if (Error e = SkipNewlines()) return e;
        // Without this check the loop would end here and accept a trailing comma, as in f(a, ).
        if (Is(Tok::kRParen)) return Fail("expected a parameter name");
      } else if (!Is(Tok::kRParen)) {
        return Fail("expected , or )");
      }
    }
    if (Error e = Advance()) return e;
    if (Error e = SkipNewlines()) return e;
    // AWK has no declaration for locals: they are written as extra parameters that callers leave
    // out. That is why both counts are equal, and why ResolveCalls refuses surplus arguments but
    // accepts missing ones.
    fn.nparams = fn.nlocals = static_cast<int32_t>(params.size());
    // The function is registered before its body is parsed, so ParseName already knows the name
    // inside it.
    const auto slot = static_cast<int32_t>(prog_->functions.size());
    function_slots_.emplace(fn.name, slot);
    prog_->functions.push_back(fn);
    locals_ = &params;
    Stmt* body = nullptr;
    Error e = Is(Tok::kLBrace) ? ParseBlock(&body) : Fail("expected {");
    // Cleared before the error is looked at, since params is about to go out of scope. A null
    // locals_ is also how the parser knows that it is outside a function.
    locals_ = nullptr;
    if (e) return e;
    // The vector holds a copy of fn made before the body existed, so the body has to be stored in
    // that copy.
    prog_->functions[slot].body = body;
    return Error();
  }

  // Parses { ... } into a kBlock statement. Reaching the end of the text first is an error, which
  // also keeps the loop from spinning on kEOF.
  Error ParseBlock(Stmt** out) {
    if (++depth_ > kMaxNesting) return Fail("nesting too deep");
    if (Error e = Expect(Tok::kLBrace, "{")) return e;
    Stmt* block = NewStmt(StmtKind::kBlock);
    if (Error e = SkipTerminators()) return e;
    while (!Is(Tok::kRBrace)) {
      if (Is(Tok::kEOF)) return Fail("expected }");
      Stmt* s = nullptr;
      if (Error e = ParseStatement(&s)) return e;
      // A lone ";" yields no statement and leaves no entry in the block.
      if (s != nullptr) block->stmts.push_back(s);
      if (Error e = SkipTerminators()) return e;
    }
    if (Error e = Advance()) return e;
    --depth_;
    *out = block;
    return Error();
  }

  // A statement that needs ";", a newline or "}" after it.
  Error EndSimple() {
    // A terminator is consumed, but a closing brace is not: in { print x } the brace must remain
    // for ParseBlock to find.
    if (Is(Tok::kSemi) || Is(Tok::kNewline)) return Advance();
    if (Is(Tok::kRBrace) || Is(Tok::kEOF)) return Error();
    return Fail("expected ; or a newline");
  }

  // The body of if, while and for: a statement, after optional newlines.
  Error ParseBody(Stmt** out) {
    if (Error e = SkipNewlines()) return e;
    // A bare ";" is an empty body. It becomes an empty block rather than a null pointer, so in if
    // (x) ; else y the body of the if is still set.
    if (Is(Tok::kSemi)) {
      *out = NewStmt(StmtKind::kBlock);
      return Advance();
    }
    return ParseStatement(out);
  }

  // Counts the nesting for statements. Every else if in a chain is a statement within the previous
  // one and so uses up one more level.
  Error ParseStatement(Stmt** out) {
    if (++depth_ > kMaxNesting) return Fail("nesting too deep");
    Error e = ParseStatementInner(out);
    --depth_;
    return e;
  }

  // Compound statements return directly and need no terminator behind them; simple ones fall
  // through to EndSimple.
  Error ParseStatementInner(Stmt** out) {
    switch (tok_.kind) {
      case Tok::kLBrace:
        return ParseBlock(out);
      case Tok::kSemi:
        *out = nullptr;
        return Advance();
      case Tok::kIf: {
        Stmt* s = NewStmt(StmtKind::kIf);
        if (Error e = Advance()) return e;
        if (Error e = ParseCondition(&s->expr)) return e;
        if (Error e = ParseBody(&s->body)) return e;
        // An else may follow after newlines and semicolons, so they are skipped to look for it. If
        // there is none, both the lexer state and tok_ are put back. They belong together: the
        // lexer state is the position behind tok_, and restoring one alone would lose or repeat a
        // token.
        const Lexer::State saved = lex_.Save();
        const Token saved_tok = tok_;
        if (Error e = SkipTerminators()) return e;
        if (Is(Tok::kElse)) {
          if (Error e = Advance()) return e;
          if (Error e = ParseBody(&s->orelse)) return e;
        } else {
          lex_.Restore(saved);
          tok_ = saved_tok;
        }
        *out = s;
        return Error();
      }
      case Tok::kWhile: {
        Stmt* s = NewStmt(StmtKind::kWhile);
        if (Error e = Advance()) return e;
        if (Error e = ParseCondition(&s->expr)) return e;
        if (Is(Tok::kSemi)) {  // while (c);
          s->body = NewStmt(StmtKind::kBlock);
          *out = s;
          return Advance();
        }
        if (Error e = ParseBody(&s->body)) return e;
        *out = s;
        return Error();
      }
      case Tok::kDo: {
        Stmt* s = NewStmt(StmtKind::kDo);
        if (Error e = Advance()) return e;
        if (Error e = ParseBody(&s->body)) return e;
        // The body and its while may be separated by ";" or newlines, as in do x++; while (x < 5).
        if (Error e = SkipTerminators()) return e;
        if (!Is(Tok::kWhile)) return Fail("expected while after do");
        if (Error e = Advance()) return e;
        if (Error e = ParseCondition(&s->expr)) return e;
        *out = s;
        return EndSimple();
      }
      case Tok::kFor:
        return ParseFor(out);
      default:
        break;
    }
    if (Error e = ParseSimpleStatement(out)) return e;
    return EndSimple();
  }

  // Parses the parenthesised condition that if, while and do share.
  Error ParseCondition(Expr** out) {
    if (Error e = Expect(Tok::kLParen, "(")) return e;
    if (Error e = ParseExpr(out)) return e;
    return Expect(Tok::kRParen, ")");
  }

  // Tries the form for (name in array) first and falls back to the three-part loop.
  Error ParseFor(Stmt** out) {
    if (Error e = Advance()) return e;
    if (Error e = Expect(Tok::kLParen, "(")) return e;
    // for (name in array)
    if (Is(Tok::kName)) {
      // The lookahead accepts exactly name, in, name and ")". For i = 0; ... it stops at "=" and
      // for (k in a; ...) at ";". Up to then just tokens have been read and no node or slot made,
      // so restoring the lexer and the token undoes all of it.
      const Lexer::State saved = lex_.Save();
      const Token first = tok_;
      if (Error e = Advance()) return e;
      if (Is(Tok::kIn)) {
        if (Error e = Advance()) return e;
        if (Is(Tok::kName)) {
          const std::string array = tok_.text;
          if (Error e = Advance()) return e;
          if (Is(Tok::kRParen)) {
            Stmt* s = NewStmt(StmtKind::kForIn);
            s->target = Variable(first.text);
            // A temporary reference: the statement itself carries the scope and slot of the array
            // in sub and idx.
            Expr* ref = New(Op::kIn);
            ArrayRef(array, ref);
            s->sub = ref->sub;
            s->idx = ref->idx;
            if (Error e = Advance()) return e;
            if (Error e = ParseBody(&s->body)) return e;
            *out = s;
            return Error();
          }
        }
      }
      lex_.Restore(saved);
      tok_ = first;
    }
    Stmt* s = NewStmt(StmtKind::kFor);
    // The three parts are optional. For for (;;) none of them is parsed and the fields keep their
    // initial values.
    if (!Is(Tok::kSemi)) {
      if (Error e = ParseExpr(&s->init)) return e;
    }
    if (Error e = Expect(Tok::kSemi, ";")) return e;
    if (Error e = SkipNewlines()) return e;
    if (!Is(Tok::kSemi)) {
      if (Error e = ParseExpr(&s->expr)) return e;
    }
    if (Error e = Expect(Tok::kSemi, ";")) return e;
    if (Error e = SkipNewlines()) return e;
    if (!Is(Tok::kRParen)) {
      if (Error e = ParseExpr(&s->step)) return e;
    }
    if (Error e = Expect(Tok::kRParen, ")")) return e;
    if (Is(Tok::kSemi)) {
      s->body = NewStmt(StmtKind::kBlock);
      *out = s;
      return Advance();
    }
    if (Error e = ParseBody(&s->body)) return e;
    *out = s;
    return Error();
  }

  // Parses a statement without its terminator, which the caller checks with EndSimple.
  Error ParseSimpleStatement(Stmt** out) {
    switch (tok_.kind) {
      case Tok::kPrint:
      case Tok::kPrintf:
        return ParsePrint(out);
      case Tok::kNext:
      case Tok::kNextFile:
        *out = NewStmt(Is(Tok::kNext) ? StmtKind::kNext : StmtKind::kNextFile);
        return Advance();
      case Tok::kBreak:
      case Tok::kContinue:
        *out = NewStmt(Is(Tok::kBreak) ? StmtKind::kBreak : StmtKind::kContinue);
        return Advance();
      case Tok::kExit:
      case Tok::kReturn: {
        const bool exit = Is(Tok::kExit);
        // In a function without parameters locals_ points to an empty map, which is still not
        // null, so return is accepted there.
        if (!exit && locals_ == nullptr) return Fail("return outside a function");
        Stmt* s = NewStmt(exit ? StmtKind::kExit : StmtKind::kReturn);
        if (Error e = Advance()) return e;
        // A value is parsed unless the statement ends here, so return and exit may stand alone.
        if (!Is(Tok::kSemi) && !Is(Tok::kNewline) && !Is(Tok::kRBrace) && !Is(Tok::kEOF)) {
          if (Error e = ParseExpr(&s->expr)) return e;
        }
        *out = s;
        return Error();
      }
      case Tok::kDelete: {
        if (Error e = Advance()) return e;
        if (!Is(Tok::kName)) return Fail("expected an array name after delete");
        Stmt* s = NewStmt(StmtKind::kDelete);
        Expr* ref = New(Op::kIndex);
        ArrayRef(tok_.text, ref);
        s->sub = ref->sub;
        s->idx = ref->idx;
        if (Error e = Advance()) return e;
        // Without a subscript args stays empty, which is what sets delete a apart from delete
        // a[i]. With delete a[i, j] args holds both subscripts.
        if (Is(Tok::kLBracket)) {
          if (Error e = Advance()) return e;
          if (Error e = ParseExprList(&s->args)) return e;
          if (Error e = Expect(Tok::kRBracket, "]")) return e;
        }
        *out = s;
        return Error();
      }
      default:
        break;
    }
    Stmt* s = NewStmt(StmtKind::kExpr);
    if (Error e = ParseExpr(&s->expr)) return e;
    if (s->expr->op == Op::kGroup) return Fail("unexpected parenthesised list");
    *out = s;
    return Error();
  }

  // Parses print and printf with an optional redirection. The difficulty is ">", which redirects
  // at the top level of the argument list but compares inside parentheses.
  Error ParsePrint(Stmt** out) {
    Stmt* s = NewStmt(Is(Tok::kPrint) ? StmtKind::kPrint : StmtKind::kPrintf);
    if (Error e = Advance()) return e;
    if (!Is(Tok::kSemi) && !Is(Tok::kNewline) && !Is(Tok::kRBrace) && !Is(Tok::kEOF) &&
        !Is(Tok::kGT) && !Is(Tok::kAppend) && !Is(Tok::kPipe)) {
      // While this counter is above zero ParseCompare leaves ">" alone. In print a > "f" the list
      // therefore ends after a, whereas in print (a > b) ParseGrouping sets the counter to zero
      // and ">" compares.
      ++no_gt_;
      Error e = ParseExprList(&s->args);
      --no_gt_;
      if (e) return e;
      // In print (a, b) > "f" the parentheses enclose the argument list itself, so the group is
      // replaced by its elements. With print (a, b), c there are two arguments; the group stays
      // and CheckGroups refuses it.
      if (s->args.size() == 1 && s->args[0]->op == Op::kGroup) {
        std::vector<Expr*> inner = s->args[0]->kids;
        s->args = std::move(inner);
      }
    }
    if (s->kind == StmtKind::kPrintf && s->args.empty()) return Fail("printf needs a format");
    if (Is(Tok::kGT) || Is(Tok::kAppend) || Is(Tok::kPipe)) {
      s->sub = Is(Tok::kGT) ? '>' : Is(Tok::kAppend) ? 'a' : '|';
      if (Error e = Advance()) return e;
      ++no_gt_;
      // The target extends over a concatenation but not over a comparison: print x > "a" ".txt"
      // writes to a.txt.
      Error e = ParseConcat(&s->target);
      --no_gt_;
      if (e) return e;
      if (Error e2 = CheckTarget(s->target)) return e2;
      // Set on sight of the redirection, whether or not the statement is ever reached at run time.
      prog_->uses_local_io = true;
      // The name of a target that is not a single literal is known only at run time. Concatenation
      // is left-associative, so following kids[0] finds its first piece: for "/var/out/" $1 ".log"
      // the tree is (("/var/out/" $1) ".log") and two steps lead to "/var/out/". That literal is
      // the input of FixedDir.
      if (s->target->op != Op::kStr) {
        const Expr* lead = s->target;
        while (lead->op == Op::kConcat) lead = lead->kids[0];
        s->dynamic_target = true;
        s->fixed_dir = vt::core::FixedDir(lead->op == Op::kStr ? lead->str : "");
      }
    }
    *out = s;
    return Error();
  }

  Error CheckTarget(const Expr* target) {
    // rfind with position 0 can match only at the start of the string, so this is a prefix test.
    // It looks at a target that is one string literal.
    if (target->op == Op::kStr && target->str.rfind("/inet", 0) == 0) {
      return Error("awk: /inet/ special files are not supported");
    }
    return Error();
  }

  // Parses one or more expressions separated by commas, with newlines allowed after a comma. An
  // empty list is an error, so callers that permit one test for the closing token first.
  Error ParseExprList(std::vector<Expr*>* out) {
    for (;;) {
      Expr* e = nullptr;
      if (Error err = ParseExpr(&e)) return err;
      out->push_back(e);
      if (!Is(Tok::kComma)) return Error();
      if (Error err = Advance()) return err;
      if (Error err = SkipNewlines()) return err;
    }
  }

  // Expressions, from the loosest binding level to the tightest.
  Error ParseExpr(Expr** out) {
    if (++depth_ > kMaxNesting) return Fail("nesting too deep");
    Error e = ParseTernary(out);
    // The left side is parsed as an ordinary expression and checked afterwards. So a + b = 1 is
    // refused, since its left side is a sum, while $1 = 2 passes. Recursing into ParseExpr for the
    // right side makes a = b = 3 mean a = (b = 3).
    if (!e && IsAssignOp()) {
      if (!IsLvalue(*out)) {
        e = Fail("assignment to a value that is not a variable");
      } else {
        const Tok op = tok_.kind;
        Expr* lhs = *out;
        Expr* rhs = nullptr;
        e = Advance();
        if (!e) e = SkipNewlines();
        if (!e) e = ParseExpr(&rhs);
        if (!e) {
          if (op == Tok::kAssign) {
            *out = New(Op::kAssign, lhs, rhs);
          } else {
            // All compound assignments share one node kind, and sub holds the arithmetic operator:
            // x += 2 gives kAugAssign with '+'.
            Expr* a = New(Op::kAugAssign, lhs, rhs);
            a->sub = op == Tok::kAddAssign   ? '+'
                     : op == Tok::kSubAssign ? '-'
                     : op == Tok::kMulAssign ? '*'
                     : op == Tok::kDivAssign ? '/'
                     : op == Tok::kModAssign ? '%'
                                             : '^';
            *out = a;
          }
        }
      }
    }
    --depth_;
    return e;
  }

  bool IsAssignOp() const {
    switch (tok_.kind) {
      case Tok::kAssign:
      case Tok::kAddAssign:
      case Tok::kSubAssign:
      case Tok::kMulAssign:
      case Tok::kDivAssign:
      case Tok::kModAssign:
      case Tok::kPowAssign:
        return true;
      default:
        return false;
    }
  }

  Error ParseTernary(Expr** out) {
    if (Error e = ParseOr(out)) return e;
    if (!Is(Tok::kQuestion)) return Error();
    if (Error e = Advance()) return e;
    if (Error e = SkipNewlines()) return e;
    Expr* yes = nullptr;
    Expr* no = nullptr;
    // Both branches are full expressions. The last one absorbs a following conditional, so a ? b :
    // c ? d : e groups as a ? b : (c ? d : e).
    if (Error e = ParseExpr(&yes)) return e;
    if (Error e = SkipNewlines()) return e;
    if (Error e = Expect(Tok::kColon, ":")) return e;
    if (Error e = SkipNewlines()) return e;
    if (Error e = ParseExpr(&no)) return e;
    Expr* c = New(Op::kCond, *out, yes);
    c->kids.push_back(no);
    *out = c;
    return Error();
  }

  // This and the binary levels below it loop instead of recursing, which makes them
  // left-associative and keeps long chains from using up the nesting limit. The tree still grows
  // one level deeper with each operator.
  Error ParseOr(Expr** out) {
    if (Error e = ParseAnd(out)) return e;
    while (Is(Tok::kOr)) {
      if (Error e = Advance()) return e;
      if (Error e = SkipNewlines()) return e;
      Expr* rhs = nullptr;
      if (Error e = ParseAnd(&rhs)) return e;
      *out = New(Op::kOr, *out, rhs);
    }
    return Error();
  }

  Error ParseAnd(Expr** out) {
    if (Error e = ParseIn(out)) return e;
    while (Is(Tok::kAnd)) {
      if (Error e = Advance()) return e;
      if (Error e = SkipNewlines()) return e;
      Expr* rhs = nullptr;
      if (Error e = ParseIn(&rhs)) return e;
      *out = New(Op::kAnd, *out, rhs);
    }
    return Error();
  }

  Error ParseIn(Expr** out) {
    if (Error e = ParseMatch(out)) return e;
    while (Is(Tok::kIn)) {
      if (Error e = Advance()) return e;
      if (!Is(Tok::kName)) return Fail("expected an array name after in");
      Expr* in = New(Op::kIn);
      ArrayRef(tok_.text, in);
      // For (i, j) in a the elements of the group become the kids of the kIn node, so the group
      // drops out of the tree and CheckGroups does not meet it.
      if ((*out)->op == Op::kGroup) {
        in->kids = (*out)->kids;
      } else {
        in->kids.push_back(*out);
      }
      *out = in;
      if (Error e = Advance()) return e;
    }
    return Error();
  }

  Error ParseMatch(Expr** out) {
    if (Error e = ParseCompare(out)) return e;
    while (Is(Tok::kTilde) || Is(Tok::kNoMatch)) {
      // A single node kind covers both operators; sub is 1 for !~ and 0 for ~.
      const bool neg = Is(Tok::kNoMatch);
      if (Error e = Advance()) return e;
      Expr* rhs = nullptr;
      if (Error e = ParseCompare(&rhs)) return e;
      Expr* m = New(Op::kMatch, *out, rhs);
      m->sub = neg ? 1 : 0;
      *out = m;
    }
    return Error();
  }

  // Handles comparisons and cmd | getline in one loop. Since the left operand is a whole
  // concatenation, "echo " x | getline runs the joined string, and since the loop continues,
  // "date" | getline > 0 compares the result of getline with 0.
  Error ParseCompare(Expr** out) {
    if (Error e = ParseConcat(out)) return e;
    for (;;) {
      if (Is(Tok::kPipe)) {
        // A pipe belongs to this level only if getline follows. Otherwise it is the output pipe of
        // print, as in print x | "sort", and must be handed back for ParsePrint.
        const Lexer::State saved = lex_.Save();
        const Token pipe = tok_;
        if (Error e = Advance()) return e;
        if (!Is(Tok::kGetline)) {
          lex_.Restore(saved);
          tok_ = pipe;
          return Error();
        }
        if (Error e = Advance()) return e;
        Expr* g = New(Op::kGetline);
        // In a getline node sub 2 means input from a command and sub 1 from a file. kids[0] is the
        // variable, null if there is none, and kids[1] is the command or file.
        g->sub = 2;
        Expr* lv = nullptr;
        if (Error e = ParseOptionalLvalue(&lv)) return e;
        g->kids.push_back(lv);
        g->kids.push_back(*out);
        prog_->uses_local_io = true;
        *out = g;
        continue;
      }
      // The operator code for sub, where 'l' stands for <= and 'g' for >=. Zero means that no
      // comparison follows, which is also the answer for ">" within the arguments of print.
      uint8_t op = 0;
      switch (tok_.kind) {
        case Tok::kLT:
          op = '<';
          break;
        case Tok::kLE:
          op = 'l';
          break;
        case Tok::kGT:
          op = no_gt_ > 0 ? 0 : '>';
          break;
        case Tok::kGE:
          op = 'g';
          break;
        case Tok::kEQ:
          op = '=';
          break;
        case Tok::kNE:
          op = '!';
          break;
        default:
          break;
      }
      if (op == 0) return Error();
      if (Error e = Advance()) return e;
      Expr* rhs = nullptr;
      if (Error e = ParseConcat(&rhs)) return e;
      Expr* c = New(Op::kCmp, *out, rhs);
      c->sub = op;
      *out = c;
    }
  }

  // Concatenation has no operator, so it is recognised by a token that can begin an operand. Plus,
  // minus and slash are left out because after a value they are binary: a -1 subtracts, and a /b/
  // c divides twice.
  bool StartsConcatOperand() const {
    switch (tok_.kind) {
      case Tok::kName:
      case Tok::kFuncName:
      case Tok::kBuiltin:
      case Tok::kNumber:
      case Tok::kString:
      case Tok::kDollar:
      case Tok::kNot:
      case Tok::kLParen:
      case Tok::kIncr:
      case Tok::kDecr:
        return true;
      case Tok::kIn:
        return false;
      default:
        return false;
    }
  }

  Error ParseConcat(Expr** out) {
    if (Error e = ParseAdditive(out)) return e;
    while (StartsConcatOperand()) {
      // The operands are whole sums, so 1 + 2 "x" joins 3 and "x".
      Expr* rhs = nullptr;
      if (Error e = ParseAdditive(&rhs)) return e;
      *out = New(Op::kConcat, *out, rhs);
    }
    return Error();
  }

  Error ParseAdditive(Expr** out) {
    if (Error e = ParseMultiplicative(out)) return e;
    while (Is(Tok::kPlus) || Is(Tok::kMinus)) {
      const uint8_t op = Is(Tok::kPlus) ? '+' : '-';
      if (Error e = Advance()) return e;
      Expr* rhs = nullptr;
      if (Error e = ParseMultiplicative(&rhs)) return e;
      Expr* a = New(Op::kArith, *out, rhs);
      a->sub = op;
      *out = a;
    }
    return Error();
  }

  // Here a "/" comes after a complete operand and is therefore division. Only ParsePrimaryInner,
  // which expects an operand, turns it into a regular expression.
  Error ParseMultiplicative(Expr** out) {
    if (Error e = ParseUnary(out)) return e;
    while (Is(Tok::kStar) || Is(Tok::kSlash) || Is(Tok::kPercent)) {
      const uint8_t op = Is(Tok::kStar) ? '*' : Is(Tok::kSlash) ? '/' : '%';
      if (Error e = Advance()) return e;
      Expr* rhs = nullptr;
      if (Error e = ParseUnary(&rhs)) return e;
      Expr* a = New(Op::kArith, *out, rhs);
      a->sub = op;
      *out = a;
    }
    return Error();
  }

  // The operand is another unary expression, which in turn contains the power level. So -2^2 is
  // -(2^2), or -4, and signs may be stacked as in - -x.
  Error ParseUnary(Expr** out) {
    if (Is(Tok::kNot) || Is(Tok::kMinus) || Is(Tok::kPlus)) {
      if (++depth_ > kMaxNesting) return Fail("nesting too deep");
      const Op op = Is(Tok::kNot) ? Op::kNot : Is(Tok::kMinus) ? Op::kNeg : Op::kPlus;
      if (Error e = Advance()) return e;
      Expr* operand = nullptr;
      if (Error e = ParseUnary(&operand)) return e;
      *out = New(op, operand);
      --depth_;
      return Error();
    }
    return ParsePower(out);
  }

  Error ParsePower(Expr** out) {
    if (Error e = ParsePostfix(out)) return e;
    if (!Is(Tok::kCaret)) return Error();
    if (Error e = Advance()) return e;
    Expr* rhs = nullptr;
    // The exponent may carry a sign, and ^ groups to the right.
    if (++depth_ > kMaxNesting) return Fail("nesting too deep");
    // Going through ParseUnary leads back to ParsePower: 2^3^2 is 2^(3^2), or 512, and 2^-1 needs
    // no parentheses.
    if (Error e = ParseUnary(&rhs)) return e;
    --depth_;
    Expr* a = New(Op::kArith, *out, rhs);
    a->sub = '^';
    *out = a;
    return Error();
  }

  Error ParsePostfix(Expr** out) {
    if (Error e = ParsePrimary(out)) return e;
    // After something that cannot be stored into, ++ is left for the next operand. In "n" ++i the
    // string is followed by a pre-increment, and ParseConcat joins the two.
    if ((Is(Tok::kIncr) || Is(Tok::kDecr)) && IsLvalue(*out)) {
      *out = New(Is(Tok::kIncr) ? Op::kPostInc : Op::kPostDec, *out);
      return Advance();
    }
    return Error();
  }

  // Parses the variable that may follow getline. A null result means that there is none, and no
  // token has been consumed.
  Error ParseOptionalLvalue(Expr** out) {
    *out = nullptr;
    if (Is(Tok::kDollar)) return ParsePrimary(out);
    if (Is(Tok::kName)) return ParseName(out);
    return Error();
  }

  Error ParseName(Expr** out) {
    const std::string name = tok_.text;
    if (Error e = Advance()) return e;
    if (Is(Tok::kLBracket)) {
      if (Error e = Advance()) return e;
      Expr* idx = New(Op::kIndex);
      ArrayRef(name, idx);
      if (Error e = ParseExprList(&idx->kids)) return e;
      if (Error e = Expect(Tok::kRBracket, "]")) return e;
      *out = idx;
      return Error();
    }
    // A blank before the parenthesis normally makes f (x) a concatenation of the variable f and x.
    // Native functions may be called with the blank, unless the program has already defined a
    // function of that name.
    if (Is(Tok::kLParen) && native_slots_.contains(name) && !function_slots_.contains(name)) {
      return ParseCall(name, out);
    }
    *out = Variable(name);
    return Error();
  }

  Error ParseCall(const std::string& name, Expr** out) {
    Expr* call = New(Op::kCall);
    call->str = name;
    if (Error e = Expect(Tok::kLParen, "(")) return e;
    if (!Is(Tok::kRParen)) {
      if (Error e = ParseExprList(&call->kids)) return e;
    }
    if (Error e = Expect(Tok::kRParen, ")")) return e;
    // The target may not be defined yet, so idx is filled in by ResolveCalls, which looks it up by
    // the name in str.
    calls_.push_back(call);
    *out = call;
    return Error();
  }

  Error ParseGrouping(Expr** out) {
    if (Error e = Advance()) return e;
    // Inside parentheses ">" compares again, even within print. The old count is restored before
    // the error check, so the rest of the argument list is parsed under the outer rule.
    const int saved_no_gt = no_gt_;
    no_gt_ = 0;
    std::vector<Expr*> list;
    Error e = ParseExprList(&list);
    no_gt_ = saved_no_gt;
    if (e) return e;
    if (Error err = Expect(Tok::kRParen, ")")) return err;
    // Parentheses around a single expression leave no node; the structure of the tree already
    // expresses the grouping.
    if (list.size() == 1) {
      *out = list[0];
      // A parenthesised group is a value of its own: (a) b is no list.
      if ((*out)->op == Op::kGroup) return Fail("unexpected parenthesised list");
      return Error();
    }
    Expr* g = New(Op::kGroup);
    g->kids = std::move(list);
    *out = g;
    return Error();
  }

  Error ParseGetline(Expr** out) {
    if (Error e = Advance()) return e;
    Expr* g = New(Op::kGetline);
    Expr* lv = nullptr;
    if (Error e = ParseOptionalLvalue(&lv)) return e;
    // Pushed even if null, so that the variable is kids[0] and a file, when given, is kids[1].
    g->kids.push_back(lv);
    if (Is(Tok::kLT)) {
      if (Error e = Advance()) return e;
      Expr* file = nullptr;
      // The file name is a tight operand, not a concatenation: getline x < "a" ".txt" reads from a
      // and joins the result with ".txt". It also lets getline x < "f" > 0 compare the result with
      // 0.
      if (Error e = ParsePostfix(&file)) return e;
      if (Error e = CheckTarget(file)) return e;
      g->sub = 1;
      g->kids.push_back(file);
      prog_->uses_local_io = true;
    }
    *out = g;
    return Error();
  }

  Error ParseBuiltin(Expr** out) {
    const std::string name = tok_.text;
    const Builtin b = Builtins().at(name);
    if (Error e = Advance()) return e;
    Expr* call = New(Op::kBuiltin);
    call->sub = static_cast<uint8_t>(b);
    call->str = name;
    if (Is(Tok::kLParen)) {
      if (Error e = Advance()) return e;
      if (!Is(Tok::kRParen)) {
        if (Error e = ParseExprList(&call->kids)) return e;
      }
      if (Error e = Expect(Tok::kRParen, ")")) return e;
    } else if (b != Builtin::kLength) {
      return Fail(vt::core::Sprintf("%s needs its arguments in parentheses", name));
    }
    const auto [lo, hi] = Arity(b);
    const int n = static_cast<int>(call->kids.size());
    if (n < lo || (hi >= 0 && n > hi)) {
      return Fail(vt::core::Sprintf("wrong number of arguments to %s", name));
    }
    // The result of the substitution is stored back into the third argument. With two arguments
    // there is nothing to check.
    if ((b == Builtin::kSub || b == Builtin::kGsub) && n == 3 && !IsLvalue(call->kids[2])) {
      return Fail(vt::core::Sprintf("the third argument of %s must be a variable", name));
    }
    // split needs a bare name, which the parser has turned into a plain variable node. An element
    // such as a[1] is a kIndex node and is refused.
    if (b == Builtin::kSplit && call->kids[1]->op != Op::kGlobal &&
        call->kids[1]->op != Op::kLocal) {
      return Fail("the second argument of split must be an array name");
    }
    if (b == Builtin::kSystem) prog_->uses_local_io = true;
    *out = call;
    return Error();
  }

  // Counts the nesting for operands. Together with ParseExpr this costs two levels per pair of
  // parentheses: in a rule's pattern, n pairs around a name reach a depth of 2n + 2, so 99 pairs
  // pass and 100 are refused.
  Error ParsePrimary(Expr** out) {
    if (++depth_ > kMaxNesting) return Fail("nesting too deep");
    Error e = ParsePrimaryInner(out);
    --depth_;
    return e;
  }

  Error ParsePrimaryInner(Expr** out) {
    switch (tok_.kind) {
      case Tok::kNumber: {
        Expr* e = New(Op::kNum);
        e->num = tok_.num;
        *out = e;
        return Advance();
      }
      case Tok::kString: {
        Expr* e = New(Op::kStr);
        e->str = tok_.text;
        *out = e;
        return Advance();
      }
      // The lexer cannot tell division from a regular expression, but an operand is expected here,
      // so the token is read again as one. /= is included because a pattern may begin with "=", as
      // in /=+/.
      case Tok::kSlash:
      case Tok::kDivAssign: {
        if (Error e = lex_.ReadRegex(&tok_)) return e;
        Expr* e = New(Op::kRegex);
        e->str = tok_.text;
        // Compiled along with the program, so a bad pattern is reported before anything runs.
        Result<std::shared_ptr<const RE2>> re = CompileRegex(e->str);
        if (!re.ok()) return re.error();
        e->re = std::move(*re);
        *out = e;
        return Advance();
      }
      case Tok::kDollar: {
        if (Error e = Advance()) return e;
        Expr* operand = nullptr;
        // The operand of $ is a primary, which binds tighter than any binary operator: $NF-1 is
        // ($NF)-1, and $i++ increments the field, not i. A sign or "!" directly after $ is
        // accepted through ParseUnary.
        if (Is(Tok::kMinus) || Is(Tok::kPlus) || Is(Tok::kNot)) {
          if (Error e = ParseUnary(&operand)) return e;
        } else if (Error e = ParsePrimary(&operand)) {
          return e;
        }
        *out = New(Op::kField, operand);
        return Error();
      }
      case Tok::kIncr:
      case Tok::kDecr: {
        const Op op = Is(Tok::kIncr) ? Op::kPreInc : Op::kPreDec;
        if (Error e = Advance()) return e;
        Expr* operand = nullptr;
        // ParsePrimary takes a whole field reference, so ++$1 increments the field.
        if (Error e = ParsePrimary(&operand)) return e;
        if (!IsLvalue(operand)) return Fail("++ and -- need a variable");
        *out = New(op, operand);
        return Error();
      }
      case Tok::kLParen:
        return ParseGrouping(out);
      case Tok::kGetline:
        return ParseGetline(out);
      case Tok::kBuiltin:
        return ParseBuiltin(out);
      case Tok::kFuncName: {
        const std::string name = tok_.text;
        if (Error e = Advance()) return e;
        return ParseCall(name, out);
      }
      case Tok::kName:
        return ParseName(out);
      case Tok::kMinus:
      case Tok::kPlus:
      case Tok::kNot:
        return ParseUnary(out);
      default:
        return Fail("expected an expression");
    }
  }

  // Calls are resolved once every function is known: the program's own functions first, then
  // the custom ones.
  Error ResolveCalls() {
    // Binds every collected call to a slot. A function of the program hides a native one of the
    // same name, and op tells the two kinds apart. Passing too few arguments is not an error here.
    for (Expr* call : calls_) {
      auto fn = function_slots_.find(call->str);
      if (fn != function_slots_.end()) {
        call->op = Op::kCall;
        call->idx = fn->second;
        if (static_cast<int32_t>(call->kids.size()) > prog_->functions[fn->second].nparams) {
          return Errorf("awk: function %s called with more arguments than it takes", call->str);
        }
        continue;
      }
      auto native = native_slots_.find(call->str);
      if (native != native_slots_.end()) {
        call->op = Op::kNative;
        call->idx = native->second;
        const Signature& sig = prog_->natives[native->second].second;
        if (!sig.variadic && call->kids.size() > sig.params.size()) {
          return Errorf("awk: function %s called with more arguments than it takes", call->str);
        }
        continue;
      }
      if (IsOtherDialectFunction(call->str)) {
        return Errorf("awk: %s is not supported", call->str);
      }
      return Errorf("awk: calling undefined function %s", call->str);
    }
    // Has to wait until the end, because the variable can be mentioned before or after the
    // function. Parameter names are not in global_slots and do not count.
    for (const Function& fn : prog_->functions) {
      if (prog_->global_slots.contains(fn.name)) {
        return Errorf("awk: function %s is also used as a variable", fn.name);
      }
    }
    return Error();
  }

  // A parenthesised list is only an operand of `in` or print's argument list, both of which take
  // its elements apart; one left anywhere in the tree stands where a value is needed.
  // Walked with a stack of its own: a long chain of operators makes a deep tree.
  static bool HasGroup(const Expr* root) {
    // The walk starts from the tree and not from the arena, because groups that print or in have
    // already taken apart are still in the arena and would be reported wrongly.
    std::vector<const Expr*> todo;
    if (root != nullptr) todo.push_back(root);
    while (!todo.empty()) {
      const Expr* e = todo.back();
      todo.pop_back();
      if (e->op == Op::kGroup) return true;
      for (const Expr* k : e->kids) {
        // Kids can be null: a getline without a variable stores a null first kid.
        if (k != nullptr) todo.push_back(k);
      }
    }
    return false;
  }
  // Recursion is fine for statements, since their nesting is bounded by kMaxNesting, unlike the
  // depth of an operator chain.
  static bool HasGroup(const Stmt* s) {
    if (s == nullptr) return false;
    if (HasGroup(s->expr) || HasGroup(s->init) || HasGroup(s->step) || HasGroup(s->target) ||
        HasGroup(s->body) || HasGroup(s->orelse)) {
      return true;
    }
    for (const Expr* a : s->args) {
      if (HasGroup(a)) return true;
    }
    for (const Stmt* c : s->stmts) {
      if (HasGroup(c)) return true;
    }
    return false;
  }
  // Checks all the roots of the tree: BEGIN and END actions, both patterns and the action of each
  // rule, and function bodies. It refuses cases like x = (1, 2) or a[(1, 2)], while a[1, 2] passes
  // because its subscripts form a plain list.
  Error CheckGroups() const {
    bool found = false;
    for (const Stmt* s : prog_->begins) found = found || HasGroup(s);
    for (const Stmt* s : prog_->ends) found = found || HasGroup(s);
    for (const Rule& r : prog_->rules) {
      found = found || HasGroup(r.begin) || HasGroup(r.end) || HasGroup(r.action);
    }
    for (const Function& f : prog_->functions) found = found || HasGroup(f.body);
    if (found)
      return Error("awk: syntax error: a parenthesised list stands where a value is needed");
    return Error();
  }

  Lexer lex_;
  Token tok_;
  std::shared_ptr<Program> prog_;
  absl::flat_hash_map<std::string, int32_t> native_slots_;
  absl::flat_hash_map<std::string, int32_t> function_slots_;
  // The parameters of the function being parsed, owned by ParseFunction; null outside a function
  // body.
  absl::flat_hash_map<std::string, int32_t>* locals_ = nullptr;
  std::vector<Expr*> calls_;
  // Above zero while the arguments or target of a print are parsed. A counter rather than a flag,
  // so that each increment is undone by its own decrement.
  int no_gt_ = 0;
  // Shared by blocks, statements, expressions, signs, exponents and operands, so kMaxNesting
  // limits their sum and not each kind separately.
  int depth_ = 0;
};

}  // namespace

Result<ProgramPtr> Compile(std::string_view text, const SignatureTable& natives) {
  // Containers and nodes allocate throughout the parse, so running out of memory is turned into an
  // ordinary error at this one place. Other exceptions are not caught.
  try {
    Parser p(text, natives);
    return p.Run();
  } catch (const std::bad_alloc&) {
    return Error("awk: out of memory compiling the program");
  }
}

// Reports what the parser saw in the text: a redirected print or printf, a getline from a file or
// command, or a call of system. A plain getline does not count.
bool UsesLocalIO(const Program& program) { return program.uses_local_io; }

}  // namespace morva::impl::awk
