#include "morva/internal/impl/awk/commands.h"

#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/io/process_runner.h"
#include "pkg/core/executor.h"

namespace morva::impl::awk {

using vt::core::Error;
using vt::core::Result;

Result<std::vector<std::string>> SplitCommand(std::string_view command) {
  static const Error kShell("awk: shell syntax in commands is not supported");
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      const size_t close = command.find('\'', i + 1);
      if (close == std::string_view::npos) return kShell;
      word.append(command.substr(i + 1, close - i - 1));
      i = close;
      continue;
    }
    if (c == '"') {
      for (++i; i < command.size() && command[i] != '"'; ++i) {
        const char q = command[i];
        if (q == '`' || (q == '$' && i + 1 < command.size() && command[i + 1] == '(')) {
          return kShell;
        }
        if (q == '\\' && i + 1 < command.size() &&
            (command[i + 1] == '"' || command[i + 1] == '\\')) {
          ++i;
        }
        word.push_back(command[i]);
      }
      if (i >= command.size()) return kShell;
      continue;
    }
    switch (c) {
      case ';':
      case '&':
      case '|':
      case '<':
      case '>':
      case '`':
        return kShell;
      case '$':
        if (i + 1 < command.size() && command[i + 1] == '(') return kShell;
        break;
      case '\\':
        if (i + 1 < command.size()) {
          word.push_back(command[++i]);
          continue;
        }
        break;
      default:
        break;
    }
    word.push_back(c);
  }
  if (in_word) words.push_back(std::move(word));
  if (words.empty()) return Error("awk: empty command");
  return words;
}

namespace {

class ProcessCommandRunner final : public CommandRunner {
 public:
  Result<CommandResult> Run(vt::core::Context ctx, std::string_view command,
                            std::string input) override {
    VT_ASSIGN_OR_RETURN(std::vector<std::string> words, SplitCommand(command));
    io::ChildProcess::Options opts;
    opts.name = words[0];
    opts.args.assign(words.begin() + 1, words.end());
    opts.pipe_stdin = !input.empty();
    Result<io::RunResult> r =
        vt::core::RunSync(io::RunToEnd(ctx, std::move(opts), std::move(input)));
    if (!r.ok()) return r.error();
    CommandResult out;
    out.status = r->status.exited ? r->status.code : 256 + r->status.signal;
    out.out = std::move(r->out);
    out.err = std::move(r->err);
    return out;
  }
};

}  // namespace

std::unique_ptr<CommandRunner> NewProcessCommandRunner() {
  return std::make_unique<ProcessCommandRunner>();
}

}  // namespace morva::impl::awk
