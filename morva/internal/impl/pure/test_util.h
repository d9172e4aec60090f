#pragma once

// What the tests of the network-free components share: the mapping language started once, and
// parsed configurations from JSON text against a component's fields.

#include <string>

#include "gtest/gtest.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/tarquish/environment.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/value/json.h"

namespace morva::impl::pure::testing {

inline const tarquish::Environment& Env() {
  static const vt::core::Error started = tarquish::Start(tarquish::DefaultSteps());
  EXPECT_FALSE(started) << started.message();
  static const tarquish::EnvironmentPtr env = tarquish::Environment::GlobalEnvironment();
  return *env;
}

inline value::Value JSON(const std::string& text) {
  vt::core::Result<value::Value> v = value::DecodeJSON(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : value::Value();
}

// The configuration json (a JSON document) read against the component's fields, defaults filled in.
inline docs::ParsedConfig Conf(const docs::ComponentSpec& spec, const std::string& json) {
  vt::core::Result<value::Value> v = value::DecodeJSON(json);
  EXPECT_TRUE(v.ok()) << json;
  std::pair<docs::ParsedConfig, vt::core::Error> c =
      docs::ParsedConfigFromAny(spec.Config, v.ok() ? *v : value::Value());
  EXPECT_FALSE(c.second) << json << ": " << c.second.message();
  return c.first;
}

}  // namespace morva::impl::pure::testing
