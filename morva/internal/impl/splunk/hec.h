#pragma once

// The splunk_hec output: a component template that renders a splunk_hec block into an
// http_client output posting batches of event documents to a Splunk HTTP Event Collector.

#include <string_view>

#include "morva/internal/template/template.h"
#include "pkg/core/error.h"

namespace morva::impl::splunk {

// The template document, kept in the program.
std::string_view HECTemplate();

// Registers splunk_hec into the registry, as every registry's start-up does; a failure must
// stop the program.
template <class Env, class Kinds>
vt::core::Error RegisterHEC(Env& env, const Kinds& kinds) {
  return tmpl::RegisterTemplateYAML(env, HECTemplate(), kinds);
}

}  // namespace morva::impl::splunk
