/*
 * Reports broken invariants through a process-wide metrics client and the default logger, and
 * builds the errors or text that callers pass on. The client sits in one shared slot, which
 * setters replace under a mutex while reporters load it atomically. Reports work before a client
 * is set; they are then logged but not counted.
 */
#include "pkg/xerrors/invariant.h"

#include <atomic>
#include <mutex>

namespace vt::xerrors {

namespace {

using instrumentation::types::IndexedLogAttr;
using instrumentation::types::NewTagSet;
using instrumentation::types::TagSet;

constexpr std::string_view kInvariantCount = "invariant_count";

struct ClientSlot {
  std::mutex mu;  // serialises setters; reporters read the atomic without it
  std::atomic<std::shared_ptr<InvariantMetricsClient>> client;
};

ClientSlot& Slot() {
  // Allocated once and never freed, so reports made while static objects are being destroyed still
  // find a live slot.
  static ClientSlot* s = new ClientSlot();
  return *s;
}

void Count(const TagSet& tags) {
  // The loaded shared_ptr keeps this client alive for the call even if a setter replaces it
  // meanwhile.
  if (auto c = Slot().client.load()) c->IncCounterRaw(kInvariantCount, tags, 1);
}

std::string Joined(std::string_view prefix, std::string_view text) {
  std::string s(prefix);
  s.push_back(' ');
  s.append(text);
  return s;
}

void LogOnDefault(logging::Level level, std::string_view msg, std::vector<logging::Attr> attrs) {
  logging::NewDefaultContextLogger().LogAttrs(core::Context::Background(), level, msg,
                                              std::move(attrs));
}

}  // namespace

bool PanicOnInvariant() { return logging::PanicOnInvariant(); }

const TagSet& PagingTag() {
  static const TagSet t = NewTagSet({logging::BoolAttr("paging", true)});
  return t;
}
const TagSet& NonPagingTag() {
  static const TagSet t = NewTagSet({logging::BoolAttr("paging", false)});
  return t;
}

bool IsInvariantViolation(const core::Error& err) {
  return core::As<InvariantViolation>(err) != nullptr;
}

core::Error NewInvariantViolation(const core::Error& err) {
  // Stopping comes first, so a violation that ends the process here is neither counted nor logged
  // by the lines below.
  if (PanicOnInvariant()) logging::StopProcess(err.message());
  Count(PagingTag());
  LogOnDefault(logging::LevelError, InvariantPrefix, {logging::Error(err), IndexedLogAttr()});
  // The payload is what IsInvariantViolation looks for; err goes along as the cause.
  return core::Error::WithPayload(Joined(InvariantPrefix, err.message()),
                                  std::make_shared<const InvariantViolation>(), err);
}

core::Error NewNonPagingInvariantViolation(const core::Error& err) {
  if (PanicOnInvariant()) logging::StopProcess(err.message());
  Count(NonPagingTag());
  LogOnDefault(logging::LevelWarn, NonPagingInvariantPrefix,
               {logging::Error(err), IndexedLogAttr()});
  // Wrapping adds the prefix and keeps err as the cause, but attaches no InvariantViolation
  // payload.
  return core::Error::Wrap(Joined(NonPagingInvariantPrefix, err.message()), err);
}

std::string FormatInvariantViolation(std::string_view violation) {
  // Counted before the stop check, unlike in the two functions above, so the increment is made
  // even when the process then stops.
  Count(PagingTag());
  if (PanicOnInvariant()) logging::StopProcess(violation);
  std::string msg = Joined(InvariantPrefix, violation);
  LogOnDefault(logging::LevelError, msg, {IndexedLogAttr()});
  return msg;
}

void SetMetricsClientForInvariants(std::shared_ptr<InvariantMetricsClient> client) {
  auto& s = Slot();
  // Held across both steps, so one setter's store and zero increment finish before another's
  // begin. A null client is accepted and turns counting off.
  std::lock_guard lock(s.mu);
  s.client.store(client);
  if (client) client->IncCounterRaw(kInvariantCount, PagingTag(), 0);
}

}  // namespace vt::xerrors
