#pragma once

// Helpers of the plug-in API's own tests.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "morva/internal/value/json.h"
#include "morva/public/service/impl.h"

namespace morva::pub::service {

// The JSON text parsed against the declared fields, as a component without a manager gets it.
inline ParsedConfig ParsedJSON(const ConfigSpec& spec, const std::string& json) {
  vt::core::Result<value::Value> v = value::DecodeJSON(json);
  EXPECT_TRUE(v.ok());
  std::pair<docs::ParsedConfig, vt::core::Error> pc =
      docs::ParsedConfigFromAny(spec.impl()->spec.Config, v.ok() ? *v : value::Value());
  EXPECT_FALSE(pc.second) << pc.second.message();
  return WrapParsed(std::move(pc.first), nullptr);
}

}  // namespace morva::pub::service
