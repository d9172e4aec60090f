#pragma once

// Running the tests a template document carries: each test's block is rendered, the result is
// linted as a component of the template's kind, and compared with the expected configuration
// when one is given.

#include <functional>
#include <string>
#include <vector>

#include "morva/internal/docs/component.h"
#include "morva/internal/docs/lint.h"
#include "morva/internal/template/template.h"
#include "morva/internal/value/value.h"
#include "morva/internal/yaml/yaml.h"
#include "pkg/core/result.h"

namespace morva::tmpl {

// Lints a YAML tree as one component of the kind, in a fresh lint context over the registry
// the caller chose; the linter itself lives with the tooling.
using ComponentLinter =
    std::function<std::vector<docs::Lint>(docs::Type kind, const yaml::Node& component)>;

struct TestOptions {
  // Whether the mismatch text is wrapped in the terminal's reset sequence.
  bool Colour = false;
};

// Whether colour output is on for standard output: off when NO_COLOR is set to a non-empty
// value, when TERM is "dumb", or when standard output is not a terminal.
bool ColourOutputOn();

// The failures of the template's tests, in order (empty when all pass). Lint findings are
// failures and the run goes on; a block that does not render, a failed comparison and a
// mismatch with the expected configuration end the run as an error, discarding the failures.
vt::core::Result<std::vector<std::string>> Test(const Config& conf, const ComponentLinter& linter,
                                                const TestOptions& opts = {});

// Runs the tests of the document: its read error, or the failures of Test.
vt::core::Result<std::vector<std::string>> RunTemplateTests(std::string_view text,
                                                            const ComponentLinter& linter,
                                                            const TestOptions& opts = {});

// The difference of the expected node and the actual value, compared as JSON documents (member
// order and formatting do not matter); empty when they match. Both are printed merged in full:
// values only in the actual result in green, only in the expected one in red, changed values in
// yellow as expected " => " actual, nested levels indented by four spaces.
vt::core::Result<std::string> diffYAMLNodesAsJSON(const yaml::NodePtr& expected,
                                                  const value::Value& actual);

}  // namespace morva::tmpl
