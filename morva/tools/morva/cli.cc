/*
 * Runs the command line: Main picks a built-in or registered command by its first argument and
 * returns the exit code. Linting gathers findings as lines of text and prints them together at the
 * end, while echo parses one file, sanitises it and prints the tree. Commands and the template
 * loader live in one process-wide registry behind a mutex, which is released before either is
 * called. Exit codes made here are 0 for success, 1 for findings or a failed file, and 2 for wrong
 * usage.
 */
#include "morva/tools/morva/cli.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>

#include "morva/internal/config/stream.h"
#include "morva/internal/docs/conversion.h"
#include "morva/internal/docs/mapping_language.h"
#include "morva/internal/docs/sanitise.h"
#include "morva/internal/docs/yaml_lint.h"
#include "morva/internal/yaml/yaml.h"
#include "pkg/core/sprintf.h"

namespace morva::tools {
namespace {

using vt::core::Error;

// Configuration files are read whole; larger ones are refused before parsing.
constexpr size_t kMaxFileBytes = size_t{16} << 20;

// State shared by the whole process; mu guards both the commands and the template loader. The map
// is ordered, so usage lists commands alphabetically whatever the order of registration.
struct Registry {
  std::mutex mu;
  struct Registered {
    std::string usage;
    Command cmd;
  };
  std::map<std::string, Registered> commands;
  TemplateLoader templates;
};

// Created on first use, so registering from a static initialiser in another source file works, and
// never destroyed, so it stays valid during static destruction.
Registry& GetRegistry() {
  static Registry* r = new Registry();
  return *r;
}

vt::core::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(vt::core::Sprintf("failed to open %v", path));
  std::string text;
  char buf[65536];
  // The last, short chunk makes read fail but still leaves its bytes in gcount, so the second
  // condition keeps them. The next read then yields 0 and ends the loop. A 70000-byte file takes
  // one pass of 65536 bytes and one of 4464.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    // Checked per chunk, so an oversized file is given up early instead of being loaded whole.
    // Exactly 16777216 bytes still pass.
    if (text.size() > kMaxFileBytes) {
      return Error(vt::core::Sprintf("file exceeds %v bytes", kMaxFileBytes));
    }
  }
  if (in.bad()) return Error(vt::core::Sprintf("failed to read %v", path));
  return text;
}

// Takes the registry mutex, which is not recursive, so a caller must not hold it.
int Usage(Host& host) {
  *host.err << "usage: morva lint [--deprecated] [--labels] [--template F]... FILE...\n"
               "       morva echo FILE\n";
  std::lock_guard<std::mutex> lock(GetRegistry().mu);
  for (const auto& [word, r] : GetRegistry().commands)
    *host.err << "       morva " << r.usage << "\n";
  return 2;
}

// Parses all arguments before doing any work, so a bad flag stops the run before a file is opened.
// Flags and files may be mixed, and a flag after a file still applies to it. A lone "-" counts as
// a file name.
int Lint(const std::vector<std::string>& args, Host& host) {
  docs::LintConfig conf = docs::NewLintConfig(host.registry, docs::TarquishLanguage::Deactivated());
  std::vector<std::string> files;
  std::vector<std::string> templates;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--deprecated") {
      conf.RejectDeprecated = true;
    } else if (a == "--labels") {
      conf.RequireLabels = true;
    } else if (a == "--template") {
      // The argument after the flag is taken as it is, even if it starts with a dash; only a
      // missing one is an error.
      if (i + 1 == args.size()) return Usage(host);
      templates.push_back(args[++i]);
    } else if (a.size() > 1 && a[0] == '-') {
      *host.err << "unknown flag " << a << "\n";
      return Usage(host);
    } else {
      files.push_back(a);
    }
  }
  if (files.empty() && templates.empty()) return Usage(host);

  std::vector<std::string> lines;
  if (!templates.empty()) {
    TemplateLoader loader;
    {
      // Copies the loader out so that it runs without the lock and may itself use the registry.
      std::lock_guard<std::mutex> lock(GetRegistry().mu);
      loader = GetRegistry().templates;
    }
    if (!loader) {
      *host.err << "templates are not supported by this build\n";
      return 2;
    }
    for (const std::string& t : templates) {
      std::vector<docs::Lint> lints;
      Error err = loader(t, host, lints);
      for (const auto& l : lints) lines.push_back(t + ": " + l.Text());
      // A loader error becomes one more line after that template's findings, and the next template
      // is still tried.
      if (err) lines.push_back(t + ": " + err.message());
    }
  }
  docs::FieldSpecs spec = config::Spec(*host.registry);
  for (const std::string& f : files) LoadAndLint(f, spec, conf, host, lines);
  for (const std::string& l : lines) *host.out << l << "\n";
  // Any line counts, including unreadable files and unset variables, so the exit code is 0 only if
  // nothing was printed.
  return lines.empty() ? 0 : 1;
}

int Echo(const std::vector<std::string>& args, Host& host) {
  if (args.size() != 1) return Usage(host);
  const std::string& path = args[0];
  auto text = ReadFile(path);
  if (!text.ok()) {
    *host.err << path << ": " << text.error().message() << "\n";
    return 1;
  }
  auto root = docs::UnmarshalYAML(*text);
  if (!root.ok()) {
    *host.err << path << ": " << root.error().message() << "\n";
    return 1;
  }
  docs::SanitiseConfig conf;
  conf.RemoveTypeField = true;
  conf.DocsProvider = host.registry;
  // A failed run leaves the tree half rewritten, possibly with secrets still in it: only the
  // error is shown.
  if (Error err = docs::SanitiseYAML(config::Spec(*host.registry), *root, conf)) {
    *host.err << path << ": " << err.message() << "\n";
    return 1;
  }
  *host.out << yaml::Emit(**root);
  return 0;
}

}  // namespace

vt::core::Result<std::string> ReadConfigFile(const std::string& path) { return ReadFile(path); }

// A non-null result does not mean the file had no findings: lint findings and unset variables
// still return the tree, so a caller has to look at lines as well. Null comes back only after a
// line saying why.
yaml::NodePtr LoadAndLint(const std::string& path, const docs::FieldSpecs& spec,
                          const docs::LintConfig& conf, Host& host,
                          std::vector<std::string>& lines) {
  auto text = ReadFile(path);
  if (!text.ok()) {
    lines.push_back(path + ": " + text.error().message());
    return nullptr;
  }
  auto replaced = config::ReplaceEnvVariables(*text, host.env);
  std::string doc;
  if (replaced.ok()) {
    // Three outcomes: full substitution, unset variables with a usable best attempt, or another
    // error that ends this file. In the second case the unset variables are reported first and
    // lint findings follow.
    doc = std::move(*replaced);
  } else if (const auto* missing = config::MissingEnvVars(replaced.error())) {
    lines.push_back(path + ": " + replaced.error().message());
    doc = missing->BestAttempt;
  } else {
    lines.push_back(path + ": " + replaced.error().message());
    return nullptr;
  }
  auto root = docs::UnmarshalYAML(doc);
  if (!root.ok()) {
    lines.push_back(path + ": " + root.error().message());
    return nullptr;
  }
  // Each file gets a new context, so nothing gathered while linting one file carries over to the
  // next.
  docs::LintContext ctx = docs::NewLintContext(conf);
  for (const docs::Lint& l : docs::LintYAML(spec, ctx, *root)) {
    lines.push_back(path + ": " + l.Text());
  }
  return std::move(*root);
}

void RegisterCommand(std::string word, std::string usage, Command cmd) {
  std::lock_guard<std::mutex> lock(GetRegistry().mu);
  // Registering "lint" or "echo" here adds a usage line but never runs the command, because Main
  // tests for those words first.
  GetRegistry().commands.insert_or_assign(std::move(word),
                                          Registry::Registered{std::move(usage), std::move(cmd)});
}

int CommandUsage(Host& host, std::string_view usage) {
  *host.err << "usage: morva " << usage << "\n";
  return 2;
}

void RegisterTemplateLoader(TemplateLoader loader) {
  std::lock_guard<std::mutex> lock(GetRegistry().mu);
  GetRegistry().templates = std::move(loader);
}

config::EnvLookup ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The name is copied because getenv needs a terminating null, which a string_view does not
    // promise. A variable set to nothing gives an empty string, which differs from nullopt for an
    // unset one.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// The registry is checked up front because lint and echo dereference it without a test of their
// own. The error stream must be set even then, as usage is written to it.
int Main(const std::vector<std::string>& args, Host& host) {
  if (args.empty() || host.registry == nullptr) return Usage(host);
  const std::string& word = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "lint") return Lint(rest, host);
  if (word == "echo") return Echo(rest, host);
  Command cmd;
  {
    // The command is copied and the lock dropped at the end of this block: the command may
    // register others, and Usage below locks again.
    std::lock_guard<std::mutex> lock(GetRegistry().mu);
    auto it = GetRegistry().commands.find(word);
    if (it != GetRegistry().commands.end()) cmd = it->second.cmd;
  }
  // Also true for a word registered with an empty function, which is reported as unknown rather
  // than called.
  if (!cmd) {
    *host.err << "unknown command " << word << "\n";
    return Usage(host);
  }
  return cmd(rest, host);
}

}  // namespace morva::tools
