// Mirroring a source Kafka cluster: the replication jobs handed out for it and what their
// answers change here. The copy's progress is what the store committed, never a job's report.

#include <absl/strings/escaping.h>

#include <set>

#include "pkg/core/sprintf.h"
#include "tavix/jobs/job_service.h"
#include "tavix/server/forwarded_call.h"
#include "tavix/server/topic_config.h"

namespace tavix::jobs {

using store::Database;
using store::Statement;
using vt::core::Errorf;
using vt::core::Sprintf;

namespace {

struct MirroredTopic {
  std::string name;
  std::string source_id;  // 16 bytes, or empty for a fixed topic
  uint32_t stream_id = 0;
};

// The replication jobs of the cluster waiting or running: their kinds and the fetched
// partitions.
struct PendingMirrorJobs {
  std::set<int> kinds;
  std::set<std::pair<std::string, uint32_t>> fetched;
};

Result<PendingMirrorJobs> Pending(Database& db, const std::string& vci) {
  PendingMirrorJobs out;
  Statement s(db.raw(), "SELECT input FROM jobs WHERE vci = ?1 AND type = ?2");
  s.Bind(1, vci).Bind(2, int64_t{agentpoolpb::KYREL_JOB_TYPE});
  for (;;) {
    auto r = s.Step();
    if (!r.ok()) return r.error();
    if (!*r) break;
    agentpoolpb::JobInput j;
    if (!j.ParseFromString(s.Blob(0))) return Error("a stored job is unreadable");
    out.kinds.insert(j.kyrel_job().job_type());
    for (const auto& t : j.kyrel_job().fetch_job_input().topics()) {
      for (const auto& p : t.partitions()) out.fetched.insert({t.topic(), p.partitionid()});
    }
  }
  return out;
}

Result<std::vector<MirroredTopic>> Mirrored(Database& db, const std::string& vci) {
  std::vector<MirroredTopic> out;
  Statement s(db.raw(),
              "SELECT name, COALESCE(source_id, x''), stream_id FROM mirror_topics WHERE vci = ?1 "
              "AND stopped = 0 ORDER BY name");
  s.Bind(1, vci);
  for (;;) {
    auto r = s.Step();
    if (!r.ok()) return r.error();
    if (!*r) break;
    out.push_back({s.Text(0), s.Blob(1), static_cast<uint32_t>(s.Int(2))});
  }
  return out;
}

Result<bool> KnownMirror(Database& db, const std::string& vci, const std::string& name) {
  Statement s(db.raw(), "SELECT 1 FROM mirror_topics WHERE vci = ?1 AND name = ?2");
  s.Bind(1, vci).Bind(2, name);
  auto r = s.Step();
  if (!r.ok()) return r.error();
  return *r;
}

}  // namespace

Result<std::vector<MirrorOptions::Broker>> ParseMirrorBrokers(const std::string& list) {
  std::vector<MirrorOptions::Broker> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string item =
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t colon = item.rfind(':');
    if (colon == std::string::npos || colon == 0) return Errorf("invalid broker %q", item);
    std::string port = item.substr(colon + 1);
    char* end = nullptr;
    unsigned long n = std::strtoul(port.c_str(), &end, 10);
    if (port.empty() || *end != 0 || n < 1 || n > 65535) return Errorf("invalid broker %q", item);
    out.push_back({item.substr(0, colon), static_cast<int32_t>(n)});
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

Error JobService::MigrateMirror() {
  Error e = store_.WithTransaction([](Database& db) -> Error {
    Statement create(db.raw(),
                     "CREATE TABLE IF NOT EXISTS mirror_topics(vci TEXT NOT NULL, name TEXT NOT "
                     "NULL, source_id BLOB, stream_id INTEGER NOT NULL, stopped INTEGER NOT NULL "
                     "DEFAULT 0, PRIMARY KEY(vci, name))");
    return create.Run();
  });
  if (e) return e;
  return RefreshMirroredStreams();
}

Error JobService::RefreshMirroredStreams() {
  std::set<uint32_t> ids;
  Error e = store_.WithTransaction([&](Database& db) -> Error {
    Statement s(db.raw(), "SELECT stream_id FROM mirror_topics WHERE stopped = 0");
    for (;;) {
      auto r = s.Step();
      if (!r.ok()) return r.error();
      if (!*r) break;
      ids.insert(static_cast<uint32_t>(s.Int(0)));
    }
    return {};
  });
  if (e) return e;
  store_.SetOffsetPreservingStreams(std::move(ids));
  return {};
}

agentpoolpb::JobInput JobService::MirrorJob(agentpoolpb::KyrelJobType kind) const {
  const MirrorOptions& m = opts_.mirror;
  agentpoolpb::JobInput job;
  job.set_job_type(agentpoolpb::KYREL_JOB_TYPE);
  job.set_job_priority(agentpoolpb::PRIORITY_MEDIUM);
  job.set_job_slots(1);
  job.set_timeout_ms(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(m.job_timeout).count()));
  job.set_virtual_cluster_id(m.vci);
  auto* k = job.mutable_kyrel_job();
  k->set_job_type(kind);
  google::protobuf::RepeatedPtrField<agentpoolpb::KyrelSourceBroker>* brokers = nullptr;
  switch (kind) {
    case agentpoolpb::TOPIC_METADATA_JOB: {
      auto* in = k->mutable_topic_metadata_job_input();
      for (const auto& e : m.topic_expressions) in->add_topic_regexes(e);
      brokers = in->mutable_brokers();
      break;
    }
    case agentpoolpb::TOPIC_DELETE_JOB:
      brokers = k->mutable_topic_delete_job_input()->mutable_brokers();
      break;
    default:
      brokers = k->mutable_fetch_job_input()->mutable_brokers();
      break;
  }
  for (const auto& b : m.brokers) {
    auto* sb = brokers->Add();
    sb->set_host(b.host);
    sb->set_port(b.port);
  }
  return job;
}

// Creates a mirrored topic and records it; a topic of that name that is not a mirror is left
// alone. Returns whether it was created.
static Result<bool> CreateMirror(server::ControlPlane& cp, store::Store& st, const std::string& vci,
                                 const std::string& name, uint32_t partitions,
                                 std::map<std::string, std::string> config,
                                 const std::string& source_id, int64_t now,
                                 const std::function<void(const std::string&)>& log) {
  auto defaults = cp.TopicDefaultsOf(vci);
  if (!defaults.ok()) return defaults.error();
  defaults->FillConfig(config);
  // The stream and its record as a mirror in one transaction: a stream left without the record
  // would be taken for a topic of this cluster's own and never mirrored.
  std::optional<store::StreamInfo> created;
  Error e = st.WithTransaction([&](Database& db) -> Error {
    auto s = st.CreateStreamInTransaction(vci, name, partitions, config, now);
    if (!s.ok()) {
      return vt::core::Is(s.error(), vt::core::Kind::kAlreadyExists) ? Error() : s.error();
    }
    created = std::move(*s);
    Statement ins(db.raw(),
                  "INSERT OR REPLACE INTO mirror_topics(vci, name, source_id, stream_id, stopped) "
                  "VALUES(?1, ?2, ?3, ?4, 0)");
    ins.Bind(1, vci).Bind(2, name).Bind(4, int64_t{created->stream_id});
    if (!source_id.empty()) ins.BindBlob(3, source_id);
    return ins.Run();
  });
  if (e) return e;
  if (!created) {
    log(Sprintf("not mirroring %s: a topic of that name exists already", name));
    return false;
  }
  log(Sprintf("mirroring %s into stream %d with %d partitions", name, created->stream_id,
              partitions));
  return true;
}

Error JobService::ScheduleMirrorDiscovery() {
  const MirrorOptions& m = opts_.mirror;
  auto logger = [this](const std::string& line) { Log(line); };
  bool changed = false;
  for (const auto& [name, partitions] : m.fixed_topics) {
    bool known = false;
    if (Error e = store_.WithTransaction([&](Database& db) -> Error {
          auto k = KnownMirror(db, m.vci, name);
          if (!k.ok()) return k.error();
          known = *k;
          return {};
        })) {
      return e;
    }
    if (known) continue;
    auto created = CreateMirror(cp_, store_, m.vci, name, partitions, {}, "", NowNanos(), logger);
    if (!created.ok()) {
      if (changed) (void)RefreshMirroredStreams();
      return created.error();
    }
    changed |= *created;
  }
  if (changed) {
    if (Error e = RefreshMirroredStreams()) return e;
  }
  return store_.WithTransaction([&](Database& db) -> Error {
    auto pending = Pending(db, m.vci);
    if (!pending.ok()) return pending.error();
    if (!m.topic_expressions.empty() &&
        pending->kinds.count(agentpoolpb::TOPIC_METADATA_JOB) == 0) {
      if (Error e = EnqueueJob(db, MirrorJob(agentpoolpb::TOPIC_METADATA_JOB), {})) return e;
    }
    if (pending->kinds.count(agentpoolpb::TOPIC_DELETE_JOB) != 0) return {};
    auto mirrored = Mirrored(db, m.vci);
    if (!mirrored.ok()) return mirrored.error();
    agentpoolpb::JobInput job = MirrorJob(agentpoolpb::TOPIC_DELETE_JOB);
    auto* in = job.mutable_kyrel_job()->mutable_topic_delete_job_input();
    for (const MirroredTopic& t : *mirrored) {
      if (t.source_id.size() != 16) continue;  // a fixed topic: no ID to ask about
      in->add_topic_id(absl::Base64Escape(t.source_id));
      in->add_rsm_stream_id(t.stream_id);
    }
    if (in->topic_id_size() == 0) return {};
    return EnqueueJob(db, std::move(job), {});
  });
}

// Every mirrored partition has one fetch job of its own at a time. Jobs of one partition run
// one after another, each from where the last commit left off, while the partitions of a topic
// are copied side by side: a partition with nothing new, whose fetch the source may hold for
// its whole wait, holds up no other, and the write latency of one job overlaps the others'.
Error JobService::ScheduleMirrorFetches() {
  std::lock_guard plan(mirror_fetch_mu_);
  const MirrorOptions& m = opts_.mirror;
  std::vector<MirroredTopic> mirrored;
  std::set<std::pair<std::string, uint32_t>> fetched;
  if (Error e = store_.WithTransaction([&](Database& db) -> Error {
        auto pending = Pending(db, m.vci);
        if (!pending.ok()) return pending.error();
        fetched = std::move(pending->fetched);
        auto all = Mirrored(db, m.vci);
        if (!all.ok()) return all.error();
        mirrored = std::move(*all);
        return {};
      })) {
    return e;
  }
  for (const MirroredTopic& t : mirrored) {
    auto s = store_.StreamByID(m.vci, t.stream_id);
    if (!s.ok()) return s.error();
    if (!s->has_value() || (*s)->deleted) continue;
    for (uint32_t p = 0; p < (*s)->shard_count; ++p) {
      if (fetched.count({t.name, p}) != 0) continue;
      auto off = store_.Offsets(t.stream_id, p);
      if (!off.ok()) return off.error();
      agentpoolpb::JobInput job = MirrorJob(agentpoolpb::FETCH_JOB);
      auto* topic = job.mutable_kyrel_job()->mutable_fetch_job_input()->add_topics();
      topic->set_topic(t.name);
      auto* part = topic->add_partitions();
      part->set_partitionid(p);
      part->set_nextoffset(off->next_offset);
      if (Error e = store_.WithTransaction(
              [&](Database& db) { return EnqueueJob(db, std::move(job), {}); })) {
        return e;
      }
    }
  }
  return {};
}

Error JobService::ApplyMirror(const std::string& vci, const agentpoolpb::KyrelJobOutput& out) {
  auto logger = [this](const std::string& line) { Log(line); };
  if (out.has_topic_metadata_job_output()) {
    bool changed = false;
    for (const auto& state : out.topic_metadata_job_output().topicstate()) {
      // The source is an outside peer: a name or count this cluster's own topics may not have
      // is refused here, since a creation that fails would fail the whole answer, and with it
      // every other topic it reports, each time the job is handed out again. Only a valid name
      // is logged as it stands.
      if (server::ValidateTopicName(state.name())) {
        Log(Sprintf("not mirroring %q: this cluster takes no topic of that name", state.name()));
        continue;
      }
      if (state.error_fetching_topic_configs()) {
        Log(Sprintf("not mirroring %s yet: its configs could not be read", state.name()));
        continue;
      }
      bool known = false;
      if (Error e = store_.WithTransaction([&](Database& db) -> Error {
            auto k = KnownMirror(db, vci, state.name());
            if (!k.ok()) return k.error();
            known = *k;
            return {};
          })) {
        return e;
      }
      if (known) continue;
      // A count this cluster cannot create is refused likewise.
      if (state.num_partitions() <= 0 || state.num_partitions() > server::kMaxPartitions ||
          state.id().size() != 16) {
        Log(Sprintf("not mirroring %s: the source reports %d partitions", state.name(),
                    state.num_partitions()));
        continue;
      }
      std::map<std::string, std::string> config;
      for (const auto& c : state.configs()) {
        // A setting this cluster does not have, or a value it cannot take, is left out and the
        // topic gets this cluster's default; the value stays out of the log.
        if (server::ValidateTopicConfig(c.key(), c.value())) {
          Log(Sprintf("mirroring %s without its config %q: %s", state.name(), c.key(),
                      server::FindTopicConfig(c.key()) == nullptr
                          ? "this cluster has no such setting"
                          : "its value is not accepted here"));
          continue;
        }
        config[c.key()] = c.value();
      }
      auto created = CreateMirror(cp_, store_, vci, state.name(),
                                  static_cast<uint32_t>(state.num_partitions()), config, state.id(),
                                  NowNanos(), logger);
      if (!created.ok()) {
        // The mirrors made before it take only copies all the same.
        if (changed) (void)RefreshMirroredStreams();
        return created.error();
      }
      changed |= *created;
    }
    if (changed) return RefreshMirroredStreams();
    return {};
  }
  if (out.has_topic_delete_job_output()) {
    const auto& d = out.topic_delete_job_output();
    bool changed = false;
    Error e = store_.WithTransaction([&](Database& db) -> Error {
      Statement stop(db.raw(),
                     "UPDATE mirror_topics SET stopped = 1 WHERE vci = ?1 AND stream_id = ?2 AND "
                     "stopped = 0");
      for (int i = 0; i < d.topic_found_size() && i < d.rsm_stream_id_size(); ++i) {
        if (d.topic_found(i)) continue;
        stop.Reset();
        if (Error e2 = stop.Bind(1, vci).Bind(2, int64_t{d.rsm_stream_id(i)}).Run()) return e2;
        Log(Sprintf("source topic %s is gone: stream %d is no longer mirrored",
                    i < d.topic_id_size() ? d.topic_id(i) : "", d.rsm_stream_id(i)));
        changed = true;
      }
      return {};
    });
    if (e) return e;
    if (changed) return RefreshMirroredStreams();
    return {};
  }
  for (const auto& t : out.fetch_job_output().topics()) {
    for (const auto& p : t.partitions()) {
      if (!p.success()) {
        Log(Sprintf("mirror fetch of %s partition %d was refused", t.topic(), p.partitionid()));
      }
    }
  }
  return {};
}

}  // namespace tavix::jobs
