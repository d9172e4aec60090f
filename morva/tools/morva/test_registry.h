#pragma once

// A registry of test-only components, for the tests of the schema and docs commands.

#include <memory>
#include <string>

#include "morva/internal/bundle/environment.h"
#include "morva/internal/docs/field_spec.h"

namespace morva::tools {

struct TestConf {
  std::string Label;
  std::string Type;
};
using TestSet = bundle::ComponentSet<TestConf, std::shared_ptr<int>>;
using TestEnvironment = bundle::BasicEnvironment<TestSet, TestSet, TestSet, TestSet, TestSet,
                                                 TestSet, TestSet, TestSet, TestSet>;

// Inputs "feed" and "ticker", processors "filter_keys" and "mapping", output "sink", and "none"
// of buffers, metrics and tracers.
std::shared_ptr<TestEnvironment> TestRegistry();

}  // namespace morva::tools
