#pragma once

// Turning a Fetch response into a fetch of records, and sorting every partition error into
// what the application sees, what is retried quietly, what becomes an offset load and what
// moves the partition to another broker.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kafkaproto/generated/fetch_response.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/fetch_decode.h"
#include "zolvane/pkg/zir/fetch_request.h"
#include "zolvane/pkg/zir/logger.h"
#include "zolvane/pkg/zir/metadata.h"
#include "zolvane/pkg/zir/topics.h"

namespace zolvane::zir {

using cursorPreferred = cursorOffsetPreferred;

// What handling one response decides.
struct fetchResult {
  Fetch fetch;
  listOrEpochLoads loads;
  std::vector<cursorPreferred> preferreds;
  bool allErrsStripped = false;  // every partition of the request was stripped
  int numErrsStripped = 0;       // the partitions of the request that were stripped
  multiUpdateWhy why;            // partition errors that metadata should look at
  // Partitions that stopped on an item that cannot be decoded, with that item's first offset:
  // the next fetch would meet it again.
  std::vector<badItem> badItems;
};

// What handling needs of the source and its client.
struct responseHandler {
  int32_t nodeID = -1;  // the source's broker
  BrokerMetadata broker;
  Logger* logger = nullptr;
  const hooks* hks = nullptr;
  const decompressor* decomp = nullptr;
  int8_t isolationLevel = 0;
  Offset resetOffset;
  bool keepRetryableFetchErrors = false;
  bool kip320 = false;  // the brokers validate positions by leader epoch
  // Without a group: a position nothing was consumed from yet (an offset the application named)
  // moves into the partition's range, to its nearer end, instead of to the reset offset.
  bool moveUnconsumedIntoRange = false;
  size_t maxReadBytes = size_t{100} << 20;

  // Advances the request's positions (never the cursors) past what the response covered.
  // Leader hints of the response are collected into kmove. The records share owner, which keeps
  // the response's bytes alive (the response itself); without one they share a copy.
  fetchResult handle(fetchRequest& req, const kafkaproto::FetchResponse& resp, kip951move& kmove,
                     std::shared_ptr<const void> owner = nullptr) const;

 private:
  // Whether the partition stays in the fetch, is left out quietly (stripped, so that its
  // cursor is fetched again) or is left out for an offset load; adds the loads.
  enum keepAction { keepIt, stripIt, dropIt };
  keepAction keep(const std::string& topic, cursorOffsetNext& o, const FetchPartition& fp,
                  fetchResult& out) const;
  void listReset(const std::string& topic, int32_t partition, cursorOffsetNext& o, int32_t replica,
                 bool log, fetchResult& out) const;
};

// A new request of the source carrying the client's fetch settings and the source's session.
std::shared_ptr<fetchRequest> newFetchRequest(source& s);
// The handler of the source's responses, with the client's decoding settings.
responseHandler newResponseHandler(const source& s, const BrokerMetadata& broker);

}  // namespace zolvane::zir
