/*
 * Compiles a JMESPath expression into a tree and evaluates that tree against a Value document.
 * Text passes through Lex to a token list, then through Parser, a precedence-climbing parser that
 * yields Node objects owned by an Expression. Expression::Search walks the finished tree with a
 * fresh Eval, so the tree is only read and the work counters start at zero for each search.
 * Malformed text is reported at compile time, while function names, argument counts and argument
 * types are checked only during evaluation. A lookup that does not fit the data usually gives
 * null, whereas a bad function call or an exhausted budget gives an Error.
 */
#include "morva/internal/impl/pure/jmespath/jmespath.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/value/json.h"

namespace morva::impl::pure::jmespath {

using value::Kind;
using value::Value;
using vt::core::Error;
using vt::core::Result;

// Token kinds, also used by Node::op to record which comparison was written. kEOF doubles as the
// default for both, meaning end of input in a Token and no operator in a Node.
enum class T {
  kEOF,
  kIdent,
  kQuoted,
  kRaw,
  kLiteral,
  kNumber,
  kDot,
  kStar,
  kLBracket,
  kRBracket,
  kFilter,
  kFlatten,
  kLBrace,
  kRBrace,
  kLParen,
  kRParen,
  kComma,
  kColon,
  kPipe,
  kOr,
  kAnd,
  kNot,
  kExpRef,
  kCurrent,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
};

// One lexical unit. Which payload field holds something depends on type: text for names and raw
// strings, literal for backtick JSON, number for integers; the others keep their defaults.
struct Token {
  T type = T::kEOF;
  std::string text;  // identifier, string
  Value literal;     // literal JSON
  int64_t number = 0;
  // Byte offset in the expression text, kept only so that a syntax error can say where it
  // happened.
  size_t pos = 0;
};

// Node kinds. kSubexpr, kIndexExpr and kPipe evaluate identically, feeding the left result to the
// right side; they differ only in how the parser lets them group with projections.
enum class N {
  kCurrent,
  kField,
  kSubexpr,
  kIndexExpr,
  kIndex,
  kSlice,
  kProjection,
  kValueProjection,
  kFilterProjection,
  kFlatten,
  kPipe,
  kOr,
  kAnd,
  kNot,
  kCompare,
  kLiteral,
  kMultiList,
  kMultiHash,
  kFunction,
  kExpRef,
};

// Tree node shared by all kinds, with fields that matter only for some of them. It sits outside
// the anonymous namespace because Expression, declared in the header, owns one.
struct Node {
  N type = N::kCurrent;
  std::string name;  // field, function, or the keys of a hash (keys)
  // Runs parallel to kids in a kMultiHash: keys[i] names the value that kids[i] produces.
  std::vector<std::string> keys;
  Value literal;
  T op = T::kEOF;
  int64_t index = 0;
  // Start, stop and step of a slice. An empty optional means the part was left out, which differs
  // from 0 because the default depends on the sign of the step.
  std::optional<int64_t> slice[3];
  // Order is fixed by kind: the source comes first and what is applied to it second. A
  // kFilterProjection adds its condition as the third child, and a kFunction holds its arguments
  // in call order.
  std::vector<std::unique_ptr<Node>> kids;
};

namespace {

using NodePtr = std::unique_ptr<Node>;

NodePtr Make(N type) {
  auto n = std::make_unique<Node>();
  n->type = type;
  return n;
}
NodePtr Make(N type, NodePtr a) {
  NodePtr n = Make(type);
  n->kids.push_back(std::move(a));
  return n;
}
NodePtr Make(N type, NodePtr a, NodePtr b) {
  NodePtr n = Make(type, std::move(a));
  n->kids.push_back(std::move(b));
  return n;
}

Error SyntaxError(std::string_view what, size_t pos) {
  return Error("syntax error: " + std::string(what) + " at position " + std::to_string(pos));
}

// ---- lexing ----

Result<std::vector<Token>> Lex(std::string_view s) {
  // The list ends with a kEOF token on success, and the parser relies on that sentinel to look at
  // the current token without a bounds check.
  std::vector<Token> out;
  size_t i = 0;
  // Adds a token that has no payload. It reads i for the position before moving it on, so the
  // caller must not advance i itself.
  auto push = [&](T t, size_t len) {
    Token tok;
    tok.type = t;
    tok.pos = i;
    out.push_back(std::move(tok));
    i += len;
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    // Bare names hold letters, digits and underscores only, so a key such as foo-bar has to be
    // written in double quotes.
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      Token tok;
      tok.type = T::kIdent;
      tok.text = std::string(s.substr(i, j - i));
      tok.pos = i;
      out.push_back(std::move(tok));
      i = j;
      continue;
    }
    // A minus sign counts only when a digit follows directly; a lone one falls through to the
    // unexpected character error at the end of the switch.
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '-' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      size_t j = i + 1;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      Token tok;
      tok.type = T::kNumber;
      tok.pos = i;
      // strtoll reports overflow through errno but leaves it untouched on success, so an old
      // ERANGE would otherwise reject a valid number.
      errno = 0;
      tok.number = std::strtoll(std::string(s.substr(i, j - i)).c_str(), nullptr, 10);
      if (errno == ERANGE) return SyntaxError("number out of range", i);
      out.push_back(std::move(tok));
      i = j;
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') {
      size_t j = i + 1;
      // A backslash skips the character after it, so an escaped quote does not end the token. If
      // the text ends in a backslash, j can step past the end, hence the >= in the test below.
      while (j < s.size() && s[j] != c) {
        if (s[j] == '\\') ++j;
        ++j;
      }
      if (j >= s.size()) return SyntaxError("unterminated quote", i);
      std::string_view body = s.substr(i + 1, j - i - 1);
      Token tok;
      tok.pos = i;
      if (c == '"') {
        // The quotes are passed along with the body, so the JSON decoder handles every escape in a
        // quoted name.
        Result<Value> v = value::DecodeJSON(std::string(s.substr(i, j - i + 1)));
        if (!v.ok() || !v->is(Kind::kString)) return SyntaxError("invalid quoted identifier", i);
        tok.type = T::kQuoted;
        tok.text = std::string(v->str().view());
      } else if (c == '\'') {
        tok.type = T::kRaw;
        // Only an escaped quote or backslash loses its backslash here. 'it\'s' becomes it's, while
        // '\n' stays two characters, a backslash and an n.
        for (size_t k = 0; k < body.size(); ++k) {
          if (body[k] == '\\' && k + 1 < body.size() &&
              (body[k + 1] == '\'' || body[k + 1] == '\\')) {
            ++k;
          }
          tok.text.push_back(body[k]);
        }
      } else {
        std::string json;
        // Unescapes the backtick alone, since that escape belongs to the expression syntax and is
        // not valid JSON. The other escapes stay for the decoder.
        for (size_t k = 0; k < body.size(); ++k) {
          if (body[k] == '\\' && k + 1 < body.size() && body[k + 1] == '`') ++k;
          json.push_back(body[k]);
        }
        value::DecodeOptions opts;
        opts.use_number = false;
        opts.max_depth = kMaxDepth;
        Result<Value> v = value::DecodeJSON(json, opts);
        if (!v.ok()) return SyntaxError("invalid JSON literal", i);
        tok.type = T::kLiteral;
        tok.literal = std::move(*v);
      }
      out.push_back(std::move(tok));
      i = j + 1;
      continue;
    }
    // One-character lookahead for the two-character operators. They must be adjacent: [] is one
    // kFlatten token, but [ ] with a space gives a kLBracket and a kRBracket.
    auto next = [&](char n) { return i + 1 < s.size() && s[i + 1] == n; };
    switch (c) {
      case '.':
        push(T::kDot, 1);
        break;
      case '*':
        push(T::kStar, 1);
        break;
      case ']':
        push(T::kRBracket, 1);
        break;
      case '{':
        push(T::kLBrace, 1);
        break;
      case '}':
        push(T::kRBrace, 1);
        break;
      case '(':
        push(T::kLParen, 1);
        break;
      case ')':
        push(T::kRParen, 1);
        break;
      case ',':
        push(T::kComma, 1);
        break;
      case ':':
        push(T::kColon, 1);
        break;
      case '@':
        push(T::kCurrent, 1);
        break;
      case '[':
        if (next('?')) {
          push(T::kFilter, 2);
        } else if (next(']')) {
          push(T::kFlatten, 2);
        } else {
          push(T::kLBracket, 1);
        }
        break;
      case '|':
        next('|') ? push(T::kOr, 2) : push(T::kPipe, 1);
        break;
      case '&':
        next('&') ? push(T::kAnd, 2) : push(T::kExpRef, 1);
        break;
      case '!':
        next('=') ? push(T::kNe, 2) : push(T::kNot, 1);
        break;
      case '<':
        next('=') ? push(T::kLe, 2) : push(T::kLt, 1);
        break;
      case '>':
        next('=') ? push(T::kGe, 2) : push(T::kGt, 1);
        break;
      case '=':
        if (!next('=')) return SyntaxError("unexpected '='", i);
        push(T::kEq, 2);
        break;
      default:
        return SyntaxError("unexpected character '" + std::string(1, c) + "'", i);
    }
  }
  Token eof;
  eof.pos = s.size();
  out.push_back(std::move(eof));
  return out;
}

// ---- parsing ----

int Power(T t) {
  switch (t) {
    case T::kPipe:
      return 1;
    case T::kOr:
      return 2;
    case T::kAnd:
      return 3;
    case T::kEq:
    case T::kNe:
    case T::kLt:
    case T::kLe:
    case T::kGt:
    case T::kGe:
      return 5;
    case T::kFlatten:
      return 9;
    case T::kStar:
      return 20;
    case T::kFilter:
      return 21;
    case T::kDot:
      return 40;
    case T::kNot:
      return 45;
    case T::kLBrace:
      return 50;
    case T::kLBracket:
      return 55;
    case T::kLParen:
      return 60;
    default:
      return 0;
  }
}

// Builds the tree by precedence climbing: Nud reads what can start an expression, Led extends a
// finished left side, and Expr loops between them. pos_ only moves forward. An instance serves one
// Parse call, since neither pos_ nor depth_ is reset.
class Parser {
 public:
  explicit Parser(std::vector<Token> toks) : toks_(std::move(toks)) {}

  Result<NodePtr> Parse() {
    VT_ASSIGN_OR_RETURN(NodePtr n, Expr(0));
    // Expr stops at the first token that cannot extend the expression, so leftovers such as the
    // ')' in "a)" are caught here.
    if (Cur().type != T::kEOF) return SyntaxError("unexpected token", Cur().pos);
    // Chains such as a.b.c nest without nesting the text: evaluation recurses once per level.
    std::vector<std::pair<const Node*, int>> todo{{n.get(), 1}};
    // The walk keeps its own stack so that measuring a deep tree does not itself recurse. The
    // limit is looser than the one in Expr because one level of text can add several levels of
    // nodes.
    while (!todo.empty()) {
      const Node* at = todo.back().first;
      const int depth = todo.back().second;
      todo.pop_back();
      if (depth > 4 * kMaxDepth) return SyntaxError("expression nested too deeply", 0);
      for (const auto& k : at->kids) todo.emplace_back(k.get(), depth + 1);
    }
    return n;
  }

 private:
  const Token& Cur() const { return toks_[pos_]; }
  // Clamped to the last token, so looking past the end yields kEOF.
  const Token& Peek(size_t k = 1) const { return toks_[std::min(pos_ + k, toks_.size() - 1)]; }
  Error Expect(T t, std::string_view what) {
    if (Cur().type != t) return SyntaxError("expected " + std::string(what), Cur().pos);
    ++pos_;
    return Error();
  }

  // Parses one expression and keeps extending it while the next token binds tighter than bp. In a
  // || b && c the right side of || is read with bp 2, so && with power 3 is taken into it. Equal
  // powers stop the loop, so a.b.c groups as (a.b).c.
  Result<NodePtr> Expr(int bp) {
    // Counts nested calls to bound the parser's recursion. An error return leaves the count
    // raised, which does no harm because every error abandons the whole parse.
    if (++depth_ > kMaxDepth) return SyntaxError("expression nested too deeply", Cur().pos);
    VT_ASSIGN_OR_RETURN(NodePtr left, Nud());
    while (bp < Power(Cur().type)) {
      VT_ASSIGN_OR_RETURN(left, Led(std::move(left)));
    }
    --depth_;
    return left;
  }

  // Parses a token that begins an expression. Forms that would normally have a left side, such as
  // a leading [0], * or [?...], get a kCurrent node in its place and so apply to the current
  // value.
  Result<NodePtr> Nud() {
    Token tok = Cur();
    ++pos_;
    switch (tok.type) {
      case T::kLiteral: {
        NodePtr n = Make(N::kLiteral);
        n->literal = tok.literal;
        return n;
      }
      case T::kRaw: {
        NodePtr n = Make(N::kLiteral);
        n->literal = Value::String(tok.text);
        return n;
      }
      case T::kIdent: {
        NodePtr n = Make(N::kField);
        n->name = tok.text;
        return n;
      }
      case T::kQuoted: {
        // Only a bare name can be a function name. The check is made here because a quoted name
        // and a bare one both turn into kField, and Led could not tell them apart.
        if (Cur().type == T::kLParen) {
          return SyntaxError("quoted identifier not allowed for function names", tok.pos);
        }
        NodePtr n = Make(N::kField);
        n->name = tok.text;
        return n;
      }
      case T::kStar: {
        VT_ASSIGN_OR_RETURN(NodePtr rhs, ProjectionRhs(Power(T::kStar)));
        return Make(N::kValueProjection, Make(N::kCurrent), std::move(rhs));
      }
      case T::kFilter:
        return Filter(Make(N::kCurrent));
      case T::kLBrace:
        return MultiHash();
      case T::kLParen: {
        VT_ASSIGN_OR_RETURN(NodePtr n, Expr(0));
        VT_RETURN_IF_ERROR(Expect(T::kRParen, "')'"));
        return n;
      }
      case T::kFlatten: {
        VT_ASSIGN_OR_RETURN(NodePtr rhs, ProjectionRhs(Power(T::kFlatten)));
        return Make(N::kProjection, Make(N::kFlatten, Make(N::kCurrent)), std::move(rhs));
      }
      case T::kNot: {
        VT_ASSIGN_OR_RETURN(NodePtr e, Expr(Power(T::kNot)));
        return Make(N::kNot, std::move(e));
      }
      case T::kLBracket: {
        if (Cur().type == T::kNumber || Cur().type == T::kColon) {
          VT_ASSIGN_OR_RETURN(NodePtr idx, IndexExpr());
          return ProjectIfSlice(Make(N::kCurrent), std::move(idx));
        }
        // The star needs the ']' right after it to be a projection; anything else after '[' is
        // read as a list of expressions.
        if (Cur().type == T::kStar && Peek().type == T::kRBracket) {
          pos_ += 2;
          VT_ASSIGN_OR_RETURN(NodePtr rhs, ProjectionRhs(Power(T::kStar)));
          return Make(N::kProjection, Make(N::kCurrent), std::move(rhs));
        }
        return MultiList();
      }
      case T::kCurrent:
        return Make(N::kCurrent);
      case T::kExpRef: {
        // Power 0 lets the reference take in everything up to the next comma or closing bracket,
        // so &a || b refers to the whole of a || b.
        VT_ASSIGN_OR_RETURN(NodePtr e, Expr(0));
        return Make(N::kExpRef, std::move(e));
      }
      default:
        return SyntaxError("unexpected token", tok.pos);
    }
  }

  // Extends left with the operator at the cursor. Tokens that have a power but no case here, such
  // as a '{' straight after a name, end in the syntax error at the bottom.
  Result<NodePtr> Led(NodePtr left) {
    Token tok = Cur();
    ++pos_;
    switch (tok.type) {
      case T::kDot: {
        if (Cur().type == T::kStar) {
          ++pos_;
          VT_ASSIGN_OR_RETURN(NodePtr rhs, ProjectionRhs(Power(T::kDot)));
          return Make(N::kValueProjection, std::move(left), std::move(rhs));
        }
        VT_ASSIGN_OR_RETURN(NodePtr rhs, DotRhs(Power(T::kDot)));
        return Make(N::kSubexpr, std::move(left), std::move(rhs));
      }
      case T::kPipe: {
        VT_ASSIGN_OR_RETURN(NodePtr rhs, Expr(Power(T::kPipe)));
        return Make(N::kPipe, std::move(left), std::move(rhs));
      }
      case T::kOr: {
        VT_ASSIGN_OR_RETURN(NodePtr rhs, Expr(Power(T::kOr)));
        return Make(N::kOr, std::move(left), std::move(rhs));
      }
      case T::kAnd: {
        VT_ASSIGN_OR_RETURN(NodePtr rhs, Expr(Power(T::kAnd)));
        return Make(N::kAnd, std::move(left), std::move(rhs));
      }
      case T::kLParen: {
        // A name followed by '(' was first parsed as a field, so the field node is turned into a
        // call by taking its name. Any other left side cannot be called.
        if (left->type != N::kField) return SyntaxError("invalid function name", tok.pos);
        NodePtr fn = Make(N::kFunction);
        fn->name = left->name;
        // An empty argument list is accepted here, because counts are checked by Arity during
        // evaluation. A trailing comma is rejected.
        while (Cur().type != T::kRParen) {
          VT_ASSIGN_OR_RETURN(NodePtr arg, Expr(0));
          fn->kids.push_back(std::move(arg));
          if (Cur().type == T::kComma) {
            ++pos_;
            if (Cur().type == T::kRParen) return SyntaxError("expected an argument", Cur().pos);
          } else if (Cur().type != T::kRParen) {
            return SyntaxError("expected ',' or ')'", Cur().pos);
          }
        }
        ++pos_;
        return fn;
      }
      case T::kFilter:
        return Filter(std::move(left));
      case T::kFlatten: {
        VT_ASSIGN_OR_RETURN(NodePtr rhs, ProjectionRhs(Power(T::kFlatten)));
        return Make(N::kProjection, Make(N::kFlatten, std::move(left)), std::move(rhs));
      }
      case T::kEq:
      case T::kNe:
      case T::kLt:
      case T::kLe:
      case T::kGt:
      case T::kGe: {
        // Reading the right side with the operator's own power makes comparisons group to the
        // left.
        VT_ASSIGN_OR_RETURN(NodePtr rhs, Expr(Power(tok.type)));
        NodePtr n = Make(N::kCompare, std::move(left), std::move(rhs));
        n->op = tok.type;
        return n;
      }
      case T::kLBracket: {
        if (Cur().type == T::kNumber || Cur().type == T::kColon) {
          VT_ASSIGN_OR_RETURN(NodePtr idx, IndexExpr());
          return ProjectIfSlice(std::move(left), std::move(idx));
        }
        if (Cur().type == T::kStar && Peek().type == T::kRBracket) {
          pos_ += 2;
          VT_ASSIGN_OR_RETURN(NodePtr rhs, ProjectionRhs(Power(T::kStar)));
          return Make(N::kProjection, std::move(left), std::move(rhs));
        }
        return SyntaxError("expected a number, ':' or '*'", Cur().pos);
      }
      default:
        return SyntaxError("unexpected token", tok.pos);
    }
  }

  // A slice yields a list, so what follows applies to each element: a[0:2].b reads b from both
  // elements. A plain index yields one value, so no projection is wrapped around it.
  Result<NodePtr> ProjectIfSlice(NodePtr left, NodePtr idx) {
    bool slice = idx->type == N::kSlice;
    NodePtr ie = Make(N::kIndexExpr, std::move(left), std::move(idx));
    if (!slice) return ie;
    VT_ASSIGN_OR_RETURN(NodePtr rhs, ProjectionRhs(Power(T::kStar)));
    return Make(N::kProjection, std::move(ie), std::move(rhs));
  }

  // After '[': a number ']' (an index) or up to three ':'-separated optional numbers ']'.
  Result<NodePtr> IndexExpr() {
    std::optional<int64_t> parts[3];
    int at = 0;
    bool colon = false;
    while (Cur().type != T::kRBracket) {
      if (Cur().type == T::kNumber) {
        parts[at] = Cur().number;
        ++pos_;
      } else if (Cur().type == T::kColon) {
        colon = true;
        // The colons choose the slot: in [1::2] the 1 goes to slot 0, two colons move at to 2, and
        // the 2 lands in slot 2 while slot 1 stays empty.
        if (++at > 2) return SyntaxError("too many colons in slice", Cur().pos);
        ++pos_;
      } else {
        return SyntaxError("expected a number or ':'", Cur().pos);
      }
    }
    ++pos_;
    if (!colon) {
      NodePtr n = Make(N::kIndex);
      // parts[0] is set here, since callers enter only on a number or a colon and no colon was
      // seen.
      n->index = *parts[0];
      return n;
    }
    NodePtr n = Make(N::kSlice);
    for (int i = 0; i < 3; ++i) n->slice[i] = parts[i];
    return n;
  }

  // Expects the '[' to be consumed already. At least one element is required, because a ']' cannot
  // start an expression.
  Result<NodePtr> MultiList() {
    NodePtr n = Make(N::kMultiList);
    for (;;) {
      VT_ASSIGN_OR_RETURN(NodePtr e, Expr(0));
      n->kids.push_back(std::move(e));
      if (Cur().type == T::kComma) {
        ++pos_;
        continue;
      }
      VT_RETURN_IF_ERROR(Expect(T::kRBracket, "']'"));
      return n;
    }
  }

  // Expects the '{' to be consumed already. At least one pair is required, and a repeated key is
  // kept here and settled during evaluation, where the last one wins.
  Result<NodePtr> MultiHash() {
    NodePtr n = Make(N::kMultiHash);
    for (;;) {
      if (Cur().type != T::kIdent && Cur().type != T::kQuoted) {
        return SyntaxError("expected a key name", Cur().pos);
      }
      n->keys.push_back(Cur().text);
      ++pos_;
      VT_RETURN_IF_ERROR(Expect(T::kColon, "':'"));
      VT_ASSIGN_OR_RETURN(NodePtr e, Expr(0));
      n->kids.push_back(std::move(e));
      if (Cur().type == T::kComma) {
        ++pos_;
        continue;
      }
      VT_RETURN_IF_ERROR(Expect(T::kRBrace, "'}'"));
      return n;
    }
  }

  // Parses the condition and closing bracket after "[?", then whatever is applied to the elements
  // that pass. The condition is parsed first but stored last, to match the child order that Eval
  // reads.
  Result<NodePtr> Filter(NodePtr left) {
    VT_ASSIGN_OR_RETURN(NodePtr cond, Expr(0));
    VT_RETURN_IF_ERROR(Expect(T::kRBracket, "']'"));
    NodePtr rhs;
    if (Cur().type == T::kFlatten) {
      rhs = Make(N::kCurrent);
    } else {
      VT_ASSIGN_OR_RETURN(rhs, ProjectionRhs(Power(T::kFilter)));
    }
    NodePtr n = Make(N::kFilterProjection, std::move(left), std::move(rhs));
    n->kids.push_back(std::move(cond));
    return n;
  }

  // Limits what may follow a dot to names, '*', a list or a hash, so a.'x' and a.(b) are syntax
  // errors.
  Result<NodePtr> DotRhs(int bp) {
    switch (Cur().type) {
      case T::kIdent:
      case T::kQuoted:
      case T::kStar:
        return Expr(bp);
      case T::kLBracket:
        ++pos_;
        return MultiList();
      case T::kLBrace:
        ++pos_;
        return MultiHash();
      default:
        return SyntaxError("expected an identifier, '[' or '{' after '.'", Cur().pos);
    }
  }

  // Parses the part applied to each element of a projection. In a[*].b[0] the index belongs to
  // that part and picks from every b; in a[*].b | [0] the pipe ends the projection, so the index
  // picks from the finished list.
  Result<NodePtr> ProjectionRhs(int bp) {
    // Tokens weaker than 10 end the projection: pipes, logical and comparison operators, flatten,
    // closers and the end of input. The elements then pass through unchanged by way of kCurrent.
    if (Power(Cur().type) < 10) return Make(N::kCurrent);
    switch (Cur().type) {
      case T::kLBracket:
      case T::kFilter:
        return Expr(bp);
      case T::kDot:
        ++pos_;
        return DotRhs(bp);
      default:
        return SyntaxError("unexpected token after a projection", Cur().pos);
    }
  }

  std::vector<Token> toks_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// ---- evaluation ----

bool Truthy(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return false;
    case Kind::kBool:
      return v.bool_value();
    case Kind::kString:
    case Kind::kBytes:
      return !v.str().empty();
    case Kind::kArray:
      return !v.array().empty();
    case Kind::kObject:
      return !v.object().empty();
    default:
      return true;
  }
}

bool IsNumber(const Value& v) {
  return v.is(Kind::kFloat) || v.is(Kind::kInt) || v.is(Kind::kUint) || v.is(Kind::kNumber);
}
// Converts the numeric kinds to double, so later comparisons treat an integer 1 and a float 1.0 as
// the same. Anything else gives 0, so callers check IsNumber first.
double Num(const Value& v) {
  switch (v.kind()) {
    case Kind::kFloat:
      return v.float_value();
    case Kind::kInt:
      return static_cast<double>(v.int_value());
    case Kind::kUint:
      return static_cast<double>(v.uint_value());
    case Kind::kNumber:
      return v.number_form() == value::NumberForm::kInteger ? static_cast<double>(v.number_int())
                                                            : v.number_float();
    default:
      return 0;
  }
}
bool IsString(const Value& v) { return v.is(Kind::kString); }

// Deep equality without recursion; `step` is charged once per pair of values compared, since
// values share their parts and a small result can stand for a very large document.
template <class StepFn>
Result<bool> Equal(const Value& a, const Value& b, StepFn step) {
  // Holds pointers into a and b, so both must stay alive and unchanged until the loop is done.
  std::vector<std::pair<const Value*, const Value*>> todo{{&a, &b}};
  while (!todo.empty()) {
    VT_RETURN_IF_ERROR(step());
    auto [x, y] = todo.back();
    todo.pop_back();
    // Tested before the kinds are compared, because equal numbers may be stored under different
    // kinds.
    if (IsNumber(*x) && IsNumber(*y)) {
      if (Num(*x) != Num(*y)) return false;
      continue;
    }
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Kind::kNull:
        break;
      case Kind::kBool:
        if (x->bool_value() != y->bool_value()) return false;
        break;
      case Kind::kString:
      case Kind::kBytes:
        if (x->str().view() != y->str().view()) return false;
        break;
      case Kind::kArray: {
        const value::Array& xa = x->array();
        const value::Array& ya = y->array();
        if (xa.size() != ya.size()) return false;
        for (size_t i = 0; i < xa.size(); ++i) todo.emplace_back(&xa[i], &ya[i]);
        break;
      }
      case Kind::kObject: {
        const value::Object& xo = x->object();
        const value::Object& yo = y->object();
        if (xo.size() != yo.size()) return false;
        // Walks both objects in step, which relies on equal key sets being iterated in the same
        // order. The size check above keeps yi within range.
        for (auto xi = xo.begin(), yi = yo.begin(); xi != xo.end(); ++xi, ++yi) {
          if (xi->first.view() != yi->first.view()) return false;
          todo.emplace_back(&xi->second, &yi->second);
        }
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

const char* TypeName(const Value& v) {
  if (IsNumber(v)) return "number";
  switch (v.kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kString:
    case Kind::kBytes:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
    default:
      return "unknown";
  }
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. The three
// bytes 61 C3 A9 count as 2.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Evaluates a tree recursively, with Run as the dispatcher and Call handling functions. Step and
// Bytes charge two budgets that last for the life of the object, so nested calls all draw on the
// same limits.
class Eval {
 public:
  Result<Value> Run(const Node& n, const Value& cur) {
    // Each node visited costs one step, so an expression repeated over many elements is charged
    // for every repetition.
    VT_RETURN_IF_ERROR(Step());
    switch (n.type) {
      case N::kCurrent:
        return cur;
      case N::kField: {
        if (!cur.is(Kind::kObject)) return Value();
        const Value* f = cur.Find(n.name);
        return f ? *f : Value();
      }
      case N::kSubexpr:
      case N::kIndexExpr:
      case N::kPipe: {
        // The right side sees the left result as its current value, unlike in && and ||, where
        // both sides see the same one.
        VT_ASSIGN_OR_RETURN(Value l, Run(*n.kids[0], cur));
        return Run(*n.kids[1], l);
      }
      case N::kIndex: {
        if (!cur.is(Kind::kArray)) return Value();
        const value::Array& a = cur.array();
        // Negative indexes count from the end. With 3 elements, -1 becomes 2, while -4 becomes -1
        // and gives null.
        int64_t i = n.index < 0 ? n.index + static_cast<int64_t>(a.size()) : n.index;
        if (i < 0 || i >= static_cast<int64_t>(a.size())) return Value();
        return a[static_cast<size_t>(i)];
      }
      case N::kSlice:
        return Slice(n, cur);
      case N::kProjection: {
        VT_ASSIGN_OR_RETURN(Value base, Run(*n.kids[0], cur));
        if (!base.is(Kind::kArray)) return Value();
        return Project(base.array(), *n.kids[1], nullptr);
      }
      case N::kValueProjection: {
        VT_ASSIGN_OR_RETURN(Value base, Run(*n.kids[0], cur));
        if (!base.is(Kind::kObject)) return Value();
        value::Array vals;
        for (const auto& [k, v] : base.object()) vals.push_back(v);
        return Project(vals, *n.kids[1], nullptr);
      }
      case N::kFilterProjection: {
        VT_ASSIGN_OR_RETURN(Value base, Run(*n.kids[0], cur));
        if (!base.is(Kind::kArray)) return Value();
        return Project(base.array(), *n.kids[1], n.kids[2].get());
      }
      case N::kFlatten: {
        VT_ASSIGN_OR_RETURN(Value base, Run(*n.kids[0], cur));
        if (!base.is(Kind::kArray)) return Value();
        value::Array out;
        // Flattens one level only: [1,[2,[3]]] becomes [1,2,[3]]. Nulls are kept at this point and
        // dropped by the projection that the parser wraps around this node.
        for (const Value& e : base.array()) {
          if (e.is(Kind::kArray)) {
            for (const Value& x : e.array()) {
              VT_RETURN_IF_ERROR(Slot());
              out.push_back(x);
            }
          } else {
            VT_RETURN_IF_ERROR(Slot());
            out.push_back(e);
          }
        }
        return Value::MakeArray(std::move(out));
      }
      case N::kOr: {
        VT_ASSIGN_OR_RETURN(Value l, Run(*n.kids[0], cur));
        // Yields the operand itself rather than a boolean, and the right side runs only when it is
        // needed.
        if (Truthy(l)) return l;
        return Run(*n.kids[1], cur);
      }
      case N::kAnd: {
        VT_ASSIGN_OR_RETURN(Value l, Run(*n.kids[0], cur));
        if (!Truthy(l)) return l;
        return Run(*n.kids[1], cur);
      }
      case N::kNot: {
        VT_ASSIGN_OR_RETURN(Value v, Run(*n.kids[0], cur));
        return Value::Bool(!Truthy(v));
      }
      case N::kCompare: {
        VT_ASSIGN_OR_RETURN(Value l, Run(*n.kids[0], cur));
        VT_ASSIGN_OR_RETURN(Value r, Run(*n.kids[1], cur));
        if (n.op == T::kEq || n.op == T::kNe) {
          VT_ASSIGN_OR_RETURN(bool same, Equal(l, r, [this] { return Step(); }));
          // For kNe the bracket is false, so the result is true exactly when the values differ.
          return Value::Bool(same == (n.op == T::kEq));
        }
        // Ordering is defined for numbers alone; other operands, including two strings, give null
        // rather than an error.
        if (!IsNumber(l) || !IsNumber(r)) return Value();
        double a = Num(l), b = Num(r);
        switch (n.op) {
          case T::kLt:
            return Value::Bool(a < b);
          case T::kLe:
            return Value::Bool(a <= b);
          case T::kGt:
            return Value::Bool(a > b);
          default:
            return Value::Bool(a >= b);
        }
      }
      case N::kLiteral:
        return n.literal;
      case N::kMultiList: {
        // A null input gives null instead of a list of nulls, so an enclosing projection can drop
        // it.
        if (cur.is_null()) return Value();
        value::Array out;
        for (const auto& k : n.kids) {
          VT_RETURN_IF_ERROR(Slot());
          VT_ASSIGN_OR_RETURN(Value v, Run(*k, cur));
          out.push_back(std::move(v));
        }
        return Value::MakeArray(std::move(out));
      }
      case N::kMultiHash: {
        if (cur.is_null()) return Value();
        value::Object out;
        for (size_t i = 0; i < n.kids.size(); ++i) {
          VT_RETURN_IF_ERROR(Slot());
          VT_RETURN_IF_ERROR(Bytes(n.keys[i].size()));
          VT_ASSIGN_OR_RETURN(Value v, Run(*n.kids[i], cur));
          out.insert_or_assign(value::Bytes(n.keys[i]), std::move(v));
        }
        return Value::MakeObject(std::move(out));
      }
      case N::kFunction:
        return Call(n, cur);
      case N::kExpRef:
        // Call sets references aside without running them, so this is reached only when one
        // appears elsewhere, for example as a whole expression or beside an operator.
        return Error("invalid-type: an expression reference is only a function argument");
    }
    return Value();
  }

 private:
  Error Step() {
    if (++steps_ > kMaxSteps) {
      return Error("jmespath: evaluation took more than " + std::to_string(kMaxSteps) + " steps");
    }
    return Error();
  }
  Error Bytes(uint64_t n) {
    bytes_ += n;
    if (bytes_ > kMaxBytes) {
      return Error("jmespath: evaluation built more than " + std::to_string(kMaxBytes) + " bytes");
    }
    return Error();
  }
  // Charges for one element added to a result: a step plus the size of a Value. What the Value
  // refers to is not counted.
  Error Slot() {
    VT_RETURN_IF_ERROR(Step());
    return Bytes(sizeof(Value));
  }

  // Applies rhs to each element that passes the optional condition. Null results are dropped:
  // [*].a over [{"a":1},{"b":2}] gives [1], not [1,null].
  Result<Value> Project(const value::Array& base, const Node& rhs, const Node* cond) {
    value::Array out;
    for (const Value& e : base) {
      VT_RETURN_IF_ERROR(Step());
      if (cond) {
        VT_ASSIGN_OR_RETURN(Value c, Run(*cond, e));
        if (!Truthy(c)) continue;
      }
      VT_ASSIGN_OR_RETURN(Value v, Run(rhs, e));
      if (v.is_null()) continue;
      VT_RETURN_IF_ERROR(Slot());
      out.push_back(std::move(v));
    }
    return Value::MakeArray(std::move(out));
  }

  Result<Value> Slice(const Node& n, const Value& cur) {
    // Tested before the step, so a zero step is an error only when there is an array to slice.
    if (!cur.is(Kind::kArray)) return Value();
    const value::Array& a = cur.array();
    const int64_t len = static_cast<int64_t>(a.size());
    int64_t step = n.slice[2].value_or(1);
    if (step == 0) return Error("invalid-value: slice step cannot be 0");
    // Turns a written bound into a usable one. With length 5, -2 becomes 3; 9 becomes 5 going
    // forward or 4 going backward; -9 becomes 0 going forward or -1 going backward, which is just
    // before the first element.
    auto cap = [&](int64_t v, bool neg_step) {
      if (v < 0) {
        v += len;
        if (v < 0) v = neg_step ? -1 : 0;
      } else if (v >= len) {
        v = neg_step ? len - 1 : len;
      }
      return v;
    };
    // The backward default for stop is a real -1 that bypasses cap. If it went through cap it
    // would be read as the last element, and [::-1] would come out empty.
    int64_t start = n.slice[0] ? cap(*n.slice[0], step < 0) : (step < 0 ? len - 1 : 0);
    int64_t stop = n.slice[1] ? cap(*n.slice[1], step < 0) : (step < 0 ? -1 : len);
    value::Array out;
    // The distance left to stop is tested before stepping, so a huge step cannot overflow.
    if (step > 0) {
      // For [0:5:2] on ten elements, i takes 0, 2 and 4; at 4 the distance left is 1, which is
      // less than the step, so the loop ends.
      for (int64_t i = start; i < stop; i += step) {
        VT_RETURN_IF_ERROR(Slot());
        out.push_back(a[static_cast<size_t>(i)]);
        if (step >= stop - i) break;
      }
    } else {
      // Mirror case, where step and stop - i are both negative. [::-1] on three elements visits 2,
      // 1 and 0, then stops because the distance to -1 is exactly one step.
      for (int64_t i = start; i > stop; i += step) {
        VT_RETURN_IF_ERROR(Slot());
        out.push_back(a[static_cast<size_t>(i)]);
        if (step <= stop - i) break;
      }
    }
    return Value::MakeArray(std::move(out));
  }

  // Must run before a function touches args, since the parser accepts any number of arguments.
  // When variadic is set, want is a minimum.
  static Error Arity(const Node& n, size_t want, bool variadic = false) {
    size_t got = n.kids.size();
    if (variadic ? got >= want : got == want) return Error();
    return Error("invalid-arity: " + n.name + "() takes " + (variadic ? "at least " : "") +
                 std::to_string(want) + " argument(s), got " + std::to_string(got));
  }
  static Error TypeErr(const Node& n, const Value& v) {
    return Error("invalid-type: " + n.name + "() got an argument of type " + TypeName(v));
  }

  // The key an expression reference gives each element: all numbers or all strings.
  Result<std::vector<Value>> Keys(const Node& fn, const Node& ref, const value::Array& items) {
    // The result runs parallel to items. Each key is compared with the first for kind, which lets
    // Less assume that both sides match.
    std::vector<Value> keys;
    for (const Value& e : items) {
      VT_ASSIGN_OR_RETURN(Value k, Run(*ref.kids[0], e));
      if (!IsNumber(k) && !IsString(k)) return TypeErr(fn, k);
      if (!keys.empty() && IsNumber(k) != IsNumber(keys.front())) return TypeErr(fn, k);
      keys.push_back(std::move(k));
    }
    return keys;
  }
  // Looks only at the kind of a, so callers must already have made sure that both are numbers or
  // both are strings. Strings compare by their bytes.
  static bool Less(const Value& a, const Value& b) {
    if (IsNumber(a)) return Num(a) < Num(b);
    return a.str().view() < b.str().view();
  }

  // Evaluates the arguments first and then picks the function by name, so an error inside an
  // argument is reported before an unknown name or a wrong count.
  Result<Value> Call(const Node& n, const Value& cur) {
    const std::string& f = n.name;
    auto ref_arg = [&](size_t i) -> const Node* {
      return i < n.kids.size() && n.kids[i]->type == N::kExpRef ? n.kids[i].get() : nullptr;
    };
    std::vector<Value> args;
    for (size_t i = 0; i < n.kids.size(); ++i) {
      if (ref_arg(i)) {
        // A reference gets a null placeholder, so that args[i] still matches n.kids[i]. The
        // function reads the reference itself from the node.
        args.emplace_back();
        continue;
      }
      VT_ASSIGN_OR_RETURN(Value v, Run(*n.kids[i], cur));
      args.push_back(std::move(v));
    }
    auto need_ref = [&](size_t i) -> Error {
      if (!ref_arg(i)) return Error("invalid-type: " + f + "() expects an expression reference");
      return Error();
    };
    if (f == "abs" || f == "ceil" || f == "floor") {
      VT_RETURN_IF_ERROR(Arity(n, 1));
      if (!IsNumber(args[0])) return TypeErr(n, args[0]);
      double x = Num(args[0]);
      return Value::Float(f == "abs" ? std::fabs(x) : f == "ceil" ? std::ceil(x) : std::floor(x));
    }
    if (f == "avg" || f == "sum") {
      VT_RETURN_IF_ERROR(Arity(n, 1));
      if (!args[0].is(Kind::kArray)) return TypeErr(n, args[0]);
      double total = 0;
      for (const Value& e : args[0].array()) {
        VT_RETURN_IF_ERROR(Step());
        if (!IsNumber(e)) return TypeErr(n, e);
        total += Num(e);
      }
      size_t cnt = args[0].array().size();
      if (f == "sum") return Value::Float(total);
      // An empty array has no average and gives null, whereas its sum is 0.
      return cnt == 0 ? Value() : Value::Float(total / static_cast<double>(cnt));
    }
    if (f == "contains") {
      VT_RETURN_IF_ERROR(Arity(n, 2));
      if (args[0].is(Kind::kArray)) {
        for (const Value& e : args[0].array()) {
          // Arrays are searched by deep equality, so contains can find a whole object or list as
          // an element.
          VT_ASSIGN_OR_RETURN(bool same, Equal(e, args[1], [this] { return Step(); }));
          if (same) return Value::Bool(true);
        }
        return Value::Bool(false);
      }
      if (!IsString(args[0])) return TypeErr(n, args[0]);
      if (!IsString(args[1])) return Value::Bool(false);
      // The search builds nothing; the charge stands for the cost of scanning the string.
      VT_RETURN_IF_ERROR(Bytes(args[0].str().size()));
      return Value::Bool(args[0].str().view().find(args[1].str().view()) != std::string_view::npos);
    }
    if (f == "starts_with" || f == "ends_with") {
      VT_RETURN_IF_ERROR(Arity(n, 2));
      for (const Value& a : args) {
        if (!IsString(a)) return TypeErr(n, a);
      }
      std::string_view s = args[0].str().view(), p = args[1].str().view();
      // The length test comes first because s.size() - p.size() is unsigned and would wrap for a
      // suffix longer than the string.
      bool r = p.size() <= s.size() && (f == "starts_with" ? s.substr(0, p.size()) == p
                                                           : s.substr(s.size() - p.size()) == p);
      return Value::Bool(r);
    }
    if (f == "join") {
      VT_RETURN_IF_ERROR(Arity(n, 2));
      if (!IsString(args[0])) return TypeErr(n, args[0]);
      if (!args[1].is(Kind::kArray)) return TypeErr(n, args[1]);
      std::string out;
      bool first = true;
      for (const Value& e : args[1].array()) {
        if (!IsString(e)) return TypeErr(n, e);
        VT_RETURN_IF_ERROR(Step());
        VT_RETURN_IF_ERROR(Bytes(e.str().size() + args[0].str().size()));
        // Uses a flag rather than testing out for emptiness, so a leading empty string still gets
        // its separator: joining "" and "a" with "," gives ",a".
        if (!first) out += args[0].str().view();
        out += e.str().view();
        first = false;
      }
      return Value::String(std::move(out));
    }
    if (f == "keys" || f == "values") {
      VT_RETURN_IF_ERROR(Arity(n, 1));
      if (!args[0].is(Kind::kObject)) return TypeErr(n, args[0]);
      value::Array out;
      for (const auto& [k, v] : args[0].object()) {
        VT_RETURN_IF_ERROR(Slot());
        out.push_back(f == "keys" ? Value::String(k) : v);
      }
      return Value::MakeArray(std::move(out));
    }
    if (f == "length") {
      VT_RETURN_IF_ERROR(Arity(n, 1));
      const Value& a = args[0];
      // Strings are measured in characters, not bytes.
      if (IsString(a)) return Value::Float(static_cast<double>(CodePoints(a.str().view())));
      if (a.is(Kind::kArray)) return Value::Float(static_cast<double>(a.array().size()));
      if (a.is(Kind::kObject)) return Value::Float(static_cast<double>(a.object().size()));
      return TypeErr(n, a);
    }
    if (f == "map") {
      VT_RETURN_IF_ERROR(Arity(n, 2));
      VT_RETURN_IF_ERROR(need_ref(0));
      if (!args[1].is(Kind::kArray)) return TypeErr(n, args[1]);
      value::Array out;
      for (const Value& e : args[1].array()) {
        VT_RETURN_IF_ERROR(Slot());
        VT_ASSIGN_OR_RETURN(Value v, Run(*n.kids[0]->kids[0], e));
        // Nulls are kept, unlike in a projection, so the result has as many elements as the input.
        out.push_back(std::move(v));
      }
      return Value::MakeArray(std::move(out));
    }
    if (f == "max" || f == "min") {
      VT_RETURN_IF_ERROR(Arity(n, 1));
      if (!args[0].is(Kind::kArray)) return TypeErr(n, args[0]);
      const value::Array& a = args[0].array();
      if (a.empty()) return Value();
      const Value* best = &a[0];
      // Starts at the first element again so that its type is checked too, even in an array of
      // one. The strict comparison keeps the earliest of equal elements.
      for (const Value& e : a) {
        VT_RETURN_IF_ERROR(Step());
        if (!(IsNumber(e) || IsString(e)) || IsNumber(e) != IsNumber(a[0])) return TypeErr(n, e);
        if (f == "max" ? Less(*best, e) : Less(e, *best)) best = &e;
      }
      return *best;
    }
    if (f == "max_by" || f == "min_by" || f == "sort_by") {
      VT_RETURN_IF_ERROR(Arity(n, 2));
      VT_RETURN_IF_ERROR(need_ref(1));
      if (!args[0].is(Kind::kArray)) return TypeErr(n, args[0]);
      const value::Array& a = args[0].array();
      // The keys are computed once per element, up front, so the comparisons below never evaluate
      // the expression and cannot fail.
      VT_ASSIGN_OR_RETURN(std::vector<Value> keys, Keys(n, *n.kids[1], a));
      if (f == "sort_by") {
        std::vector<size_t> order(a.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        VT_RETURN_IF_ERROR(Bytes(a.size() * (sizeof(Value) + sizeof(size_t))));
        // Sorts positions instead of elements, so keys and elements stay paired. Keys 3, 1, 2 give
        // the order 1, 2, 0, and elements with equal keys keep their original order.
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t x, size_t y) { return Less(keys[x], keys[y]); });
        value::Array out;
        for (size_t i : order) out.push_back(a[i]);
        return Value::MakeArray(std::move(out));
      }
      if (a.empty()) return Value();
      size_t best = 0;
      for (size_t i = 1; i < a.size(); ++i) {
        if (f == "max_by" ? Less(keys[best], keys[i]) : Less(keys[i], keys[best])) best = i;
      }
      return a[best];
    }
    if (f == "merge") {
      VT_RETURN_IF_ERROR(Arity(n, 1, true));
      value::Object out;
      for (const Value& a : args) {
        if (!a.is(Kind::kObject)) return TypeErr(n, a);
        for (const auto& [k, v] : a.object()) {
          VT_RETURN_IF_ERROR(Slot());
          // Later arguments overwrite earlier ones: merging {"a":1} with {"a":2} gives {"a":2}.
          // Nested objects are replaced whole, not merged.
          out.insert_or_assign(k, v);
        }
      }
      return Value::MakeObject(std::move(out));
    }
    if (f == "not_null") {
      VT_RETURN_IF_ERROR(Arity(n, 1, true));
      // All arguments have been evaluated by now, so an error in a later one surfaces even if the
      // first is not null.
      for (const Value& a : args) {
        if (!a.is_null()) return a;
      }
      return Value();
    }
    if (f == "reverse") {
      VT_RETURN_IF_ERROR(Arity(n, 1));
      if (args[0].is(Kind::kArray)) {
        VT_RETURN_IF_ERROR(Bytes(args[0].array().size() * sizeof(Value)));
        value::Array out(args[0].array().rbegin(), args[0].array().rend());
        return Value::MakeArray(std::move(out));
      }
      if (!IsString(args[0])) return TypeErr(n, args[0]);
      std::string_view s = args[0].str().view();
      VT_RETURN_IF_ERROR(Bytes(s.size()));
      std::string out;
      size_t end = s.size();
      // Moves whole UTF-8 characters from the back, so their bytes stay in order. For 61 C3 A9,
      // start steps back from A9 to C3, both bytes are appended, and then 61 follows.
      while (end > 0) {
        size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        out.append(s.substr(start, end - start));
        end = start;
      }
      return Value::String(std::move(out));
    }
    if (f == "sort") {
      VT_RETURN_IF_ERROR(Arity(n, 1));
      if (!args[0].is(Kind::kArray)) return TypeErr(n, args[0]);
      value::Array out = args[0].array();
      VT_RETURN_IF_ERROR(Bytes(out.size() * sizeof(Value)));
      // Every element is checked before sorting, because Less cannot report an error and needs all
      // numbers or all strings.
      for (const Value& e : out) {
        if (!(IsNumber(e) || IsString(e)) || IsNumber(e) != IsNumber(out[0])) return TypeErr(n, e);
      }
      std::stable_sort(out.begin(), out.end(), Less);
      return Value::MakeArray(std::move(out));
    }
    if (f == "to_array") {
      VT_RETURN_IF_ERROR(Arity(n, 1));
      if (args[0].is(Kind::kArray)) return args[0];
      return Value::MakeArray({args[0]});
    }
    if (f == "to_string") {
      VT_RETURN_IF_ERROR(Arity(n, 1));
      // A string is returned as it is, without the quotes that JSON encoding would add.
      if (IsString(args[0])) return args[0];
      VT_ASSIGN_OR_RETURN(std::string text, value::EncodeJSON(args[0]));
      VT_RETURN_IF_ERROR(Bytes(text.size()));
      return Value::String(std::move(text));
    }
    if (f == "to_number") {
      VT_RETURN_IF_ERROR(Arity(n, 1));
      if (IsNumber(args[0])) return args[0];
      if (!IsString(args[0])) return Value();
      value::DecodeOptions opts;
      opts.use_number = false;
      Result<Value> v = value::DecodeJSON(args[0].str().view(), opts);
      // Text that does not decode to a number gives null, not an error: "12" becomes 12, and "abc"
      // or "true" becomes null.
      if (!v.ok() || !IsNumber(*v)) return Value();
      return *v;
    }
    if (f == "type") {
      VT_RETURN_IF_ERROR(Arity(n, 1));
      return Value::String(TypeName(args[0]));
    }
    return Error("unknown-function: " + f + "()");
  }

  // Running totals for the whole search; they only grow, so memory released along the way is not
  // credited back.
  uint64_t steps_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace

Expression::Expression(std::unique_ptr<Node> root) : root_(std::move(root)) {}
// Defaulted here, where Node is a complete type, as unique_ptr needs in order to delete it.
Expression::~Expression() = default;

// Returns a shared pointer to const, so one compiled expression can be kept and searched many
// times.
Result<std::shared_ptr<const Expression>> Expression::Compile(std::string_view text) {
  VT_ASSIGN_OR_RETURN(std::vector<Token> toks, Lex(text));
  Parser p(std::move(toks));
  VT_ASSIGN_OR_RETURN(NodePtr root, p.Parse());
  return std::shared_ptr<const Expression>(std::make_shared<Expression>(std::move(root)));
}

Result<Value> Expression::Search(const Value& doc) const {
  // A new Eval per call gives each search its own budgets and keeps Search from changing the
  // Expression.
  Eval e;
  return e.Run(*root_, doc);
}

}  // namespace morva::impl::pure::jmespath
