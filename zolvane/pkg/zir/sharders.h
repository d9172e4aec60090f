#pragma once

// The sharders of the eighteen request kinds that name many partitions, groups, transactions or
// resources.

#include <memory>

#include "zolvane/pkg/zir/sharded.h"

namespace zolvane::zir {

// By partition leader.
std::unique_ptr<sharder> newListOffsetsSharder(Client* cl);
std::unique_ptr<sharder> newDeleteRecordsSharder(Client* cl);
std::unique_ptr<sharder> newOffsetForLeaderEpochSharder(Client* cl);
std::unique_ptr<sharder> newWriteTxnMarkersSharder(Client* cl);
std::unique_ptr<sharder> newDescribeProducersSharder(Client* cl);

// By coordinator, to any broker, or to every broker.
std::unique_ptr<sharder> newOffsetFetchSharder(Client* cl);
std::unique_ptr<sharder> newFindCoordinatorSharder(Client* cl);
std::unique_ptr<sharder> newDescribeGroupsSharder(Client* cl);
std::unique_ptr<sharder> newListGroupsSharder(Client* cl);
std::unique_ptr<sharder> newAddPartitionsToTxnSharder(Client* cl);
std::unique_ptr<sharder> newDeleteGroupsSharder(Client* cl);
std::unique_ptr<sharder> newDescribeTransactionsSharder(Client* cl);
std::unique_ptr<sharder> newListTransactionsSharder(Client* cl);

// By the broker a resource names, or every replica's broker.
std::unique_ptr<sharder> newDescribeConfigsSharder(Client* cl);
std::unique_ptr<sharder> newAlterConfigsSharder(Client* cl);
std::unique_ptr<sharder> newIncrementalAlterConfigsSharder(Client* cl);
std::unique_ptr<sharder> newAlterReplicaLogDirsSharder(Client* cl);
std::unique_ptr<sharder> newDescribeLogDirsSharder(Client* cl);

}  // namespace zolvane::zir
