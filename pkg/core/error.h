#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::core {

// Broad classes of failure that callers branch on. Most errors are kUnknown and are told apart,
// where needed, by sentinel identity (Is(err, ErrFoo)) or by payload type (As<T>(err)).
enum class Kind : unsigned char {
  kUnknown = 0,
  kCanceled,          // context canceled
  kDeadlineExceeded,  // context deadline exceeded
  kEOF,               // end of input
  kUnexpectedEOF,     // input ended in the middle of a unit
  kNotFound,
  kAlreadyExists,
  kInvalidArgument,
  kUnavailable,
  kPermissionDenied,
  kUnimplemented,
  kResourceExhausted,
  kInternal,
};

std::string_view KindName(Kind kind);

// Extra typed data an error carries (an HTTP status, a control-plane error message, ...).
// Found along the chain with As<T>.
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
  // Lets a payload match a target error other than by identity (errors.Is with a custom Is).
  virtual bool MatchesTarget(const class Error& /*target*/) const { return false; }
};

// An error value. A default-constructed Error is "no error" (Go's nil); it converts to false.
// Errors are immutable and cheap to copy (one shared pointer).
class Error {
 public:
  Error() = default;

  // A new error with the given text.
  explicit Error(std::string text, Kind kind = Kind::kUnknown);

  // A new error whose text is `text` and which wraps `cause` (so Is/As see through it).
  static Error Wrap(std::string text, Error cause, Kind kind = Kind::kUnknown);
  // A new error with a payload.
  static Error WithPayload(std::string text, std::shared_ptr<const ErrorPayload> payload,
                           Error cause = {}, Kind kind = Kind::kUnknown);
  // All errors joined, one text per line (Go's errors.Join); no error when all are empty.
  static Error Join(const std::vector<Error>& errs);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text ("" for no error).
  const std::string& message() const;
  Kind kind() const;
  // The wrapped causes, innermost last; empty when nothing is wrapped.
  const std::vector<Error>& causes() const;
  const ErrorPayload* payload() const;

  // Identity: true when both refer to the same error value (used for sentinels).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string text;
    Kind kind = Kind::kUnknown;
    std::vector<Error> causes;
    std::shared_ptr<const ErrorPayload> payload;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when `err` or anything it wraps is `target` (by identity) or its payload matches target.
bool Is(const Error& err, const Error& target);
// True when `err` or anything it wraps has the given kind.
bool Is(const Error& err, Kind kind);

// The first payload of type T along the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* p = dynamic_cast<const T*>(err.payload())) return p;
  for (const Error& c : err.causes()) {
    if (auto* p = As<T>(c)) return p;
  }
  return nullptr;
}

// The wrapped cause of a single-cause error (Go's errors.Unwrap), or no error.
Error Unwrap(const Error& err);

// Well-known errors.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrEOF();               // "EOF"
const Error& ErrUnexpectedEOF();     // "unexpected EOF"

}  // namespace vt::core
