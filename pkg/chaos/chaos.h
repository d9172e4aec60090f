#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/timefmt.h"

namespace vt::chaos {

// Fault names of the fault points.
inline constexpr std::string_view EmptyFault = "";
inline constexpr std::string_view FaultAll = "*";
inline constexpr std::string_view FaultLogStore = "fault_log_store";
inline constexpr std::string_view FaultSnapshotStore = "fault_snapshot_store";
inline constexpr std::string_view FaultStreamClient = "fault_stream_tavix_client";
inline constexpr std::string_view FaultQelpClient = "fault_qelp_tavix_client";
inline constexpr std::string_view FaultTavixServer = "fault_tavix_server";
inline constexpr std::string_view FaultBlobStorage = "fault_blob_storage";
inline constexpr std::string_view FaultBlobStorageWrite = "fault_blob_storage_write";
inline constexpr std::string_view FaultBlobStorageRead = "fault_blob_storage_read";
inline constexpr std::string_view FaultBlobStorageReadReset =
    "fault_blob_storage_read_connection_reset";
inline constexpr std::string_view FaultBlobStorageDelete = "fault_blob_storage_delete";
inline constexpr std::string_view FaultFileCache = "fault_file_cache";
inline constexpr std::string_view FaultResultStore = "fault_result_store";
inline constexpr std::string_view FaultKafkaProduce = "fault_kafka_produce";
inline constexpr std::string_view FaultKafkaFetchReadBatch = "fault_fetch_kafka_read_batch";
inline constexpr std::string_view FaultMergerPageIter = "fault_merger_page_iter";
inline constexpr std::string_view FaultStreamMetadataCache = "fault_stream_metadata_cache";
inline constexpr std::string_view FaultBatcherSubmit = "fault_kafka_batcher_submit";

bool IsAllowedFaultName(std::string_view name);

struct Fault {
  double FailurePercent = 0;  // probability from 0 to 1
  core::Duration DelayJitter{0};
};

struct Scenario {
  std::map<std::string, Fault, std::less<>> Faults;
  std::optional<std::mt19937_64> Rng;
  core::Error Validate() const;
};

// The injected error: "chaos failure".
const core::Error& Error();

// What a fault point does, decided under the active scenario: a delay to sleep first and whether
// to fail. With fault injection off this costs one atomic read.
struct Decision {
  core::Duration delay{0};
  bool fail = false;
};
Decision Decide(std::string_view name);

// The fault point for blocking code: sleeps the delay on this thread, then returns Error() or
// nothing. Coroutines use MaybeFaultAsync (chaos_async.h) instead.
core::Error MaybeFault(std::string_view name);

using Deactivate = void (*)();
// Validates (an invalid scenario stops the process) and activates the scenario.
Deactivate ActivateScenario(std::shared_ptr<Scenario> scenario);
void DeactivateScenario();

// Builds and activates a scenario from VELLUMTIDE_CHAOS_FAULT_* variables; a bad variable stops
// the process. `log_info` receives the line logged per fault.
void LoadChaosFromEnvironment(void (*log_info)(const std::string&) = nullptr);
// The same, returning the failure instead of stopping the process.
core::Error LoadChaosFromEnvironmentOrError(void (*log_info)(const std::string&));

bool Enabled();
// For tests: switch the enabled flag (it never turns off in a real process).
void SetEnabledForTest(bool on);

}  // namespace vt::chaos
