#pragma once

// `morva schema`: prints the JSON Schema of a stream configuration, its top-level fields given
// by the caller and one definition per component kind from the registry.

#include <ostream>
#include <vector>

#include "morva/internal/docs/field_spec.h"
#include "morva/internal/docs/json_schema.h"

namespace morva::tools {

// The registered specs of every kind of a registry (anything with the nine `...Docs()` lists).
template <class Env>
std::vector<docs::KindDocs> RegisteredDocs(const Env& env) {
  return {
      {"buffer", env.BufferDocs()},        {"cache", env.CacheDocs()},
      {"input", env.InputDocs()},          {"metrics", env.MetricsDocs()},
      {"output", env.OutputDocs()},        {"processor", env.ProcessorDocs()},
      {"rate_limit", env.RateLimitDocs()}, {"tracer", env.TracersDocs()},
      {"scanner", env.ScannerDocs()},
  };
}

// Writes the schema document as indented JSON and a line feed; the exit status (0, or 1 with
// the reason on err when the document cannot be written).
int RunSchema(const docs::FieldSpecs& root, const std::vector<docs::KindDocs>& kinds,
              std::ostream& out, std::ostream& err);

}  // namespace morva::tools
