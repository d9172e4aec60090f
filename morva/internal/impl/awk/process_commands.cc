/*
 * Runs an AWK program's command as a child process, started from the command's own words. Run
 * blocks until the child is done, then maps its outcome to a status, two output texts or an error.
 */
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/codec/read_limit.h"
#include "morva/internal/impl/awk/commands.h"
#include "morva/internal/impl/io/process_runner.h"
#include "pkg/core/executor.h"

namespace morva::impl::awk {

using vt::core::Result;

namespace {

class ProcessCommandRunner final : public CommandRunner {
 public:
  Result<CommandResult> Run(vt::core::Context ctx, std::string_view command, std::string input,
                            size_t max_output) override {
    VT_ASSIGN_OR_RETURN(std::vector<std::string> words, SplitCommand(command));
    io::ChildProcess::Options opts;
    opts.name = words[0];
    opts.args.assign(words.begin() + 1, words.end());
    opts.pipe_stdin = !input.empty();
    Result<io::RunResult> r =
        vt::core::RunSync(io::RunToEnd(ctx, std::move(opts), std::move(input), max_output));
    // Too much output becomes the interpreter's budget error, still carrying the runner's message.
    if (!r.ok() && codec::IsStreamTooLarge(r.error())) {
      return vt::core::Error::Wrap(r.error().message(), ErrOutputOverBudget());
    }
    if (!r.ok()) return r.error();
    CommandResult out;
    // Exit code 2 gives 2 and signal 9 gives 265, so a killed child differs from one that exited.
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
