#pragma once

// The mapping, mutation and tarquish processors: each runs one mapping on every message of a
// batch, in order, with the whole batch as the reference batch. `mapping` (and its older name
// `tarquish`) builds a new message in each input's place; `mutation` changes each message in
// place. A message whose mapping fails passes on flagged with the error; none of them fails a
// batch. Mappings recurse on the native stack, so a batch is mapped on a thread with the
// mapping stack (the processor threads) when the calling thread has less.

#include <memory>
#include <string>

#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/tarquish/environment.h"

namespace morva::impl::pure {

docs::ComponentSpec MappingProcessorSpec();
docs::ComponentSpec MutationProcessorSpec();
docs::ComponentSpec TarquishProcessorSpec();

class mappingProc;

// The processor records, over a parsed executor and a logger; they cannot fail.
std::shared_ptr<component::processor::AutoObservedBatched> newMapping(
    std::shared_ptr<const tarquish::mapping::Executor> exec, log::ModularPtr log);
std::shared_ptr<component::processor::AutoObservedBatched> newMutation(
    std::shared_ptr<const tarquish::mapping::Executor> exec, log::ModularPtr log);
// A parse failure's text with its line and character in text ("line %v char %v: %v"); any other
// error's own text.
std::string PositionedParseError(const vt::core::Error& err, std::string_view text);
// Parses the text with the environment: a parse failure reads "line %v char %v: %v".
vt::core::Result<std::shared_ptr<component::processor::AutoObservedBatched>> newTarquish(
    const std::string& text, const tarquish::Environment& env, log::ModularPtr log);

// The constructors from a configuration whose whole value is the mapping text, wrapped with the
// standard processor metrics, spans and error marking under their type names. `mapping` and
// `mutation` fail to parse with "failed to parse tarquish mapping '': %v".
vt::core::Result<component::processor::V1Ptr> NewMappingProcessor(const docs::ParsedConfig& conf,
                                                                  component::ObservabilityPtr obs,
                                                                  const tarquish::Environment& env);
vt::core::Result<component::processor::V1Ptr> NewMutationProcessor(
    const docs::ParsedConfig& conf, component::ObservabilityPtr obs,
    const tarquish::Environment& env);
vt::core::Result<component::processor::V1Ptr> NewTarquishProcessor(
    const docs::ParsedConfig& conf, component::ObservabilityPtr obs,
    const tarquish::Environment& env);

}  // namespace morva::impl::pure
