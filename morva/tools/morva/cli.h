#pragma once

// The `morva` tool: lints and shows stream configurations without an agent. Its main is this
// library call, so that a test host can link it with components of its own.
//
//   morva lint [--deprecated] [--labels] [--template F]... FILE...
//       substitutes environment variables, parses and lints each file against the stream
//       schema; prints "FILE: (LINE,COL) TEXT" per finding and exits 1 on any.
//   morva echo FILE
//       prints the file sanitised as the stream builder shows it: `type` keys removed, secrets
//       scrubbed; environment references are not substituted.
//
// Commands added later (such as `schema` and `docs`) register with `RegisterCommand`, and the
// template support registers its `--template` loader with `RegisterTemplateLoader`.

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/config/env.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/field_spec.h"
#include "morva/internal/docs/json_schema.h"
#include "morva/internal/docs/lint.h"
#include "morva/internal/yaml/yaml.h"
#include "pkg/core/error.h"

namespace morva::tools {

struct Host {
  const docs::Provider* registry = nullptr;  // the registered components' specs
  // Every registered spec by kind, which `schema` writes as its definitions; unset when the
  // host cannot list them, and then each kind has none.
  std::function<std::vector<docs::KindDocs>()> registered;
  config::EnvLookup env;  // where `lint` looks variables up
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};

// A command's run: its arguments after the command word; the exit code.
using Command = std::function<int(const std::vector<std::string>& args, Host& host)>;
// Registers a command word with its usage line (what follows "morva ", such as "docs KIND
// NAME"), which the tool's usage lists; a later registration of a word replaces the earlier one.
void RegisterCommand(std::string word, std::string usage, Command cmd);
// "usage: morva " and the usage line, and a line break, on the host's error stream; returns 2.
int CommandUsage(Host& host, std::string_view usage);

// Loads the template file given to `lint --template`: findings (such as failed template tests)
// are appended to `lints`, an error stops the run. Without a loader, `--template` is refused.
using TemplateLoader = std::function<vt::core::Error(const std::string& path, Host& host,
                                                     std::vector<docs::Lint>& lints)>;
void RegisterTemplateLoader(TemplateLoader loader);

// Reads a configuration file (16 MiB at most), substitutes the host's environment (unset
// variables are a finding, and the best attempt goes on) and lints it against `spec`, appending
// "FILE: TEXT" per finding to `lines`. The parsed document, or null when the file could not be
// read or parsed.
yaml::NodePtr LoadAndLint(const std::string& path, const docs::FieldSpecs& spec,
                          const docs::LintConfig& conf, Host& host,
                          std::vector<std::string>& lines);

// A configuration file's text (16 MiB at most), as LoadAndLint reads it.
vt::core::Result<std::string> ReadConfigFile(const std::string& path);

// argv without the program name; the exit code. The host starts the mapping language first.
int Main(const std::vector<std::string>& args, Host& host);

// The process environment as a lookup.
config::EnvLookup ProcessEnvironment();

}  // namespace morva::tools
