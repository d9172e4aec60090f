#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavix/store/accounts.h"
#include "tavix/store/sqlite.h"

namespace tavix::store {

// The verdict on one committed batch; numbers are those of the wire enumeration.
enum class BatchOutcome : int {
  kUnknown = 0,
  kSuccess = 1,
  kDuplicate = 2,
  kOutOfSequenceSoft = 3,
  kOutOfSequenceHard = 4,
  kProducerFenced = 5,
  kProducerIdUnknown = 6,
  kInvalidProducerEpoch = 7,
  kStreamDeleted = 8,
  kExpired = 9,
  kUnexpectedFetchOffset = 10,
};

struct Account {
  std::string tenant_id;
  std::string virtual_cluster_id;
  // The agent key in clear text: only when it was created by this call, else empty.
  std::string new_agent_key;
};

struct StreamInfo {
  uint32_t stream_id = 0;
  std::string name;
  uint32_t shard_count = 0;
  std::map<std::string, std::string> config;
  int64_t created_nanos = 0;
  bool deleted = false;
};

struct ShardOffsets {
  uint64_t first_offset = 0;  // log start offset
  uint64_t next_offset = 0;   // high watermark
  int64_t first_timestamp_nanos = 0;
  int64_t last_timestamp_nanos = 0;
  bool empty() const { return next_offset == first_offset; }
};

struct CommitBatch {
  uint32_t stream_id = 0;
  uint32_t shard_id = 0;
  uint64_t count = 0;
  int64_t producer_id = -1;
  int32_t producer_epoch = -1;
  int32_t first_sequence = -1;
  uint64_t uncompressed_size = 0;
  int64_t shard_fetch_offset = -1;
};

struct CommitFile {
  uint64_t file_id = 0;
  uint64_t index_offset = 0;
  uint64_t index_length = 0;
  uint64_t timestamp_nanos = 0;
  std::string bucket_url;
  std::vector<CommitBatch> batches;  // file order
};

struct BatchResult {
  uint64_t offset = 0;
  uint64_t log_start_offset = 0;
  BatchOutcome outcome = BatchOutcome::kUnknown;
};

// One file's answer: an error, or one result per batch.
struct FileCommit {
  Error error;
  std::vector<BatchResult> batches;
};

struct Pointer {
  uint64_t file_id = 0;
  uint64_t index_offset = 0;
  uint64_t index_length = 0;
  uint64_t offset = 0;
  uint32_t batch_index = 0;
  uint64_t count = 0;
  uint32_t shard_id = 0;
  uint64_t uncompressed_size = 0;
  uint32_t bucket_id = 0;
};

// A committed batch and the place of its records in its segment file.
struct BatchPlace {
  uint64_t first_offset = 0;
  uint64_t count = 0;
  uint64_t file_id = 0;
  uint32_t batch_index = 0;
  uint64_t index_offset = 0;
  uint64_t index_length = 0;
  std::string bucket_url;
};

// The answer of the record-time index of one shard: the first batch (by offset) whose largest
// record time is known to reach the time asked for, and the first batch before it whose largest
// record time is not known yet.
struct RecordTimeLookup {
  std::optional<BatchPlace> reaching;
  std::optional<BatchPlace> unknown;
};

// A batch of the record-time index with the largest record time (ms) noted for it.
struct BatchMaxTime {
  BatchPlace batch;
  int64_t max_timestamp_ms = 0;
};

struct RecordsAnswer {
  std::vector<Pointer> pointers;
  ShardOffsets offsets;
  std::map<uint32_t, std::string> buckets;  // bucket ID -> URL, for the pointers
};

struct KVItem {
  std::string key;
  std::string value;
};

enum class KVOpType : int { kGet = 1, kPut = 2, kDelete = 3 };
enum class KVFilterType : int { kByKey = 1, kByPrefix = 2, kAll = 3 };

// One operation of a key-value batch: a get or delete selects by filter, a put stores items.
struct KVOp {
  KVOpType type = KVOpType::kGet;
  KVFilterType filter_type = KVFilterType::kAll;
  std::string filter;
  std::vector<KVItem> items;
};

struct KVAnswer {
  // The namespace's generation after the batch.
  uint64_t generation = 1;
  // Set when an expected generation was given and differs; nothing was applied.
  bool stale = false;
  // Per operation: the items of a get in ascending key order; empty for puts and deletes.
  std::vector<std::vector<KVItem>> results;
};

// A producer's InitProducerId: none of ID and epoch (both -1) asks for a producer ID, both
// ask for the next epoch of the ID held.
struct ProducerIDRequest {
  std::string transactional_id;  // empty for an idempotent producer
  int64_t producer_id = -1;
  int32_t epoch = -1;
};

enum class ProducerIDRefusal {
  kNone,
  kInvalid,     // one of ID and epoch is given without the other
  kUnknownID,   // the ID was not handed out to this cluster (and transactional ID)
  kStaleEpoch,  // the ID's epoch has moved on
};

struct ProducerIDGrant {
  int64_t producer_id = -1;
  int16_t epoch = -1;
  ProducerIDRefusal refused = ProducerIDRefusal::kNone;
};

// The last epoch an ID takes; the next InitProducerId gets a new ID at epoch 0.
inline constexpr int32_t kLastProducerEpoch = INT16_MAX - 1;

// Told of every file a commit writes, inside the commit's transaction and on the store's
// connection: the file, its answer and the file index it was given. An error fails the commit.
using FileCommittedHook =
    std::function<Error(Database& db, const std::string& vci, const CommitFile& file,
                        const FileCommit& commit, int64_t file_index, uint32_t bucket_id)>;
// Told of a file whose commit was refused, inside the commit's transaction once the file's
// changes are rolled back, when its ID was handed to the cluster and names no committed file:
// nothing refers to its upload. An error fails the commit.
using FileRefusedHook =
    std::function<Error(Database& db, const std::string& vci, const CommitFile& file)>;

// The state of the local control plane in one SQLite file. Every method is one transaction;
// calls are serialised, so the store may be shared by the server's threads.
class Store {
 public:
  static Result<std::unique_ptr<Store>> Open(const std::string& path);

  // The default tenant, virtual cluster and agent key, made on first use.
  Result<Account> EnsureDefaultAccount();
  // Adds an agent key for a virtual cluster (stored only as a hash).
  Error AddAgentKey(const std::string& virtual_cluster_id, const std::string& key);
  // The virtual cluster an agent key belongs to; none for an unknown key.
  Result<std::optional<std::string>> VirtualClusterForKey(const std::string& key);

  // Reserves `count` consecutive file IDs for a cluster; the first is returned. Only that
  // cluster may commit files under them.
  Result<uint64_t> AllocateFileIDs(const std::string& vci, uint64_t count);

  Result<StreamInfo> CreateStream(const std::string& vci, const std::string& name,
                                  uint32_t shard_count, std::map<std::string, std::string> config,
                                  int64_t now_nanos);
  Result<std::optional<StreamInfo>> StreamByName(const std::string& vci, const std::string& name);
  // The same through another owner's connection to the state file, so that the owner can read
  // it inside a transaction of its own.
  static Result<std::optional<StreamInfo>> StreamByNameOn(Database& db, const std::string& vci,
                                                          const std::string& name);
  Result<std::optional<StreamInfo>> StreamByID(const std::string& vci, uint32_t stream_id);
  Result<std::vector<StreamInfo>> ListStreams(const std::string& vci);
  // Marks the stream deleted and, in the same transaction, forgets the committed group offsets of
  // its topic, its producers' sequence state and its batches (so that files only it used are no
  // longer referred to).
  Error DeleteStream(const std::string& vci, uint32_t stream_id);
  Error SetShardCount(const std::string& vci, uint32_t stream_id, uint32_t shard_count);
  Error SetStreamConfig(const std::string& vci, uint32_t stream_id,
                        std::map<std::string, std::string> config);
  Result<ShardOffsets> Offsets(uint32_t stream_id, uint32_t shard_id);
  // The first offset whose batch was committed at or after the time; none past the end.
  Result<std::optional<uint64_t>> OffsetForTimestamp(uint32_t stream_id, uint32_t shard_id,
                                                     int64_t timestamp_nanos);
  // The record-time index: the largest record time (ms) of each batch, learned by reading the
  // batch once. Lookups consider the batches that hold offsets from `from_offset` on; a batch
  // whose file changed since its time was noted counts as not known.
  Result<RecordTimeLookup> LookupRecordTime(uint32_t stream_id, uint32_t shard_id,
                                            uint64_t from_offset, int64_t timestamp_ms);
  Error PutBatchMaxTime(uint32_t stream_id, uint32_t shard_id, const BatchPlace& batch,
                        int64_t max_timestamp_ms);
  // Among the batches that hold offsets from `from_offset` on and whose time is known, the one
  // of the largest record time (the first by offset of those that share it); none when there is
  // none.
  Result<std::optional<BatchMaxTime>> LargestRecordTime(uint32_t stream_id, uint32_t shard_id,
                                                        uint64_t from_offset);

  // Commits files in order; per-file answers in the same order. A file committed before gets
  // its first answer again. A file is refused (and leaves no trace) when its ID was not
  // allocated to the cluster or was committed with other contents, when a batch takes 0 or more
  // than 2^31-1 offsets, or when a shard's offsets would pass 2^63-1.
  Result<std::vector<FileCommit>> PutFileBatch(const std::string& vci,
                                               const std::vector<CommitFile>& files);

  // Pointers from the batch holding `offset`, within the limits (at least one pointer when
  // there is data).
  Result<RecordsAnswer> GetRecords(const std::string& vci, uint32_t stream_id, uint32_t shard_id,
                                   uint64_t offset, uint64_t record_limit, uint64_t bytes_limit,
                                   uint32_t pointer_limit);

  // Producer IDs and epochs. A new ID comes for an idempotent producer and for a transactional
  // ID seen for the first time; a transactional ID asked for again keeps its ID at the next
  // epoch. A given ID gets its next epoch only when this cluster was handed it (under the same
  // transactional ID) and its stored epoch is the one given; an idempotent producer that gives
  // the epoch just before the stored one repeats the call that moved it and is given the stored
  // one again. Anything else is refused.
  Result<ProducerIDGrant> InitProducerID(const std::string& vci, const ProducerIDRequest& req);

  // Applies a batch of operations on one namespace in one transaction. A batch that changes the
  // namespace (a new or changed value, a delete that removed something) raises its generation
  // by one; a namespace never written is at generation 1. When the items that the gets answer
  // would hold more than `answer_limit` bytes, the batch fails (kResourceExhausted) and nothing
  // of it is applied.
  Result<KVAnswer> KVOperations(const std::string& vci, int32_t ns,
                                std::optional<uint64_t> expected_generation,
                                const std::vector<KVOp>& ops, size_t answer_limit = SIZE_MAX);

  // A new agent key for a virtual cluster, stored as a hash; returned in clear text once.
  Result<std::string> NewAgentKey(const std::string& vci);

  Result<std::optional<std::string>> KVGet(const std::string& vci, const std::string& key);
  Error KVPut(const std::string& vci, const std::string& key, const std::string& value);
  Error KVDelete(const std::string& vci, const std::string& key);
  Result<std::vector<std::pair<std::string, std::string>>> KVList(const std::string& vci,
                                                                  const std::string& prefix);

  // Hosted accounts (accounts.cc). A sign-up makes the tenant, its default agent pool, virtual
  // cluster, API key, session and agent key in one transaction; an email is used once.
  Result<SignupResult> Signup(const SignupRecord& rec);
  // The tenant an account API key, or a session still live at `now_nanos`, belongs to.
  Result<std::optional<std::string>> TenantForAPIKey(const std::string& key);
  Result<std::optional<std::string>> TenantForSession(const std::string& session,
                                                      int64_t now_nanos);
  // Ends a session; false when there was none under that key.
  Result<bool> EndSession(const std::string& session);
  Error DeleteExpiredSessions(int64_t now_nanos);

  // Whether the tenant signed up as a temporary (demo) account; nothing when there is none.
  Result<std::optional<bool>> TenantIsDemo(const std::string& tenant);
  // Temporary tenants without a session that is still open at now_nanos.
  Result<std::vector<std::string>> AbandonedDemoTenants(int64_t now_nanos);
  // Removes the tenant with its API keys, sessions, agent pools, virtual clusters and their
  // agent keys, in one transaction. Topics and credentials are the caller's to delete first.
  Error DeleteTenant(const std::string& tenant);

  // The signed-up tenant's virtual clusters, oldest first.
  Result<std::vector<VirtualClusterRecord>> VirtualClustersOf(const std::string& tenant);
  // The tenant's account API keys and the agent keys of its virtual clusters.
  Result<std::vector<KeyRecord>> KeysOf(const std::string& tenant);

  Error AddClusterCredentials(const CredentialsRecord& c);
  // The credentials of a cluster not expired at `now_nanos`, oldest first.
  Result<std::vector<CredentialsRecord>> ClusterCredentialsOf(const std::string& vci,
                                                              int64_t now_nanos);
  Result<std::optional<CredentialsRecord>> ClusterCredentialsByID(const std::string& vci,
                                                                  const std::string& id);
  Result<bool> DeleteClusterCredentials(const std::string& vci, const std::string& id);
  Result<std::vector<CredentialsRecord>> ExpiredClusterCredentials(int64_t now_nanos);

  // Set once before serving; background jobs keep their own record of committed files with it.
  void SetFileCommittedHook(FileCommittedHook hook);
  void SetFileRefusedHook(FileRefusedHook hook);
  // Streams whose batches are committed only at a given fetch offset: any other batch of theirs
  // is answered kUnexpectedFetchOffset, so nothing but the copy of a source moves their offsets.
  void SetOffsetPreservingStreams(std::set<uint32_t> stream_ids);
  // Runs fn in one transaction on the store's connection, under its lock: for the background
  // jobs, whose bookkeeping moves batches between files. The transaction commits when fn
  // returns no error.
  Error WithTransaction(const std::function<Error(Database&)>& fn);
  // CreateStream inside WithTransaction, for callers that record more about the stream in the
  // same transaction.
  Result<StreamInfo> CreateStreamInTransaction(const std::string& vci, const std::string& name,
                                               uint32_t shard_count,
                                               std::map<std::string, std::string> config,
                                               int64_t now_nanos);
  // The ID of a bucket of the cluster, made on first use; only inside WithTransaction.
  Result<uint32_t> BucketIDInTransaction(const std::string& vci, const std::string& url) {
    return BucketID(vci, url);
  }

  Result<ClusterSettings> ClusterSettingsOf(const std::string& vci);
  // Sets the values present in `patch`, keeps the others.
  Error UpdateClusterSettings(const std::string& vci, const ClusterSettings& patch);

 private:
  explicit Store(std::unique_ptr<Database> db) : db_(std::move(db)) {}
  Error Migrate();
  Error MigrateFileOwners();
  Error MigrateProducerIDs();
  Error MigrateAccounts();
  Result<bool> HasTable(const char* name);
  Result<int64_t> CounterValue(const char* name);
  Result<bool> FileAllocatedTo(const std::string& vci, uint64_t file_id);
  Error ForgetStreamState(const std::string& vci, uint32_t stream_id, const std::string& name);
  Result<int64_t> NextCounter(const char* name, int64_t by);
  Result<FileCommit> CommitOne(const std::string& vci, const CommitFile& file);
  Error TellRefused(const std::string& vci, const CommitFile& file);
  Result<uint32_t> BucketID(const std::string& vci, const std::string& url);
  // The first offset of the batch that holds `offset`, or `offset` when no batch does.
  Result<uint64_t> BatchStartHolding(uint32_t stream_id, uint32_t shard_id, uint64_t offset);

  std::mutex mu_;
  std::unique_ptr<Database> db_;
  FileCommittedHook on_commit_;
  FileRefusedHook on_refuse_;
  std::set<uint32_t> offset_preserving_;
};

// The stored form of an agent key (hex SHA-256).
std::string HashAgentKey(const std::string& key);

// Whether the file ID was handed out to the virtual cluster (IDs handed out before owners were
// recorded belong to whoever holds them); for callers inside a transaction of their own.
Result<bool> FileAllocatedTo(Database& db, const std::string& vci, uint64_t file_id);

}  // namespace tavix::store
