#include "pkg/core/isolated_runner.h"

#include <cstddef>

namespace vt::core {

// Tasks of construction-time loads are few and shallow: a small stack suffices.
IsolatedRunner::IsolatedRunner() : ex_(new Executor(1, 1, 1, size_t{1} << 20)) {}

}  // namespace vt::core
