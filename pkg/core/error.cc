/*
 * Builds immutable error values and searches the tree of causes they form. A builder fills a fresh
 * Rep and then shares it as const, so copies of an error point to one record and identity is
 * pointer equality. A null record means no error; the accessors answer it with empty defaults,
 * which lets the searches read causes without a null check.
 */
#include "pkg/core/error.h"

namespace vt::core {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kUnknown: return "unknown";
    case Kind::kCanceled: return "canceled";
    case Kind::kDeadlineExceeded: return "deadline_exceeded";
    case Kind::kEOF: return "eof";
    case Kind::kUnexpectedEOF: return "unexpected_eof";
    case Kind::kNotFound: return "not_found";
    case Kind::kAlreadyExists: return "already_exists";
    case Kind::kInvalidArgument: return "invalid_argument";
    case Kind::kUnavailable: return "unavailable";
    case Kind::kPermissionDenied: return "permission_denied";
    case Kind::kUnimplemented: return "unimplemented";
    case Kind::kResourceExhausted: return "resource_exhausted";
    case Kind::kInternal: return "internal";
  }
  // Reached for a value outside the enumerators, such as one cast from an integer. Having no
  // default case lets compilers warn when a new kind is not handled.
  return "unknown";
}

Error::Error(std::string text, Kind kind) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->kind = kind;
  rep_ = std::move(rep);
}

Error Error::Wrap(std::string text, Error cause, Kind kind) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->kind = kind;
  // An empty cause is left out, so the result is still an error but wraps nothing and Unwrap gives
  // no error.
  if (cause) rep->causes.push_back(std::move(cause));
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::WithPayload(std::string text, std::shared_ptr<const ErrorPayload> payload, Error cause,
                         Kind kind) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->kind = kind;
  rep->payload = std::move(payload);
  if (cause) rep->causes.push_back(std::move(cause));
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::Join(const std::vector<Error>& errs) {
  auto rep = std::make_shared<Rep>();
  for (const Error& e : errs) {
    if (!e) continue;
    // Tests the causes, not the text, so an error with an empty message still takes up a line: ""
    // and "b" join to "\nb".
    if (!rep->causes.empty()) rep->text += '\n';
    rep->text += e.message();
    rep->causes.push_back(e);
  }
  if (rep->causes.empty()) return {};
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->text : kEmpty;
}

Kind Error::kind() const { return rep_ ? rep_->kind : Kind::kUnknown; }

const std::vector<Error>& Error::causes() const {
  static const std::vector<Error> kNone;
  return rep_ ? rep_->causes : kNone;
}

const ErrorPayload* Error::payload() const { return rep_ ? rep_->payload.get() : nullptr; }

// Depth-first search: identity, then the payload's own rule, then the causes in order. No error
// matches only no error. The payload of err is asked about target, never the reverse.
bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  if (err.SameAs(target)) return true;
  if (err.payload() != nullptr && err.payload()->MatchesTarget(target)) return true;
  for (const Error& c : err.causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

// An error matches its own kind as well as those beneath it, so a default Wrap around a canceled
// error matches both kUnknown and kCanceled.
bool Is(const Error& err, Kind kind) {
  if (!err) return false;
  if (err.kind() == kind) return true;
  for (const Error& c : err.causes()) {
    if (Is(c, kind)) return true;
  }
  return false;
}

Error Unwrap(const Error& err) {
  // Covers no error, a plain error and a join of several; a join of one error does unwrap to it.
  if (err.causes().size() != 1) return {};
  return err.causes().front();
}

// The well-known errors are never destroyed: tasks still running on executor threads while the
// process exits may copy them after static destructors have run.
const Error& ErrCanceled() {
  // Created once, on first use, so each call returns the same record and SameAs works; a new Error
  // with equal text would not match.
  static const Error* e = new Error("context canceled", Kind::kCanceled);
  return *e;
}
const Error& ErrDeadlineExceeded() {
  static const Error* e = new Error("context deadline exceeded", Kind::kDeadlineExceeded);
  return *e;
}
const Error& ErrEOF() {
  static const Error* e = new Error("EOF", Kind::kEOF);
  return *e;
}
const Error& ErrUnexpectedEOF() {
  static const Error* e = new Error("unexpected EOF", Kind::kUnexpectedEOF);
  return *e;
}

}  // namespace vt::core
