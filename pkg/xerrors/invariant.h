#pragma once

// Invariant violations: conditions treated as impossible. Each is counted in "invariant_count"
// (tag paging), logged with a fixed prefix and `indexed`, and stops the process when
// PANIC_ON_INVARIANT_VIOLATION is "true".

#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/instrumentation/types/tag_set.h"
#include "pkg/logging/logger.h"
#include "pkg/xerrors/metrics_client.h"

namespace vt::xerrors {

inline constexpr std::string_view InvariantPrefix = logging::kInvariantPrefix;
inline constexpr std::string_view NonPagingInvariantPrefix = logging::kNonPagingInvariantPrefix;

bool PanicOnInvariant();
// paging=true and paging=false.
const instrumentation::types::TagSet& PagingTag();
const instrumentation::types::TagSet& NonPagingTag();

// The payload that marks the invariant-violation kind.
struct InvariantViolation : core::ErrorPayload {};
bool IsInvariantViolation(const core::Error& err);

// Stops first when flagged; else counts (paging), logs "[invariant violation]" at error with
// `error` and `indexed`, and returns an InvariantViolation "[invariant violation] <err>" that
// unwraps to err.
core::Error NewInvariantViolation(const core::Error& err);
// As NewInvariantViolation at warn, counted non-paging; the result is an ordinary error.
core::Error NewNonPagingInvariantViolation(const core::Error& err);
// Counts, then stops when flagged, else logs "[invariant violation] <text>" and returns that text.
std::string FormatInvariantViolation(std::string_view violation);

// Logs "[invariant violation] <text>" at error on the default logger with the args and
// `indexed`, then stops when flagged. Not counted.
template <class... A>
void LogInvariantViolationOnDefaultLogger(std::string_view violation, A&&... args) {
  logging::NewDefaultContextLogger().InvariantViolation(core::Context::Background(), violation,
                                                        std::forward<A>(args)...);
}

// Stores the client and creates the paging series with the value 0.
void SetMetricsClientForInvariants(std::shared_ptr<InvariantMetricsClient> client);

}  // namespace vt::xerrors
