#pragma once

#include <string>

namespace vt::client {

// The Kafka client library that a connection announces in its client ID.
class Library {
 public:
  Library() = default;
  explicit Library(std::string name) : name_(std::move(name)) {}
  const std::string& String() const { return name_; }
  // The bounded metric tag: "aws", "zolvane", "segmentio", "librdkafka" exactly, else "other".
  std::string ToMetricTag() const;

 private:
  std::string name_;
};

}  // namespace vt::client
