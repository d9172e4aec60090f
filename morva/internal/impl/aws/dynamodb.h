#pragma once

// What the DynamoDB components share: a client of the session, the check that a table is
// ACTIVE, made while a component is built.

#include <chrono>
#include <memory>
#include <string>

#include "morva/internal/impl/aws/session.h"
#include "morva/public/service/config.h"
#include "pkg/blob/dynamodb/client.h"
#include "pkg/core/clock.h"

namespace morva::impl::aws {

// The longest one attempt of a call to the service may take.
inline constexpr vt::core::Duration kDynamoDBAttemptTimeout = std::chrono::seconds(30);

// A DynamoDB client signing with the session's credentials, at its endpoint; each attempt of a
// call is bounded by kDynamoDBAttemptTimeout.
std::shared_ptr<vt::blob::dynamodb::Client> NewDynamoDBClient(const Session& s,
                                                              vt::core::Clock& clock);

// The table's status from DescribeTable, asked on an executor of its own (the building thread
// may belong to the default executor) within 30 s; the call's error unchanged.
vt::core::Result<std::string> TableStatusWhileBuilding(const Session& s, const std::string& table);

}  // namespace morva::impl::aws
