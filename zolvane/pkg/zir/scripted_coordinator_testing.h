#pragma once

// FindCoordinator answers of a FakeBroker for client tests.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kafkaproto/generated/find_coordinator_request.h"
#include "kafkaproto/generated/find_coordinator_response.h"
#include "zolvane/testing/fake_broker.h"

namespace zolvane::zir {

// FindCoordinator: each key's node from the map; a key mapped to a negative number fails with
// that code.
inline void scriptCoordinators(testing::FakeBroker& fb, std::map<std::string, int32_t> where,
                               std::atomic<int>* asked = nullptr) {
  fb.Handle(10, [&fb, where, asked](int32_t, const kafkaproto::DecodedRequest& d) {
    if (asked) ++*asked;
    auto& req = dynamic_cast<kafkaproto::FindCoordinatorRequest&>(*d.request);
    auto resp = std::make_unique<kafkaproto::FindCoordinatorResponse>();
    std::vector<std::string> keys = req.CoordinatorKeys;
    if (keys.empty()) keys.push_back(req.Key);
    for (const std::string& k : keys) {
      kafkaproto::FindCoordinatorResponse::Coordinator c;
      c.Key = k;
      int32_t n = where.count(k) != 0 ? where.at(k) : 1;
      if (n < 0) {
        c.ErrorCode = static_cast<int16_t>(-n);
      } else {
        c.NodeId = n;
        c.Host = "127.0.0.1";
        c.Port = fb.Port(n);
      }
      resp->Coordinators.push_back(c);
    }
    // The single-key form of versions up to 3.
    if (d.header.header.api_version <= 3 && !resp->Coordinators.empty()) {
      const auto& c = resp->Coordinators.front();
      resp->NodeId = c.NodeId;
      resp->Host = c.Host;
      resp->Port = c.Port;
      resp->ErrorCode = c.ErrorCode;
    }
    return resp;
  });
}

}  // namespace zolvane::zir
