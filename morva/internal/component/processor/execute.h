#pragma once

// Running a list of processors over a list of batches.

#include <vector>

#include "morva/internal/component/processor/interface.h"

namespace morva::component::processor {

using Batches = std::vector<message::Batch>;

// Each processor in order over every batch the previous one returned; a processor that returns
// nothing ends the chain with nothing. An error, or the context ending after any call, ends the
// run with that error and no batches.
vt::core::Task<vt::core::Result<Batches>> ExecuteAll(vt::core::Context ctx,
                                                     std::vector<V1Ptr> procs, Batches batches);
// As ExecuteAll over one batch and a list the caller keeps, unchanged, until the task
// completes: the list is not copied (a layer running its processors for every message owns them
// for its life), and the batch goes to the first processor without a list of its own.
vt::core::Task<vt::core::Result<Batches>> ExecuteAllBorrowed(vt::core::Context ctx,
                                                             const std::vector<V1Ptr>& procs,
                                                             message::Batch batch);
// As ExecuteAll, but a batch whose first message already failed passes each processor unchanged,
// in its place.
vt::core::Task<vt::core::Result<Batches>> ExecuteTryAll(vt::core::Context ctx,
                                                        std::vector<V1Ptr> procs, Batches batches);
// Runs the processors only over the batches whose first message failed (decided once, from the
// input); the other batches come back untouched in their places.
vt::core::Task<vt::core::Result<Batches>> ExecuteCatchAll(vt::core::Context ctx,
                                                          std::vector<V1Ptr> procs,
                                                          Batches batches);

}  // namespace morva::component::processor
