/*
 * Keeps the state of a streaming log in one SQLite database: which shard offsets the batches of
 * each file received, and the streams, agent keys, producer IDs and key-value data around them. A
 * file gets its ID from AllocateFileIDs, PutFileBatch gives its batches offsets, and GetRecords
 * later tells where those batches lie; the records themselves are not kept here. Past the
 * migrations, methods that open a Transaction take mu_ first, while helpers such as CommitOne,
 * BucketID and NextCounter run under the lock and transaction of their caller.
 */
#include "tavix/store/store.h"

#include <algorithm>
#include <boost/json.hpp>

#include "pkg/core/sprintf.h"
#include "pkg/xcrypto/digest.h"
#include "tavix/store/producer_state.h"
#include "tavix/store/random_ids.h"
#include "tavix/store/shared_tables.h"

namespace tavix::store {
namespace {

using vt::core::Errorf;

// Each statement is idempotent, since Migrate runs the whole text at every open. A column added
// here would reach new databases only, because an existing table is left as it is;
// MigrateFileOwners shows the other way, an ALTER TABLE behind a check for the column.
// streams_by_name is unique only among rows with deleted = 0, so a deleted stream keeps its row
// while its name can be taken again.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tenants(tenant_id TEXT PRIMARY KEY, created_nanos INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS virtual_clusters(
  vci TEXT PRIMARY KEY, tenant_id TEXT NOT NULL, is_default INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS agent_keys(key_hash TEXT PRIMARY KEY, vci TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS streams(
  stream_id INTEGER PRIMARY KEY AUTOINCREMENT, vci TEXT NOT NULL, name TEXT NOT NULL,
  shard_count INTEGER NOT NULL, config TEXT NOT NULL, created_nanos INTEGER NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX IF NOT EXISTS streams_by_name ON streams(vci, name) WHERE deleted = 0;
CREATE TABLE IF NOT EXISTS shards(
  stream_id INTEGER NOT NULL, shard_id INTEGER NOT NULL, next_offset INTEGER NOT NULL,
  first_offset INTEGER NOT NULL, first_ts INTEGER NOT NULL, last_ts INTEGER NOT NULL,
  PRIMARY KEY(stream_id, shard_id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS buckets(
  bucket_id INTEGER PRIMARY KEY, vci TEXT NOT NULL, url TEXT NOT NULL, UNIQUE(vci, url));
CREATE TABLE IF NOT EXISTS files(
  file_id INTEGER PRIMARY KEY, vci TEXT NOT NULL, bucket_id INTEGER NOT NULL,
  index_offset INTEGER NOT NULL, index_length INTEGER NOT NULL, file_index INTEGER NOT NULL,
  timestamp_nanos INTEGER NOT NULL, answer TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS batches(
  stream_id INTEGER NOT NULL, shard_id INTEGER NOT NULL, first_offset INTEGER NOT NULL,
  count INTEGER NOT NULL, file_id INTEGER NOT NULL, batch_index INTEGER NOT NULL,
  uncompressed INTEGER NOT NULL, timestamp_nanos INTEGER NOT NULL,
  PRIMARY KEY(stream_id, shard_id, first_offset)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS batch_times(
  stream_id INTEGER NOT NULL, shard_id INTEGER NOT NULL, first_offset INTEGER NOT NULL,
  file_id INTEGER NOT NULL, max_ts INTEGER NOT NULL,
  PRIMARY KEY(stream_id, shard_id, first_offset)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS producers(
  stream_id INTEGER NOT NULL, shard_id INTEGER NOT NULL, producer_id INTEGER NOT NULL,
  state TEXT NOT NULL, PRIMARY KEY(stream_id, shard_id, producer_id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS kvns(
  vci TEXT NOT NULL, ns INTEGER NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL,
  PRIMARY KEY(vci, ns, key)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS kvgen(
  vci TEXT NOT NULL, ns INTEGER NOT NULL, gen INTEGER NOT NULL, PRIMARY KEY(vci, ns)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS kv(
  vci TEXT NOT NULL, key TEXT NOT NULL, value BLOB NOT NULL, PRIMARY KEY(vci, key)) WITHOUT ROWID;
)sql";

std::string EncodeConfig(const std::map<std::string, std::string>& config) {
  boost::json::object o;
  for (const auto& [k, v] : config) o[k] = v;
  return boost::json::serialize(o);
}

// Reports no error: text that is not a JSON object gives an empty map, and a member whose value is
// not a string is dropped.
std::map<std::string, std::string> DecodeConfig(const std::string& text) {
  std::map<std::string, std::string> out;
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return out;
  for (const auto& [k, val] : v.as_object()) {
    if (val.is_string()) out[std::string(k)] = std::string(val.as_string());
  }
  return out;
}

// One triple per batch, in file order: offset, log start offset and outcome number. The outcome
// numbers end up in the database, so renumbering BatchOutcome would change what stored answers
// mean.
std::string EncodeAnswer(const FileCommit& fc) {
  boost::json::array a;
  for (const auto& b : fc.batches) {
    a.push_back(boost::json::array{b.offset, b.log_start_offset, static_cast<int>(b.outcome)});
  }
  return boost::json::serialize(a);
}

// Text that is not a JSON array, an empty string included, becomes an error on the FileCommit.
// That refuses the one file and leaves the rest of the request alone.
FileCommit DecodeAnswer(const std::string& text) {
  FileCommit fc;
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_array()) {
    fc.error = Error("stored commit answer is unreadable");
    return fc;
  }
  for (const auto& e : v.as_array()) {
    const auto& t = e.as_array();
    fc.batches.push_back(BatchResult{t[0].to_number<uint64_t>(), t[1].to_number<uint64_t>(),
                                     static_cast<BatchOutcome>(t[2].to_number<int>())});
  }
  return fc;
}

// What identifies the contents of a commit, so that a retry is told from another file that
// reuses the ID. The upload time is left out: a retry may carry a later one.
std::string CommitDigest(const CommitFile& f) {
  // %q quotes the URL, so its characters cannot run into the batch fields that follow. The batches
  // are added in file order, so the same batches in another order count as other contents.
  std::string text =
      vt::core::Sprintf("%d %d %d %q", f.file_id, f.index_offset, f.index_length, f.bucket_url);
  for (const CommitBatch& b : f.batches) {
    text += vt::core::Sprintf(";%d %d %d %d %d %d %d %d", b.stream_id, b.shard_id, b.count,
                              b.producer_id, b.producer_epoch, b.first_sequence,
                              b.uncompressed_size, b.shard_fetch_offset);
  }
  return vt::xcrypto::HexSHA256(text);
}

// Every batch takes at least one offset and no more than a Kafka batch can hold.
std::optional<std::string> CheckCommitCounts(const CommitFile& f) {
  // Runs before any offset is given out. A batch of 0 records would leave the shard's next offset
  // where it was, and the following batch would then be inserted under the same primary key.
  for (size_t k = 0; k < f.batches.size(); ++k) {
    const uint64_t count = f.batches[k].count;
    if (count == 0 || count > static_cast<uint64_t>(INT32_MAX)) {
      return vt::core::Sprintf("file %d: batch %d takes %d offsets, not 1 to %d", f.file_id, k,
                               count, INT32_MAX);
    }
  }
  return std::nullopt;
}

// Reads columns by position, so the order here and in kStreamColumns must change together. The
// statement must be standing on a row.
StreamInfo ReadStream(const Statement& s) {
  StreamInfo info;
  info.stream_id = static_cast<uint32_t>(s.Int(0));
  info.name = s.Text(1);
  info.shard_count = static_cast<uint32_t>(s.Int(2));
  info.config = DecodeConfig(s.Text(3));
  info.created_nanos = s.Int(4);
  info.deleted = s.Int(5) != 0;
  return info;
}

constexpr const char* kStreamColumns =
    "SELECT stream_id, name, shard_count, config, created_nanos, deleted FROM streams ";

// The order in which a file's batches are committed: file order, except where the batches of one
// producer epoch on one shard pass the largest sequence and go on at 0. Files hold such a run by
// ascending first sequence, so the batches after the wrap stand before the one that reached it;
// the run is committed from where it begins, which is after the widest step between neighbouring
// first sequences when that step is wider than the one from the last round to the first.
std::vector<size_t> CommitOrder(const std::vector<CommitBatch>& batches) {
  // Sequences run from 0 to 2147483647, so one round holds 2147483648 of them.
  constexpr int64_t kSequences = int64_t{INT32_MAX} + 1;
  std::vector<size_t> order(batches.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  auto same_run = [](const CommitBatch& a, const CommitBatch& b) {
    return a.stream_id == b.stream_id && a.shard_id == b.shard_id &&
           a.producer_id == b.producer_id && a.producer_epoch == b.producer_epoch;
  };
  for (size_t i = 0; i < batches.size();) {
    size_t j = i + 1;
    // A batch without a producer ID has no sequence to order by, so it is a run of its own and
    // keeps its place.
    if (batches[i].producer_id >= 0) {
      while (j < batches.size() && same_run(batches[i], batches[j])) ++j;
    }
    size_t begin = i;
    // The step from the last round into this one. For first sequences 0, 5 and 2147483640 it is 0
    // + 2147483648 - 2147483640 = 8. The steps inside are 5 and 2147483635; the second is wider,
    // so the run begins at the third batch and is committed as third, first, second. For 0, 5 and
    // 10 it is 2147483638, no inner step is wider, and file order stays.
    int64_t widest =
        int64_t{batches[i].first_sequence} + kSequences - batches[j - 1].first_sequence;
    for (size_t m = i + 1; m < j; ++m) {
      const int64_t step = int64_t{batches[m].first_sequence} - batches[m - 1].first_sequence;
      if (step > widest) {
        widest = step;
        begin = m;
      }
    }
    std::rotate(order.begin() + static_cast<std::ptrdiff_t>(i),
                order.begin() + static_cast<std::ptrdiff_t>(begin),
                order.begin() + static_cast<std::ptrdiff_t>(j));
    i = j;
  }
  return order;
}

}  // namespace

// Only this hash is written to agent_keys, so a key is found by hashing what the caller presents
// and cannot be read back from the database.
std::string HashAgentKey(const std::string& key) { return vt::xcrypto::HexSHA256(key); }

// The store is handed out only when every migration has succeeded. After a failure the next open
// runs them again from the top, so each has to cope with work that is already done.
Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  auto db = Database::Open(path);
  if (!db.ok()) return db.error();
  std::unique_ptr<Store> s(new Store(std::move(*db)));
  if (Error e = s->Migrate()) return e;
  return s;
}

// kSchema comes first because MigrateFileOwners and MigrateProducerIDs read counters, and the
// former also alters files.
Error Store::Migrate() {
  if (Error e = db_->Exec(kSchema)) return e;
  if (Error e = db_->Exec(kGroupOffsetsTable)) return e;
  if (Error e = MigrateFileOwners()) return e;
  if (Error e = MigrateProducerIDs()) return e;
  // Agent liveness is kept in memory on the control plane's own clock.
  if (Error e = db_->Exec("DROP TABLE IF EXISTS heartbeats")) return e;
  return MigrateAccounts();
}

Result<bool> Store::HasTable(const char* name) {
  Statement s(db_->raw(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  s.Bind(1, std::string_view(name));
  return s.Step();
}

// Reads without advancing. A counter that was never used has no row and reads as 0.
Result<int64_t> Store::CounterValue(const char* name) {
  Statement s(db_->raw(), "SELECT value FROM counters WHERE name = ?1");
  s.Bind(1, std::string_view(name));
  auto row = s.Step();
  if (!row.ok()) return row.error();
  return *row ? s.Int(0) : int64_t{0};
}

// Two steps, each behind its own check, so a database that has one and lacks the other is still
// brought up to date. The table and its first row are made in one transaction. SQLite rolls back
// CREATE TABLE too, so after a failure in between the table is absent and the next open tries
// again; a table left without that row would pass the check with the old IDs missing.
Error Store::MigrateFileOwners() {
  VT_ASSIGN_OR_RETURN(bool had, HasTable("file_allocations"));
  if (!had) {
    Transaction tx(db_.get());
    if (tx.begin_error()) return tx.begin_error();
    if (Error e = db_->Exec(
            "CREATE TABLE file_allocations(first_id INTEGER PRIMARY KEY, last_id INTEGER NOT NULL,"
            " vci TEXT NOT NULL)")) {
      return e;
    }
    // IDs handed out before their owners were recorded stay usable by whoever holds them.
    VT_ASSIGN_OR_RETURN(int64_t handed_out, CounterValue("file_id"));
    // With the counter at 250 this records one block, 1 to 250, with an empty owner, which
    // FileAllocatedTo accepts for any cluster. A new database has handed out nothing and gets no
    // such block.
    if (handed_out > 0) {
      Statement legacy(db_->raw(),
                       "INSERT INTO file_allocations(first_id, last_id, vci) VALUES(1, ?1, '')");
      if (Error e = legacy.Bind(1, handed_out).Run()) return e;
    }
    if (Error e = tx.Commit()) return e;
  }
  Statement col(db_->raw(), "SELECT 1 FROM pragma_table_info('files') WHERE name = 'digest'");
  VT_ASSIGN_OR_RETURN(bool has_digest, col.Step());
  // Rows that exist already get NULL here, and CommitOne then compares the number of batches
  // instead.
  if (!has_digest) return db_->Exec("ALTER TABLE files ADD COLUMN digest TEXT");
  return {};
}

// The presence of producer_ids marks the whole step as done, so the table and the raised counter
// must commit together. With the table alone, the step would be skipped at the next open and new
// IDs would start among the old ones.
Error Store::MigrateProducerIDs() {
  VT_ASSIGN_OR_RETURN(bool had, HasTable("producer_ids"));
  if (had) return {};
  Transaction tx(db_.get());
  if (tx.begin_error()) return tx.begin_error();
  if (Error e = db_->Exec(
          "CREATE TABLE producer_ids(producer_id INTEGER PRIMARY KEY, vci TEXT NOT NULL,"
          " transactional_id TEXT NOT NULL, epoch INTEGER NOT NULL);"
          "CREATE INDEX producer_ids_by_transactional_id ON producer_ids(vci, transactional_id)"
          " WHERE transactional_id != ''")) {
    return e;
  }
  // Producer IDs used to be the counter plus 1000 and were not recorded; new IDs continue above
  // every ID handed out that way.
  VT_ASSIGN_OR_RETURN(int64_t issued, CounterValue("producer_id"));
  if (issued > 0) {
    // A counter at 7 means old IDs up to 1007. Raised by 1000 it stands at 1007, and
    // InitProducerID hands out the value before its call plus 1, so 1008 comes next.
    if (auto r = NextCounter("producer_id", 1000); !r.ok()) return r.error();
  }
  return tx.Commit();
}

// Adds to the counter in one statement and returns the value from before. On a counter at 10, a
// call with 3 stores 13 and returns 10; a caller that counts from 1 then owns 11 to 13. A counter
// without a row starts at 0. An increase made inside a transaction is undone with it, so numbers
// are handed out for good only once the caller commits.
Result<int64_t> Store::NextCounter(const char* name, int64_t by) {
  Statement up(db_->raw(),
               "INSERT INTO counters(name, value) VALUES(?1, ?2) "
               "ON CONFLICT(name) DO UPDATE SET value = value + ?2 RETURNING value");
  up.Bind(1, std::string_view(name)).Bind(2, by);
  auto row = up.Step();
  if (!row.ok()) return row.error();
  if (!*row) return Error("counter update returned nothing");
  return up.Int(0) - by;  // the value before this call
}

// Finds the default cluster, or creates a tenant, a cluster and a first agent key together. The
// search and the inserts share one transaction, which holds the write lock from BEGIN, so two
// openers of the database cannot both find nothing and both create one. new_agent_key is filled
// only by the call that creates the account, the one time the key can be shown.
Result<Account> Store::EnsureDefaultAccount() {
  std::lock_guard lock(mu_);
  Transaction tx(db_.get());
  if (tx.begin_error()) return tx.begin_error();
  Account acc;
  Statement find(db_->raw(),
                 "SELECT vci, tenant_id FROM virtual_clusters WHERE is_default = 1 LIMIT 1");
  auto row = find.Step();
  if (!row.ok()) return row.error();
  if (*row) {
    acc.virtual_cluster_id = find.Text(0);
    acc.tenant_id = find.Text(1);
    return acc;
  }
  acc.tenant_id = NewTypedID("ti_");
  acc.virtual_cluster_id = NewTypedID("vci_");
  acc.new_agent_key = "vtk_" + RandomHex(20);
  Statement t(db_->raw(), "INSERT INTO tenants(tenant_id, created_nanos) VALUES(?1, 0)");
  if (Error e = t.Bind(1, acc.tenant_id).Run()) return e;
  Statement v(db_->raw(),
              "INSERT INTO virtual_clusters(vci, tenant_id, is_default) VALUES(?1, ?2, 1)");
  if (Error e = v.Bind(1, acc.virtual_cluster_id).Bind(2, acc.tenant_id).Run()) return e;
  Statement k(db_->raw(), "INSERT INTO agent_keys(key_hash, vci) VALUES(?1, ?2)");
  if (Error e = k.Bind(1, HashAgentKey(acc.new_agent_key)).Bind(2, acc.virtual_cluster_id).Run()) {
    return e;
  }
  if (Error e = tx.Commit()) return e;
  return acc;
}

// The hash is the primary key, so adding a key again succeeds, and adding it for another cluster
// moves it there.
Error Store::AddAgentKey(const std::string& vci, const std::string& key) {
  std::lock_guard lock(mu_);
  Statement k(db_->raw(), "INSERT OR REPLACE INTO agent_keys(key_hash, vci) VALUES(?1, ?2)");
  return k.Bind(1, HashAgentKey(key)).Bind(2, vci).Run();
}

// An unknown key gives an empty optional, not an error, so it can be told from a failing database.
Result<std::optional<std::string>> Store::VirtualClusterForKey(const std::string& key) {
  std::lock_guard lock(mu_);
  Statement k(db_->raw(), "SELECT vci FROM agent_keys WHERE key_hash = ?1");
  k.Bind(1, HashAgentKey(key));
  auto row = k.Step();
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(k.Text(0));
}

// Reserves consecutive IDs and returns the first. With the counter at 10 and a count of 3, the
// block recorded is 11 to 13 and 11 is returned. The counter and the block commit together, so an
// ID that was returned has its owner on record. A count of 0 is refused, as its block would end
// before it begins.
Result<uint64_t> Store::AllocateFileIDs(const std::string& vci, uint64_t count) {
  if (count == 0 || count > 1'000'000) return Errorf("invalid file ID count %d", count);
  std::lock_guard lock(mu_);
  Transaction tx(db_.get());
  if (tx.begin_error()) return tx.begin_error();
  // File IDs start at 1 and never repeat, across restarts too.
  auto before = NextCounter("file_id", static_cast<int64_t>(count));
  if (!before.ok()) return before.error();
  const int64_t first = *before + 1;
  // The block is remembered with its cluster: only that cluster may commit files under it.
  Statement owner(db_->raw(),
                  "INSERT INTO file_allocations(first_id, last_id, vci) VALUES(?1, ?2, ?3)");
  if (Error e = owner.Bind(1, first)
                    .Bind(2, first + static_cast<int64_t>(count) - 1)
                    .Bind(3, vci)
                    .Run()) {
    return e;
  }
  if (Error e = tx.Commit()) return e;
  return static_cast<uint64_t>(first);
}

// Blocks come from one counter and do not overlap, so only the block with the largest first_id at
// or below the ID can hold it. With blocks 1 to 10 and 11 to 13, ID 12 finds the second and lies
// within it, while 14 finds the same block and fails because it ends at 13. It takes no lock and
// works on the Database it is given, so it can run inside a transaction.
Result<bool> FileAllocatedTo(Database& db, const std::string& vci, uint64_t file_id) {
  // IDs begin at 1 and are stored signed, so a value past INT64_MAX is answered before the cast
  // below could make it negative.
  if (file_id == 0 || file_id > static_cast<uint64_t>(INT64_MAX)) return false;
  Statement s(db.raw(),
              "SELECT last_id, vci FROM file_allocations WHERE first_id <= ?1 "
              "ORDER BY first_id DESC LIMIT 1");
  s.Bind(1, static_cast<int64_t>(file_id));
  auto row = s.Step();
  if (!row.ok()) return row.error();
  if (!*row) return false;
  // IDs handed out before owners were recorded have none and belong to whoever holds them.
  const std::string owner = s.Text(1);
  return static_cast<uint64_t>(s.Int(0)) >= file_id && (owner == vci || owner.empty());
}

Result<bool> Store::FileAllocatedTo(const std::string& vci, uint64_t file_id) {
  return store::FileAllocatedTo(*db_, vci, file_id);
}

Result<StreamInfo> Store::CreateStream(const std::string& vci, const std::string& name,
                                       uint32_t shard_count,
                                       std::map<std::string, std::string> config,
                                       int64_t now_nanos) {
  std::lock_guard lock(mu_);
  Transaction tx(db_.get());
  if (tx.begin_error()) return tx.begin_error();
  auto info = CreateStreamInTransaction(vci, name, shard_count, std::move(config), now_nanos);
  if (!info.ok()) return info.error();
  if (Error e = tx.Commit()) return e;
  return info;
}

// Takes no lock and opens no transaction: the caller provides both, as CreateStream does. Without
// the transaction, a failure partway through the shards would leave a stream with some of them
// missing.
Result<StreamInfo> Store::CreateStreamInTransaction(const std::string& vci, const std::string& name,
                                                    uint32_t shard_count,
                                                    std::map<std::string, std::string> config,
                                                    int64_t now_nanos) {
  if (name.empty()) return Error("stream name cannot be empty", vt::core::Kind::kInvalidArgument);
  if (shard_count == 0 || shard_count > 100000) {
    return Errorf("invalid shard count %d", shard_count);
  }
  // Checked first so that a taken name gives kAlreadyExists. The unique index would stop the
  // insert as well, but with a plain SQLite error.
  Statement exists(db_->raw(),
                   "SELECT 1 FROM streams WHERE vci = ?1 AND name = ?2 AND deleted = 0");
  exists.Bind(1, vci).Bind(2, name);
  auto row = exists.Step();
  if (!row.ok()) return row.error();
  if (*row) return Error("stream already exists", vt::core::Kind::kAlreadyExists);
  Statement ins(db_->raw(),
                "INSERT INTO streams(vci, name, shard_count, config, created_nanos) "
                "VALUES(?1, ?2, ?3, ?4, ?5) RETURNING stream_id");
  ins.Bind(1, vci)
      .Bind(2, name)
      .Bind(3, int64_t{shard_count})
      .Bind(4, EncodeConfig(config))
      .Bind(5, now_nanos);
  auto r = ins.Step();
  if (!r.ok()) return r.error();
  StreamInfo info;
  info.stream_id = static_cast<uint32_t>(ins.Int(0));
  info.name = name;
  info.shard_count = shard_count;
  info.config = std::move(config);
  info.created_nanos = now_nanos;
  ins.Reset();
  Statement sh(db_->raw(),
               "INSERT INTO shards(stream_id, shard_id, next_offset, first_offset, first_ts, "
               "last_ts) VALUES(?1, ?2, 0, 0, 0, 0)");
  // Each shard gets its row now, because CommitOne takes a missing one as a failure of the whole
  // request. The zeros stand for an empty log, and a first_ts of 0 is what CommitOne reads as not
  // yet set.
  for (uint32_t i = 0; i < shard_count; ++i) {
    sh.Reset();
    if (Error e = sh.Bind(1, int64_t{info.stream_id}).Bind(2, int64_t{i}).Run()) return e;
  }
  return info;
}

Result<std::optional<StreamInfo>> Store::StreamByName(const std::string& vci,
                                                      const std::string& name) {
  std::lock_guard lock(mu_);
  return StreamByNameOn(*db_, vci, name);
}

// Works on the connection it is given and takes no lock, so it also serves code that is already
// inside a transaction.
Result<std::optional<StreamInfo>> Store::StreamByNameOn(Database& db, const std::string& vci,
                                                        const std::string& name) {
  Statement s(db.raw(),
              std::string(kStreamColumns) + "WHERE vci = ?1 AND name = ?2 AND deleted = 0");
  s.Bind(1, vci).Bind(2, name);
  auto row = s.Step();
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<StreamInfo>();
  return std::optional<StreamInfo>(ReadStream(s));
}

// Unlike StreamByName, this also finds deleted streams, with deleted set, so the holder of an old
// ID can tell a deleted stream from one this cluster never had.
Result<std::optional<StreamInfo>> Store::StreamByID(const std::string& vci, uint32_t stream_id) {
  std::lock_guard lock(mu_);
  Statement s(db_->raw(), std::string(kStreamColumns) + "WHERE vci = ?1 AND stream_id = ?2");
  s.Bind(1, vci).Bind(2, int64_t{stream_id});
  auto row = s.Step();
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<StreamInfo>();
  return std::optional<StreamInfo>(ReadStream(s));
}

Result<std::vector<StreamInfo>> Store::ListStreams(const std::string& vci) {
  std::lock_guard lock(mu_);
  Statement s(db_->raw(),
              std::string(kStreamColumns) + "WHERE vci = ?1 AND deleted = 0 ORDER BY name");
  s.Bind(1, vci);
  std::vector<StreamInfo> out;
  for (;;) {
    auto row = s.Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    out.push_back(ReadStream(s));
  }
  return out;
}

// Marks the row deleted instead of removing it, then clears the state that hangs on the stream,
// all in one transaction. The kept row lets StreamByID still describe the stream, while queries
// with deleted = 0 no longer see it. A second delete finds nothing and returns kNotFound.
Error Store::DeleteStream(const std::string& vci, uint32_t stream_id) {
  std::lock_guard lock(mu_);
  Transaction tx(db_.get());
  if (tx.begin_error()) return tx.begin_error();
  Statement find(db_->raw(),
                 "SELECT name FROM streams WHERE vci = ?1 AND stream_id = ?2 AND deleted = 0");
  find.Bind(1, vci).Bind(2, int64_t{stream_id});
  auto row = find.Step();
  if (!row.ok()) return row.error();
  if (!*row) return Error("stream not found", vt::core::Kind::kNotFound);
  const std::string name = find.Text(0);
  Statement s(db_->raw(), "UPDATE streams SET deleted = 1 WHERE stream_id = ?1");
  if (Error e = s.Bind(1, int64_t{stream_id}).Run()) return e;
  if (Error e = ForgetStreamState(vci, stream_id, name)) return e;
  return tx.Commit();
}

// Needs the transaction of its caller: these rows must go together with the deleted mark, or a
// failure in between could leave a live stream without its batches.
Error Store::ForgetStreamState(const std::string& vci, uint32_t stream_id,
                               const std::string& name) {
  // Committed offsets name the topic, not the stream: a topic created again under the same name
  // would otherwise resume at the old offsets and skip its first records.
  Statement offsets(db_->raw(), "DELETE FROM group_offsets WHERE vci = ?1 AND topic = ?2");
  if (Error e = offsets.Bind(1, vci).Bind(2, name).Run()) return e;
  Statement producers(db_->raw(), "DELETE FROM producers WHERE stream_id = ?1");
  if (Error e = producers.Bind(1, int64_t{stream_id}).Run()) return e;
  // Nothing reads a deleted stream's batches again; while their rows stay, their files stay
  // referenced and their objects are never reclaimed.
  for (const char* table : {"batches", "batch_times"}) {
    // A table name cannot be a bound parameter, so it is joined into the text; it comes from the
    // fixed list above.
    Statement rows(db_->raw(), std::string("DELETE FROM ") + table + " WHERE stream_id = ?1");
    if (Error e = rows.Bind(1, int64_t{stream_id}).Run()) return e;
  }
  return {};
}

// Growing from 4 to 6 inserts shards 4 and 5, and shards 0 to 3 keep their offsets. Asking for the
// count the stream already has is refused too. The count and the rows commit together, because
// CommitOne accepts a batch by shard_count and then expects to find the shard's row.
Error Store::SetShardCount(const std::string& vci, uint32_t stream_id, uint32_t shard_count) {
  std::lock_guard lock(mu_);
  Transaction tx(db_.get());
  if (tx.begin_error()) return tx.begin_error();
  Statement cur(
      db_->raw(),
      "SELECT shard_count FROM streams WHERE vci = ?1 AND stream_id = ?2 AND deleted = 0");
  cur.Bind(1, vci).Bind(2, int64_t{stream_id});
  auto row = cur.Step();
  if (!row.ok()) return row.error();
  if (!*row) return Error("stream not found", vt::core::Kind::kNotFound);
  uint32_t old = static_cast<uint32_t>(cur.Int(0));
  if (shard_count <= old || shard_count > 100000) {
    return Errorf("shard count can only grow: %d -> %d", old, shard_count);
  }
  Statement up(db_->raw(), "UPDATE streams SET shard_count = ?1 WHERE stream_id = ?2");
  if (Error e = up.Bind(1, int64_t{shard_count}).Bind(2, int64_t{stream_id}).Run()) return e;
  Statement sh(db_->raw(),
               "INSERT INTO shards(stream_id, shard_id, next_offset, first_offset, first_ts, "
               "last_ts) VALUES(?1, ?2, 0, 0, 0, 0)");
  for (uint32_t i = old; i < shard_count; ++i) {
    sh.Reset();
    if (Error e = sh.Bind(1, int64_t{stream_id}).Bind(2, int64_t{i}).Run()) return e;
  }
  return tx.Commit();
}

// Replaces the whole configuration: a key missing from config is gone afterwards.
Error Store::SetStreamConfig(const std::string& vci, uint32_t stream_id,
                             std::map<std::string, std::string> config) {
  std::lock_guard lock(mu_);
  Statement up(db_->raw(),
               "UPDATE streams SET config = ?1 WHERE vci = ?2 AND stream_id = ?3 AND deleted = 0");
  if (Error e = up.Bind(1, EncodeConfig(config)).Bind(2, vci).Bind(3, int64_t{stream_id}).Run()) {
    return e;
  }
  // SQLite counts a matched row as changed even when the new value equals the old, so 0 means that
  // no live stream matched. The count belongs to the last write on the connection and has to be
  // read before another one runs.
  if (sqlite3_changes(db_->raw()) == 0) return Error("stream not found", vt::core::Kind::kNotFound);
  return {};
}

Result<ShardOffsets> Store::Offsets(uint32_t stream_id, uint32_t shard_id) {
  std::lock_guard lock(mu_);
  Statement s(db_->raw(),
              "SELECT first_offset, next_offset, first_ts, last_ts FROM shards "
              "WHERE stream_id = ?1 AND shard_id = ?2");
  s.Bind(1, int64_t{stream_id}).Bind(2, int64_t{shard_id});
  auto row = s.Step();
  if (!row.ok()) return row.error();
  if (!*row) return Error("shard not found", vt::core::Kind::kNotFound);
  return ShardOffsets{static_cast<uint64_t>(s.Int(0)), static_cast<uint64_t>(s.Int(1)), s.Int(2),
                      s.Int(3)};
}

// Answers by batch, not by record. The time compared is that of the file a batch came in, and the
// result is the first offset of the lowest batch at or after the given time, or empty when there
// is none. LookupRecordTime uses the times in batch_times instead, which are in milliseconds.
Result<std::optional<uint64_t>> Store::OffsetForTimestamp(uint32_t stream_id, uint32_t shard_id,
                                                          int64_t timestamp_nanos) {
  std::lock_guard lock(mu_);
  Statement s(db_->raw(),
              "SELECT first_offset FROM batches WHERE stream_id = ?1 AND shard_id = ?2 AND "
              "timestamp_nanos >= ?3 ORDER BY first_offset LIMIT 1");
  s.Bind(1, int64_t{stream_id}).Bind(2, int64_t{shard_id}).Bind(3, timestamp_nanos);
  auto row = s.Step();
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<uint64_t>();
  return std::optional<uint64_t>(static_cast<uint64_t>(s.Int(0)));
}

namespace {

// The columns of a BatchPlace, for the queries below that join a batch with its file and bucket.
constexpr const char* kBatchPlaceColumns =
    "b.first_offset, b.count, b.file_id, b.batch_index, f.index_offset, f.index_length, k.url";

// Columns 0 to 6 follow kBatchPlaceColumns. A query that needs more appends them, as
// LargestRecordTime does with column 7.
BatchPlace ReadBatchPlace(Statement& q) {
  BatchPlace p;
  p.first_offset = static_cast<uint64_t>(q.Int(0));
  p.count = static_cast<uint64_t>(q.Int(1));
  p.file_id = static_cast<uint64_t>(q.Int(2));
  p.batch_index = static_cast<uint32_t>(q.Int(3));
  p.index_offset = static_cast<uint64_t>(q.Int(4));
  p.index_length = static_cast<uint64_t>(q.Int(5));
  p.bucket_url = q.Text(6);
  return p;
}

}  // namespace

// Moves an offset back to the start of the batch that holds it, so that a search for first_offset
// >= start includes that batch. With a batch at 100 of 50 records, 120 gives 100, while 150 is
// past its end and comes back as it is, as does an offset with no batch at or below it. Takes no
// lock; its callers hold mu_.
Result<uint64_t> Store::BatchStartHolding(uint32_t stream_id, uint32_t shard_id, uint64_t offset) {
  Statement holder(db_->raw(),
                   "SELECT first_offset, count FROM batches WHERE stream_id = ?1 AND shard_id = ?2 "
                   "AND first_offset <= ?3 ORDER BY first_offset DESC LIMIT 1");
  holder.Bind(1, int64_t{stream_id})
      .Bind(2, int64_t{shard_id})
      .Bind(3, static_cast<int64_t>(offset));
  VT_ASSIGN_OR_RETURN(bool found, holder.Step());
  if (found && static_cast<uint64_t>(holder.Int(0) + holder.Int(1)) > offset) {
    return static_cast<uint64_t>(holder.Int(0));
  }
  return offset;
}

// Finds the first batch whose known largest time reaches the timestamp, and the first batch before
// it whose time is not known. While unknown is set, reaching is not final, as the unknown batch
// lies earlier and may reach the time as well. Once PutBatchMaxTime has recorded that batch, the
// same lookup moves past it. With neither set, no batch from the offset on reaches the time.
Result<RecordTimeLookup> Store::LookupRecordTime(uint32_t stream_id, uint32_t shard_id,
                                                 uint64_t from_offset, int64_t timestamp_ms) {
  std::lock_guard lock(mu_);
  VT_ASSIGN_OR_RETURN(uint64_t start, BatchStartHolding(stream_id, shard_id, from_offset));
  const std::string joins =
      " FROM batches b JOIN files f ON f.file_id = b.file_id"
      " JOIN buckets k ON k.bucket_id = f.bucket_id";
  // A time counts only if its file_id is that of the batch. When the batch at an offset comes from
  // another file than the recorded time, the row does not describe it, and the second query below
  // reports the batch as unknown.
  const std::string known =
      " JOIN batch_times t ON t.stream_id = b.stream_id AND t.shard_id = b.shard_id"
      " AND t.first_offset = b.first_offset AND t.file_id = b.file_id";
  RecordTimeLookup out;
  Statement reach(db_->raw(), std::string("SELECT ") + kBatchPlaceColumns + joins + known +
                                  " WHERE b.stream_id = ?1 AND b.shard_id = ?2 AND"
                                  " b.first_offset >= ?3 AND t.max_ts >= ?4"
                                  " ORDER BY b.first_offset LIMIT 1");
  reach.Bind(1, int64_t{stream_id})
      .Bind(2, int64_t{shard_id})
      .Bind(3, static_cast<int64_t>(start))
      .Bind(4, timestamp_ms);
  auto r = reach.Step();
  if (!r.ok()) return r.error();
  if (*r) out.reaching = ReadBatchPlace(reach);
  Statement unknown(db_->raw(),
                    std::string("SELECT ") + kBatchPlaceColumns + joins +
                        " LEFT JOIN batch_times t ON t.stream_id = b.stream_id AND"
                        " t.shard_id = b.shard_id AND t.first_offset = b.first_offset"
                        " WHERE b.stream_id = ?1 AND b.shard_id = ?2 AND b.first_offset >= ?3"
                        " AND b.first_offset < ?4 AND (t.file_id IS NULL OR t.file_id != b.file_id)"
                        " ORDER BY b.first_offset LIMIT 1");
  // The last bound is the start of the reaching batch if there is one, otherwise INT64_MAX, which
  // searches to the end of the shard.
  unknown.Bind(1, int64_t{stream_id})
      .Bind(2, int64_t{shard_id})
      .Bind(3, static_cast<int64_t>(start))
      .Bind(4, out.reaching ? static_cast<int64_t>(out.reaching->first_offset) : INT64_MAX);
  auto u = unknown.Step();
  if (!u.ok()) return u.error();
  if (*u) out.unknown = ReadBatchPlace(unknown);
  return out;
}

// Among equal times the lowest offset wins. The inner join leaves out batches without a recorded
// time, so the answer is the largest among the known ones, and empty when there are none.
Result<std::optional<BatchMaxTime>> Store::LargestRecordTime(uint32_t stream_id, uint32_t shard_id,
                                                             uint64_t from_offset) {
  std::lock_guard lock(mu_);
  VT_ASSIGN_OR_RETURN(uint64_t start, BatchStartHolding(stream_id, shard_id, from_offset));
  Statement top(db_->raw(),
                std::string("SELECT ") + kBatchPlaceColumns +
                    ", t.max_ts FROM batches b JOIN files f ON f.file_id = b.file_id"
                    " JOIN buckets k ON k.bucket_id = f.bucket_id"
                    " JOIN batch_times t ON t.stream_id = b.stream_id AND t.shard_id = b.shard_id"
                    " AND t.first_offset = b.first_offset AND t.file_id = b.file_id"
                    " WHERE b.stream_id = ?1 AND b.shard_id = ?2 AND b.first_offset >= ?3"
                    " ORDER BY t.max_ts DESC, b.first_offset LIMIT 1");
  top.Bind(1, int64_t{stream_id}).Bind(2, int64_t{shard_id}).Bind(3, static_cast<int64_t>(start));
  VT_ASSIGN_OR_RETURN(bool found, top.Step());
  if (!found) return std::optional<BatchMaxTime>();
  return std::optional<BatchMaxTime>(BatchMaxTime{ReadBatchPlace(top), top.Int(7)});
}

// Keeps one time per batch position. Writing again replaces the time together with the file_id, by
// which the lookups see whether a row still belongs to the batch at that offset.
Error Store::PutBatchMaxTime(uint32_t stream_id, uint32_t shard_id, const BatchPlace& batch,
                             int64_t max_timestamp_ms) {
  std::lock_guard lock(mu_);
  Statement s(db_->raw(),
              "INSERT INTO batch_times(stream_id, shard_id, first_offset, file_id, max_ts)"
              " VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(stream_id, shard_id, first_offset) DO"
              " UPDATE SET file_id = excluded.file_id, max_ts = excluded.max_ts");
  s.Bind(1, int64_t{stream_id})
      .Bind(2, int64_t{shard_id})
      .Bind(3, static_cast<int64_t>(batch.first_offset))
      .Bind(4, static_cast<int64_t>(batch.file_id))
      .Bind(5, max_timestamp_ms);
  return s.Run();
}

// Runs in the transaction of CommitOne, so a bucket created for a file that is then refused is
// rolled back with it. IDs start at 0, because the value before the increase is used as it is. The
// counter is shared by all clusters, so the same URL gets a different ID in each.
Result<uint32_t> Store::BucketID(const std::string& vci, const std::string& url) {
  Statement find(db_->raw(), "SELECT bucket_id FROM buckets WHERE vci = ?1 AND url = ?2");
  find.Bind(1, vci).Bind(2, url);
  auto row = find.Step();
  if (!row.ok()) return row.error();
  if (*row) return static_cast<uint32_t>(find.Int(0));
  auto next = NextCounter("bucket_id", 1);
  if (!next.ok()) return next.error();
  Statement ins(db_->raw(), "INSERT INTO buckets(bucket_id, vci, url) VALUES(?1, ?2, ?3)");
  if (Error e = ins.Bind(1, *next).Bind(2, vci).Bind(3, url).Run()) return e;
  return static_cast<uint32_t>(*next);
}

// Commits one file inside the savepoint that PutFileBatch has set. A returned error aborts the
// whole request, while fc.error refuses this file only and has PutFileBatch undo its writes. A
// single batch that cannot be taken gets an outcome of its own, and the file goes on. A retry is
// recognised first, then counts and ownership are checked, then each batch is placed at its
// shard's next offset, and last the file's row is written with the answer.
Result<FileCommit> Store::CommitOne(const std::string& vci, const CommitFile& file) {
  FileCommit fc;
  const std::string digest = CommitDigest(file);
  // A file committed before (a retried commit) gets its first answer again; another file under
  // the same ID is refused.
  Statement prior(db_->raw(), "SELECT vci, answer, digest FROM files WHERE file_id = ?1");
  prior.Bind(1, static_cast<int64_t>(file.file_id));
  auto seen = prior.Step();
  if (!seen.ok()) return seen.error();
  // Stands before the writes below, so a retry is answered without moving offsets or producer
  // state. Two files with one ID in the same request meet here as well, since the second sees the
  // row of the first.
  if (*seen) {
    if (prior.Text(0) != vci) {
      fc.error = Errorf("file ID %d was not allocated to this virtual cluster", file.file_id);
      return fc;
    }
    if (!prior.IsNull(2) && prior.Text(2) != digest) {
      fc.error = Errorf("file ID %d was committed already, with other contents", file.file_id);
      return fc;
    }
    // Rows without a digest (written before digests, or the outputs that compaction records
    // with an empty answer) can still tell another file by its number of batches: handing it
    // the stored answer would report its batches committed when none of them were.
    FileCommit first = DecodeAnswer(prior.Text(1));
    if (!first.error && first.batches.size() != file.batches.size()) {
      fc.error = Errorf("file ID %d was committed already, with other contents", file.file_id);
      return fc;
    }
    return first;
  }
  if (auto bad = CheckCommitCounts(file)) {
    fc.error = Error(*bad);
    return fc;
  }
  auto ours = FileAllocatedTo(vci, file.file_id);
  if (!ours.ok()) return ours.error();
  if (!*ours) {
    fc.error = Errorf("file ID %d was not allocated to this virtual cluster", file.file_id);
    return fc;
  }
  // Rows are written from here on, counters included; a refusal further down relies on the
  // savepoint to take them back.
  auto bucket = BucketID(vci, file.bucket_url);
  if (!bucket.ok()) return bucket.error();
  auto file_index = NextCounter("file_index", 1);
  if (!file_index.ok()) return file_index.error();

  Statement stream(db_->raw(),
                   "SELECT deleted, shard_count FROM streams WHERE vci = ?1 AND stream_id = ?2");
  Statement shard(db_->raw(),
                  "SELECT next_offset, first_offset, first_ts FROM shards WHERE stream_id = ?1 AND "
                  "shard_id = ?2");
  Statement set_shard(db_->raw(),
                      "UPDATE shards SET next_offset = ?3, first_ts = ?4, last_ts = ?5 "
                      "WHERE stream_id = ?1 AND shard_id = ?2");
  Statement add_batch(
      db_->raw(),
      "INSERT INTO batches(stream_id, shard_id, first_offset, count, file_id, "
      "batch_index, uncompressed, timestamp_nanos) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)");
  Statement get_prod(
      db_->raw(),
      "SELECT state FROM producers WHERE stream_id = ?1 AND shard_id = ?2 AND producer_id = ?3");
  Statement put_prod(db_->raw(),
                     "INSERT OR REPLACE INTO producers(stream_id, shard_id, producer_id, state) "
                     "VALUES(?1,?2,?3,?4)");
  const int64_t ts = static_cast<int64_t>(file.timestamp_nanos);

  // Results are stored by position in the file, whatever order CommitOrder visits the batches in,
  // so they line up with what was sent.
  fc.batches.assign(file.batches.size(), BatchResult{});
  for (size_t k : CommitOrder(file.batches)) {
    const CommitBatch& b = file.batches[k];
    BatchResult res;
    // The statements are prepared once and used for each batch. Reset has to come before the
    // binds, because SQLite refuses to bind to a statement that is still standing on a row.
    stream.Reset();
    stream.Bind(1, vci).Bind(2, int64_t{b.stream_id});
    auto srow = stream.Step();
    if (!srow.ok()) return srow.error();
    // The query is bound to the cluster, so a stream of another cluster gets the same outcome as a
    // deleted one.
    if (!*srow || stream.Int(0) != 0) {
      res.outcome = BatchOutcome::kStreamDeleted;
      fc.batches[k] = res;
      continue;
    }
    // A shard number past the count refuses the whole file, unlike a deleted stream, which costs
    // only its own batch. The results are cleared because the batches already placed are about to
    // be rolled back and must not be reported with offsets.
    if (b.shard_id >= static_cast<uint32_t>(stream.Int(1))) {
      fc.error = Errorf("shard %d of stream %d does not exist", b.shard_id, b.stream_id);
      fc.batches.clear();
      return fc;
    }
    shard.Reset();
    shard.Bind(1, int64_t{b.stream_id}).Bind(2, int64_t{b.shard_id});
    auto shrow = shard.Step();
    if (!shrow.ok()) return shrow.error();
    if (!*shrow) return Errorf("shard %d of stream %d has no offsets", b.shard_id, b.stream_id);
    const uint64_t next = static_cast<uint64_t>(shard.Int(0));
    // Offsets are stored signed: past INT64_MAX, the cast of next + b.count below would store a
    // negative number.
    if (b.count > static_cast<uint64_t>(INT64_MAX) - next) {
      fc.error = Errorf(
          "%d offsets after offset %d would pass the largest offset of shard %d of "
          "stream %d",
          b.count, next, b.shard_id, b.stream_id);
      fc.batches.clear();
      return fc;
    }
    res.log_start_offset = static_cast<uint64_t>(shard.Int(1));
    const int64_t first_ts = shard.Int(2);

    // A fetch offset of 0 or more is a condition: the batch is taken only if it lands exactly
    // there. With next at 500, a batch that says 500 goes on and one that says 480 is turned away.
    // A negative value sets no condition, which the streams in offset_preserving_ do not accept.
    // Either way only this batch is dropped.
    if ((b.shard_fetch_offset >= 0 && static_cast<uint64_t>(b.shard_fetch_offset) != next) ||
        (b.shard_fetch_offset < 0 && offset_preserving_.count(b.stream_id) != 0)) {
      res.outcome = BatchOutcome::kUnexpectedFetchOffset;
      fc.batches[k] = res;
      continue;
    }
    std::optional<ProducerState> pstate;
    if (b.producer_id >= 0) {
      get_prod.Reset();
      get_prod.Bind(1, int64_t{b.stream_id}).Bind(2, int64_t{b.shard_id}).Bind(3, b.producer_id);
      auto prow = get_prod.Step();
      if (!prow.ok()) return prow.error();
      if (*prow) pstate = ProducerState::Decode(get_prod.Text(0));
      // pstate is empty for a producer this shard has no row for. The state is written back after
      // each accepted batch, so several batches of one producer in a file are checked against each
      // other, in the order CommitOrder gives.
      SequenceCheck check = CheckSequence(pstate, b.producer_epoch, b.first_sequence, b.count);
      if (check.outcome != BatchOutcome::kSuccess) {
        res.outcome = check.outcome;
        // A duplicate is answered with the offset it was given the first time and adds nothing to
        // the shard.
        if (check.outcome == BatchOutcome::kDuplicate) res.offset = check.duplicate_offset;
        fc.batches[k] = res;
        continue;
      }
    }
    res.offset = next;
    res.outcome = BatchOutcome::kSuccess;
    set_shard.Reset();
    // With next at 500 and a count of 20, the batch takes offsets 500 to 519 and next_offset
    // becomes 520. first_ts is set once and then kept, 0 standing for not set, while last_ts takes
    // the time of the file committed last, even if that is earlier.
    set_shard.Bind(1, int64_t{b.stream_id})
        .Bind(2, int64_t{b.shard_id})
        .Bind(3, static_cast<int64_t>(next + b.count))
        .Bind(4, first_ts == 0 ? ts : first_ts)
        .Bind(5, ts);
    if (Error e = set_shard.Run()) return e;
    {
      add_batch.Reset();
      // batch_index is k, the place in the file and not the place in commit order, since
      // GetRecords hands it out to point into the file.
      add_batch.Bind(1, int64_t{b.stream_id})
          .Bind(2, int64_t{b.shard_id})
          .Bind(3, static_cast<int64_t>(next))
          .Bind(4, static_cast<int64_t>(b.count))
          .Bind(5, static_cast<int64_t>(file.file_id))
          .Bind(6, static_cast<int64_t>(k))
          .Bind(7, static_cast<int64_t>(b.uncompressed_size))
          .Bind(8, ts);
      if (Error e = add_batch.Run()) return e;
    }
    if (b.producer_id >= 0) {
      ProducerState st = pstate.value_or(ProducerState{});
      // Only an accepted batch gets this far, so the state moves on only with records that hold
      // offsets. The offset is recorded too, so that a later duplicate can be answered with it.
      RecordSequence(st, b.producer_epoch, b.first_sequence, b.count, next);
      put_prod.Reset();
      put_prod.Bind(1, int64_t{b.stream_id})
          .Bind(2, int64_t{b.shard_id})
          .Bind(3, b.producer_id)
          .Bind(4, st.Encode());
      if (Error e = put_prod.Run()) return e;
    }
    fc.batches[k] = res;
  }
  Statement ins(
      db_->raw(),
      "INSERT INTO files(file_id, vci, bucket_id, index_offset, index_length, file_index, "
      "timestamp_nanos, answer, digest) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)");
  // The row is written even if no batch was accepted, so that a retry hears the same outcomes and
  // cannot get offsets for a batch that was turned away.
  ins.Bind(1, static_cast<int64_t>(file.file_id))
      .Bind(2, vci)
      .Bind(3, int64_t{*bucket})
      .Bind(4, static_cast<int64_t>(file.index_offset))
      .Bind(5, static_cast<int64_t>(file.index_length))
      .Bind(6, *file_index)
      .Bind(7, ts)
      .Bind(8, EncodeAnswer(fc))
      .Bind(9, digest);
  if (Error e = ins.Run()) return e;
  // Comes last, when the rows of the file are in place for the hook to read. Its error aborts the
  // whole request, not just this file. A retry answered from the stored row does not reach it.
  if (on_commit_) {
    if (Error e = on_commit_(*db_, vci, file, fc, *file_index, *bucket)) return e;
  }
  return fc;
}

void Store::SetOffsetPreservingStreams(std::set<uint32_t> stream_ids) {
  std::lock_guard lock(mu_);
  offset_preserving_ = std::move(stream_ids);
}

// The hook runs with mu_ held and a transaction open. It has to work through the Database it is
// given and must not begin a transaction of its own, since SQLite does not nest BEGIN. What it
// writes is undone if the request fails later.
void Store::SetFileCommittedHook(FileCommittedHook hook) {
  std::lock_guard lock(mu_);
  on_commit_ = std::move(hook);
}

void Store::SetFileRefusedHook(FileRefusedHook hook) {
  std::lock_guard lock(mu_);
  on_refuse_ = std::move(hook);
}

// Passes a refused file to the hook only if its ID belongs to this cluster and names no committed
// file. PutFileBatch calls it after ROLLBACK TO, so a row in files can only be one that was
// committed apart from the refused attempt.
Error Store::TellRefused(const std::string& vci, const CommitFile& file) {
  if (!on_refuse_) return {};
  auto ours = FileAllocatedTo(vci, file.file_id);
  if (!ours.ok()) return ours.error();
  if (!*ours) return {};
  Statement known(db_->raw(), "SELECT 1 FROM files WHERE file_id = ?1");
  known.Bind(1, static_cast<int64_t>(file.file_id));
  auto r = known.Step();
  if (!r.ok()) return r.error();
  if (*r) return {};  // the ID names a committed file, which stays live
  return on_refuse_(*db_, vci, file);
}

// Commits if fn returns no error, otherwise rolls back. fn must not call a method that opens a
// Transaction, as the inner BEGIN would fail.
Error Store::WithTransaction(const std::function<Error(Database&)>& fn) {
  std::lock_guard lock(mu_);
  Transaction tx(db_.get());
  if (tx.begin_error()) return tx.begin_error();
  if (Error e = fn(*db_)) return e;
  return tx.Commit();
}

// Answers with one FileCommit per file, in the order given. A refused file keeps its place, with
// its error, and does not hold back the others. An error of the database returns before Commit,
// and then none of the files is committed. The answers are returned only after Commit, so no
// offset is reported that could still be rolled back.
Result<std::vector<FileCommit>> Store::PutFileBatch(const std::string& vci,
                                                    const std::vector<CommitFile>& files) {
  std::lock_guard lock(mu_);
  Transaction tx(db_.get());
  if (tx.begin_error()) return tx.begin_error();
  std::vector<FileCommit> out;
  for (const CommitFile& f : files) {
    // A file that fails leaves no trace of its batches: its changes roll back to this savepoint.
    if (Error e = db_->Exec("SAVEPOINT file")) return e;
    auto r = CommitOne(vci, f);
    if (!r.ok()) return r.error();
    if (r->error) {
      if (Error e = db_->Exec("ROLLBACK TO file")) return e;
      if (Error e = TellRefused(vci, f)) return e;
    }
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so it is released on both
    // paths. What TellRefused wrote after the rollback is kept.
    if (Error e = db_->Exec("RELEASE file")) return e;
    out.push_back(std::move(*r));
  }
  if (Error e = tx.Commit()) return e;
  return out;
}

// Returns where batches lie, not records: each pointer names a file, the batch's index in it and
// the place of the file's index, and buckets holds the URL for each bucket ID used. A deleted
// stream, or one of another cluster, gives kNotFound just as a missing shard does.
Result<RecordsAnswer> Store::GetRecords(const std::string& vci, uint32_t stream_id,
                                        uint32_t shard_id, uint64_t offset, uint64_t record_limit,
                                        uint64_t bytes_limit, uint32_t pointer_limit) {
  std::lock_guard lock(mu_);
  RecordsAnswer ans;
  Statement sh(db_->raw(),
               "SELECT s.first_offset, s.next_offset, s.first_ts, s.last_ts FROM shards s JOIN "
               "streams t ON t.stream_id = s.stream_id WHERE t.vci = ?1 AND s.stream_id = ?2 AND "
               "s.shard_id = ?3 AND t.deleted = 0");
  sh.Bind(1, vci).Bind(2, int64_t{stream_id}).Bind(3, int64_t{shard_id});
  auto row = sh.Step();
  if (!row.ok()) return row.error();
  if (!*row) return Error("shard not found", vt::core::Kind::kNotFound);
  ans.offsets = ShardOffsets{static_cast<uint64_t>(sh.Int(0)), static_cast<uint64_t>(sh.Int(1)),
                             sh.Int(2), sh.Int(3)};
  // Reading at or past the end is no error: the caller gets the shard's offsets and no pointers.
  if (offset >= ans.offsets.next_offset || pointer_limit == 0) return ans;

  // Start at the batch that holds the offset, when one does.
  VT_ASSIGN_OR_RETURN(uint64_t start, BatchStartHolding(stream_id, shard_id, offset));
  Statement q(db_->raw(),
              "SELECT b.first_offset, b.count, b.file_id, b.batch_index, b.uncompressed, "
              "f.index_offset, f.index_length, f.bucket_id, k.url FROM batches b "
              "JOIN files f ON f.file_id = b.file_id JOIN buckets k ON k.bucket_id = f.bucket_id "
              "WHERE b.stream_id = ?1 AND b.shard_id = ?2 AND b.first_offset >= ?3 "
              "ORDER BY b.first_offset LIMIT ?4");
  q.Bind(1, int64_t{stream_id})
      .Bind(2, int64_t{shard_id})
      .Bind(3, static_cast<int64_t>(start))
      .Bind(4, int64_t{pointer_limit});
  uint64_t records = 0, bytes = 0;
  for (;;) {
    auto r = q.Step();
    if (!r.ok()) return r.error();
    if (!*r) break;
    Pointer p;
    p.offset = static_cast<uint64_t>(q.Int(0));
    p.count = static_cast<uint64_t>(q.Int(1));
    p.file_id = static_cast<uint64_t>(q.Int(2));
    p.batch_index = static_cast<uint32_t>(q.Int(3));
    p.uncompressed_size = static_cast<uint64_t>(q.Int(4));
    p.index_offset = static_cast<uint64_t>(q.Int(5));
    p.index_length = static_cast<uint64_t>(q.Int(6));
    p.bucket_id = static_cast<uint32_t>(q.Int(7));
    p.shard_id = shard_id;
    ans.buckets[p.bucket_id] = q.Text(8);
    ans.pointers.push_back(p);
    records += p.count;
    bytes += p.uncompressed_size;
    // Tested after the pointer is added, so a batch larger than the limits is still returned and a
    // reader can get past it. With a bytes_limit of 100 and batches of 80, 50 and 10 bytes, the
    // first two come back, 130 bytes in all. Batches count whole, including records of the first
    // one that lie before the offset asked for.
    if (records >= record_limit || bytes >= bytes_limit) break;
  }
  return ans;
}

// A request with -1 for both ID and epoch asks for a grant; one with both at 0 or more asks to
// move an ID it holds to the next epoch; a mix is kInvalid. Each path either fills held with the
// row to raise or leaves it empty for a new ID. Refusals come back in the grant, while a returned
// error means the database failed.
Result<ProducerIDGrant> Store::InitProducerID(const std::string& vci,
                                              const ProducerIDRequest& req) {
  ProducerIDGrant out;
  const bool fresh = req.producer_id == -1 && req.epoch == -1;
  if (!fresh && (req.producer_id < 0 || req.epoch < 0)) {
    out.refused = ProducerIDRefusal::kInvalid;
    return out;
  }
  std::lock_guard lock(mu_);
  Transaction tx(db_.get());
  if (tx.begin_error()) return tx.begin_error();
  std::optional<std::pair<int64_t, int32_t>> held;  // the row to bump: ID and stored epoch
  if (!fresh) {
    Statement s(db_->raw(),
                "SELECT epoch FROM producer_ids WHERE producer_id = ?1 AND vci = ?2 AND "
                "transactional_id = ?3");
    s.Bind(1, req.producer_id).Bind(2, vci).Bind(3, req.transactional_id);
    auto row = s.Step();
    if (!row.ok()) return row.error();
    if (!*row) {
      out.refused = ProducerIDRefusal::kUnknownID;
      return out;
    }
    // With the stored epoch at 5, a request with 5 goes on and gets 6. One with 4 and no
    // transactional ID gets 5 again and changes nothing. With a transactional ID, 4 is stale, as
    // another request under the same name may have moved the epoch.
    if (s.Int(0) != req.epoch) {
      // An idempotent producer's ID is handed to it alone and only its own calls move the
      // epoch: the epoch just before the stored one is the call that moved it, sent again
      // because its answer was lost, and is given the epoch it moved to.
      if (req.transactional_id.empty() && int64_t{req.epoch} + 1 == s.Int(0)) {
        out.producer_id = req.producer_id;
        out.epoch = static_cast<int16_t>(s.Int(0));
        return out;
      }
      out.refused = ProducerIDRefusal::kStaleEpoch;
      return out;
    }
    held.emplace(req.producer_id, static_cast<int32_t>(s.Int(0)));
  } else if (!req.transactional_id.empty()) {
    Statement s(db_->raw(),
                "SELECT producer_id, epoch FROM producer_ids WHERE vci = ?1 AND "
                "transactional_id = ?2");
    // A transactional ID seen before gets its producer ID back at the next epoch, so an earlier
    // holder that asks with the old epoch is refused as stale. An unknown one leaves held empty
    // and gets a new ID below.
    s.Bind(1, vci).Bind(2, req.transactional_id);
    auto row = s.Step();
    if (!row.ok()) return row.error();
    if (*row) held.emplace(s.Int(0), static_cast<int32_t>(s.Int(1)));
  }
  if (held && held->second < kLastProducerEpoch) {
    Statement up(db_->raw(), "UPDATE producer_ids SET epoch = ?2 WHERE producer_id = ?1");
    if (Error e = up.Bind(1, held->first).Bind(2, int64_t{held->second + 1}).Run()) return e;
    out.producer_id = held->first;
    out.epoch = static_cast<int16_t>(held->second + 1);
  } else {
    // A new producer, or one whose epochs are used up: a new ID at epoch 0.
    if (held) {
      // The used-up row goes so that a transactional ID keeps a single row, as the lookup above
      // takes the first it finds. A later request with the old ID gets kUnknownID.
      Statement del(db_->raw(), "DELETE FROM producer_ids WHERE producer_id = ?1");
      if (Error e = del.Bind(1, held->first).Run()) return e;
    }
    auto before = NextCounter("producer_id", 1);
    if (!before.ok()) return before.error();
    Statement ins(db_->raw(),
                  "INSERT INTO producer_ids(producer_id, vci, transactional_id, epoch) "
                  "VALUES(?1, ?2, ?3, 0)");
    if (Error e = ins.Bind(1, *before + 1).Bind(2, vci).Bind(3, req.transactional_id).Run()) {
      return e;
    }
    out.producer_id = *before + 1;
    out.epoch = 0;
  }
  if (Error e = tx.Commit()) return e;
  return out;
}

// Takes no lock, since AddAgentKey does. The 20 random bytes give 40 hexadecimal digits, so a key
// has 44 characters with its prefix. It is returned only once its hash is stored.
Result<std::string> Store::NewAgentKey(const std::string& vci) {
  std::string key = "vtk_" + RandomHex(20);
  if (Error e = AddAgentKey(vci, key)) return e;
  return key;
}

// Applies gets, deletes and puts in order and in one transaction, so a get sees the puts before
// it. If expected_generation is given and differs from the current one, nothing runs and the
// answer is marked stale, with the current generation in it. Otherwise results has one entry per
// op, empty for puts and deletes, so that the two lists line up.
Result<KVAnswer> Store::KVOperations(const std::string& vci, int32_t ns,
                                     std::optional<uint64_t> expected_generation,
                                     const std::vector<KVOp>& ops, size_t answer_limit) {
  std::lock_guard lock(mu_);
  Transaction tx(db_.get());
  if (tx.begin_error()) return tx.begin_error();
  KVAnswer ans;
  Statement gen(db_->raw(), "SELECT gen FROM kvgen WHERE vci = ?1 AND ns = ?2");
  gen.Bind(1, vci).Bind(2, int64_t{ns});
  auto grow = gen.Step();
  if (!grow.ok()) return grow.error();
  // A missing row reads as generation 1, so the first change stores 2.
  ans.generation = *grow ? static_cast<uint64_t>(gen.Int(0)) : 1;
  if (expected_generation && *expected_generation != ans.generation) {
    ans.stale = true;
    return ans;
  }
  // Keys are compared as bytes; a prefix is matched on the leading bytes, never as a pattern.
  const char* where =
      " WHERE vci = ?1 AND ns = ?2 AND (?3 = 3 OR (?3 = 1 AND key = CAST(?4 AS BLOB)) OR "
      "(?3 = 2 AND substr(key, 1, length(CAST(?4 AS BLOB))) = CAST(?4 AS BLOB)))";
  // Both use the same filter, so a get and a delete with equal arguments meet the same keys. ?3
  // carries the number of the filter type, 1 for an exact key, 2 for a prefix and 3 for no filter,
  // so the enum's values must keep matching the SQL.
  Statement sel(db_->raw(), std::string("SELECT key, value FROM kvns") + where + " ORDER BY key");
  Statement del(db_->raw(), std::string("DELETE FROM kvns") + where);
  Statement cur(db_->raw(), "SELECT value FROM kvns WHERE vci = ?1 AND ns = ?2 AND key = ?3");
  Statement put(db_->raw(),
                "INSERT OR REPLACE INTO kvns(vci, ns, key, value) VALUES(?1, ?2, ?3, ?4)");
  bool changed = false;
  size_t answer_bytes = 0;
  for (const KVOp& op : ops) {
    std::vector<KVItem> items;
    switch (op.type) {
      case KVOpType::kGet: {
        sel.Reset();
        sel.Bind(1, vci).Bind(2, int64_t{ns}).Bind(3, int64_t{static_cast<int>(op.filter_type)});
        sel.BindBlob(4, op.filter);
        for (;;) {
          auto r = sel.Step();
          if (!r.ok()) return r.error();
          if (!*r) break;
          KVItem item{sel.Blob(0), sel.Blob(1)};
          // Every get of a batch may answer the same items again: the bound is on the whole.
          answer_bytes += sizeof(KVItem) + item.key.size() + item.value.size();
          // Returning here leaves tx uncommitted, so puts and deletes earlier in the batch are
          // undone too. The size of KVItem is counted as well, so that many tiny items also reach
          // the limit.
          if (answer_bytes > answer_limit) {
            return Error(
                vt::core::Sprintf("the key-value answer would pass %d bytes: ask for fewer items",
                                  answer_limit),
                vt::core::Kind::kResourceExhausted);
          }
          items.push_back(std::move(item));
        }
        break;
      }
      case KVOpType::kDelete: {
        del.Reset();
        del.Bind(1, vci).Bind(2, int64_t{ns}).Bind(3, int64_t{static_cast<int>(op.filter_type)});
        del.BindBlob(4, op.filter);
        if (Error e = del.Run()) return e;
        // A delete that matched nothing leaves the generation alone.
        if (sqlite3_changes(db_->raw()) > 0) changed = true;
        break;
      }
      case KVOpType::kPut:
        for (const KVItem& it : op.items) {
          cur.Reset();
          cur.Bind(1, vci).Bind(2, int64_t{ns}).BindBlob(3, it.key);
          auto r = cur.Step();
          if (!r.ok()) return r.error();
          // Putting the value that is already there writes nothing, so repeating a put does not
          // move the generation and make others stale.
          if (*r && cur.Blob(0) == it.value) continue;
          put.Reset();
          put.Bind(1, vci).Bind(2, int64_t{ns}).BindBlob(3, it.key).BindBlob(4, it.value);
          if (Error e = put.Run()) return e;
          changed = true;
        }
        break;
    }
    ans.results.push_back(std::move(items));
  }
  if (changed) {
    // One step for the whole batch: from generation 4, three puts that each change something give
    // 5. The answer carries the new number, which the caller can expect in its next call.
    ++ans.generation;
    Statement up(db_->raw(), "INSERT OR REPLACE INTO kvgen(vci, ns, gen) VALUES(?1, ?2, ?3)");
    if (Error e = up.Bind(1, vci)
                      .Bind(2, int64_t{ns})
                      .Bind(3, static_cast<int64_t>(ans.generation))
                      .Run()) {
      return e;
    }
  }
  if (Error e = tx.Commit()) return e;
  return ans;
}

// kv is a table apart from kvns: its keys are text and its writes move no generation. An absent
// key gives an empty optional, a stored empty value an optional that holds an empty string.
Result<std::optional<std::string>> Store::KVGet(const std::string& vci, const std::string& key) {
  std::lock_guard lock(mu_);
  Statement s(db_->raw(), "SELECT value FROM kv WHERE vci = ?1 AND key = ?2");
  s.Bind(1, vci).Bind(2, key);
  auto r = s.Step();
  if (!r.ok()) return r.error();
  if (!*r) return std::optional<std::string>();
  return std::optional<std::string>(s.Blob(0));
}

Error Store::KVPut(const std::string& vci, const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  Statement s(db_->raw(), "INSERT OR REPLACE INTO kv(vci, key, value) VALUES(?1, ?2, ?3)");
  return s.Bind(1, vci).Bind(2, key).BindBlob(3, value).Run();
}

// Deleting a key that is not there succeeds too, as the number of rows removed is not looked at.
Error Store::KVDelete(const std::string& vci, const std::string& key) {
  std::lock_guard lock(mu_);
  Statement s(db_->raw(), "DELETE FROM kv WHERE vci = ?1 AND key = ?2");
  return s.Bind(1, vci).Bind(2, key).Run();
}

Result<std::vector<std::pair<std::string, std::string>>> Store::KVList(const std::string& vci,
                                                                       const std::string& prefix) {
  std::lock_guard lock(mu_);
  // A range on the key instead of LIKE, so that no character of the prefix is a pattern.
  Statement s(db_->raw(),
              "SELECT key, value FROM kv WHERE vci = ?1 AND "
              "substr(CAST(key AS BLOB), 1, ?3) = CAST(?2 AS BLOB) "
              "ORDER BY key");
  // ?3 is the length in bytes, and the key is cast to a blob so that substr counts bytes as well.
  // On text it would count characters: a prefix of one two-byte character would be compared with
  // two characters of the key and miss.
  s.Bind(1, vci).Bind(2, prefix).Bind(3, static_cast<int64_t>(prefix.size()));
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto r = s.Step();
    if (!r.ok()) return r.error();
    if (!*r) break;
    out.emplace_back(s.Text(0), s.Blob(1));
  }
  return out;
}

}  // namespace tavix::store
