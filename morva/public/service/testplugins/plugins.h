#pragma once

// Plug-ins of every kind the service registers, written against the public headers alone (a
// test checks their includes), and what the tests read back from them.

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morva/public/service/environment.h"

namespace morva::pub::service::testplugins {

// What the components of one test label record: messages written, acknowledgement results
// and how often each component was closed.
struct Record {
  std::mutex mu;
  std::vector<std::string> written;
  std::vector<std::string> acks;  // "" for delivered, else the error text
  // In the order they happened: "read:<line>" for each line test_lines read, "ack:<line>" or
  // "ack:<line>:<error>" for each acknowledgement it was given, and "write:<message>" for each
  // write test_flaky accepted.
  std::vector<std::string> events;
  std::atomic<int> inputCloses{0};
  std::atomic<int> outputCloses{0};
  std::atomic<int> processorCloses{0};
  // Messages test_count has passed on.
  std::atomic<int64_t> counted{0};
  // Kept when the first message is written.
  std::promise<void> firstWrite;
  std::atomic<bool> wroteOnce{false};
  // test_gated's writes wait for this.
  std::promise<void> gate;
  std::shared_future<void> gateOpen = gate.get_future().share();
};

// The record shared by the components configured with `record: <name>`.
std::shared_ptr<Record> RecordFor(const std::string& name);
// Forgets every record: the next RecordFor of a name makes a new one. Components still running
// keep the records they hold.
void ResetRecords();

// Registers:
//   test_lines (input): `lines` one message each, then the end of input; counts
//     "test_reads" per message.
//   test_batch_lines (batch input): `lines` as one batch.
//   test_upper (processor): the message in upper case.
//   test_map (processor): the message's `mapping` run on it as a query; a deleted message is
//     dropped.
//   test_split (batch processor): the batch split into single messages; a message "fail" is
//     marked failed with "refused".
//   test_regroup (batch processor): regroups what it is given by its `batching` block through
//     a Batcher; each group's messages get the group's number as a prefix ("0:", "1:"...).
//   test_collect (output): appends to the record; max in flight `max_in_flight`.
//   test_batch_collect (batch output, blocking): appends each message of a batch to the
//     record from its blocking pool; batches by its `batching` block.
//   test_fanout (batch output): writes every batch to each output of its `outputs` list; each
//     test_collect logs "collect ready" when built.
//   test_chain (batch processor): runs its `processors` list in order.
//   test_count (batch processor): passes every batch on as it is, adding its messages to the
//     record's `counted`.
//   test_via_resource (output): writes each message to the output resource `resource`.
//   test_gated (output, blocking, one write in flight): each write waits for the record's
//     gate, after keeping firstWrite.
//   test_flaky (output, `max_in_flight`): refuses the first write of each message listed in
//     `fail_once` and every write of those in `fail_always` ("refused <message>"); appends
//     the others to the record and to its events.
vt::core::Error RegisterAll(Environment& env);

}  // namespace morva::pub::service::testplugins
