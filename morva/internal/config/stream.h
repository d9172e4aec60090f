#pragma once

// The top level of a stream configuration: the service HTTP server, the stream (input, buffer,
// pipeline, output), named resources, logging, metrics, tracing, shutdown timing and unit tests.
// Parsing, linting, sanitising and documentation all work from this one list of field specs.

#include "morva/internal/docs/component.h"
#include "morva/internal/docs/field_spec.h"
#include "morva/internal/docs/lint.h"

namespace morva::config {

// The sixteen top-level fields, a new list on every call. The registry decides the defaults that
// depend on what is registered: the stream's input and output (`stdin` and `stdout` when
// registered, else `inproc`) and the metrics exporter (`prometheus` when registered, else
// `none`).
docs::FieldSpecs Spec(const docs::Provider& registry);

// The check of each element of a resource list: a component object needs a label.
std::vector<docs::Lint> lintResource(docs::LintContext& ctx, int line, int column,
                                     const value::Value& v);

}  // namespace morva::config
