#include "morva/internal/impl/jsonpath/jsonpath.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "morva/internal/tarquish/query/budget.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/type.h"
#include "morva/public/tarquish/environment.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::jsonpath {
namespace {

using value::Kind;
using value::Value;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

// Filter expressions nest no deeper than this.
constexpr int kMaxDepth = 64;
// Terms of all the filters of one expression, together: evaluating and freeing a term recurses
// into its operands, and a chain such as 1+1+...+1 nests without parentheses.
constexpr int kMaxTerms = 1000;

struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;

struct Step {
  enum Kind { kName, kIndex, kWild, kUnion, kSlice, kFilter } kind = kName;
  bool descend = false;  // reached through ".."
  std::string name;
  int64_t index = 0;
  std::vector<std::variant<std::string, int64_t>> members;
  std::optional<int64_t> start, end;
  int64_t step = 1;
  ExprPtr filter;
};

struct Path {
  bool from_root = true;  // "$" or "@"
  std::vector<Step> steps;
  bool Plain() const {
    for (const Step& s : steps) {
      if (s.descend || (s.kind != Step::kName && s.kind != Step::kIndex)) return false;
    }
    return true;
  }
};

struct Expr {
  enum Op { kLit, kPath, kNot, kNeg, kBinary } op = kLit;
  std::string bin;  // the binary operator
  Value lit;
  Path path;
  ExprPtr a, b;
};

std::string KindName(const Value& v) { return std::string(value::ITypeOf(v)); }

// --- evaluation ---

// One evaluation: its root and what it may still spend. The document and often the expression
// come from outside, and the work and the matches can grow with a power of the document's size
// ("$..*..*..*", a filter that descends from each node), so a step is charged for each node
// looked at and each term evaluated, and bytes for each value collected and each text joined.
// The limits are those of a mapping run.
struct Run {
  const Value& root;
  tarquish::query::EvalBudget budget;
  Error err;  // the first failure; the evaluation stops at it

  explicit Run(const Value& r) : root(r) {}
  // False, with err set, once the budget is spent.
  bool Charge(int64_t steps, uint64_t bytes = 0) {
    if (err) return false;
    Error e = budget.Steps(steps);
    if (!e && bytes > 0) e = budget.Bytes(bytes);
    if (e) err = e;
    return !err;
  }
  // Appends v to out, charging for it.
  bool Collect(const Value& v, std::vector<Value>* out) {
    if (!Charge(1, sizeof(Value))) return false;
    out->push_back(v);
    return true;
  }
};

// The children a step selects from one node, in order.
void Select(const Step& s, const Value& node, Run& run, std::vector<Value>* out);

Result<Value> EvalExpr(const Expr& e, const Value& at, Run& run);

bool Truthy(const Value& v) {
  if (v.is(Kind::kNothing)) return false;
  if (v.is(Kind::kBool)) return v.bool_value();
  if (v.is_null()) return false;
  return true;
}

// The node's elements or member values, in order.
void Children(const Value& node, std::vector<Value>* out) {
  if (node.is(Kind::kArray)) {
    for (const Value& v : node.array()) out->push_back(v);
  } else if (node.is(Kind::kObject)) {
    for (const auto& [k, v] : node.object()) out->push_back(v);
  }
}

// The same, each charged as collected.
void Children(const Value& node, Run& run, std::vector<Value>* out) {
  if (node.is(Kind::kArray)) {
    for (const Value& v : node.array()) {
      if (!run.Collect(v, out)) return;
    }
  } else if (node.is(Kind::kObject)) {
    for (const auto& [k, v] : node.object()) {
      if (!run.Collect(v, out)) return;
    }
  }
}

void SelectHere(const Step& s, const Value& node, Run& run, std::vector<Value>* out) {
  if (!run.Charge(1)) return;
  switch (s.kind) {
    case Step::kName:
      if (node.is(Kind::kObject)) {
        if (const Value* v = node.Find(s.name)) run.Collect(*v, out);
      }
      return;
    case Step::kIndex:
      if (node.is(Kind::kArray)) {
        const auto& a = node.array();
        const int64_t i = s.index < 0 ? static_cast<int64_t>(a.size()) + s.index : s.index;
        if (i >= 0 && i < static_cast<int64_t>(a.size())) {
          run.Collect(a[static_cast<size_t>(i)], out);
        }
      }
      return;
    case Step::kWild:
      Children(node, run, out);
      return;
    case Step::kUnion:
      for (const auto& m : s.members) {
        Step one;
        if (std::holds_alternative<std::string>(m)) {
          one.kind = Step::kName;
          one.name = std::get<std::string>(m);
        } else {
          one.kind = Step::kIndex;
          one.index = std::get<int64_t>(m);
        }
        SelectHere(one, node, run, out);
      }
      return;
    case Step::kSlice: {
      if (!node.is(Kind::kArray)) return;
      const auto& a = node.array();
      const int64_t n = static_cast<int64_t>(a.size());
      const int64_t step = s.step;
      if (step == 0) return;
      auto norm = [n](int64_t i) { return i < 0 ? std::max<int64_t>(0, n + i) : std::min(i, n); };
      // The index moves on only while the next one is still inside the range, so that a step
      // near the ends of int64 cannot overflow it.
      if (step > 0) {
        const int64_t b = norm(s.start.value_or(0)), e = norm(s.end.value_or(n));
        for (int64_t i = b; i < e; i += step) {
          if (!run.Collect(a[static_cast<size_t>(i)], out) || step >= e - i) break;
        }
      } else {
        const int64_t b = s.start ? std::min(norm(*s.start), n - 1) : n - 1;
        const int64_t e = s.end ? norm(*s.end) : -1;
        for (int64_t i = b; i > e; i += step) {
          if (!run.Collect(a[static_cast<size_t>(i)], out) || step <= e - i) break;
        }
      }
      return;
    }
    case Step::kFilter: {
      std::vector<Value> kids;
      Children(node, run, &kids);
      for (const Value& k : kids) {
        if (run.err) return;
        Result<Value> r = EvalExpr(*s.filter, k, run);
        if (!r.ok()) {
          if (!run.err) run.err = r.error();
          return;
        }
        if (Truthy(*r)) run.Collect(k, out);
      }
      return;
    }
  }
}

void Select(const Step& s, const Value& node, Run& run, std::vector<Value>* out) {
  if (!s.descend) {
    SelectHere(s, node, run, out);
    return;
  }
  // The node and every descendant, in document order, without recursion.
  std::vector<Value> stack{node};
  while (!stack.empty() && !run.err) {
    Value cur = std::move(stack.back());
    stack.pop_back();
    SelectHere(s, cur, run, out);
    // Each node is charged when it is looked at.
    std::vector<Value> kids;
    Children(cur, &kids);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(std::move(*it));
  }
}

// A plain path: one value, or the error of the step that missed.
Result<Value> EvalPlain(const Path& p, const Value& start) {
  Value cur = start;
  for (const Step& s : p.steps) {
    if (s.kind == Step::kName) {
      if (!cur.is(Kind::kObject)) {
        if (cur.is(Kind::kArray)) return Errorf("could not select value, invalid key: %s", s.name);
        return Errorf("unsupported value type %s for select, expected object or array",
                      KindName(cur));
      }
      const Value* v = cur.Find(s.name);
      if (v == nullptr) return Errorf("unknown key %s", s.name);
      cur = *v;
    } else {
      if (!cur.is(Kind::kArray)) {
        if (cur.is(Kind::kObject)) {
          return Errorf("could not select value, invalid key: %s", std::to_string(s.index));
        }
        return Errorf("unsupported value type %s for select, expected object or array",
                      KindName(cur));
      }
      const auto& a = cur.array();
      const int64_t i = s.index < 0 ? static_cast<int64_t>(a.size()) + s.index : s.index;
      if (i < 0 || i >= static_cast<int64_t>(a.size())) {
        return Errorf("index %d out of bounds", s.index);
      }
      Value next = a[static_cast<size_t>(i)];
      cur = std::move(next);
    }
  }
  return cur;
}

Result<Value> EvalPath(const Path& p, const Value& start, Run& run) {
  if (p.Plain()) return EvalPlain(p, start);
  std::vector<Value> cur{start};
  for (const Step& s : p.steps) {
    std::vector<Value> next;
    for (const Value& v : cur) {
      Select(s, v, run, &next);
      if (run.err) return run.err;
    }
    cur = std::move(next);
  }
  return Value::MakeArray(std::move(cur));
}

// A relative path inside a filter: a missing value is nothing, not an error; a spent budget ends
// the evaluation.
Result<Value> EvalFilterPath(const Path& p, const Value& at, Run& run) {
  const Value& start = p.from_root ? run.root : at;
  if (p.Plain()) {
    Result<Value> v = EvalPlain(p, start);
    return v.ok() ? *v : Value::Nothing();
  }
  Result<Value> v = EvalPath(p, start, run);
  if (run.err) return run.err;
  return v.ok() ? *v : Value::Nothing();
}

std::optional<double> AsNumber(const Value& v) {
  if (v.is(Kind::kInt) || v.is(Kind::kUint) || v.is(Kind::kFloat) || v.is(Kind::kNumber)) {
    Result<double> d = value::IGetNumber(v);
    if (d.ok()) return *d;
  }
  return std::nullopt;
}

bool TextOf(const Value& v, std::string_view* out) {
  if (!v.is(Kind::kString) && !v.is(Kind::kBytes)) return false;
  *out = v.str().view();
  return true;
}

Result<Value> Compare(const std::string& op, const Value& l, const Value& r) {
  const std::optional<double> a = AsNumber(l), b = AsNumber(r);
  std::string_view sa, sb;
  int cmp = 0;
  bool ordered = false;
  if (a && b) {
    cmp = *a < *b ? -1 : (*a > *b ? 1 : 0);
    ordered = !std::isnan(*a) && !std::isnan(*b);  // NaN is neither below, above nor equal
  } else if (TextOf(l, &sa) && TextOf(r, &sb)) {
    cmp = sa.compare(sb) < 0 ? -1 : (sa.compare(sb) > 0 ? 1 : 0);
    ordered = true;
  }
  if (op == "==" || op == "!=") {
    bool eq = ordered ? cmp == 0
                      : (!l.is(Kind::kNothing) && !r.is(Kind::kNothing) && value::ICompare(l, r));
    return Value::Bool(op == "==" ? eq : !eq);
  }
  if (!ordered) return Value::Bool(false);
  if (op == "<") return Value::Bool(cmp < 0);
  if (op == "<=") return Value::Bool(cmp <= 0);
  if (op == ">") return Value::Bool(cmp > 0);
  return Value::Bool(cmp >= 0);
}

Result<Value> EvalExpr(const Expr& e, const Value& at, Run& run) {
  if (!run.Charge(1)) return run.err;
  switch (e.op) {
    case Expr::kLit:
      return e.lit;
    case Expr::kPath:
      return EvalFilterPath(e.path, at, run);
    case Expr::kNot: {
      VT_ASSIGN_OR_RETURN(Value v, EvalExpr(*e.a, at, run));
      return Value::Bool(!Truthy(v));
    }
    case Expr::kNeg: {
      VT_ASSIGN_OR_RETURN(Value v, EvalExpr(*e.a, at, run));
      std::optional<double> d = AsNumber(v);
      if (!d) return Errorf("cannot negate a value of type %s", KindName(v));
      return Value::Float(-*d);
    }
    case Expr::kBinary:
      break;
  }
  VT_ASSIGN_OR_RETURN(Value l, EvalExpr(*e.a, at, run));
  if (e.bin == "&&") {
    if (!Truthy(l)) return Value::Bool(false);
    VT_ASSIGN_OR_RETURN(Value r, EvalExpr(*e.b, at, run));
    return Value::Bool(Truthy(r));
  }
  if (e.bin == "||") {
    if (Truthy(l)) return Value::Bool(true);
    VT_ASSIGN_OR_RETURN(Value r, EvalExpr(*e.b, at, run));
    return Value::Bool(Truthy(r));
  }
  VT_ASSIGN_OR_RETURN(Value r, EvalExpr(*e.b, at, run));
  if (e.bin == "==" || e.bin == "!=" || e.bin == "<" || e.bin == "<=" || e.bin == ">" ||
      e.bin == ">=") {
    return Compare(e.bin, l, r);
  }
  std::string_view sa, sb;
  if (e.bin == "+" && TextOf(l, &sa) && TextOf(r, &sb)) {
    if (!run.Charge(0, sa.size() + sb.size())) return run.err;
    return Value::String(std::string(sa) + std::string(sb));
  }
  const std::optional<double> a = AsNumber(l), b = AsNumber(r);
  if (!a || !b) {
    return Errorf("cannot apply %s to values of type %s and %s", e.bin, KindName(l), KindName(r));
  }
  if (e.bin == "+") return Value::Float(*a + *b);
  if (e.bin == "-") return Value::Float(*a - *b);
  if (e.bin == "*") return Value::Float(*a * *b);
  if (*b == 0) return Error("division by zero");
  if (e.bin == "/") return Value::Float(*a / *b);
  return Value::Float(std::fmod(*a, *b));
}

// --- parsing ---

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Path> TopPath() {
    Skip();
    if (!Eat('$')) return Fail("expected '$' at the start of the expression");
    Path p;
    VT_RETURN_IF_ERROR(Steps(&p, 0));
    Skip();
    if (i_ != s_.size()) return Fail("unexpected text");
    return p;
  }

 private:
  Error Fail(std::string_view what) const {
    return Errorf("%s at position %d", what, static_cast<int64_t>(i_) + 1);
  }
  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek(size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  void Skip() {
    while (!AtEnd() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  static bool NameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ||
           static_cast<unsigned char>(c) >= 0x80;
  }

  Error Steps(Path* p, int depth) {
    while (!AtEnd()) {
      Step st;
      if (Peek() == '.' && Peek(1) == '.') {
        i_ += 2;
        st.descend = true;
        if (Peek() == '[') {
          VT_RETURN_IF_ERROR(Bracket(&st, depth));
        } else if (Eat('*')) {
          st.kind = Step::kWild;
        } else {
          VT_RETURN_IF_ERROR(Name(&st));
        }
      } else if (Eat('.')) {
        if (Eat('*')) {
          st.kind = Step::kWild;
        } else {
          VT_RETURN_IF_ERROR(Name(&st));
        }
      } else if (Peek() == '[') {
        VT_RETURN_IF_ERROR(Bracket(&st, depth));
      } else {
        return {};
      }
      p->steps.push_back(std::move(st));
    }
    return {};
  }

  Error Name(Step* st) {
    const size_t b = i_;
    while (!AtEnd() && NameChar(s_[i_])) ++i_;
    if (i_ == b) return Fail("expected a name");
    st->kind = Step::kName;
    st->name = std::string(s_.substr(b, i_ - b));
    return {};
  }

  Result<std::string> Quoted() {
    const char q = s_[i_++];
    std::string out;
    while (!AtEnd() && s_[i_] != q) {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
      out.push_back(s_[i_++]);
    }
    if (!Eat(q)) return Fail("unterminated string");
    return out;
  }

  Result<int64_t> Integer() {
    Skip();
    bool neg = Eat('-');
    const size_t b = i_;
    int64_t v = 0;
    while (!AtEnd() && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
      if (v > (std::numeric_limits<int64_t>::max() - 9) / 10) return Fail("index out of range");
      v = v * 10 + (s_[i_++] - '0');
    }
    if (i_ == b) return Fail("expected an integer");
    return neg ? -v : v;
  }

  Error Bracket(Step* st, int depth) {
    ++i_;  // '['
    Skip();
    if (Eat('*')) {
      st->kind = Step::kWild;
    } else if (Peek() == '?') {
      ++i_;
      Skip();
      if (!Eat('(')) return Fail("expected '(' after '?'");
      VT_ASSIGN_OR_RETURN(ExprPtr e, Or(depth + 1));
      Skip();
      if (!Eat(')')) return Fail("expected ')'");
      st->kind = Step::kFilter;
      st->filter = std::move(e);
    } else if (Peek() == '\'' || Peek() == '"') {
      std::vector<std::variant<std::string, int64_t>> members;
      while (true) {
        Skip();
        if (Peek() == '\'' || Peek() == '"') {
          VT_ASSIGN_OR_RETURN(std::string s, Quoted());
          members.emplace_back(std::move(s));
        } else {
          VT_ASSIGN_OR_RETURN(int64_t n, Integer());
          members.emplace_back(n);
        }
        Skip();
        if (!Eat(',')) break;
      }
      SetMembers(st, std::move(members));
    } else {
      std::optional<int64_t> first;
      Skip();
      if (Peek() != ':') {
        VT_ASSIGN_OR_RETURN(int64_t n, Integer());
        first = n;
      }
      Skip();
      if (Peek() == ':') {
        st->kind = Step::kSlice;
        st->start = first;
        ++i_;
        Skip();
        if (Peek() != ':' && Peek() != ']') {
          VT_ASSIGN_OR_RETURN(int64_t n, Integer());
          st->end = n;
        }
        Skip();
        if (Eat(':')) {
          Skip();
          if (Peek() != ']') {
            VT_ASSIGN_OR_RETURN(int64_t n, Integer());
            st->step = n;
          }
        }
      } else {
        std::vector<std::variant<std::string, int64_t>> members{*first};
        while (Eat(',')) {
          Skip();
          if (Peek() == '\'' || Peek() == '"') {
            VT_ASSIGN_OR_RETURN(std::string s, Quoted());
            members.emplace_back(std::move(s));
          } else {
            VT_ASSIGN_OR_RETURN(int64_t n, Integer());
            members.emplace_back(n);
          }
          Skip();
        }
        SetMembers(st, std::move(members));
      }
    }
    Skip();
    if (!Eat(']')) return Fail("expected ']'");
    return {};
  }

  static void SetMembers(Step* st, std::vector<std::variant<std::string, int64_t>> members) {
    if (members.size() == 1) {
      if (std::holds_alternative<std::string>(members[0])) {
        st->kind = Step::kName;
        st->name = std::get<std::string>(members[0]);
      } else {
        st->kind = Step::kIndex;
        st->index = std::get<int64_t>(members[0]);
      }
      return;
    }
    st->kind = Step::kUnion;
    st->members = std::move(members);
  }

  using R = Result<ExprPtr>;
  // Counts a term against kMaxTerms: an error once there are too many.
  Error Term() {
    if (++terms_ > kMaxTerms) return Fail("expression has too many terms");
    return {};
  }
  static ExprPtr Bin(std::string op, ExprPtr a, ExprPtr b) {
    auto e = std::make_shared<Expr>();
    e->op = Expr::kBinary;
    e->bin = std::move(op);
    e->a = std::move(a);
    e->b = std::move(b);
    return e;
  }

  R Or(int depth) {
    if (depth > kMaxDepth) return Fail("expression nested too deeply");
    VT_ASSIGN_OR_RETURN(ExprPtr l, And(depth));
    while (true) {
      Skip();
      if (Peek() != '|' || Peek(1) != '|') return l;
      i_ += 2;
      VT_ASSIGN_OR_RETURN(ExprPtr r, And(depth));
      l = Bin("||", std::move(l), std::move(r));
    }
  }
  R And(int depth) {
    VT_ASSIGN_OR_RETURN(ExprPtr l, Cmp(depth));
    while (true) {
      Skip();
      if (Peek() != '&' || Peek(1) != '&') return l;
      i_ += 2;
      VT_ASSIGN_OR_RETURN(ExprPtr r, Cmp(depth));
      l = Bin("&&", std::move(l), std::move(r));
    }
  }
  R Cmp(int depth) {
    VT_ASSIGN_OR_RETURN(ExprPtr l, Add(depth));
    Skip();
    std::string op;
    for (const char* o : {"==", "!=", "<=", ">=", "<", ">"}) {
      if (s_.substr(i_, std::string_view(o).size()) == o) {
        op = o;
        break;
      }
    }
    if (op.empty()) return l;
    i_ += op.size();
    VT_ASSIGN_OR_RETURN(ExprPtr r, Add(depth));
    return Bin(op, std::move(l), std::move(r));
  }
  R Add(int depth) {
    VT_ASSIGN_OR_RETURN(ExprPtr l, Mul(depth));
    while (true) {
      Skip();
      const char c = Peek();
      if (c != '+' && c != '-') return l;
      ++i_;
      VT_ASSIGN_OR_RETURN(ExprPtr r, Mul(depth));
      l = Bin(std::string(1, c), std::move(l), std::move(r));
    }
  }
  R Mul(int depth) {
    VT_ASSIGN_OR_RETURN(ExprPtr l, Unary(depth));
    while (true) {
      Skip();
      const char c = Peek();
      if (c != '*' && c != '/' && c != '%') return l;
      ++i_;
      VT_ASSIGN_OR_RETURN(ExprPtr r, Unary(depth));
      l = Bin(std::string(1, c), std::move(l), std::move(r));
    }
  }
  R Unary(int depth) {
    if (depth > kMaxDepth) return Fail("expression nested too deeply");
    VT_RETURN_IF_ERROR(Term());
    Skip();
    if (Peek() == '!' && Peek(1) != '=') {
      ++i_;
      VT_ASSIGN_OR_RETURN(ExprPtr a, Unary(depth + 1));
      auto e = std::make_shared<Expr>();
      e->op = Expr::kNot;
      e->a = std::move(a);
      return ExprPtr(e);
    }
    if (Peek() == '-' && !std::isdigit(static_cast<unsigned char>(Peek(1)))) {
      ++i_;
      VT_ASSIGN_OR_RETURN(ExprPtr a, Unary(depth + 1));
      auto e = std::make_shared<Expr>();
      e->op = Expr::kNeg;
      e->a = std::move(a);
      return ExprPtr(e);
    }
    return Primary(depth);
  }
  R Primary(int depth) {
    Skip();
    auto lit = [](Value v) {
      auto e = std::make_shared<Expr>();
      e->lit = std::move(v);
      return ExprPtr(e);
    };
    const char c = Peek();
    if (c == '(') {
      ++i_;
      VT_ASSIGN_OR_RETURN(ExprPtr e, Or(depth + 1));
      Skip();
      if (!Eat(')')) return Fail("expected ')'");
      return e;
    }
    if (c == '\'' || c == '"') {
      VT_ASSIGN_OR_RETURN(std::string s, Quoted());
      return lit(Value::String(std::move(s)));
    }
    if (c == '@' || c == '$') {
      ++i_;
      auto e = std::make_shared<Expr>();
      e->op = Expr::kPath;
      e->path.from_root = c == '$';
      VT_RETURN_IF_ERROR(Steps(&e->path, depth + 1));
      return ExprPtr(e);
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
      const size_t b = i_;
      if (c == '-') ++i_;
      while (!AtEnd() &&
             (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.' || s_[i_] == 'e' ||
              s_[i_] == 'E' ||
              ((s_[i_] == '+' || s_[i_] == '-') && (s_[i_ - 1] == 'e' || s_[i_ - 1] == 'E')))) {
        ++i_;
      }
      Result<double> d = value::IGetNumber(Value::Number(s_.substr(b, i_ - b)));
      if (!d.ok()) return Fail("invalid number");
      return lit(Value::Float(*d));
    }
    for (const auto& [word, v] : {std::pair<const char*, Value>{"true", Value::Bool(true)},
                                  {"false", Value::Bool(false)},
                                  {"null", Value::Null()}}) {
      const std::string_view w = word;
      if (s_.substr(i_, w.size()) == w && !NameChar(Peek(w.size()))) {
        i_ += w.size();
        return lit(v);
      }
    }
    return Fail("unexpected token");
  }

  std::string_view s_;
  size_t i_ = 0;
  int terms_ = 0;
};

class Compiled final : public Expression {
 public:
  explicit Compiled(Path p) : path_(std::move(p)) {}
  Result<Value> Evaluate(const Value& root) const override {
    Run run(root);
    return EvalPath(path_, root, run);
  }

 private:
  Path path_;
};

}  // namespace

Result<std::shared_ptr<const Expression>> Compile(std::string_view text) {
  Parser p(text);
  Result<Path> path = p.TopPath();
  if (!path.ok()) return path.error();
  return std::shared_ptr<const Expression>(std::make_shared<Compiled>(std::move(*path)));
}

Error RegisterJSONPath() {
  namespace tq = ::morva::pub::tarquish;
  auto spec = tq::NewPluginSpec();
  spec->Experimental()
      .Category("Object & Array Manipulation")
      .Description(
          "Executes the given JSONPath expression on an object or array and returns the result. "
          "The JSONPath expression syntax is the commonly published one; filters may use "
          "comparisons, arithmetic, `!`, `&&` and `||` over values taken with `@` or `$`, and "
          "single-quoted strings.")
      .Param(tq::NewStringParam("expression").Description("The JSONPath expression to execute."))
      .Example("", "root.all_names = this.json_path(\"$..name\")",
               {{R"({"name":"alice","foo":{"name":"bob"}})", R"({"all_names":["alice","bob"]})"},
                {R"({"thing":["this","bar",{"name":"alice"}]})", R"({"all_names":["alice"]})"}})
      .Example("", "root.text_objects = this.json_path(\"$.body[?(@.type=='text')]\")",
               {{R"({"body":[{"type":"image","id":"foo"},{"type":"text","id":"bar"}]})",
                 R"({"text_objects":[{"id":"bar","type":"text"}]})"}});
  return tq::RegisterMethodV2(
      "json_path", spec, [](const tq::ParsedParams& p) -> Result<tq::Method> {
        Result<std::string> text = p.GetString("expression");
        if (!text.ok()) return text.error();
        Result<std::shared_ptr<const Expression>> e = Compile(*text);
        if (!e.ok()) return Errorf("failed to evaluate json path expression: %w", e.error());
        return tq::Method([e = *e](const Value& target) { return e->Evaluate(target); });
      });
}

}  // namespace morva::impl::jsonpath
