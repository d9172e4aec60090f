#pragma once

// How the recording broker of the tests against real Kafka clients answers: as a one-broker
// cluster that knows every topic asked for, from this codec's messages.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kafkaproto/header.h"

namespace kafkaproto::testing {

struct Scenario {
  // When not negative, limits the Produce versions advertised, which makes clients fall back to
  // older record formats.
  int16_t produce_cap = -1;
  // What Fetch answers with below the high watermark: a record batch with offsets 0 to hwm-1.
  std::string fetch_records;
  int64_t hwm = 0;
  // The topics a metadata request for all topics lists (one asking for topics by name gets each
  // of them, with one partition led by this broker).
  std::vector<std::string> topics = {"golden"};
  // When a fetch finds nothing to return, the broker holds it for the request's wait time but at
  // most this long, so that clients do not spin.
  int32_t fetch_hold_max_ms = 0;
};

// Answers a request as the broker at 127.0.0.1:`port` would (nullptr: no response, as for
// produce requests with acks 0).
std::unique_ptr<Response> Answer(const DecodedRequest& d, int port, const Scenario& sc);

// Re-encodes a captured request (header and body) from its decoded form.
// (the text of the error when it does not encode).
std::string Reencode(const DecodedRequest& d);

}  // namespace kafkaproto::testing
