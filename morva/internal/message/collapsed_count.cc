/*
 * Keeps the count in a context under a file-local key and reads a missing entry as 1, a message
 * standing for itself.
 */
#include "morva/internal/message/collapsed_count.h"

namespace morva::message {
namespace {

const vt::core::ContextKey<int64_t> kCollapsedKey;

}  // namespace

int64_t CtxCollapsedCount(const vt::core::Context& ctx) {
  const int64_t* n = ctx.Value(kCollapsedKey);
  return n == nullptr ? 1 : *n;
}

int64_t MessageCollapsedCount(Batch& b) {
  int64_t total = 0;
  (void)b.Iter([&](size_t, Part& p) -> vt::core::Error {
    total += CollapsedCount(p);
    return {};
  });
  return total;
}

vt::core::Context CtxWithCollapsedCount(const vt::core::Context& ctx, int64_t count) {
  // Subtracting 1 makes a context without a count store count itself: 5 + 1 - 1 = 5.
  return vt::core::WithValue(ctx, kCollapsedKey, count + CtxCollapsedCount(ctx) - 1);
}

}  // namespace morva::message
