#pragma once

// Parse results and the combinators that compose parsers.
//
// A parser takes a tail of the text being parsed (a view into the one code-point buffer of the
// parse) and returns a Result: a payload, a failure record or none, and the tail it left unread.
// A parser that fails consumes nothing: its Remaining is the tail it was given, and the failure's
// position is its Error's Input. Failures with a cause are fatal: they stop the trying of
// alternatives. The combinators create no failures of their own; they choose between, merge and
// amend the records their children hand up (Expect relabels, MustBe makes fatal, OneOf and
// DelimitedPattern merge with Add), and those rules decide what a user is shown.
//
// Every combinator takes any callable of the shape `Result<T>(const text::Runes&)` and returns
// such a callable, so the grammar composes them without type erasure and with few stack frames;
// Func<T> is the type-erased form for parsers kept as values. Parsers hold no mutable state.

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "morva/internal/tarquish/parser/error.h"
#include "morva/internal/tarquish/text/runes.h"

namespace morva::tarquish::parser {

template <class T>
struct Result {
  using PayloadType = T;

  T Payload{};
  ErrorPtr Err;  // null on success
  text::Runes Remaining;

  bool ok() const { return Err == nullptr; }
};

template <class T>
using Func = std::function<Result<T>(const text::Runes&)>;

// The payload type of a parser.
template <class P>
using PayloadOf = typename std::invoke_result_t<const P&, const text::Runes&>::PayloadType;

// The items and separators of a delimited list; Delimiter has one entry fewer than Primary.
template <class P, class D>
struct DelimitedResult {
  std::vector<P> Primary;
  std::vector<D> Delimiter;
};

template <class T>
Result<T> Success(T payload, text::Runes remaining) {
  return Result<T>{std::move(payload), nullptr, std::move(remaining)};
}

template <class T>
Result<T> Fail(ErrorPtr err, text::Runes input) {
  return Result<T>{T{}, std::move(err), std::move(input)};
}

// The zero payload of T with from's failure and remaining input.
template <class T, class U>
Result<T> ResultInto(const Result<U>& from) {
  return Result<T>{T{}, from.Err, from.Remaining};
}

// Of two whole parses of one text, the one that got further; on a tie a success wins, left first.
template <class T>
const Result<T>& bestMatch(const Result<T>& left, const Result<T>& right) {
  auto reach = [](const Result<T>& r) { return r.ok() ? r.Remaining.size() : r.Err->Input.size(); };
  const size_t l = reach(left), r = reach(right);
  if (l == r) {
    if (left.ok()) return left;
    return right.ok() ? right : left;
  }
  return l < r ? left : right;
}

namespace detail {

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
std::any AsAny(T v) {
  if constexpr (IsSharedPtr<T>::value) {
    if (v == nullptr) return std::any();
  }
  return std::any(std::move(v));
}

}  // namespace detail

// The payload as an untyped value, also when f failed (then the zero value, or the empty value
// for a null reference).
template <class P>
auto FuncAsAny(P f) {
  return [f = std::move(f)](const text::Runes& in) -> Result<std::any> {
    auto r = f(in);
    return Result<std::any>{detail::AsAny(std::move(r.Payload)), std::move(r.Err),
                            std::move(r.Remaining)};
  };
}

// f's consumption and failure with the zero payload of U.
template <class U, class P>
auto ZeroedFuncAs(P f) {
  return [f = std::move(f)](const text::Runes& in) -> Result<U> { return ResultInto<U>(f(in)); };
}

namespace detail {

// Folds one non-fatal failure into the held one: the furthest wins, ties merge in order.
inline void HoldFurthest(ErrorPtr& held, const ErrorPtr& e) {
  if (held == nullptr || e->Input.size() < held->Input.size()) {
    held = e;
  } else if (e->Input.size() == held->Input.size()) {
    held->Add(*e);
  }
}

}  // namespace detail

// Ordered choice: the first success or fatal failure, else the failure that got furthest.
template <class P0, class... Ps>
auto OneOf(P0 p0, Ps... ps) {
  using T = PayloadOf<P0>;
  return [p0 = std::move(p0), ... ps = std::move(ps)](const text::Runes& in) -> Result<T> {
    ErrorPtr held;
    Result<T> out;
    auto attempt = [&](const auto& p) {
      out = p(in);
      if (out.ok() || out.Err->IsFatal()) return true;
      detail::HoldFurthest(held, out.Err);
      return false;
    };
    if (attempt(p0) || (attempt(ps) || ...)) return out;
    return Fail<T>(std::move(held), in);
  };
}

template <class T>
Func<T> OneOf(std::vector<Func<T>> parsers) {
  return [parsers = std::move(parsers)](const text::Runes& in) -> Result<T> {
    ErrorPtr held;
    for (const Func<T>& p : parsers) {
      Result<T> r = p(in);
      if (r.ok() || r.Err->IsFatal()) return r;
      detail::HoldFurthest(held, r.Err);
    }
    if (held == nullptr) return Success<T>(T{}, in);
    return Fail<T>(std::move(held), in);
  };
}

// The payloads of the children run one after another; the first failure is returned with the
// input as remaining.
template <class T>
Func<std::vector<T>> Sequence(std::vector<Func<T>> parsers) {
  return [parsers = std::move(parsers)](const text::Runes& in) -> Result<std::vector<T>> {
    std::vector<T> payloads;
    payloads.reserve(parsers.size());
    text::Runes rest = in;
    for (const Func<T>& p : parsers) {
      Result<T> r = p(rest);
      if (!r.ok()) return Fail<std::vector<T>>(std::move(r.Err), in);
      payloads.push_back(std::move(r.Payload));
      rest = std::move(r.Remaining);
    }
    return Success(std::move(payloads), std::move(rest));
  };
}

template <class P0, class... Ps>
auto Sequence(P0 p0, Ps... ps) {
  using T = PayloadOf<P0>;
  return [p0 = std::move(p0),
          ... ps = std::move(ps)](const text::Runes& in) -> Result<std::vector<T>> {
    std::vector<T> payloads;
    payloads.reserve(1 + sizeof...(Ps));
    text::Runes rest = in;
    ErrorPtr err;
    auto step = [&](const auto& p) {
      Result<T> r = p(rest);
      if (!r.ok()) {
        err = std::move(r.Err);
        return false;
      }
      payloads.push_back(std::move(r.Payload));
      rest = std::move(r.Remaining);
      return true;
    };
    if (!(step(p0) && (step(ps) && ...))) return Fail<std::vector<T>>(std::move(err), in);
    return Success(std::move(payloads), std::move(rest));
  };
}

// A non-fatal failure becomes a success that consumes nothing.
template <class P>
auto Optional(P parser) {
  using T = PayloadOf<P>;
  return [parser = std::move(parser)](const text::Runes& in) -> Result<T> {
    Result<T> r = parser(in);
    if (!r.ok() && !r.Err->IsFatal()) r.Err = nullptr;
    return r;
  };
}

// The payload by reference, or null when the child failed non-fatally.
template <class P>
auto OptionalPtr(P parser) {
  using T = PayloadOf<P>;
  using Ptr = std::shared_ptr<T>;
  return [parser = std::move(parser)](const text::Runes& in) -> Result<Ptr> {
    Result<T> r = parser(in);
    if (r.ok()) return Success(std::make_shared<T>(std::move(r.Payload)), std::move(r.Remaining));
    if (r.Err->IsFatal()) return Fail<Ptr>(std::move(r.Err), in);
    return Success<Ptr>(nullptr, std::move(r.Remaining));
  };
}

// Skips what the child reads, if anything; every failure is dropped.
template <class P>
auto Discard(P parser) {
  using T = PayloadOf<P>;
  return [parser = std::move(parser)](const text::Runes& in) -> Result<T> {
    return Success<T>(T{}, parser(in).Remaining);
  };
}

// Skips what the child reads for as long as it succeeds.
template <class P>
auto DiscardAll(P parser) {
  using T = PayloadOf<P>;
  return [parser = std::move(parser)](const text::Runes& in) -> Result<T> {
    text::Runes rest = in;
    while (true) {
      Result<T> r = parser(rest);
      if (!r.ok()) return Success<T>(T{}, std::move(rest));
      rest = std::move(r.Remaining);
    }
  };
}

// "required": a non-fatal failure becomes fatal, keeping its position and expected names.
inline const vt::core::Error& ErrRequired() {
  static const auto* e = new vt::core::Error("required");
  return *e;
}

template <class P>
auto MustBe(P parser) {
  using T = PayloadOf<P>;
  return [parser = std::move(parser)](const text::Runes& in) -> Result<T> {
    Result<T> r = parser(in);
    if (!r.ok() && !r.Err->IsFatal()) r.Err->Err = ErrRequired();
    return r;
  };
}

// A non-fatal failure names what the caller expected instead of what the child did.
template <class P>
auto Expect(P parser, std::vector<std::string> expected) {
  using T = PayloadOf<P>;
  return [parser = std::move(parser),
          expected = std::move(expected)](const text::Runes& in) -> Result<T> {
    Result<T> r = parser(in);
    if (!r.ok() && !r.Err->IsFatal()) r.Err->Expected = expected;
    return r;
  };
}

// One or more payloads, until the child fails.
template <class P>
auto UntilFail(P parser) {
  using T = PayloadOf<P>;
  return [parser = std::move(parser)](const text::Runes& in) -> Result<std::vector<T>> {
    Result<T> r = parser(in);
    if (!r.ok()) return ResultInto<std::vector<T>>(r);
    std::vector<T> payloads;
    payloads.push_back(std::move(r.Payload));
    text::Runes rest = std::move(r.Remaining);
    while (true) {
      Result<T> next = parser(rest);
      if (!next.ok()) return Success(std::move(payloads), std::move(rest));
      payloads.push_back(std::move(next.Payload));
      rest = std::move(next.Remaining);
    }
  };
}

// The entry at index of a list payload (the zero payload when the list is shorter).
template <class P>
auto TakeOnly(size_t index, P p) {
  using T = typename PayloadOf<P>::value_type;
  return [index, p = std::move(p)](const text::Runes& in) -> Result<T> {
    auto r = p(in);
    if (!r.ok()) return Fail<T>(std::move(r.Err), in);
    if (r.Payload.size() > index) {
      return Success(std::move(r.Payload[index]), std::move(r.Remaining));
    }
    return Success<T>(T{}, std::move(r.Remaining));
  };
}

template <class P>
auto JoinStringPayloads(P p) {
  return [p = std::move(p)](const text::Runes& in) -> Result<std::string> {
    auto r = p(in);
    if (!r.ok()) return Fail<std::string>(std::move(r.Err), std::move(r.Remaining));
    std::string joined;
    for (const std::string& s : r.Payload) joined += s;
    return Success(std::move(joined), std::move(r.Remaining));
  };
}

// One or more items with separators between them; the separators are kept. A separator must be
// followed by an item, else the whole list fails and consumes nothing.
template <class PP, class PD>
auto Delimited(PP primary, PD delimiter) {
  using P = PayloadOf<PP>;
  using D = PayloadOf<PD>;
  using R = DelimitedResult<P, D>;
  return [primary = std::move(primary),
          delimiter = std::move(delimiter)](const text::Runes& in) -> Result<R> {
    Result<P> first = primary(in);
    if (!first.ok()) return ResultInto<R>(first);
    R out;
    out.Primary.push_back(std::move(first.Payload));
    text::Runes rest = std::move(first.Remaining);
    while (true) {
      Result<D> d = delimiter(rest);
      if (!d.ok()) return Success(std::move(out), std::move(d.Remaining));
      Result<P> item = primary(d.Remaining);
      if (!item.ok()) return Fail<R>(std::move(item.Err), in);
      out.Delimiter.push_back(std::move(d.Payload));
      out.Primary.push_back(std::move(item.Payload));
      rest = std::move(item.Remaining);
    }
  };
}

// start, zero or more items separated by delimiter (a trailing one allowed), stop; the items.
template <class PS, class PP, class PD, class PE>
auto DelimitedPattern(PS start, PP primary, PD delimiter, PE stop) {
  using P = PayloadOf<PP>;
  using D = PayloadOf<PD>;
  using E = PayloadOf<PE>;
  using L = std::vector<P>;
  return [start = std::move(start), primary = std::move(primary), delimiter = std::move(delimiter),
          stop = std::move(stop)](const text::Runes& in) -> Result<L> {
    auto s = start(in);
    if (!s.ok()) return ResultInto<L>(s);
    L items;
    Result<P> item = primary(s.Remaining);
    if (!item.ok()) {
      Result<E> e = stop(item.Remaining);
      if (e.ok()) return Success(std::move(items), std::move(e.Remaining));
      return Fail<L>(std::move(item.Err), in);
    }
    items.push_back(std::move(item.Payload));
    text::Runes rest = std::move(item.Remaining);
    while (true) {
      Result<D> d = delimiter(rest);
      if (!d.ok()) {
        Result<E> e = stop(d.Remaining);
        if (e.ok()) return Success(std::move(items), std::move(e.Remaining));
        d.Err->Add(*e.Err);
        return Fail<L>(std::move(d.Err), in);
      }
      Result<P> next = primary(d.Remaining);
      if (!next.ok()) {
        Result<E> e = stop(next.Remaining);
        if (e.ok()) return Success(std::move(items), std::move(e.Remaining));
        return Fail<L>(std::move(next.Err), in);
      }
      items.push_back(std::move(next.Payload));
      rest = std::move(next.Remaining);
    }
  };
}

}  // namespace morva::tarquish::parser
