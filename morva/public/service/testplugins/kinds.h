#pragma once

// Test plug-ins of the kinds besides inputs, outputs and processors, written against the public
// headers alone (a test checks their includes), and what the tests read back from them.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "morva/public/service/environment.h"

namespace morva::pub::service::testplugins {

// What the components configured with `record: <name>` saw.
struct KindsRecord {
  std::mutex mu;
  std::vector<std::string> events;  // in order, e.g. "source:" + the source ack's error text
  // The time-to-live each key was last set or added with ("none" without one).
  std::map<std::string, std::string> ttls;
  int setMultiCalls = 0;
  int closes = 0;
  std::map<std::string, int> spans;  // spans started through test_tracer, by name

  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
};
std::shared_ptr<KindsRecord> KindsRecordFor(const std::string& name);

// What test_exporter was told, per metric: "name{label=value,...}" → the counter's total, the
// gauge's last value or the number of timings.
struct ExporterRecord {
  std::mutex mu;
  std::map<std::string, int64_t> values;
  int closes = 0;
  std::optional<int64_t> Get(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};
std::shared_ptr<ExporterRecord> ExporterRecordFor(const std::string& name);
// Forgets every KindsRecord and ExporterRecord, as ResetRecords does.
void ResetKindsRecords();

// Registers:
//   test_memory_cache (cache): keys in memory, recording each key's time-to-live; with
//     `batched: true` it also sets many keys in one call; a Set of `fail_key` fails with
//     "refused key".
//   test_pattern_limit (rate limit): access n follows the n-th character of `pattern`, cycled:
//     'o' grants, 'w' asks for a 5 ms wait, 'e' fails with "limit broken".
//   test_fifo (batch buffer): batches in order, at most `capacity` stored; a batch's upstream
//     acknowledgement is the downstream's result for it.
//   test_comma (scanner): the stream cut at each ',' into one-message batches.
//   test_scan (batch input): its `text` read through its `scanner`, once; the source's
//     acknowledgement is recorded as "source:" + the error text ("" for success).
//   test_cache_count (processor): counts each message's content in the cache resource
//     `cache`, asking the rate limit resource `rate_limit` first when one is named, and
//     rewrites the message to "<content>:<count>"; a refusal is retried after its wait. Keys
//     are added and set with the time-to-live `ttl` (none when empty).
//   test_exporter (metrics): counts into ExporterRecordFor(`record`).
//   test_tracer (tracer): a recording tracer counting spans by name into
//     KindsRecordFor(`record`).
vt::core::Error RegisterKinds(Environment& env);

}  // namespace morva::pub::service::testplugins
