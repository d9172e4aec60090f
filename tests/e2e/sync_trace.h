// Reads the system-call trace of an agent run under
//   strace -f -qq -yy -s 0 -e signal=none -e trace=<SyncTraceCalls()> -o <file>
// (-s 0: no data written is copied into the trace; file names are printed whole)
// and checks that a write to a file:// bucket was durable before the Kafka answer that reports
// it went out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vt::e2e {

// The system calls the check needs traced, comma-separated for strace's -e trace=.
std::string SyncTraceCalls();

// One traced call, entry and exit merged: a call that another thread's call interrupted in the
// trace spans the lines from its "<unfinished ...>" to its "<... resumed>".
struct TracedCall {
  int pid = 0;
  std::string name;
  std::string args;  // as printed, up to the closing parenthesis of the call
  long result = -1;
  bool complete = false;  // the call returned within the trace
  size_t entry = 0;       // line of the call (or of its unfinished part)
  size_t exit = 0;        // line of its return
};

std::vector<TracedCall> ParseSyncTrace(std::string_view text);

// What identifies the write and its answer in the trace.
struct DurableAnswer {
  std::string object_path;  // the object's final path in the bucket
  std::string bucket_root;  // the bucket's folder
  int kafka_port = 0;       // the agent's Kafka listener
  int client_port = 0;      // the local port of the client that got the answer
};

// Empty when, in the trace, the object's temporary file was synced before it was renamed into
// place, the object's directory was synced after the rename, every directory made for the object
// inside the bucket had its parent synced after it was made, and all of that returned before the
// first write of the agent on the client's connection; else what is missing or out of order.
std::string CheckDurableAnswer(const std::vector<TracedCall>& calls, const DurableAnswer& want);

}  // namespace vt::e2e
