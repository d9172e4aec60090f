#pragma once

// The splunk_hec output: a component template that renders a splunk_hec block into an
// http_client output posting batches of event documents to a Splunk HTTP Event Collector.

#include <string_view>

#include "morva/internal/template/template.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::impl::splunk {

// The template document, kept in the program.
std::string_view HECTemplate();

// The compiled template, its `token` field marked secret: a template document cannot say so
// itself, and the token must be scrubbed wherever a splunk_hec block is shown.
vt::core::Result<tmpl::CompiledPtr> CompileHEC();

// Registers splunk_hec into the registry, as every registry's start-up does; a failure must
// stop the program.
template <class Env, class Kinds>
vt::core::Error RegisterHEC(Env& env, const Kinds& kinds) {
  VT_ASSIGN_OR_RETURN(tmpl::CompiledPtr t, CompileHEC());
  return tmpl::registerTemplate(env, t, kinds);
}

}  // namespace morva::impl::splunk
