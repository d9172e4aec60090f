/*
 * Owns one librdkafka mock cluster together with the client handle it runs on. Start builds the
 * handle first and the cluster on top of it, and hands both to a MockCluster only once both exist;
 * the destructor takes them down in reverse. The other calls forward to the cluster pointer,
 * converting strings and error codes to the library's types. Where the library returns a status,
 * Check turns it into an Error that is empty on success.
 */
#include "zolvane/testing/mock_cluster.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include "pkg/core/sprintf.h"

namespace zolvane::testing {

using vt::core::Error;

namespace {

// what names the failed step, so a refused rack change reads "mock cluster: set rack: " followed
// by librdkafka's text for the code.
Error Check(rd_kafka_resp_err_t err, const char* what) {
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) return {};
  return vt::core::Errorf("mock cluster: %s: %s", what, rd_kafka_err2str(err));
}

}  // namespace

vt::core::Result<std::unique_ptr<MockCluster>> MockCluster::Start(int brokers) {
  // Rejected before anything is allocated, so this return has nothing to free: 0 and 4 both end
  // here.
  if (brokers < 1 || brokers > 3) return Error("mock cluster: 1 to 3 brokers");
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // The handle only hosts the cluster; it never connects anywhere.
  rd_kafka_conf_set(conf, "log_level", "3", errstr, sizeof errstr);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    // rd_kafka_new takes over conf only when it succeeds. Here it failed, so conf is still ours to
    // free; after a success, destroying it would free it twice.
    rd_kafka_conf_destroy(conf);
    return vt::core::Errorf("mock cluster: %s", errstr);
  }
  rd_kafka_mock_cluster_t* mc = rd_kafka_mock_cluster_new(rk, brokers);
  if (mc == nullptr) {
    // No MockCluster owns the handle yet, so it has to be released by hand.
    rd_kafka_destroy(rk);
    return Error("mock cluster: could not start the brokers");
  }
  // The constructor is private, which std::make_unique cannot reach, hence the plain new.
  std::unique_ptr<MockCluster> out(new MockCluster);
  out->rk_ = rk;
  out->mc_ = mc;
  out->brokers_ = brokers;
  return out;
}

// The cluster runs on the handle, so it must go first; destroying rk_ before it would leave the
// cluster using a freed handle. The null checks cover an object whose pointers were never filled
// in.
MockCluster::~MockCluster() {
  if (mc_ != nullptr) rd_kafka_mock_cluster_destroy(mc_);
  if (rk_ != nullptr) rd_kafka_destroy(rk_);
}

std::string MockCluster::BootstrapServers() const { return rd_kafka_mock_cluster_bootstraps(mc_); }

Error MockCluster::CreateTopic(const std::string& topic, int partitions, int replication) {
  return Check(rd_kafka_mock_topic_create(mc_, topic.c_str(), partitions, replication),
               "create topic");
}

void MockCluster::PushRequestErrors(int16_t key, const std::vector<int16_t>& errors) {
  // The codes are copied into a vector of the library's enum because an int16_t array has a
  // different element size and cannot be passed in its place.
  std::vector<rd_kafka_resp_err_t> errs;
  for (int16_t e : errors) errs.push_back(static_cast<rd_kafka_resp_err_t>(e));
  rd_kafka_mock_push_request_errors_array(mc_, key, errs.size(), errs.data());
}

Error MockCluster::PushBrokerRequestErrors(int32_t broker, int16_t key,
                                           const std::vector<std::pair<int16_t, int>>& errors) {
  // One call per error: the library takes them as variadic (error, rtt) pairs.
  for (const auto& e : errors) {
    // The 1 is the number of (error, rtt) pairs that follow and must match them, since variadic
    // arguments are not checked.
    Error err = Check(rd_kafka_mock_broker_push_request_error_rtts(
                          mc_, broker, key, 1, static_cast<rd_kafka_resp_err_t>(e.first), e.second),
                      "push broker errors");
    // Stops at the first refusal; pairs pushed before it stay queued, so a failed call may have
    // taken effect in part.
    if (err) return err;
  }
  return {};
}

void MockCluster::ClearRequestErrors(int16_t key) { rd_kafka_mock_clear_request_errors(mc_, key); }

void MockCluster::SetTopicError(const std::string& topic, int16_t error) {
  rd_kafka_mock_topic_set_error(mc_, topic.c_str(), static_cast<rd_kafka_resp_err_t>(error));
}

Error MockCluster::SetPartitionLeader(const std::string& topic, int32_t partition, int32_t broker) {
  return Check(rd_kafka_mock_partition_set_leader(mc_, topic.c_str(), partition, broker),
               "set leader");
}

Error MockCluster::SetPartitionFollower(const std::string& topic, int32_t partition,
                                        int32_t broker) {
  return Check(rd_kafka_mock_partition_set_follower(mc_, topic.c_str(), partition, broker),
               "set follower");
}

Error MockCluster::SetFollowerWatermarks(const std::string& topic, int32_t partition, int64_t lo,
                                         int64_t hi) {
  return Check(rd_kafka_mock_partition_set_follower_wmarks(mc_, topic.c_str(), partition, lo, hi),
               "set follower watermarks");
}

Error MockCluster::SetBrokerDown(int32_t broker) {
  return Check(rd_kafka_mock_broker_set_down(mc_, broker), "set broker down");
}

Error MockCluster::SetBrokerUp(int32_t broker) {
  return Check(rd_kafka_mock_broker_set_up(mc_, broker), "set broker up");
}

Error MockCluster::SetBrokerRTT(int32_t broker, int rtt_ms) {
  return Check(rd_kafka_mock_broker_set_rtt(mc_, broker, rtt_ms), "set rtt");
}

Error MockCluster::SetBrokerRack(int32_t broker, const std::string& rack) {
  return Check(rd_kafka_mock_broker_set_rack(mc_, broker, rack.c_str()), "set rack");
}

Error MockCluster::SetCoordinator(const std::string& key_type, const std::string& key,
                                  int32_t broker) {
  return Check(rd_kafka_mock_coordinator_set(mc_, key_type.c_str(), key.c_str(), broker),
               "set coordinator");
}

Error MockCluster::SetApiVersion(int16_t key, int16_t min, int16_t max) {
  return Check(rd_kafka_mock_set_apiversion(mc_, key, min, max), "set api version");
}

}  // namespace zolvane::testing
