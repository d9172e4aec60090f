#pragma once

// What one metadata update pass reads from a Metadata response, and the reasons a pass records
// for a prompt follow-up.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kafkaproto/message.h"
#include "pkg/core/error.h"
#include "zolvane/pkg/zir/records.h"

namespace zolvane::zir {

struct metadataPartition {
  std::string topic;
  kafkaproto::Uuid topicID{};
  int32_t partition = 0;
  int16_t loadErr = 0;  // the raw Kafka error code
  int32_t leader = -1;
  int32_t leaderEpoch = -1;
  sinkAndSource sns;
};

struct metadataTopic {
  vt::core::Error loadErr;
  bool isInternal = false;
  std::string topic;
  std::vector<metadataPartition> partitions;  // ascending, numbered 0, 1, 2, ...
};

// Reasons of an update pass: by error, by topic, the partitions (none: the whole topic).
class multiUpdateWhy {
 public:
  // Nothing for no error; a Kafka error anywhere in err's chain keys by that error, any other
  // error by its text. p -1 concerns the whole topic.
  void add(const std::string& t, int32_t p, const vt::core::Error& err);
  // True when every recorded reason is err's Kafka error (also with nothing recorded).
  bool isOnly(const vt::core::Error& err) const;
  bool empty() const { return m_.empty(); }
  // "prefix: ERR{topic[0 2] other} text{gone}"; empty without reasons.
  std::string reason(std::string_view prefix) const;

 private:
  struct key {
    int16_t code = 0;      // of a Kafka error, when kerr is set
    vt::core::Error kerr;  // the Kafka error, or none
    std::string s;         // the text of any other error
    bool operator<(const key& o) const;
  };
  std::map<key, std::map<std::string, std::set<int32_t>>> m_;
};

// Broken answers of a pass, compared by identity.
const vt::core::Error& errMissingTopic();    // "topic_missing"
const vt::core::Error& errEpochRewind();     // "epoch rewind"
const vt::core::Error& errMissingTopicID();  // "missing topic ID"

}  // namespace zolvane::zir
