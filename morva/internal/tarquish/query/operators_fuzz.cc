// Random operator trees over random values: the input bytes describe a document and a query tree
// (literals of every kind, field references into the document, operator chains with valid and
// invalid codes, if, match, not and map-on-value); the tree is built through the real
// constructors, analysed and evaluated, and its error texts are rendered. Nothing may crash,
// leak or trap.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "morva/internal/tarquish/query/arithmetic.h"
#include "morva/internal/tarquish/query/expression.h"
#include "morva/internal/tarquish/query/literal.h"
#include "morva/internal/tarquish/query/methods.h"
#include "morva/internal/value/value.h"

namespace {

using morva::tarquish::query::ArithmeticOperator;
using morva::tarquish::query::FunctionContext;
using morva::tarquish::query::FunctionPtr;
using morva::value::Value;
namespace q = morva::tarquish::query;

// Hands out the input byte by byte and gives zeros once it is used up. Since a zero selects a null
// value or a literal leaf, short input still ends in a complete document and tree. The data is
// borrowed and must outlive the reader.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint64_t U64() {
    uint64_t v = 0;
    // The first byte read becomes the most significant one.
    for (int i = 0; i < 8; ++i) v = (v << 8) | Byte();
    return v;
  }
  std::string Text() {
    // One byte gives the length, from 0 to 7, which keeps keys short enough to match the fixed
    // field paths now and then.
    const size_t n = Byte() % 8;
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(Byte());
    return s;
  }
  bool done() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

Value RandomValue(Reader& r, int depth) {
  switch (r.Byte() % 13) {
    case 0:
      return Value();
    case 1:
      return Value::Bool(r.Byte() & 1);
    case 2:
      return Value::Int(static_cast<int64_t>(r.U64()));
    case 3:
      return Value::Uint(r.U64());
    case 4: {
      const uint64_t bits = r.U64();
      double d;
      // Copying the raw bits reaches every double, including NaN, the infinities and negative
      // zero.
      std::memcpy(&d, &bits, sizeof d);
      return Value::Float(d);
    }
    case 5:
      return Value::String(r.Text());
    case 6:
      return Value::ByteString(morva::value::Bytes(r.Text()));
    case 7:
      // The text is arbitrary, so the number may hold something that does not parse as one.
      return Value::Number(r.Text());
    case 8:
      // The shift leaves a signed 44-bit count of seconds, which covers far dates on both sides of
      // 1970 without using the whole 64-bit range.
      return Value::Time(
          morva::value::Timestamp::FromUnix(static_cast<int64_t>(r.U64()) >> 20, r.Byte()));
    case 9: {
      morva::value::Array a;
      // Beyond depth 3 containers are empty, which bounds the recursion however long the input is.
      const int n = depth > 3 ? 0 : r.Byte() % 4;
      for (int i = 0; i < n; ++i) a.push_back(RandomValue(r, depth + 1));
      return Value::MakeArray(std::move(a));
    }
    case 10: {
      morva::value::Object o;
      const int n = depth > 3 ? 0 : r.Byte() % 4;
      for (int i = 0; i < n; ++i)
        o.insert_or_assign(morva::value::Bytes(r.Text()), RandomValue(r, depth + 1));
      return Value::MakeObject(std::move(o));
    }
    case 11:
      return Value::Delete();
    default:
      return Value::Nothing();
  }
}

FunctionPtr RandomTree(Reader& r, int depth) {
  // Beyond depth 6 only the two leaf kinds, literal and field reference, can be chosen, so the
  // recursion ends.
  const int kind = depth > 6 ? r.Byte() % 2 : r.Byte() % 8;
  switch (kind) {
    case 0:
      return q::NewLiteralFunction("", RandomValue(r, 0));
    case 1: {
      // The divisor below must equal the number of paths in this table, or the index could run
      // past its end.
      static const char* const kPaths[] = {"", "a", "b", "a.b", "c.0", "c.*", "c.*.d", "e~1f", "n"};
      return q::NewFieldFunction(kPaths[r.Byte() % 9]);
    }
    case 2:
    case 3: {
      // A chain has two to four operands with one operator between neighbours, so three operands
      // come with two operators.
      const int terms = 2 + r.Byte() % 3;
      std::vector<FunctionPtr> fns;
      std::vector<ArithmeticOperator> ops;
      for (int i = 0; i < terms; ++i) {
        fns.push_back(RandomTree(r, depth + 1));
        if (i > 0) ops.push_back(static_cast<ArithmeticOperator>(r.Byte() % 15));
      }
      // With at least two operands there is at least one operator to remove, so the call is valid.
      if (r.Byte() % 16 == 0) ops.pop_back();  // a count mismatch now and then
      auto f = q::NewArithmeticExpression(std::move(fns), std::move(ops));
      // A refused chain has its message built and is replaced by a null literal, so the tree
      // around it is still complete and gets exercised.
      if (!f.ok()) {
        (void)f.error().message().size();
        return q::NewLiteralFunction("", Value());
      }
      return *f;
    }
    case 4:
      // The final branch is left out about half the time by passing a null pointer; the match
      // below does the same with its subject.
      return q::NewIfFunction(RandomTree(r, depth + 1), RandomTree(r, depth + 1),
                              {{RandomTree(r, depth + 1), RandomTree(r, depth + 1)}},
                              r.Byte() & 1 ? RandomTree(r, depth + 1) : nullptr);
    case 5:
      return q::NewMatchFunction(
          r.Byte() & 1 ? RandomTree(r, depth + 1) : nullptr,
          {q::MatchCase(RandomTree(r, depth + 1), RandomTree(r, depth + 1))});
    case 6:
      return q::NewNotMethod(RandomTree(r, depth + 1));
    default:
      return q::NewMapMethod(
                 RandomTree(r, depth + 1),
                 q::NewNamedContextFunction(r.Byte() & 1 ? "x" : "_", RandomTree(r, depth + 1)))
          .value();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r(data, size);
  // The document is read first and the tree from the bytes that remain, so the same input always
  // gives the same pair.
  const Value doc = RandomValue(r, 0);
  const FunctionPtr tree = RandomTree(r, 0);
  // The context only points at this value, so it is declared here to live through the evaluation.
  Value root = Value::Nothing();
  FunctionContext ctx = FunctionContext().WithValue(doc);
  ctx.NewValue = &root;
  // An evaluation error is an accepted outcome. Annotation and analysis run afterwards in either
  // case, so they also cover trees that fail to evaluate.
  auto v = tree->Exec(ctx);
  if (!v.ok()) (void)v.error().message().size();
  (void)tree->Annotation();
  (void)tree->QueryTargets(q::TargetsContext()).paths.size();
  return 0;
}
