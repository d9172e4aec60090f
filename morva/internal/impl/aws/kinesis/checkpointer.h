#pragma once

// The checkpoint table of the Kinesis input: one row per stream and shard, keyed by the string
// attributes `StreamID` (HASH, the stream as configured) and `ShardID` (RANGE). A row holds
//   `SequenceNumber`  the shard's last acknowledged sequence number, absent while none is known;
//   `ClientID`        the client reading the shard, absent while the shard is free;
//   `LeaseTimeout`    RFC 3339 time until which that client's lease runs, present with ClientID.
// Clients coordinate only through conditional writes on `ClientID`: a claim names the holder it
// expects to replace (or none), a checkpoint renews the lease only while the row still names
// this client, a final checkpoint releases the shard. A lease more than two lease periods past
// its timeout is abandoned and may be claimed from its holder by anyone.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morva/internal/impl/aws/session.h"
#include "pkg/blob/dynamodb/client.h"
#include "pkg/core/clock.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace morva::impl::aws::kinesis {

// "the shard could not be leased due to a collision": a claim whose condition failed.
const vt::core::Error& ErrLeaseNotAcquired();

struct TableConfig {
  std::string Table;
  bool Create = false;
  int64_t ReadCapacityUnits = 0;
  int64_t WriteCapacityUnits = 0;
  std::string BillingMode;
};

struct StoredCheckpoint {
  std::string SequenceNumber;
  std::optional<std::string> ClientID;
  std::optional<vt::core::WallTime> LeaseTimeout;
};

struct ClientClaim {
  std::string ShardID;
  vt::core::WallTime LeaseTimeout;
};

class Checkpointer {
 public:
  Checkpointer(std::string clientID, TableConfig conf, vt::core::Duration leaseDuration,
               vt::blob::dynamodb::ClientPtr svc, vt::core::Clock& clock);

  // The DynamoDB client of the session, bounded to the table calls.
  static vt::blob::dynamodb::ClientPtr NewClient(const Session& s);

  // Describes the table; a missing one is created when the settings allow it, and waited for
  // until it is active (at most a minute).
  vt::core::Task<vt::core::Error> EnsureTableExists(vt::core::Context ctx);

  vt::core::Task<vt::core::Result<std::optional<StoredCheckpoint>>> GetCheckpoint(
      vt::core::Context ctx, std::string stream, std::string shard);
  // The held rows of the stream by client, every page read.
  vt::core::Task<vt::core::Result<std::map<std::string, std::vector<ClientClaim>>>> AllClaims(
      vt::core::Context ctx, std::string stream);
  // Takes the shard from `from` (a free shard when empty) and returns its stored sequence. A
  // shard taken from a live lease is returned only after that lease has run out plus a second,
  // with the sequence its old holder yielded meanwhile and this client's lease renewed; a claim
  // lost during that wait is ErrLeaseNotAcquired.
  vt::core::Task<vt::core::Result<std::string>> Claim(vt::core::Context ctx, std::string stream,
                                                      std::string shard, std::string from);
  // Stores the sequence and renews the lease, or releases the shard when final; false (no
  // error) when the row no longer names this client.
  vt::core::Task<vt::core::Result<bool>> Checkpoint(vt::core::Context ctx, std::string stream,
                                                    std::string shard, std::string sequence,
                                                    bool final);
  // Stores the sequence into a row another client now holds; nothing for an empty sequence.
  vt::core::Task<vt::core::Error> Yield(vt::core::Context ctx, std::string stream,
                                        std::string shard, std::string sequence);
  vt::core::Task<vt::core::Error> Delete(vt::core::Context ctx, std::string stream,
                                         std::string shard);

  const std::string& ClientID() const { return clientID_; }
  vt::core::Duration LeaseDuration() const { return leaseDuration_; }

 private:
  std::string LeaseText() const;

  const std::string clientID_;
  const TableConfig conf_;
  const vt::core::Duration leaseDuration_;
  const vt::blob::dynamodb::ClientPtr svc_;
  vt::core::Clock& clock_;
};

}  // namespace morva::impl::aws::kinesis
