#pragma once

// Runtime components a plug-in built from its own configuration fields (child inputs, outputs
// and processors). The plug-in owns them and closes them.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "morva/public/service/component.h"
#include "morva/public/service/config.h"

namespace morva::pub::service {

class OwnedInput {
 public:
  // The next batch and its acknowledgement; ErrEndOfInput once the input has ended, or the
  // context's error.
  vt::core::Task<vt::core::Result<BatchReadResult>> ReadBatch(vt::core::Context ctx) const;
  // Stops the input and waits, within ctx, until it has closed.
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) const;

  struct Impl;
  explicit OwnedInput(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

class OwnedOutput {
 public:
  // Starts the output consuming; writes prime it on first use. A second call fails with the
  // runtime's "type has already been started" and the first stays in use.
  vt::core::Error Prime() const;
  vt::core::Error PrimeBuffered(size_t capacity) const;
  // Write and wait for the delivery result (or the context's end).
  vt::core::Task<vt::core::Error> Write(vt::core::Context ctx, Message m) const;
  // A BatchError (AsBatchError) says which messages failed.
  vt::core::Task<vt::core::Error> WriteBatch(vt::core::Context ctx, MessageBatch b) const;
  // Hands the batch over only if it is taken at once (ErrBlockingWrite otherwise, and ack is
  // never called); the delivery result reaches ack.
  vt::core::Error WriteBatchNonBlocking(MessageBatch b, AckFunc ack) const;
  // The first call ends the output's input; every call waits, within ctx, for it to close.
  // Writes after Close fail.
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) const;

  struct Impl;
  explicit OwnedOutput(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

class OwnedProcessor {
 public:
  // The resulting batches' messages, flattened in order.
  vt::core::Task<vt::core::Result<MessageBatch>> Process(vt::core::Context ctx, Message m) const;
  vt::core::Task<vt::core::Result<std::vector<MessageBatch>>> ProcessBatch(vt::core::Context ctx,
                                                                           MessageBatch b) const;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) const;

  struct Impl;
  explicit OwnedProcessor(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Each batch through the first processor, the results through the next, and so on; the first
// error ends it with no batches.
vt::core::Task<vt::core::Result<std::vector<MessageBatch>>> ExecuteProcessors(
    vt::core::Context ctx, std::vector<OwnedProcessor> procs, std::vector<MessageBatch> batches);

// Component fields: their children are built below the field's path (a list's at ".0", ".1",
// ..., a map's at the key), so that their logs and metrics carry their place.
ConfigField NewInputField(std::string name);
ConfigField NewInputListField(std::string name);
ConfigField NewInputMapField(std::string name);
ConfigField NewOutputField(std::string name);
ConfigField NewOutputListField(std::string name);
ConfigField NewOutputMapField(std::string name);
ConfigField NewProcessorField(std::string name);
ConfigField NewProcessorListField(std::string name);

// The children of a component field. A list is parsed whole before anything is built ("value
// %v: %w" names the first bad element); a build failure ("input %v: %w", "output %v: %w",
// "processor %v: %w") closes the children already built.
vt::core::Result<OwnedInput> FieldInput(const ParsedConfig& conf, const ParsedConfig::Path& path);
vt::core::Result<std::vector<OwnedInput>> FieldInputList(const ParsedConfig& conf,
                                                         const ParsedConfig::Path& path);
vt::core::Result<std::map<std::string, OwnedInput>> FieldInputMap(const ParsedConfig& conf,
                                                                  const ParsedConfig::Path& path);
vt::core::Result<OwnedOutput> FieldOutput(const ParsedConfig& conf, const ParsedConfig::Path& path);
vt::core::Result<std::vector<OwnedOutput>> FieldOutputList(const ParsedConfig& conf,
                                                           const ParsedConfig::Path& path);
vt::core::Result<std::map<std::string, OwnedOutput>> FieldOutputMap(const ParsedConfig& conf,
                                                                    const ParsedConfig::Path& path);
vt::core::Result<OwnedProcessor> FieldProcessor(const ParsedConfig& conf,
                                                const ParsedConfig::Path& path);
vt::core::Result<std::vector<OwnedProcessor>> FieldProcessorList(const ParsedConfig& conf,
                                                                 const ParsedConfig::Path& path);

}  // namespace morva::pub::service
