#pragma once

// The `sqlite` buffer: every input batch becomes one row of table `messages` in a SQLite file
// (content in the form of batch_v0.h), acknowledged to the input once the row is stored and
// synced (WAL, synchronous FULL), deleted once everything read from it was delivered, and
// requeued (read again before never-requeued rows) when a delivery fails. After a restart every
// stored row is read again, requeued rows first.

#include <memory>
#include <string>
#include <vector>

#include "morva/public/service/buffer.h"
#include "morva/public/service/owned.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace morva::impl::sql {

// clock serves the waits between busy retries and the requeue times.
vt::core::Result<std::shared_ptr<pub::service::BatchBuffer>> NewSQLiteBuffer(
    const std::string& path, std::vector<pub::service::OwnedProcessor> pre,
    std::vector<pub::service::OwnedProcessor> post, vt::core::Clock& clock);

}  // namespace morva::impl::sql
