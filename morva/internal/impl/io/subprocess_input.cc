/*
 * Runs a command and turns what it prints into batches of one message. Connect starts the child
 * and two detached pumps, one per output stream, which split the bytes into lines and send them
 * into one shared channel. ReadBatch takes one item per call: a stdout line becomes a message, a
 * stderr line or a pump failure becomes an error, and the end item detaches the run. Connect has
 * to succeed before ReadBatch can deliver, and again after each run when restarts are on. Close
 * cancels the context from which the context of each run is derived.
 */
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/component/component.h"
#include "morva/internal/impl/io/process_runner.h"
#include "morva/internal/impl/io/subprocess.h"
#include "morva/public/service/errors.h"
#include "pkg/core/sprintf.h"
#include "pkg/xsync/channel.h"

namespace morva::impl::io {

namespace {

namespace svc = pub::service;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// What the pumps of one child hand to the reader.
struct Item {
  // A stderr line and a pump's own failure both travel as kError, with the text as the message.
  // kEnd carries no text.
  enum Kind { kLine, kError, kEnd } kind = kLine;
  std::string text;
};
using ItemChannel = vt::xsync::Channel<Item>;

// Splits a stream at line feeds, dropping a carriage return before one. A line and its line
// feed must fit in max_buf bytes; a last line without a line feed counts at the end.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max_buf) : max_(max_buf) {}
  // Appends read bytes; moves every whole line into out. Fails once a line is too long.
  Error Feed(std::string_view data, std::vector<std::string>& out) {
    buf_.append(data);
    size_t start = 0;
    for (;;) {
      size_t nl = buf_.find('\n', start);
      if (nl == std::string::npos) break;
      size_t end = nl;
      if (end > start && buf_[end - 1] == '\r') --end;
      // The limit counts the line feed and a carriage return before it. With a max_ of 4, "abc\n"
      // passes and "abcd\n" fails. Lines already moved to out stay there, and Pump still delivers
      // them.
      if (nl - start + 1 > max_) return TooLong();
      out.emplace_back(buf_.substr(start, end - start));
      start = nl + 1;
    }
    buf_.erase(0, start);
    // What is left has no line feed yet, so at max_ bytes it could no longer fit with one. This
    // keeps a child that never ends its line from growing the buffer without bound.
    if (buf_.size() >= max_) return TooLong();
    return Error();
  }
  // Meant for the end of the stream, when the remainder can no longer grow. A remainder of just
  // "\r" gives an empty line, not nullopt.
  std::optional<std::string> Rest() {
    if (buf_.empty()) return std::nullopt;
    std::string s = std::move(buf_);
    buf_.clear();
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
  }

 private:
  Error TooLong() const {
    return vt::core::Errorf("line exceeds the maximum of %v bytes (max_buffer)", max_);
  }
  size_t max_;
  std::string buf_;
};

// Once the run is over lines are dropped and reading goes on to the end of the pipe.
Task<void> Offer(std::shared_ptr<ItemChannel> ch, Context ctx, Item it) {
  // The result of Send is ignored, so an item that cannot be delivered is dropped and the pump
  // carries on.
  if (!ctx.IsDone()) (void)co_await ch->Send(ctx, std::move(it));
}

// Both pumps of a run share it; the last one to finish says that the run is over.
struct PumpCount {
  // Starts at 2 to match the two pumps that Connect spawns; the count and the spawns must change
  // together.
  std::atomic<int> running{2};
};

// The parameters are taken by value because the pump is spawned detached and outlives the call to
// Connect; its copies keep the channel and the count alive until it finishes.
Task<void> Pump(ChildPtr child, bool err_stream, size_t max_buf, std::shared_ptr<ItemChannel> ch,
                Context ctx, std::shared_ptr<PumpCount> count) {
  LineSplitter split(max_buf);
  std::string buf(16 * 1024, '\0');
  std::vector<std::string> lines;
  Error failed;
  for (;;) {
    Task<Result<size_t>> read = err_stream ? child->ReadStderr(buf.data(), buf.size())
                                           : child->ReadStdout(buf.data(), buf.size());
    Result<size_t> got = co_await std::move(read);
    if (!got.ok()) {
      failed = got.error();
      break;
    }
    if (*got == 0) {
      if (std::optional<std::string> rest = split.Rest()) lines.push_back(std::move(*rest));
    } else if (Error e = split.Feed(std::string_view(buf.data(), *got), lines)) {
      failed = e;
    }
    // Lines split off before a failure are delivered first, so the error reaches the reader after
    // the output that preceded it.
    for (std::string& l : lines) {
      Item it;
      it.kind = err_stream ? Item::kError : Item::kLine;
      it.text = std::move(l);
      Task<void> o = Offer(ch, ctx, std::move(it));
      co_await std::move(o);
    }
    // The strings were moved from but are still in the vector; without this they would be sent
    // again after the next read.
    lines.clear();
    if (failed || *got == 0) break;
  }
  if (failed) {
    // A child whose output can no longer be read is not left blocked on a full pipe.
    child->Terminate();
    Item it;
    it.kind = Item::kError;
    it.text = failed.message();
    Task<void> o = Offer(ch, ctx, std::move(it));
    co_await std::move(o);
  }
  // fetch_sub returns the value before the decrement: the first pump to finish sees 2 and leaves,
  // the second sees 1 and sends kEnd. Each pump has awaited its own sends by then, so kEnd is
  // offered after the lines of both streams.
  if (count->running.fetch_sub(1) != 1) co_return;
  Item end;
  end.kind = Item::kEnd;
  Task<void> o = Offer(ch, ctx, std::move(end));
  co_await std::move(o);
}

// child_, ch_ and run_cancel_ describe the current run and are set and cleared together under mu_;
// a null ch_ means not connected. ctx_ and cancel_ last as long as the reader.
class subprocessReader final : public svc::BatchInput {
 public:
  std::string name;
  std::vector<std::string> args;
  bool restartOnExit = false;
  size_t maxBuf = 65536;

  subprocessReader() {
    auto p = vt::core::WithCancel(Context::Background());
    ctx_ = p.first;
    cancel_ = p.second;
  }

  Task<Error> Connect(Context) override {
    // After Close this context stays done, so no later Connect can start another child.
    if (ctx_.IsDone()) co_return component::ErrTypeClosed();
    // A run is still attached, so a repeated Connect keeps its child and does not start a second
    // one.
    if (ch_) co_return Error();
    ChildProcess::Options o;
    o.name = name;
    o.args = args;
    o.pipe_stdin = false;
    Result<ChildPtr> child = ChildProcess::Start(std::move(o));
    if (!child.ok()) co_return child.error();
    // Derived from ctx_, so the pumps stop offering lines either when this run is detached or when
    // the whole reader is closed.
    auto run = vt::core::WithCancel(ctx_);
    auto ch = std::make_shared<ItemChannel>(0);
    auto count = std::make_shared<PumpCount>();
    vt::core::Spawn(Pump(*child, false, maxBuf, ch, run.first, count));
    vt::core::Spawn(Pump(*child, true, maxBuf, ch, run.first, count));
    {
      std::lock_guard lock(mu_);
      child_ = *child;
      ch_ = ch;
      run_cancel_ = run.second;
    }
    co_return Error();
  }

  Task<Result<svc::BatchReadResult>> ReadBatch(Context ctx) override {
    std::shared_ptr<ItemChannel> ch;
    {
      // The lock covers only the copy and is not held across the wait below. The copy also keeps
      // the channel alive if Detach resets ch_ meanwhile.
      std::lock_guard lock(mu_);
      ch = ch_;
    }
    if (!ch) co_return svc::ErrNotConnected();
    Task<vt::xsync::Received<Item>> recv = ch->Receive(ctx);
    vt::xsync::Received<Item> got = co_await std::move(recv);
    // The run is not detached here, so a later call can go on reading from the same child.
    if (!got.ok()) co_return component::ErrTimeout();
    Item it = std::move(got).value();
    // This fails one read only; the run stays attached and the next call takes the item that
    // follows.
    if (it.kind == Item::kError) co_return Error(it.text);
    if (it.kind == Item::kLine) {
      svc::BatchReadResult r;
      r.batch.push_back(svc::Message(std::move(it.text)));
      // The line has already left the pipe and cannot be read again, so the acknowledgement does
      // nothing, whatever error it is given.
      r.ack = [](Context, Error) -> Task<Error> { co_return Error(); };
      co_return r;
    }
    // Both of the child's streams have ended: the run is over.
    Detach();
    // Detach has cleared ch_, so with restarts on the next Connect starts a new child instead of
    // returning early.
    if (!restartOnExit) co_return svc::ErrEndOfInput();
    co_return svc::ErrNotConnected();
  }

  Task<Error> Close(Context) override {
    // Cancelled before detaching: once ch_ is cleared, it is the finished ctx_ that makes Connect
    // refuse.
    cancel_();
    Detach();
    co_return Error();
  }

 private:
  // Can run more than once, since ReadBatch and Close both call it and each step allows for a run
  // already cleared. The run is cancelled before the child is terminated, so the pumps drop what
  // they still read instead of waiting for a reader.
  void Detach() {
    std::lock_guard lock(mu_);
    if (run_cancel_) run_cancel_();
    if (child_) child_->Terminate();
    child_.reset();
    ch_.reset();
    run_cancel_ = nullptr;
  }

  Context ctx_;
  vt::core::CancelFunc cancel_;
  std::mutex mu_;
  ChildPtr child_;
  std::shared_ptr<ItemChannel> ch_;
  vt::core::CancelFunc run_cancel_;
};

}  // namespace

// The default of max_buffer equals the initial value of maxBuf in the reader; name has no default.
svc::ConfigSpec SubprocessInputSpec() {
  svc::ConfigSpec s;
  s.Beta()
      .Categories({"Utility"})
      .Summary(
          "Executes a command, runs it as a subprocess, and consumes messages from it over "
          "stdout.")
      .Description(
          "Messages are consumed according to a specified codec. The command is executed once "
          "and if it terminates the input also closes down gracefully. Alternatively, the field "
          "`restart_on_exit` can be set to `true` in order to have the command re-executed each "
          "time it stops.\n\nThe field `max_buffer` defines the maximum message size able to be "
          "read from the subprocess. This value should be set significantly above the real "
          "expected maximum message size.\n\nThe execution environment of the subprocess is the "
          "same as the agent's, less the variables that may hold its secrets (VELLUMTIDE_*, "
          "AWS_*, AZURE_* and any name containing TOKEN, SECRET, PASSWORD or KEY), and the "
          "current working directory is the agent's.")
      .Fields({
          svc::NewStringField("name").Description("The command to execute as a subprocess."),
          svc::NewStringListField("args")
              .Description("A list of arguments to provide the command.")
              .DefaultJSON("[]"),
          svc::NewStringEnumField("codec", {"lines"})
              .Description("The way in which messages should be consumed from the subprocess.")
              .Default("lines"),
          svc::NewBoolField("restart_on_exit")
              .Description("Whether the command should be re-executed each time the subprocess "
                           "ends.")
              .Default(false),
          svc::NewIntField("max_buffer")
              .Description("The maximum expected size of an individual message.")
              .Default(65536)
              .Advanced(),
      });
  return s;
}

// Only reads and checks the settings. The child starts in Connect, so a command that cannot run is
// reported there and not here.
Result<std::shared_ptr<svc::BatchInput>> newSubprocessReaderFromParsed(
    const svc::ParsedConfig& conf) {
  auto r = std::make_shared<subprocessReader>();
  VT_ASSIGN_OR_RETURN(r->name, conf.FieldString({"name"}));
  VT_ASSIGN_OR_RETURN(r->args, conf.FieldStringList({"args"}));
  VT_ASSIGN_OR_RETURN(r->restartOnExit, conf.FieldBool({"restart_on_exit"}));
  VT_ASSIGN_OR_RETURN(int64_t max_buf, conf.FieldInt({"max_buffer"}));
  VT_ASSIGN_OR_RETURN(std::string codec, conf.FieldString({"codec"}));
  if (codec != "lines") return vt::core::Errorf("codec not recognised: %v", codec);
  // Checked before the cast to size_t, where a negative value would wrap round to a huge limit.
  // The smallest value, 1, leaves room for the line feed alone, so only empty lines fit.
  if (max_buf < 1) return vt::core::Errorf("max_buffer must be positive, got %v", max_buf);
  r->maxBuf = static_cast<size_t>(max_buf);
  return std::shared_ptr<svc::BatchInput>(r);
}

}  // namespace morva::impl::io
