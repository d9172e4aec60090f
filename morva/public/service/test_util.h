#pragma once

// Helpers of the plug-in API's own tests.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "morva/internal/tarquish/startup.h"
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

// Runs reset before every test (also on each round of --gtest_repeat), so that state the tests
// share by name starts empty in each. For a namespace-scope initialiser: returns true.
inline bool ResetBeforeEachTest(void (*reset)()) {
  class Listener final : public testing::EmptyTestEventListener {
   public:
    explicit Listener(void (*reset)()) : reset_(reset) {}
    void OnTestStart(const testing::TestInfo&) override { reset_(); }

   private:
    void (*reset_)();
  };
  testing::UnitTest::GetInstance()->listeners().Append(new Listener(reset));
  return true;
}

// The mapping language's start-up, once per test process, whichever test needs it first.
inline const vt::core::Error& StartMappingOnce() {
  static const vt::core::Error started = morva::tarquish::Start(morva::tarquish::DefaultSteps());
  return started;
}

}  // namespace morva::pub::service
