// Directories for the tool's tests.
#pragma once

#include <filesystem>

namespace morva::tools::testing {

// Where a test whose output syncs every write keeps its files: memory-backed /dev/shm when the
// machine has it (its syncs cost nothing, where a busy disk can take longer than a test waits),
// else `fallback`.
inline std::filesystem::path SyncCheapDirOr(const std::filesystem::path& fallback) {
  return std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm") : fallback;
}

}  // namespace morva::tools::testing
