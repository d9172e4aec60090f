#pragma once

// What a component implements to run as virtual actors: a module creates actors; an actor
// answers calls with bytes (ActorBytes) or with a stream (ActorStream).

#include <cstdint>
#include <memory>
#include <string>

#include "ivro/virtual/pipe.h"
#include "ivro/virtual/types/types.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace vt::ivro::virtual_ {

// Invoked once right after an actor is created, with the instantiate payload.
inline constexpr const char* kOperationStartup = "STARTUP";
// Invoked once when an activation is closed, with no payload.
inline constexpr const char* kOperationShutdown = "SHUTDOWN";

class Actor {
 public:
  virtual ~Actor() = default;
  virtual core::Task<core::Error> Close(core::Context ctx) = 0;
  // Bytes the actor holds; measured and reported, never enforced.
  virtual int64_t MemoryUsageBytes() = 0;
};

class ActorBytes : public virtual Actor {
 public:
  virtual core::Task<core::Result<std::string>> Invoke(core::Context ctx, std::string operation,
                                                       std::string payload) = 0;
};

// Writes its answer into the pipe and closes it (with an error to fail the reader). Every write
// waits for the reader, and the reader starts only once InvokeStream has returned: write from a
// task of your own, never before returning.
class ActorStream : public virtual Actor {
 public:
  virtual core::Task<core::Error> InvokeStream(core::Context ctx, std::string operation,
                                               std::string payload,
                                               std::shared_ptr<PipeWriter> writer) = 0;
};

class Module {
 public:
  virtual ~Module() = default;
  virtual core::Task<core::Error> Close(core::Context ctx) = 0;
  // The actor must be an ActorBytes or an ActorStream (used as a stream when both).
  virtual core::Task<core::Result<std::shared_ptr<Actor>>> Instantiate(
      core::Context ctx, types::ActorReferenceVirtual reference, std::string payload) = 0;
};

}  // namespace vt::ivro::virtual_
