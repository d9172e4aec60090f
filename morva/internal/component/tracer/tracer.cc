/*
 * Installs the propagator inside a function-local static, so concurrent first callers wait for one
 * installation; a namespace-scope constant makes the first call during static initialization.
 */
#include "morva/internal/component/tracer/tracer.h"

#include "pkg/instrumentation/trace/trace.h"

namespace morva::component::tracer {

bool EnsurePropagatorInstalled() {
  static const bool installed = [] {
    vt::instrumentation::trace::SetTextMapPropagator(
        vt::instrumentation::trace::NewTraceContextPropagator());
    return true;
  }();
  return installed;
}

namespace {
[[maybe_unused]] const bool kInstalledAtStart = EnsurePropagatorInstalled();
}  // namespace

}  // namespace morva::component::tracer
