/*
 * Runs one Kafka client command per process. ExecKafkaCommand parses the options into a flag set
 * shared through one pointer, picks a function from the registry, and calls it with a context that
 * a signal cancels and a client built from the options. The command functions read their options
 * from the shared set, not from parameters, and mostly send their request through a helper that
 * puts a deadline on it. Failures end the process on the spot, some after partial results are
 * printed; a command that returns counts as a success, and its client is then closed.
 */
#include "services/agent/app/cli.h"

#include <absl/strings/str_split.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "kafkaproto/consumer_protocol.h"
#include "kafkaproto/generated/describe_groups_request.h"
#include "kafkaproto/generated/describe_groups_response.h"
#include "kafkaproto/generated/registry.h"
#include "pkg/core/sprintf.h"
#include "pkg/envvars/envvars.h"
#include "pkg/xflags/flag_set.h"
#include "pkg/xretry/retry.h"
#include "services/agent/app/agent_command.h"
#include "services/agent/app/app.h"
#include "zolvane/pkg/admin/admin.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/sasl/plain/plain.h"
#include "zolvane/pkg/sasl/scram/scram.h"
#include "zolvane/pkg/zir/compression.h"
#include "zolvane/pkg/zir/fetches.h"
#include "zolvane/pkg/zir/net.h"
#include "zolvane/pkg/zir/record.h"
#include "zolvane/pkg/zir/records.h"

namespace vt::app::kcmd {
namespace {

namespace zir = zolvane::zir;
namespace admin = zolvane::admin;
using ClientPtr = std::shared_ptr<zir::Client>;

// The warning in DeleteAllTopicsCmd prints the number 30 as a literal of its own, so a change here
// needs the same change there.
constexpr core::Duration kDeleteAllWait = std::chrono::seconds(30);
constexpr core::Duration kDefaultRequestTimeout = std::chrono::seconds(15);
// Counts the line break too: a line fails once it reaches 65536 characters without its break, so
// 65535 is the longest that is accepted.
constexpr size_t kConsoleLineLimit = 65536;

// Null until BuildKafkaCommandFlags has finished; after that it is neither replaced nor freed.
// There is no lock, and the set is built during start-up, before a command runs.
xflags::FlagSet* g_flags = nullptr;

// Builds the set on first use. Whatever BuildKafkaCommandFlags calls must stay away from this
// function and the accessors below, because the pointer is still null then and the two would call
// each other without end.
xflags::FlagSet& Flags() {
  if (g_flags == nullptr) BuildKafkaCommandFlags();
  return *g_flags;
}
// The app:: in these accessors is needed: a plain Str would find this function, which hides the
// one in the outer namespace.
const std::string& Str(const char* name) { return app::Str(Flags(), name); }
int64_t Int(const char* name) { return app::Int(Flags(), name); }
bool Bool(const char* name) { return app::Bool(Flags(), name); }
core::Duration Timeout() { return app::Dur(Flags(), "timeout"); }

// One request's deadline, derived from the run context (a signal still ends it at once); its
// timer is released when it goes out of scope.
class RequestDeadline {
 public:
  // A request to the bootstrap broker.
  explicit RequestDeadline(const core::Context& run)
      : RequestDeadline(run, Str("bootstrap-host"), Int("bootstrap-port")) {}
  // A request to the broker at host:port.
  RequestDeadline(const core::Context& run, std::string host, int64_t port)
      : run_(run), host_(std::move(host)), port_(port) {
    // The clock starts in the constructor, so an object is made right before its request; work
    // done in between uses up the request's time.
    auto d = core::WithTimeout(run, Timeout());
    ctx_ = d.first;
    cancel_ = d.second;
  }
  ~RequestDeadline() { cancel_(); }
  // A copy would hold the same cancel function, and the first of the two to be destroyed would end
  // the request of the other.
  RequestDeadline(const RequestDeadline&) = delete;
  RequestDeadline& operator=(const RequestDeadline&) = delete;

  const core::Context& ctx() const { return ctx_; }
  // Whether the deadline, not a signal, ended the request.
  bool Expired() const { return ctx_.IsDone() && !run_.IsDone(); }
  // The error to report: a request the deadline cut off names the broker that did not answer.
  core::Error Why(const core::Error& e) const {
    // An error that came before the deadline, such as a refused connection, or after a signal is
    // passed on unchanged. Call this only with an error in hand: once the deadline has passed,
    // even an empty `e` turns into "no answer from localhost:9092".
    if (!Expired()) return e;
    return core::Errorf("no answer from %s:%d within %v (-timeout)", host_, port_, Timeout());
  }

 private:
  core::Context run_;
  std::string host_;
  int64_t port_;
  core::Context ctx_;
  core::CancelFunc cancel_;
};

// A snapshot of the options, so it must be taken after parsing and after SASL_PASSWORD has been
// applied. The bootstrap host stays in it even when the client is meant for another broker, and
// zirClientOpts relies on that.
ClientSettings CurrentSettings() {
  ClientSettings s;
  s.bootstrap_host = Str("bootstrap-host");
  s.username = Str("username");
  s.password = Str("password");
  s.scram = Bool("scram");
  s.tls = Bool("tls");
  s.tls_client_cert_file = Str("tlsClientCertFile");
  s.tls_client_private_key_file = Str("tlsClientPrivateKeyFile");
  s.tls_server_ca_cert_file = Str("tlsServerCACertFile");
  s.request_timeout = Timeout();
  return s;
}

// The value of an option as text, the way the required-option check reads it.
std::string FlagText(const xflags::Flag& f) {
  // Only a string option can come out empty. A number or a switch left at its default gives "0" or
  // "false", so listing one as required does not force the user to give it.
  switch (f.type()) {
    case xflags::Flag::Type::kString:
      return f.string_value();
    case xflags::Flag::Type::kBool:
      return f.bool_value() ? "true" : "false";
    case xflags::Flag::Type::kInt:
      return std::to_string(f.int_value());
    case xflags::Flag::Type::kDuration:
      return core::Sprintf("%v", f.duration_value());
  }
  return "";
}

// An empty file is a success with an empty string; a caller for which that matters has to test for
// it, as zirClientOpts does for the CA file.
core::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return core::Errorf("read %s: %s", path, std::strerror(errno));
  return ss.str();
}

// Runs one admin request under its own deadline; a request the deadline cut off fails naming
// the broker that did not answer. `request` takes the admin client and the request's context.
template <class F>
auto Ask(const core::Context& ctx, const ClientPtr& cl, F&& request) {
  admin::Client adm(cl);
  RequestDeadline d(ctx);
  // The answer is wrapped twice: blockOn's result holds the result of the admin call, and either
  // can be the one that failed. Both errors go through Why, and the caller sees one result. `adm`
  // and `d` must live until blockOn returns, since the request uses them while it runs.
  auto r = zir::blockOn(request(adm, d.ctx()));
  using Answer = std::decay_t<decltype(*r)>;
  if (!r.ok()) return Answer(d.Why(r.error()));
  if (!r->ok()) return Answer(d.Why(r->error()));
  return std::move(*r);
}

// Writes by length and without a format, so a percent sign or a zero byte in a record or a name
// reaches the output as it is.
void Out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

void PrintBrokers(const std::vector<admin::BrokerDetail>& brokers) {
  for (const auto& b : brokers) {
    std::printf("%s", core::Sprintf("  %s:%d (NodeID: %d) [%s]\n", b.Host, b.Port, b.NodeID,
                                    b.Rack.value_or("UNKNOWN_RACK"))
                          .c_str());
  }
}

// The topics of an all-topics Metadata answer, internal ones dropped, by name.
std::vector<admin::TopicDetail> ListedTopics(const admin::Metadata& m) {
  std::vector<admin::TopicDetail> out;
  for (const auto& t : m.Topics) {
    // DeleteAllTopicsCmd deletes exactly the topics returned here, so this test also keeps
    // internal topics from being deleted.
    if (!t.IsInternal) out.push_back(t);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Topic < b.Topic; });
  return out;
}

void PrintTopics(const std::vector<admin::TopicDetail>& topics) {
  std::printf("Topic Details\n---------------\n");
  for (const auto& t : topics) {
    std::printf("%s", core::Sprintf("  %s: %v partition(s)\n", t.Topic, t.Partitions).c_str());
  }
}

// The topic is empty whenever the message is used, so %q shows a pair of quotes. The format must
// hold one verb for it.
void CheckTopicName(const char* format) {
  if (Str("topic").empty()) ExitError(format, Str("topic"));
}

// A Metadata answer names at least the broker that gave it; one naming none is what a cluster
// that requires authentication answers a client that has not authenticated.
core::Result<admin::Metadata> Usable(core::Result<admin::Metadata> m) {
  // A failed result passes through untouched, so the error of the request itself wins over the
  // message about missing brokers. The advice about credentials is given only if no password was
  // set; with one it would mislead.
  if (!m.ok() || !m->Brokers.empty()) return m;
  if (Str("password").empty()) {
    return core::Errorf(
        "the Metadata answer names no broker: the cluster may require SASL credentials "
        "(-username and -password, or SASL_USERNAME and SASL_PASSWORD)");
  }
  return core::Errorf("the Metadata answer names no broker");
}

// Fails unless the topic exists and, when one is named, has the partition.
core::Error CheckPartition(const core::Context& ctx, const ClientPtr& cl, const std::string& topic,
                           std::optional<int32_t> partition) {
  auto m = Usable(Ask(ctx, cl, [&](admin::Client& a, const core::Context& c) {
    return a.TopicMetadata(c, {topic});
  }));
  if (!m.ok()) return m.error();
  for (const auto& t : m->Topics) {
    if (t.Topic != topic) continue;
    // Tested before t.Err, so that the common case of a mistyped name gets a plain sentence in
    // place of the protocol error.
    if (t.ErrorCode == 3) {  // UNKNOWN_TOPIC_OR_PARTITION
      return core::Errorf("topic %q does not exist", topic);
    }
    if (t.Err) return core::Errorf("topic %q: %v", topic, t.Err);
    // Partitions are numbered from 0: with 3 of them, 2 passes and 3 is refused. Without a
    // partition only the topic is checked, which is what the console consumer asks for.
    if (partition && (*partition < 0 || *partition >= t.Partitions)) {
      return core::Errorf("topic %q has no partition %d (it has %d)", topic, *partition,
                          t.Partitions);
    }
    return {};
  }
  // An answer that skips the topic counts as a failure; taking it for existence would let the
  // caller go on to a poll that waits for nothing.
  return core::Errorf("topic %q is missing from the Metadata answer", topic);
}

// Every topic of a listing answered without an error.
core::Error TopicErrors(const admin::Metadata& m) {
  // Looks at internal topics as well, since callers run it on the whole answer before ListedTopics
  // drops them. One bad topic fails the listing, so a partial list is not taken for the full one.
  for (const auto& t : m.Topics) {
    if (t.Err) return core::Errorf("topic %s: %v", t.Topic, t.Err);
  }
  return {};
}

// ---- Commands ----

void BrokerMetadataCmd(const core::Context& ctx, const ClientPtr& cl) {
  auto m = Usable(
      Ask(ctx, cl, [&](admin::Client& a, const core::Context& c) { return a.BrokerMetadata(c); }));
  if (!m.ok()) ExitError("failed to fetch broker metadata: %v", m.error());
  std::printf("Broker Details\n---------------\n");
  PrintBrokers(m->Brokers);
}

void ListTopicsCmd(const core::Context& ctx, const ClientPtr& cl) {
  auto m = Usable(
      Ask(ctx, cl, [&](admin::Client& a, const core::Context& c) { return a.AllMetadata(c); }));
  if (!m.ok()) ExitError("failed to list topic, err: %v", m.error());
  if (core::Error e = TopicErrors(*m)) ExitError("failed to list topic, err: %v", e);
  PrintTopics(ListedTopics(*m));
}

void CreateTopicCmd(const core::Context& ctx, const ClientPtr& cl) {
  CheckTopicName("invalid kafka topic name %q");
  std::vector<std::pair<std::string, std::string>> configs;
  if (!Str("topic-cleanup-policy").empty()) {
    configs.emplace_back("cleanup.policy", Str("topic-cleanup-policy"));
  }
  auto r = Ask(ctx, cl, [&](admin::Client& a, const core::Context& c) {
    // The cast loses nothing: ExecKafkaCommand has already refused a partition count that does not
    // fit 32 bits.
    return a.CreateTopic(c, Str("topic"), static_cast<int32_t>(Int("partition-count")), 1, configs);
  });
  // Two levels can fail: the request as a whole, and the topic's own error inside an answer that
  // did arrive. Without the second test a refused topic would be reported as created.
  if (!r.ok()) ExitError("failed to create topic, err: %v", r.error());
  if (r->Err) ExitError("failed to create topic, err: %v", r->Err);
  std::printf("%s", core::Sprintf("created topic %q successfully, topic ID: %s\n", Str("topic"),
                                  admin::TopicIDString(r->ID))
                        .c_str());
}

// The first per-topic error of a DeleteTopics answer; a listed topic missing from the answer
// counts as not deleted.
core::Error FirstDeleteError(const std::vector<std::string>& asked,
                             const std::vector<admin::DeleteTopicResult>& results) {
  // Walks the topics asked for, not the results, because that is what brings a missing one to
  // light. The error reported is the first in the order asked, and results for other topics are
  // ignored.
  for (const auto& t : asked) {
    bool found = false;
    for (const auto& r : results) {
      if (r.Topic != t) continue;
      found = true;
      if (r.Err) return core::Errorf("topic %s: %v", t, r.Err);
    }
    if (!found) return core::Errorf("topic %s: missing from the DeleteTopics response", t);
  }
  return {};
}

void DeleteTopicCmd(const core::Context& ctx, const ClientPtr& cl) {
  CheckTopicName("invalid kafka topic name %q");
  std::vector<std::string> topics = {Str("topic")};
  auto r = Ask(ctx, cl,
               [&](admin::Client& a, const core::Context& c) { return a.DeleteTopics(c, topics); });
  if (!r.ok()) ExitError("failed to delete topic, err: %v", r.error());
  if (core::Error e = FirstDeleteError(topics, *r)) ExitError("failed to delete topic, err: %v", e);
  std::printf("%s", core::Sprintf("deleted topic %s successfully\n", Str("topic")).c_str());
}

void DeleteAllTopicsCmd(const core::Context& ctx, const ClientPtr& cl) {
  auto m = Usable(
      Ask(ctx, cl, [&](admin::Client& a, const core::Context& c) { return a.AllMetadata(c); }));
  if (!m.ok()) ExitError("failed to list topics, err: %v", m.error());
  // Comes before the list is printed and long before the delete: when the listing is in doubt,
  // nothing is removed.
  if (core::Error e = TopicErrors(*m)) ExitError("failed to list topics, err: %v", e);
  std::vector<admin::TopicDetail> listed = ListedTopics(*m);
  PrintTopics(listed);
  logging::PrintfRed("All listed topics will be deleted, waiting %v seconds before continuing...\n",
                     30);
  // The list and the warning have to be on the screen before the wait starts, since the wait is
  // the user's chance to interrupt.
  std::fflush(stdout);
  WaitOrDone(ctx, kDeleteAllWait, core::SystemClock());
  // A signal during the wait cancelled the run context: nothing is deleted.
  if (ctx.IsDone()) ExitError("failed to delete topics, err: %v", ctx.Err());
  // The names come from the list shown before the wait, so a topic created during those 30 seconds
  // is not deleted.
  std::vector<std::string> names;
  for (const auto& t : listed) names.push_back(t.Topic);
  auto r = Ask(ctx, cl,
               [&](admin::Client& a, const core::Context& c) { return a.DeleteTopics(c, names); });
  if (!r.ok()) ExitError("failed to delete topics, err: %v", r.error());
  if (core::Error e = FirstDeleteError(names, *r)) {
    ExitError("failed to delete topics, err: %v", e);
  }
  std::printf("All topics deleted\n");
}

void ApiVersionsCmd(const core::Context& ctx, const ClientPtr& cl) {
  auto r = Ask(ctx, cl, [&](admin::Client& a, const core::Context& c) { return a.ApiVersions(c); });
  if (!r.ok()) {
    ExitError(
        "failed to fetch API versions: %v, this usually means that the provided bootstrap "
        "host: %s:%d is inaccessible on the current network",
        r.error(), Str("bootstrap-host"), Int("bootstrap-port"));
  }
  if (r->empty()) {
    // An empty answer has the same cause as Metadata without brokers, so an empty Metadata is
    // passed to Usable just to get its message. It holds no broker, which makes Usable return an
    // error for certain.
    ExitError("failed to fetch API versions: %v", Usable(admin::Metadata{}).error());
  }
  Out("\nSupported APIs\n---------------\n");
  core::Error failed;
  for (const auto& b : *r) {
    Out(core::Sprintf("    Broker: %d\n", b.NodeID));
    if (b.Err) {
      Out(core::Sprintf("   error: %v\n", b.Err));
      // Keeps the first error only, and the loop goes on, so the brokers after a failing one are
      // still printed. The exit status then reports the failure.
      if (!failed) failed = core::Errorf("broker %d: %v", b.NodeID, b.Err);
      continue;
    }
    for (const auto& k : b.Keys) {
      Out(core::Sprintf("        %s [%d:%d]\n", std::string(kafkaproto::NameForKey(k.Key)), k.Min,
                        k.Max));
    }
  }
  // Every reachable broker is listed first; one that could not be asked fails the command.
  if (failed) ExitError("failed to fetch API versions: %v", failed);
}

// A config entry without a value (a sensitive one) prints as "_".
std::string ConfigValue(const admin::ConfigEntry& e) { return e.Value.value_or("_"); }

void DescribeBrokerConfigsCmd(const core::Context& ctx, const ClientPtr& cl) {
  auto r = Ask(ctx, cl, [&](admin::Client& a, const core::Context& c) {
    return a.DescribeConfigs(c, admin::kBrokerResource, "");
  });
  if (!r.ok()) ExitError("error describing broker configs: %v", r.error());
  // Checked in a pass of its own before the heading is printed, so a failing resource ends the
  // command without half a listing on standard output. DescribeTopicConfigsCmd works the same way.
  for (const auto& res : *r) {
    if (res.Err) ExitError("error describing broker configs: %v", res.Err);
  }
  Out("Brokers\n-------\n");
  for (const auto& res : *r) {
    for (const auto& e : res.Configs) Out(core::Sprintf("    %s=%s\n", e.Name, ConfigValue(e)));
  }
}

void DescribeTopicConfigsCmd(const core::Context& ctx, const ClientPtr& cl) {
  auto r = Ask(ctx, cl, [&](admin::Client& a, const core::Context& c) {
    return a.DescribeConfigs(c, admin::kTopicResource, Str("topic"));
  });
  if (!r.ok()) ExitError("error describing topic configs: %v", r.error());
  for (const auto& res : *r) {
    if (res.Err) ExitError("error describing topic configs: %v", res.Err);
  }
  Out("Topics\n-------\n");
  for (const auto& res : *r) {
    Out(core::Sprintf("Name=%s\n", res.Name));
    for (const auto& e : res.Configs) Out(core::Sprintf("    %s=%v\n", e.Name, ConfigValue(e)));
  }
}

// Takes the vector by value because it sorts it; the caller's list keeps its order. G needs the
// members Group and State.
template <class G>
void PrintGroups(std::vector<G> groups) {
  std::sort(groups.begin(), groups.end(), [](const G& a, const G& b) { return a.Group < b.Group; });
  Out("Groups\n-------\n");
  for (const auto& g : groups) Out(core::Sprintf("    %s::%s\n", g.Group, g.State));
}

void ListGroupsCmd(const core::Context& ctx, const ClientPtr& cl) {
  auto r = Ask(ctx, cl, [&](admin::Client& a, const core::Context& c) { return a.ListGroups(c); });
  if (!r.ok()) ExitError("error listing groups: %v", r.error());
  PrintGroups(*r);
}

// A consumer member's assignment as "topic:[0 1 2]" entries; other protocols' bytes are not
// read.
std::string AssignmentText(const std::string& protocol_type, std::string_view assignment) {
  // Partitions are sorted for display: topic "orders" with 2, 0, 1 gives " orders:[0 1 2]". Each
  // entry starts with a blank, which is why DescribeGroupsCmd puts none before the text. Bytes
  // that cannot be decoded become a note in the member's line and do not fail the command.
  if (protocol_type != "consumer" || assignment.empty()) return "";
  auto a = kafkaproto::DecodeAssignment(assignment);
  if (!a.ok()) return core::Sprintf(" (undecodable assignment: %v)", a.error());
  std::string out;
  for (const auto& tp : a->assigned) {
    std::vector<int32_t> parts = tp.partitions;
    std::sort(parts.begin(), parts.end());
    out += " " + tp.topic + ":[";
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? " " : "") + std::to_string(parts[i]);
    out += "]";
  }
  return out;
}

void DescribeGroupsCmd(const core::Context& ctx, const ClientPtr& cl) {
  // Sends a protocol request straight through the client rather than through Ask, so it has to
  // make its own deadline and call Why itself.
  auto req = std::make_shared<kafkaproto::DescribeGroupsRequest>();
  req->Groups = {Str("group")};
  RequestDeadline d(ctx);
  zir::RequestResult res = cl->RequestBlocking(d.ctx(), req);
  if (res.err) ExitError("error fetching offets: %v", d.Why(res.err));
  // The client hands back a general response. The cast gives null both for a missing response and
  // for one of another type, and the next test covers the two together.
  auto* resp = dynamic_cast<kafkaproto::DescribeGroupsResponse*>(res.resp.get());
  if (resp == nullptr)
    ExitError("error fetching offets: %v", core::Errorf("no DescribeGroups answer"));
  // A copy, so that the groups and, further down, the members of each can be sorted for a stable
  // output.
  std::vector<kafkaproto::DescribeGroupsResponse::DescribedGroup> groups = resp->Groups;
  for (const auto& g : groups) {
    if (core::Error e = zolvane::kerr::ErrorForCode(g.ErrorCode))
      ExitError("error fetching offets: %v", e);
  }
  std::sort(groups.begin(), groups.end(),
            [](const auto& a, const auto& b) { return a.GroupId < b.GroupId; });
  Out("Groups\n-------\n");
  for (auto& g : groups) {
    Out(core::Sprintf("    %s::%s\n", g.GroupId, g.GroupState));
    std::sort(g.Members.begin(), g.Members.end(),
              [](const auto& a, const auto& b) { return a.MemberId < b.MemberId; });
    for (const auto& m : g.Members) {
      Out(core::Sprintf("        member:%s client-id:%s host:%s%s\n", m.MemberId, m.ClientId,
                        m.ClientHost, AssignmentText(g.ProtocolType, m.MemberAssignment.view())));
    }
  }
}

void FetchOffsetsCmd(const core::Context& ctx, const ClientPtr& cl) {
  auto r = Ask(ctx, cl, [&](admin::Client& a, const core::Context& c) {
    return a.FetchOffsets(c, Str("group"));
  });
  if (!r.ok()) ExitError("error fetching offsets: %v", r.error());
  Out("Offsets\n-------\n");
  bool failed = false;
  for (const auto& p : *r) {
    if (p.Err) {
      failed = true;
      Out(core::Sprintf("    %s/%d error:%v\n", p.Topic, p.Partition, p.Err));
    } else {
      Out(core::Sprintf("    %s/%d:%d\n", p.Topic, p.Partition, p.Offset));
    }
  }
  // Every partition is printed first, the failed ones included. The exit is needed because a plain
  // return would end with status 0 from ExecKafkaCommand.
  if (failed) {
    std::fflush(stdout);
    std::exit(1);
  }
}

void CommitOffsetsCmd(const core::Context& ctx, const ClientPtr& cl) {
  CheckTopicName("invalid kafka topic name: %s");
  auto r = Ask(ctx, cl, [&](admin::Client& a, const core::Context& c) {
    return a.CommitOffset(c, Str("group"), Str("topic"), static_cast<int32_t>(Int("partition")),
                          Int("offset"));
  });
  if (!r.ok()) ExitError("error commiting offsets: %v", r.error());
  bool failed = false;
  for (const auto& p : *r) {
    // Accepted partitions print nothing: a commit that worked is silent, and only the rejected
    // ones are named.
    if (!p.Err) continue;
    failed = true;
    Out(core::Sprintf("error commiting partition: %d for topic: %s, err: %v\n", p.Partition,
                      p.Topic, p.Err));
  }
  // A rejected partition is a failure of the command, not a success.
  if (failed) {
    std::fflush(stdout);
    std::exit(1);
  }
}

// The default of -timestamp is 0, which is also a value the user may ask for. IsSet therefore
// decides, not the number: "-timestamp 0" sends 0, while leaving the flag out sends -1.
void ListOffsetsCmd(const core::Context& ctx, const ClientPtr& cl) {
  CheckTopicName("invalid kafka topic name: %s");
  // Without -timestamp: the latest offset of each partition, no lookup by time.
  const int64_t timestamp = Flags().IsSet("timestamp") ? Int("timestamp") : -1;
  auto r = Ask(ctx, cl, [&](admin::Client& a, const core::Context& c) {
    return a.ListOffsets(c, Str("topic"), timestamp);
  });
  if (!r.ok()) ExitError("error listing offsets after milli: %v", r.error());
  Out("Offsets\n-------\n");
  bool failed = false;
  for (const auto& p : *r) {
    if (p.Err) {
      failed = true;
      Out(core::Sprintf(" partition:%v error:%v\n", p.Partition, p.Err));
    } else {
      Out(core::Sprintf(" partition:%v offset:%v\n", p.Partition, p.Offset));
    }
  }
  if (failed) {
    std::fflush(stdout);
    std::exit(1);
  }
}

void AlterBrokerConfigCmd(const core::Context& ctx, const ClientPtr& cl) {
  auto r = Ask(ctx, cl, [&](admin::Client& a, const core::Context& c) {
    return a.AlterConfigs(c, admin::kBrokerResource, "",
                          {{Str("config-name"), Str("config-value")}});
  });
  if (!r.ok()) ExitError("failed to alter broker configuration: %v", r.error());
  // The answer carries one result per resource, each with its own error. The success line is
  // printed only after all of them have been looked at; AlterTopicConfigCmd follows the same
  // order.
  for (const auto& res : *r) {
    if (res.Err) ExitError("failed to alter broker configuration: %v", res.Err);
  }
  Out(core::Sprintf("successfully set broker config %s=%s\n", Str("config-name"),
                    Str("config-value")));
}

void AlterTopicConfigCmd(const core::Context& ctx, const ClientPtr& cl) {
  auto r = Ask(ctx, cl, [&](admin::Client& a, const core::Context& c) {
    return a.AlterConfigs(c, admin::kTopicResource, Str("topic"),
                          {{Str("config-name"), Str("config-value")}});
  });
  if (!r.ok()) ExitError("failed to alter topic configuration: %v", r.error());
  for (const auto& res : *r) {
    if (res.Err) {
      ExitError("failed to alter topic configuration: resource:%s, error:%s", res.Name,
                res.Err.message());
    }
  }
  Out(core::Sprintf("successfully set topic(%s) config %s=%s\n", Str("topic"), Str("config-name"),
                    Str("config-value")));
}

void DescribeLogDirsCmd(const core::Context& ctx, const ClientPtr& cl) {
  auto r = Ask(ctx, cl,
               [&](admin::Client& a, const core::Context& c) { return a.DescribeAllLogDirs(c); });
  if (!r.ok()) ExitError("error describing all log dirs: %v", r.error());
  // A first pass looks for errors in every directory of every broker, and only then does printing
  // start. The second pass takes the brokers by non-const reference because it sorts their
  // directories in place.
  for (const auto& b : *r) {
    for (const auto& dir : b.Dirs) {
      if (dir.Err) {
        ExitError("error describing all log dirs: %v",
                  core::Errorf("broker %d, %s: %v", b.NodeID, dir.Dir, dir.Err));
      }
    }
  }
  Out("DescribeAllLogDirs\n-------\n");
  for (auto& b : *r) {
    Out(core::Sprintf("  broker:%v\n", b.NodeID));
    std::sort(b.Dirs.begin(), b.Dirs.end(),
              [](const admin::LogDir& x, const admin::LogDir& y) { return x.Dir < y.Dir; });
    // The folder number is the position after sorting, not an id from the broker: "/b" and "/a"
    // print as folder 1 and folder 0. A new directory can shift the numbers.
    for (size_t i = 0; i < b.Dirs.size(); ++i) {
      Out(core::Sprintf("   folder:%v\n", i));
      for (const auto& t : b.Dirs[i].Topics) {
        Out(core::Sprintf("     topic:%v\n", t.Topic));
        for (const auto& p : t.Partitions) {
          Out(core::Sprintf("       partition:%v size:%v dir:%v\n", p.Partition, p.Size,
                            b.Dirs[i].Dir));
        }
      }
    }
  }
}

// Takes six arguments in this order: the name of the response, the error, the bootstrap host and
// port, then the advertised host and port. Both calls in DiagnoseConnectionCmd must keep to it.
constexpr const char* kUnreachableAdvertised =
    "failed to communicate with Agent returned as part of %s, err: %v, this usually means that "
    "the provided bootstrap host: %s:%d is accessible on the current network, but the URL that "
    "the Agent is advertising as its broker host/ip: %s:%d is not accessible on this network. If "
    "this is occurring during local development whilst running the Agent in a docker container, "
    "consider adding the following flag to the docker run command: --env "
    "\"VELLUMTIDE_PRIVATE_IP_OVERRIDE=127.0.0.1\" which will force the Agent to advertise its "
    "hostname/IP address as localhost for development purposes.";

// One broker-metadata request through a client whose only seed is that broker.
core::Error ProbeBroker(const core::Context& ctx, const std::string& host, int32_t port) {
  // A new client is built because the command's own could answer through the bootstrap broker and
  // prove nothing about this address. The settings still name the bootstrap host, so the login and
  // TLS rules stay those of the cluster.
  auto opts = zirClientOpts(CurrentSettings(), "diagnose-connection", host, port, Str("client-id"));
  if (!opts.ok()) ExitError("%s", opts.error().message());
  auto probe = zir::NewClient(std::move(*opts));
  if (!probe.ok()) ExitError("failed creating kafka client, err: %v", probe.error());
  core::Error failed;
  {
    // The inner block ends the admin client and the deadline before the client they use is closed.
    admin::Client adm(*probe);
    RequestDeadline d(ctx, host, port);
    auto m = zir::blockOn(adm.BrokerMetadata(d.ctx()));
    if (!m.ok()) failed = d.Why(m.error());
    // The test of `failed` comes first for a reason: when the outer result is an error there is no
    // inner one to look into. The error is returned rather than printed, because only the caller
    // knows which response gave the address.
    if (!failed && !m->ok()) failed = d.Why(m->error());
  }
  (void)(*probe)->CloseBlocking();
  return failed;
}

void DiagnoseConnectionCmd(const core::Context& ctx, const ClientPtr& cl) {
  // Lives outside the coroutine, which counts it up by reference on each try, so the total is
  // still there for the final message.
  int64_t attempts = 0;
  admin::Client adm(cl);
  // The coroutine uses its captures through this closure, so `attempt`, `adm` and `attempts` must
  // outlive every run of it. They do, because blockOn below returns only when the retries are
  // over.
  std::function<core::Task<core::Result<admin::Metadata>>()> attempt =
      [&]() -> core::Task<core::Result<admin::Metadata>> {
    // The first try is silent. The second prints "attempt number: 1", so the number counts the
    // tries already made.
    if (attempts > 0) {
      Out(core::Sprintf("Attempting to fetch Metadata from bootstrap broker, attempt number: %d\n",
                        attempts));
    }
    // Each attempt has its own deadline, so that a broker that never answers is retried.
    RequestDeadline d(ctx);
    core::Task<core::Result<admin::Metadata>> asked = adm.BrokerMetadata(d.ctx());
    core::Result<admin::Metadata> r = co_await std::move(asked);
    ++attempts;
    if (!r.ok()) co_return d.Why(r.error());
    co_return Usable(std::move(r));
  };
  auto retried = zir::blockOn(xretry::DoCtx<admin::Metadata>(
      ctx, attempt,
      {xretry::Attempts(static_cast<uint32_t>(Int("diagnose-retry-attempts"))),
       xretry::MaxDelay(std::chrono::seconds(5))}));
  // Joins the two levels into one result, so a retry run that failed and an answer that failed end
  // in the same message.
  core::Result<admin::Metadata> md =
      retried.ok() ? std::move(*retried) : core::Result<admin::Metadata>(retried.error());
  if (!md.ok()) {
    ExitError(
        "failed to fetch broker metadata: %v after %d attempts, this usually means that the "
        "provided bootstrap host: %s:%d is inaccessible on the current network",
        md.error(), attempts, Str("bootstrap-host"), Int("bootstrap-port"));
  }
  Out("\nBroker Details\n---------------\n");
  // Stops at the first broker that cannot be reached; those after it are not tried.
  for (const auto& b : md->Brokers) {
    PrintBrokers({b});
    if (core::Error e = ProbeBroker(ctx, b.Host, b.Port)) {
      ExitError(kUnreachableAdvertised, "Kafka Metadata response", e, Str("bootstrap-host"),
                Int("bootstrap-port"), b.Host, b.Port);
    }
    logging::PrintfGreen("    ACCESSIBLE ✅");
  }
  auto coord = Ask(ctx, cl, [&](admin::Client& a, const core::Context& c) {
    return a.FindGroupCoordinator(c, "diagnose-connection-group");
  });
  if (!coord.ok()) ExitError("error finding group coordinator: %v", coord.error());
  if (coord->Err) ExitError("error finding group coordinator: %v", coord->Err);
  Out(core::Sprintf("\nGroupCoordinator: %s:%d (NodeID: %d)\n", coord->Host, coord->Port,
                    coord->NodeID));
  // The coordinator may be a broker that was probed above. It is probed again because its address
  // comes from another response, and this one is what group members would connect to.
  if (core::Error e = ProbeBroker(ctx, coord->Host, coord->Port)) {
    ExitError(kUnreachableAdvertised, "FindCoordinator response", e, Str("bootstrap-host"),
              Int("bootstrap-port"), coord->Host, coord->Port);
  }
  logging::PrintfGreen("    ACCESSIBLE ✅");
}

void ProduceCmd(const core::Context& ctx, const ClientPtr& cl) {
  CheckTopicName("invalid kafka topic name %q");
  if (Str("records").empty()) ExitError("invalid kafka records to produce %q", Str("records"));
  // Kept beside the records, with the same index: values[i] is the text of recs[i]. The final loop
  // relies on this when it prints them together.
  std::vector<std::string> values = SplitRecords(Str("records"));
  std::vector<std::shared_ptr<zir::Record>> recs;
  for (const auto& v : values) {
    auto r = std::make_shared<zir::Record>();
    r->Key = Str("key");
    r->Value = v;
    r->Topic = Str("topic");
    recs.push_back(r);
  }
  // One deadline covers the whole batch, not each record.
  RequestDeadline d(ctx);
  zir::ProduceResults results = cl->ProduceSyncBlocking(d.ctx(), recs);
  for (const auto& res : results) {
    if (res.Err) ExitError("failed to produce, err: %v", d.Why(res.Err));
  }
  // Guards against a result list that is too short: an empty one has no error in it and would
  // otherwise pass as a success.
  if (results.size() != recs.size()) {
    ExitError("failed to produce, err: %v",
              core::Errorf("%d of %d records have a result", results.size(), recs.size()));
  }
  // Partition and offset are read from the records themselves, which the client shares through the
  // pointers and fills in while producing.
  for (size_t i = 0; i < recs.size(); ++i) {
    std::printf("%s", core::Sprintf("result: partition:%d offset:%d value:%q \n",
                                    recs[i]->Partition, recs[i]->Offset, values[i])
                          .c_str());
  }
}

void ConsoleProducerCmd(const core::Context& ctx, const ClientPtr& cl) {
  std::string hint =
      ConsoleHint(core::Sprintf("BOOTSTRAP_HOST=%s BOOTSTRAP_PORT=%d vellumtide cli "
                                "console-consumer -topic %s",
                                Str("bootstrap-host"), Int("bootstrap-port"), Str("topic")),
                  Str("username"), Str("password"));
  std::printf("%s",
              core::Sprintf("You can run a console-consumer in another terminal window with the "
                            "following command: %s\n\n",
                            hint)
                  .c_str());
  std::printf("%s", core::Sprintf("Every line you type will be produced as a record to topic: %s\n",
                                  Str("topic"))
                        .c_str());
  std::fflush(stdout);
  // Produce calls have their own limit (-timeout), apart from the run context: a signal does not
  // end the reading.
  const core::Context background = core::WithoutCancel(ctx);
  std::string line;
  for (;;) {
    line.clear();
    bool eof = true;
    // Declared outside the inner loop because it is needed after it. A last line without a line
    // break ends in EOF: it is still produced, and the check at the bottom then ends the session.
    int c;
    while ((c = std::fgetc(stdin)) != EOF) {
      eof = false;
      if (c == '\n') break;
      line.push_back(static_cast<char>(c));
      // The line with its line break must fit the reading buffer.
      if (line.size() >= kConsoleLineLimit) {
        ExitError("scanner error: %v", core::Errorf("token too long"));
      }
    }
    // fgetc returns EOF for a read error as well as for the end of input, and only ferror tells
    // them apart. Without it a broken input would look like a normal end.
    if (std::ferror(stdin))
      ExitError("scanner error: %v", core::Errorf("%s", std::strerror(errno)));
    if (eof && line.empty()) return;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // An empty line ends the session, just as the end of input does. The carriage return is
    // dropped first, so a blank line with a Windows line ending counts as empty too.
    if (line.empty()) return;
    auto rec = std::make_shared<zir::Record>();
    rec->Key = Str("key");
    rec->Value = line;
    rec->Topic = Str("topic");
    RequestDeadline d(background);
    // Waits for the broker before the next line is read, so records go out in the order typed and
    // a failure stops at the line that caused it.
    zir::ProduceResults res = cl->ProduceSyncBlocking(d.ctx(), {rec});
    if (core::Error e = res.FirstErr()) ExitError("failed to produce, err: %v", d.Why(e));
    if (c == EOF) return;
  }
}

// The first partition error of a poll, or none.
core::Error FirstPollError(const zir::Fetches& f) {
  std::vector<zir::FetchError> errs = f.Errors();
  return errs.empty() ? core::Error() : errs.front().Err;
}

void FetchCmd(const core::Context& ctx, const ClientPtr& cl) {
  CheckTopicName("invalid kafka topic name %q");
  // The number as typed is kept for the messages, while the client gets the clamped one: -7
  // becomes -2, and -1 or 12 stay as they are.
  const int64_t given = Int("offset");
  const int32_t partition = static_cast<int32_t>(Int("partition"));
  // Below -2 is the start of the partition, -1 its end.
  const int64_t at = given < -2 ? -2 : given;
  // The consumer waits silently for a topic or partition that is not there: ask first.
  if (core::Error e = CheckPartition(ctx, cl, Str("topic"), partition)) {
    ExitError("failed to fetch, err: %v", e);
  }
  std::map<std::string, std::map<int32_t, zir::Offset>> parts;
  parts[Str("topic")][partition] = zir::Offset{}.At(at);
  cl->AddConsumePartitions(parts);
  Out(core::Sprintf("consuming topic:%q partition:%d offset:%d\n", Str("topic"), partition, given));
  std::fflush(stdout);
  // One poll only, however many records the partition holds; what has arrived by the deadline
  // (nothing, past the end) is the answer.
  RequestDeadline d(ctx);
  zir::Fetches fetches = cl->PollRecordsBlocking(d.ctx(), 0);
  if (core::Error e = FirstPollError(fetches)) {
    // Running out of time with nothing fetched is an ordinary outcome: a note on standard error
    // and a normal return. An error before the deadline, or one that came along with records,
    // fails the command.
    if (!d.Expired() || !fetches.Empty()) ExitError("failed to fetch, err: %v", e);
    std::fprintf(
        stderr, "%s",
        core::Sprintf("no record from offset %d within %v (-timeout)\n", given, Timeout()).c_str());
    return;
  }
  // A record without a key or value prints as an empty string, so a missing value and an empty one
  // look the same here.
  fetches.EachRecord([](zir::Record* r) {
    Out(core::Sprintf("result: partition:%d offset:%d key:%q value:%q\n", r->Partition, r->Offset,
                      r->Key.value_or(""), r->Value.value_or("")));
  });
}

void ConsoleConsumerCmd(const core::Context& ctx, const ClientPtr& cl) {
  // The consumer waits silently for a topic that is not there: ask first.
  if (core::Error e = CheckPartition(ctx, cl, Str("topic"), std::nullopt)) {
    if (ctx.IsDone()) return;  // a signal: a normal end
    ExitError("failed to fetch, err: %v", e);
  }
  // The client starts at the end of each partition (its reset offset; see zirClientOpts).
  cl->AddConsumeTopics({Str("topic")});
  std::string hint =
      ConsoleHint(core::Sprintf("BOOTSTRAP_HOST=%s BOOTSTRAP_PORT=%d vellumtide kcmd "
                                "console-producer -topic %s",
                                Str("bootstrap-host"), Int("bootstrap-port"), Str("topic")),
                  Str("username"), Str("password"));
  Out(core::Sprintf(
      "You can run a console-producer in another terminal window with the following command: "
      "%s\n\n",
      hint));
  Out(
      core::Sprintf("Every new record written to topic: %s will be printed below (ctrl + c then "
                    "ctrl+d to exit)\n",
                    Str("topic")));
  std::fflush(stdout);
  for (;;) {
    // Uses the run context itself and no deadline, since a quiet topic is not a failure: the poll
    // may wait until a record or a signal comes.
    zir::Fetches fetches = cl->PollRecordsBlocking(ctx, 0);
    // Both conditions below must hold for a normal end. A real fetch error that arrives just as
    // the user interrupts is not the context's own error and is still reported.
    if (core::Error e = FirstPollError(fetches)) {
      // A signal cancelled the run context: a normal end.
      if (ctx.IsDone() && core::Is(e, ctx.Err())) return;
      ExitError("failed to fetch, err: %v", e);
    }
    fetches.EachRecord([](zir::Record* r) {
      Out(core::Sprintf("[%s::%d] %s\n", r->Topic, r->Partition, r->Value.value_or("")));
    });
    std::fflush(stdout);
  }
}

// Ignores both arguments. ExecKafkaCommand treats it like the other commands up to the banner,
// which it leaves out, so a client is built for it too.
void UpdateCmd(const core::Context&, const ClientPtr&) {
  // There is no installer to fetch and no key to verify one with: nothing is downloaded or run.
  ExitError("update failed: %v",
            core::Errorf("updating in place is not supported by this build; install a new "
                         "release instead"));
}

// One row per command: its function and the options that must not be empty, checked in the order
// given. Each option named here has to be defined in BuildKafkaCommandFlags, because the check
// uses the looked-up flag without a null test. The map sorts by name, and the usage lists the
// commands in that order.
std::map<std::string, registeredCommand> BuildRegistry() {
  const std::vector<std::string> hp = {"bootstrap-host", "bootstrap-port"};
  auto with = [&hp](std::vector<std::string> more) {
    std::vector<std::string> v = hp;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  std::map<std::string, registeredCommand> m;
  m["broker-metadata"] = {BrokerMetadataCmd, hp};
  m["list-topics"] = {ListTopicsCmd, hp};
  m["create-topic"] = {CreateTopicCmd,
                       with({"topic", "topic", "topic-cleanup-policy", "partition-count"})};
  m["delete-topic"] = {DeleteTopicCmd, with({"topic"})};
  m["delete-all-topics-unsafe"] = {DeleteAllTopicsCmd, hp};
  m["produce"] = {ProduceCmd, with({"topic", "key", "records"})};
  m["console-producer"] = {ConsoleProducerCmd, with({"topic"})};
  m["update"] = {UpdateCmd, {}};
  m["api-versions"] = {ApiVersionsCmd, hp};
  m["describe-broker-configs"] = {DescribeBrokerConfigsCmd, hp};
  m["describe-topic-configs"] = {DescribeTopicConfigsCmd, with({"topic"})};
  m["alter-broker-config"] = {AlterBrokerConfigCmd, with({"config-name", "config-value"})};
  m["alter-topic-config"] = {AlterTopicConfigCmd, with({"config-name", "config-value", "topic"})};
  m["list-groups"] = {ListGroupsCmd, hp};
  m["describe-groups"] = {DescribeGroupsCmd, with({"group"})};
  m["fetch-offsets"] = {FetchOffsetsCmd, with({"group"})};
  m["commit-offsets"] = {CommitOffsetsCmd, with({"topic", "offset", "partition", "group"})};
  m["list-offsets"] = {ListOffsetsCmd, with({"topic", "timestamp"})};
  m["describe-log-dirs"] = {DescribeLogDirsCmd, hp};
  m["fetch"] = {FetchCmd, with({"topic", "offset", "partition"})};
  m["console-consumer"] = {ConsoleConsumerCmd, with({"topic"})};
  m["diagnose-connection"] = {DiagnoseConnectionCmd,
                              with({"client-id", "diagnose-retry-attempts"})};
  return m;
}

}  // namespace

// Built on the first call and not freed, so the reference ExecKafkaCommand keeps to a row holds
// for the whole run.
const std::map<std::string, registeredCommand>& registeredCommands() {
  static const auto* m = new std::map<std::string, registeredCommand>(BuildRegistry());
  return *m;
}

void BuildKafkaCommandFlags() {
  // A second call does nothing. RunCommand builds the set at start-up and ExecKafkaCommand calls
  // again to be independent of that, so the environment defaults are those of the first call.
  if (g_flags != nullptr) return;
  auto* f = new xflags::FlagSet("kcmd", xflags::FlagSet::OnError::kExit);
  // The help and the usage list the commands of the registry, the one table of them.
  std::string names;
  for (const auto& [name, _] : registeredCommands()) names += (names.empty() ? "" : ", ") + name;
  f->String("type", "", "[" + names + "]");
  f->String("topic", "", "topic name");
  f->String("topic-cleanup-policy", "delete",
            "Kafka topic cleanup policy, one of: [delete, compact]");
  f->String("key", "hello", "key to use for the produced kafka records");
  f->String("records", "", "double comma (`,,`) separated strings to produce as records");
  f->Int("offset", 0, "offset to consume from (optional)");
  f->Int("partition", 0, "partition to consume (optional)");
  f->Int("partition-count", 1, "partition count to create (optional)");
  f->String("config-name", "", "name of configuration to update");
  f->String("config-value", "",
            "new configuration value to set for configuration specified by config-name");
  f->String("group", "", "group to perform an operation on");
  f->Bool("tls", false, "dial with TLS or not");
  f->String("tlsClientCertFile", "",
            "path to the X.509 certificate file in PEM format for the client");
  f->String("tlsClientPrivateKeyFile", "",
            "path to the X.509 private key file in PEM format for the client");
  f->String("tlsServerCACertFile", "",
            "path to the X.509 certificate file in PEM format for the server certificate "
            "authority. If not specified, the host's root certificate pool will be used for "
            "server certificate verification.");
  f->Int("timestamp", 0, "timestamp to use for the `list-offsets` request type");
  f->String("client-id", "kcmd", "client-id to pass along to kafka");
  f->Bool("scram", false, "uses scram authentication (plain by default)");
  f->Int("diagnose-retry-attempts", 2, "number of retry attempts for diagnose-connection");
  f->DurationFlag("timeout", kDefaultRequestTimeout,
                  "how long each request may wait for its answer (fetch: for records) before "
                  "the command fails");
  // The environment is read here, while the set is built, not when the option is used. An option
  // on the command line still overrides it.
  f->String("bootstrap-host", envvars::DefaultStringOrEnv("localhost", "BOOTSTRAP_HOST"),
            "kafka bootstrap host");
  f->Int("bootstrap-port", envvars::DefaultIntOrEnv(9092, "BOOTSTRAP_PORT"),
         "kafka bootstrap port");
  f->String("username", envvars::DefaultStringOrEnv("", "SASL_USERNAME"),
            "username for SASL authentication");
  // SASL_PASSWORD is applied after parsing: as a default it would show in the -h listing.
  f->String("password", "", "password for SASL authentication");
  f->SetOutput(&std::cerr);
  f->SetUsagePreface(UsageText());
  // Assigned last, so a set without all its flags is not visible through the pointer.
  g_flags = f;
}

// Looks for both words anywhere in the name, in either order and in lower case only. A match
// changes two things in zirClientOpts: credentials become mandatory and TLS is used without -tls.
bool isVellumtideServerless(const std::string& host) {
  return host.find("serverless") != std::string::npos &&
         host.find("vellumtide") != std::string::npos;
}

// Three outcomes: an error, an empty optional when no path is given, or a state with what was
// read. Certificate and key come as a pair, so either one alone is refused before any file is
// opened.
core::Result<std::optional<kafka::server::TLSState>> maybeParseTLSState(
    const std::string& cert_path, const std::string& key_path, const std::string& ca_path) {
  if (!cert_path.empty() && key_path.empty()) {
    return core::Errorf(
        "tlsClientPrivateKeyFile flag is required when tlsClientCertFile is specified. Please "
        "provide a valid server private key file.");
  }
  if (cert_path.empty() && !key_path.empty()) {
    return core::Errorf(
        "tlsClientCertFile flag is required when tlsClientPrivateKeyFile is specified. Please "
        "provide a valid server certificate file.");
  }
  std::optional<kafka::server::TLSState> st;
  // After the two checks above, both paths are set or neither is, so testing one is enough.
  if (!cert_path.empty()) {
    auto cert = ReadFile(cert_path);
    if (!cert.ok()) {
      return core::Errorf("error reading server certificate file '%s': %w", cert_path,
                          cert.error());
    }
    auto key = ReadFile(key_path);
    if (!key.ok()) {
      return core::Errorf("error reading server private key file '%s': %w", key_path, key.error());
    }
    st.emplace();
    st->PublicPEM = std::move(*cert);
    st->PrivatePEM = std::move(*key);
  }
  if (!ca_path.empty()) {
    auto ca = ReadFile(ca_path);
    if (!ca.ok()) {
      return core::Errorf("error reading server certificate file '%s': %w", ca_path, ca.error());
    }
    // A CA without a client certificate is allowed. The state then holds no key pair, and a reader
    // has to test its members one by one.
    if (!st) st.emplace();
    st->CertAuthorityPEM = std::move(*ca);
  }
  return st;
}

core::Result<std::vector<zir::Opt>> zirClientOpts(const ClientSettings& s,
                                                  const std::string& command,
                                                  const std::string& host, int32_t port,
                                                  const std::string& client_id) {
  std::vector<zir::Opt> opts;
  opts.push_back(zir::SeedBrokers({core::Sprintf("%s:%d", host, port)}));
  opts.push_back(zir::ProducerBatchCompression({zir::NoCompression()}));
  opts.push_back(zir::RequestRetries(2));
  opts.push_back(zir::RecordRetries(2));
  opts.push_back(zir::FetchMaxWait(std::chrono::seconds(5)));
  opts.push_back(zir::ClientID(client_id));
  // A broker that accepts the connection and never answers is given up on within the request's
  // deadline, not the client's own, longer one (the client takes at least 1 s).
  if (s.request_timeout) {
    opts.push_back(zir::RequestTimeoutOverhead(
        std::max<core::Duration>(*s.request_timeout, std::chrono::seconds(1))));
  }
  // The command's name matters only here. A client made for any other name, the probes of
  // diagnose-connection included, gets neither topic creation nor the reset offset.
  if (command == "produce" || command == "console-producer") {
    opts.push_back(zir::AllowAutoTopicCreation());
  } else if (command == "console-consumer") {
    opts.push_back(zir::ConsumeResetOffset(zir::Offset{}.AtEnd()));
  }
  // Judged by the bootstrap host and not by `host`: a probe dials an address that a broker
  // advertised, and it must log in and use TLS the same way as the first connection.
  const bool serverless = isVellumtideServerless(s.bootstrap_host);
  if (serverless && (s.username.empty() || s.password.empty())) {
    return core::Errorf(
        "SASL -username and -password flags must be provided when connecting to Vellumtide "
        "serverless clusters. Alternatively, the SASL_USERNAME and SASL_PASSWORD environment "
        "variables must be set");
  }
  // The password decides: a user name alone is left unused and the client connects without SASL.
  // With a password, -scram picks SHA-512 over plain.
  if (!s.password.empty()) {
    if (s.scram) {
      zolvane::sasl::scram::Auth a;
      a.User = s.username;
      a.Pass = s.password;
      opts.push_back(zir::SASL({a.AsSha512Mechanism()}));
    } else {
      zolvane::sasl::plain::Auth a;
      a.User = s.username;
      a.Pass = s.password;
      opts.push_back(zir::SASL({a.AsMechanism()}));
    }
  }
  // The certificate options are read only inside this branch, so without -tls or a serverless host
  // they have no effect and their files are not opened.
  if (s.tls || serverless) {
    auto st = maybeParseTLSState(s.tls_client_cert_file, s.tls_client_private_key_file,
                                 s.tls_server_ca_cert_file);
    if (!st.ok()) return st.error();
    // No file was named, so the client dials with its default TLS settings.
    if (!st->has_value()) {
      opts.push_back(zir::DialTLS());
    } else {
      const kafka::server::TLSState& t = **st;
      zir::TLSConfig tc;
      if (t.PublicPEM && t.PrivatePEM) {
        // The pair is tried in a configuration of its own, whose result is thrown away. That way a
        // bad certificate or key is reported here, under its own message, and not mixed up with a
        // CA problem or a failed connection.
        zir::TLSConfig pair;
        pair.cert_pem = *t.PublicPEM;
        pair.key_pem = *t.PrivatePEM;
        auto checked = zir::NewTLSContext(pair);
        if (!checked.ok()) return core::Errorf("couldn't set up client cert: %v", checked.error());
        tc.cert_pem = *t.PublicPEM;
        tc.key_pem = *t.PrivatePEM;
      }
      if (t.CertAuthorityPEM) {
        // An empty root set would leave the client on the system's roots: a CA file that holds
        // nothing trusts no server instead.
        if (t.CertAuthorityPEM->empty()) {
          return core::Errorf("error reading server certificate file '%s': it holds no certificate",
                              s.tls_server_ca_cert_file);
        }
        tc.ca_pem = *t.CertAuthorityPEM;
      }
      opts.push_back(zir::DialTLSConfig(std::move(tc)));
    }
  }
  return opts;
}

// Also called while the flag set is being built, so it may use the registry but none of the option
// accessors.
std::string UsageText() {
  std::string out = "Usage: vellumtide kcmd sub-command [options]\nAvailable sub-commands:\n";
  for (const auto& [name, _] : registeredCommands()) out += "    " + name + "\n";
  out += "\n";
  return out;
}

// "a,,b" gives two records, while "a,b" stays one, so a single comma can be part of a value. Empty
// pieces are kept: "a,," gives "a" and an empty record.
std::vector<std::string> SplitRecords(const std::string& records) {
  return absl::StrSplit(records, ",,");
}

// Prints a placeholder where the password belongs, so that it does not land on the screen for the
// user to copy around. Either credential on its own is enough to bring in both variables.
std::string ConsoleHint(const std::string& command_line, const std::string& username,
                        const std::string& password) {
  if (username.empty() && password.empty()) return command_line;
  return core::Sprintf("SASL_USERNAME=%s SASL_PASSWORD=%s %s", username, "<password>",
                       command_line);
}

// Returns when the time is up or when `ctx` ends, whichever is first, and does not say which: the
// caller has to ask its own context, as DeleteAllTopicsCmd does. The final cancel releases the
// timer.
void WaitOrDone(const core::Context& ctx, core::Duration wait, core::Clock& clock) {
  auto [wctx, cancel] = core::WithTimeout(ctx, wait, clock);
  wctx.Done().WaitBlocking();
  cancel();
}

int ExecKafkaCommand(const std::vector<std::string>& argv) {
  // Red messages are written apart from stdio: every line leaves at once to keep the order.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  BuildKafkaCommandFlags();
  // The vector still holds the program and the word "cli" or "kcmd", so a size of 2 means that
  // nothing followed. The usage is shown with status 1.
  if (argv.size() == 2) {
    std::printf("%s", UsageText().c_str());
    std::fflush(stdout);
    std::exit(1);
  }
  const auto& commands = registeredCommands();
  // Options may come before and after the command's name; parse failures and help end the
  // process in the parser.
  std::string name;
  // The min keeps the start of the range inside a vector with fewer than two entries.
  std::vector<std::string> args(argv.begin() + std::min<size_t>(2, argv.size()), argv.end());
  (void)Flags().Parse(args);
  // A copy, because the second parse below replaces what Args returns. For "-topic a fetch -offset
  // 5" the first parse stops at "fetch", and the second one reads "-offset 5" into the same set.
  const std::vector<std::string> rest = Flags().Args();
  if (!rest.empty() && commands.count(rest.front()) > 0) {
    name = rest.front();
    (void)Flags().ParseFlagsOnly(std::vector<std::string>(rest.begin() + 1, rest.end()));
  } else if (!rest.empty() && !Flags().IsSet("type")) {
    // A word where the command's name goes that names none.
    std::printf("%s", UsageText().c_str());
    ExitError("invalid kcmd subcommand");
  } else {
    (void)Flags().ParseFlagsOnly(rest);
  }
  // Numbers the commands narrow to 32 bits must fit them, or 4294967296 would name partition 0;
  // the retry count is unsigned. A value out of range is a parse failure like any other.
  const struct {
    const char* name;
    int64_t min, max;
  } ranges[] = {
      {"partition", INT32_MIN, INT32_MAX},
      {"partition-count", INT32_MIN, INT32_MAX},
      {"bootstrap-port", INT32_MIN, INT32_MAX},
      {"diagnose-retry-attempts", 0, UINT32_MAX},
  };
  // Runs after both parses, so it sees the final values whichever side of the command they stood
  // on. The casts to 32 bits in the commands rely on it. Status 2 marks a bad option, as against 1
  // for a command that failed.
  for (const auto& r : ranges) {
    if (Int(r.name) < r.min || Int(r.name) > r.max) {
      std::cerr << "invalid value \"" << Int(r.name) << "\" for flag -" << r.name
                << ": parse error\n"
                << Flags().UsageText();
      std::exit(2);
    }
  }
  // With a limit of zero or less, every request would be past its deadline before it was sent.
  if (Timeout() <= core::Duration::zero()) {
    std::cerr << "invalid value \"" << core::Sprintf("%v", Timeout())
              << "\" for flag -timeout: the time a request may take must be above zero\n"
              << Flags().UsageText();
    std::exit(2);
  }
  if (!Flags().IsSet("password")) {
    // The option wins over the variable, and an empty variable counts as not set. This must happen
    // before CurrentSettings is called, or the client would be built without the password.
    std::string env_password = envvars::DefaultStringOrEnv("", "SASL_PASSWORD");
    if (!env_password.empty()) (void)Flags().MutableLookup("password")->Set(env_password);
  }
  // No command word was given, so -type has to name one; left at its empty default it matches
  // nothing and ends in the usage. From here on the name is known to be in the registry, and the
  // lookup with at() cannot throw.
  if (name.empty()) {
    name = Str("type");
    if (commands.count(name) == 0) {
      std::printf("%s", UsageText().c_str());
      ExitError("invalid kcmd subcommand");
    }
  }
  const registeredCommand& cmd = commands.at(name);

  // The root of every deadline in the commands: a signal cancels this context, and with it
  // whatever request is under way.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  WatchSignals(cancel);

  const ClientSettings settings = CurrentSettings();
  auto opts = zirClientOpts(settings, name, Str("bootstrap-host"),
                            static_cast<int32_t>(Int("bootstrap-port")), Str("client-id"));
  if (!opts.ok()) ExitError("%s", opts.error().message());
  auto cl = zir::NewClient(std::move(*opts));
  if (!cl.ok()) ExitError("failed creating kafka client, err: %v", cl.error());

  // Comes after the client is built, so a missing credential or an unreadable certificate is
  // reported ahead of a missing option. The first empty option in the row's order is the one
  // named.
  for (const std::string& required : cmd.requiredFlags) {
    const xflags::Flag* f = Flags().Lookup(required);
    if (FlagText(*f).empty()) {
      ExitError("kcmd subcommand: %v requires flag: -%s to be set. Usage: %s", name, required,
                f->usage());
    }
  }
  if (name != "update") {
    if (Flags().IsSet("password")) {
      std::printf(
          "warning: a -password given on the command line can be read by other local users; "
          "set SASL_PASSWORD instead\n");
    }
    std::printf("%s", core::Sprintf("running %s sub-command with bootstrap-host: %s and "
                                    "bootstrap-port: %d\n",
                                    name, Str("bootstrap-host"), Int("bootstrap-port"))
                          .c_str());
    // Names the user but not the password. It tells the user that credentials from the environment
    // are in play, which are easy to forget.
    if (!settings.username.empty() || !settings.password.empty()) {
      std::printf("%s", core::Sprintf("SASL credentials were detected from flags or environment, "
                                      "using credentials with username: %s\n",
                                      settings.username)
                            .c_str());
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  // Coming back from this call means success. Commands that fail end the process inside it, so the
  // close and the cancel below are steps of the good path only.
  cmd.fn(ctx, *cl);
  std::fflush(stdout);
  (void)(*cl)->CloseBlocking();
  cancel();
  return 0;
}

}  // namespace vt::app::kcmd
