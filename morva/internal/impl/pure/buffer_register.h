#pragma once

// Registration of a buffer of this package: its configuration parsed against its fields, the
// storage built from it and run inside the buffer layer under the type's name.

#include <string>
#include <utility>

#include "morva/internal/bundle/environment.h"
#include "morva/internal/component/buffer/stream.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"

namespace morva::impl::pure {

// make(parsed configuration, management) gives the buffer's storage or the construction error.
template <class Make>
vt::core::Error RegisterBufferOf(bundle::Environment& env, docs::ComponentSpec spec, Make make) {
  std::string name = spec.Name;
  docs::FieldSpec fields = spec.Config;
  return env.buffers->Add(
      [name, fields, make](const component::buffer::Config& conf, bundle::NewManagementPtr mgr)
          -> vt::core::Result<component::buffer::StreamedPtr> {
        VT_ASSIGN_OR_RETURN(docs::ParsedConfig pc, docs::ParseComponentConfig(fields, conf.Plugin));
        VT_ASSIGN_OR_RETURN(component::buffer::ReaderWriterPtr rw, make(pc, mgr));
        return component::buffer::StreamedPtr(
            component::buffer::NewStream(name, std::move(rw), std::move(mgr)));
      },
      std::move(spec));
}

}  // namespace morva::impl::pure
