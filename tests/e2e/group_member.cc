/*
 * Runs one librdkafka consumer and mirrors its partition ownership for other threads to read. The
 * constructor settles the configuration and `cooperative_` before the poll thread starts, and that
 * thread's polls then serve the rebalance callback. The callback updates the bookkeeping under
 * `mu_`, which the getters also take, and then applies the change to the client. Destruction joins
 * the poll thread before closing the consumer.
 */
#include "tests/e2e/group_member.h"

#include <librdkafka/rdkafka.h>

namespace vt::e2e {

GroupMember::GroupMember(const std::string& brokers, const std::string& group,
                         const std::string& topic, const std::string& client_id,
                         const Settings& settings)
    : started_(Clock::now()) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  Settings all = {{"bootstrap.servers", brokers},
                  {"group.id", group},
                  {"client.id", client_id},
                  {"session.timeout.ms", "10000"}};
  // Appended last so that a caller's value for a name set above replaces it.
  all.insert(all.end(), settings.begin(), settings.end());
  for (const auto& [k, v] : all) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof(err)) != RD_KAFKA_CONF_OK) {
      error_ = k + ": " + err;
      rd_kafka_conf_destroy(conf);
      return;
    }
    // Only this exact value counts; a list of strategies leaves the member on the eager path.
    if (k == "partition.assignment.strategy") cooperative_ = v == "cooperative-sticky";
  }
  rd_kafka_conf_set_rebalance_cb(
      conf, [](rd_kafka_t* rk, rd_kafka_resp_err_t e, rd_kafka_topic_partition_list_t* parts,
               void* opaque) { OnRebalance(rk, e, parts, opaque); });
  rd_kafka_conf_set_opaque(conf, this);
  rk_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof(err));
  if (!rk_) {
    error_ = err;
    return;
  }
  rd_kafka_poll_set_consumer(rk_);
  rd_kafka_topic_partition_list_t* sub = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(sub, topic.c_str(), RD_KAFKA_PARTITION_UA);
  if (rd_kafka_resp_err_t e = rd_kafka_subscribe(rk_, sub)) error_ = rd_kafka_err2str(e);
  rd_kafka_topic_partition_list_destroy(sub);
  // Records are dropped unread. The 100 ms timeout bounds how long the destructor waits for the
  // loop to see `stop_`.
  poller_ = std::thread([this] {
    while (!stop_) {
      if (rd_kafka_message_t* m = rd_kafka_consumer_poll(rk_, 100)) rd_kafka_message_destroy(m);
    }
  });
}

GroupMember::~GroupMember() {
  stop_ = true;
  if (poller_.joinable()) poller_.join();
  if (rk_) {
    // Closing can run OnRebalance once more, on this thread, so the members it uses must still be
    // alive.
    rd_kafka_consumer_close(rk_);
    rd_kafka_destroy(rk_);
  }
}

void GroupMember::OnRebalance(rd_kafka_s* rk, int err, rd_kafka_topic_partition_list_s* parts,
                              void* opaque) {
  auto* self = static_cast<GroupMember*>(opaque);
  const bool assign = err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS;
  {
    std::lock_guard lock(self->mu_);
    if (!self->cooperative_) {
      // Eager rebalances take back everything and then hand out the whole new share.
      if (!assign) self->revoked_ += static_cast<int>(self->owned_.size());
      self->owned_.clear();
    }
    // Cooperative lists carry only the change: holding {0,1,2,3}, a revoke of {2,3} leaves {0,1}
    // and adds 2 to `revoked_`.
    for (int i = 0; i < parts->cnt; ++i) {
      if (assign) {
        self->owned_.insert(parts->elems[i].partition);
      } else if (self->cooperative_) {
        self->owned_.erase(parts->elems[i].partition);
        ++self->revoked_;
      }
    }
    if (assign && !self->first_) {
      self->first_ = Clock::now() - self->started_;
    }
  }
  // With a rebalance callback registered, librdkafka leaves applying the change to it. The eager
  // call replaces the whole assignment, and null clears it.
  if (self->cooperative_) {
    rd_kafka_error_t* e =
        assign ? rd_kafka_incremental_assign(rk, parts) : rd_kafka_incremental_unassign(rk, parts);
    if (e) rd_kafka_error_destroy(e);
  } else {
    rd_kafka_assign(rk, assign ? parts : nullptr);
  }
}

std::set<int32_t> GroupMember::Owned() const {
  std::lock_guard lock(mu_);
  return owned_;
}

std::optional<GroupMember::Clock::duration> GroupMember::FirstAssignment() const {
  std::lock_guard lock(mu_);
  return first_;
}

int GroupMember::Revoked() const {
  std::lock_guard lock(mu_);
  return revoked_;
}

}  // namespace vt::e2e
