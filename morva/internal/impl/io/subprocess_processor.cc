#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/component/component.h"
#include "morva/internal/impl/io/process_runner.h"
#include "morva/internal/impl/io/subprocess.h"
#include "morva/internal/impl/io/subprocess_frames.h"
#include "pkg/core/sprintf.h"
#include "pkg/xsync/channel.h"
#include "pkg/xsync/weighted.h"

namespace morva::impl::io {

namespace {

namespace svc = pub::service;
using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// How long standard-error lines are gathered into one failure.
constexpr Duration kStderrGather = std::chrono::seconds(1);
// Restarts of a child that served nothing back off between these.
constexpr Duration kRestartFirst = std::chrono::milliseconds(500);
constexpr Duration kRestartMax = std::chrono::seconds(3);

struct Frame {
  bool from_stderr = false;
  std::string bytes;
};
using FrameChannel = vt::xsync::Channel<Frame>;

// One child and what its two readers hand over. The channel closes once both have ended.
struct Run {
  ChildPtr child;
  std::shared_ptr<FrameChannel> ch = std::make_shared<FrameChannel>(0);
  vt::core::Event exited;  // fired when the first of its streams ends
  std::atomic<int> readers{2};
  // A request has been written and its reply not yet taken.
  std::atomic<bool> asked{false};
  // The child wrote output while a request waited for it. Set by the reader as it hands the
  // frame over, so the supervisor sees it even when the child exits before the asking side has
  // taken its reply.
  std::atomic<bool> served{false};
};
using RunPtr = std::shared_ptr<Run>;

Task<void> ReadFrames(RunPtr run, bool from_stderr, FrameCodec codec, size_t max_buf,
                      svc::Logger log) {
  FrameReader reader(run->child, from_stderr, codec, max_buf);
  // The channel's calls keep a reference to their context while suspended.
  const Context bg = Context::Background();
  for (;;) {
    Task<Result<std::optional<std::string>>> next = reader.Next();
    Result<std::optional<std::string>> got = co_await std::move(next);
    if (!got.ok()) {
      log.Errorf(from_stderr ? "Failed to read subprocess error output: %v\n"
                             : "Failed to read subprocess output: %v\n",
                 got.error().message());
      break;
    }
    if (!got->has_value()) break;
    if (!from_stderr && run->asked.load()) run->served.store(true);
    Frame f;
    f.from_stderr = from_stderr;
    f.bytes = std::move(**got);
    Task<Error> send = run->ch->Send(bg, std::move(f));
    if (co_await std::move(send)) break;
  }
  run->exited.Set();
  if (run->readers.fetch_sub(1) == 1) run->ch->Close();
}

class subprocessProc final : public svc::Processor,
                             public std::enable_shared_from_this<subprocessProc> {
 public:
  std::string name;
  std::vector<std::string> args;
  size_t maxBuf = 65536;
  FrameCodec send = FrameCodec::kLines;
  FrameCodec recv = FrameCodec::kLines;
  svc::Logger log;
  vt::core::Clock* clock = &vt::core::SystemClock();

  subprocessProc() {
    auto p = vt::core::WithCancel(Context::Background());
    stopCtx_ = p.first;
    stop_ = p.second;
  }

  Result<RunPtr> start() {
    ChildProcess::Options o;
    o.name = name;
    o.args = args;
    o.clock = clock;
    VT_ASSIGN_OR_RETURN(ChildPtr child, ChildProcess::Start(std::move(o)));
    auto run = std::make_shared<Run>();
    run->child = child;
    vt::core::Spawn(ReadFrames(run, false, recv, maxBuf, log));
    vt::core::Spawn(ReadFrames(run, true, FrameCodec::kLines, maxBuf, log));
    {
      std::lock_guard lock(mu_);
      run_ = run;
    }
    log.Info("Subprocess started");
    return run;
  }

  static Task<void> supervise(std::shared_ptr<subprocessProc> self, RunPtr run) {
    Duration backoff = kRestartFirst;
    for (;;) {
      if (run) {
        Task<Error> wait = vt::core::WaitEvent(run->exited, self->stopCtx_);
        if (co_await std::move(wait)) break;
        self->log.Warn("Subprocess exited");
        Task<void> stop = self->stopRun(run, true);
        co_await std::move(stop);
      }
      bool served = run && run->served.load();
      run.reset();
      Duration delay = served ? Duration(0) : backoff;
      backoff = served ? kRestartFirst : std::min<Duration>(backoff * 2, kRestartMax);
      if (delay > Duration(0)) {
        Task<Error> sleep = vt::core::Sleep(self->stopCtx_, delay, *self->clock);
        if (co_await std::move(sleep)) break;
      }
      if (self->stopCtx_.IsDone()) break;
      Result<RunPtr> started = self->start();
      if (started.ok()) {
        run = *started;
      } else {
        self->log.Debugf("Subprocess failed to start: %v", started.error().message());
      }
    }
    if (run) {
      Task<void> stop = self->stopRun(run, false);
      co_await std::move(stop);
    }
    self->stopped_.Set();
  }

  // Stops the child, takes what its readers still hold and waits for it to be reaped.
  Task<void> stopRun(RunPtr run, bool report) {
    {
      std::lock_guard lock(mu_);
      if (run_ == run) run_.reset();
    }
    run->child->Terminate();
    std::string out, err;
    const Context bg = Context::Background();
    for (;;) {
      Task<vt::xsync::Received<Frame>> recv = run->ch->Receive(bg);
      vt::xsync::Received<Frame> got = co_await std::move(recv);
      if (!got.ok()) break;
      (got->from_stderr ? err : out).append(got->bytes);
    }
    if (report && !out.empty()) log.Info(out);
    if (report && !err.empty()) log.Error(err);
    Task<ExitStatus> wait = run->child->Wait();
    (void)co_await std::move(wait);
  }

  // One request frame out, one reply frame back.
  Task<Result<std::string>> exchange(std::string payload) {
    RunPtr run;
    {
      std::lock_guard lock(mu_);
      run = run_;
    }
    if (!run) co_return component::ErrTypeClosed();
    // Output the child wrote while nobody asked is not the reply to this request.
    auto done = vt::core::WithCancel(Context::Background());
    done.second();
    for (;;) {
      Task<vt::xsync::Received<Frame>> stray = run->ch->Receive(done.first);
      vt::xsync::Received<Frame> got = co_await std::move(stray);
      if (!got.ok()) {
        if (vt::core::Is(got.error(), vt::xsync::ErrChannelClosed())) {
          co_return component::ErrTypeClosed();
        }
        break;
      }
      log.Debugf("Dropped output of the subprocess that answered no request: %v", got->bytes);
    }
    run->asked.store(true);
    struct Answered {
      Run& run;
      ~Answered() { run.asked.store(false); }
    } answered{*run};
    Task<Error> write = run->child->WriteStdin(std::move(payload));
    if (Error e = co_await std::move(write)) co_return e;
    const Context bg = Context::Background();
    Task<vt::xsync::Received<Frame>> first = run->ch->Receive(bg);
    vt::xsync::Received<Frame> reply = co_await std::move(first);
    if (!reply.ok()) co_return component::ErrTypeClosed();
    if (!reply->from_stderr) co_return std::move(reply->bytes);
    std::string gathered = std::move(reply->bytes);
    auto window = vt::core::WithTimeout(Context::Background(), kStderrGather, *clock);
    for (;;) {
      Task<vt::xsync::Received<Frame>> more = run->ch->Receive(window.first);
      vt::xsync::Received<Frame> got = co_await std::move(more);
      if (!got.ok()) {
        if (vt::core::Is(got.error(), vt::xsync::ErrChannelClosed())) {
          co_return component::ErrTypeClosed();
        }
        break;  // the window has ended
      }
      if (got->from_stderr) gathered.append(got->bytes);
    }
    window.second();
    co_return Error(gathered);
  }

  Task<Result<std::string>> sendAll(std::string content) {
    if (send != FrameCodec::kLines) {
      Task<Result<std::string>> one = exchange(EncodeFrame(send, content));
      co_return co_await std::move(one);
    }
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
      size_t nl = content.find('\n', start);
      if (nl == std::string::npos) {
        pieces.push_back(content.substr(start));
        break;
      }
      pieces.push_back(content.substr(start, nl - start));
      start = nl + 1;
    }
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) out.push_back('\n');
      // The empty piece after a trailing line feed is not sent; its reply is empty.
      if (i + 1 == pieces.size() && i > 0 && pieces[i].empty()) break;
      Task<Result<std::string>> one = exchange(EncodeFrame(FrameCodec::kLines, pieces[i]));
      Result<std::string> r = co_await std::move(one);
      if (!r.ok()) co_return r.error();
      out.append(*r);
    }
    co_return out;
  }

  Task<Result<svc::MessageBatch>> Process(Context, svc::Message m) override {
    const Context bg = Context::Background();
    Task<Error> acquire = sem_.Acquire(bg, 1);
    if (Error e = co_await std::move(acquire)) co_return e;
    Task<Result<std::string>> sending = sendAll(std::string(m.AsBytes()));
    Result<std::string> reply = co_await std::move(sending);
    sem_.Release(1);
    if (!reply.ok()) {
      log.Errorf("Failed to send message to subprocess: %v\n", reply.error().message());
      co_return reply.error();
    }
    svc::Message out = m.Copy();
    out.SetBytes(std::move(*reply));
    svc::MessageBatch b;
    b.push_back(std::move(out));
    co_return b;
  }

  Task<Error> Close(Context ctx) override {
    stop_();
    Task<Error> wait = vt::core::WaitEvent(stopped_, ctx);
    co_return co_await std::move(wait);
  }

 private:
  std::mutex mu_;
  RunPtr run_;
  Context stopCtx_;
  vt::core::CancelFunc stop_;
  vt::core::Event stopped_;
  // One exchange at a time; waiting messages are served in arrival order, and a release wakes
  // only the next of them.
  vt::xsync::WeightedSemaphore sem_{1};
};

const std::vector<std::string> kCodecs = {"lines", "length_prefixed_uint32_be", "netstring"};

}  // namespace

svc::ConfigSpec SubprocessProcessorSpec() {
  svc::ConfigSpec s;
  s.Stable()
      .Categories({"Integration"})
      .Summary(
          "Executes a command as a subprocess and, for each message, will pipe its contents "
          "to the stdin stream of the process followed by a newline.")
      .Description(
          "The subprocess must then either return a line over stdout or stderr. If a response "
          "is returned over stdout then its contents will replace the message. If a response "
          "is instead returned from stderr it will be logged and the message will continue "
          "unchanged and will be marked as failed.\n\nThe execution environment of the "
          "subprocess is the same as the agent's, less the variables that may hold its secrets "
          "(VELLUMTIDE_*, AWS_*, AZURE_* and any name containing TOKEN, SECRET, PASSWORD or "
          "KEY), and the current working directory is the agent's.\n\n#### Subprocess "
          "requirements\n\nIt is required that subprocesses flush their stdout and stderr pipes "
          "for each line. The agent will attempt to keep the process alive for as long as the "
          "pipeline is running. If the process exits early it will be restarted.\n\n#### "
          "Messages containing line breaks\n\nIf a message contains line breaks each line of "
          "the message is piped to the subprocess and flushed, and a response is expected from "
          "the subprocess before another line is fed in. The field `max_buffer` bounds the size "
          "of a response.\n\nTo run a command once for each message use the `command` "
          "processor.")
      .Fields({
          svc::NewStringField("name").Description("The command to execute as a subprocess."),
          svc::NewStringListField("args")
              .Description("A list of arguments to provide the command.")
              .DefaultJSON("[]"),
          svc::NewIntField("max_buffer")
              .Description("The maximum expected response size.")
              .Default(65536)
              .Advanced(),
          svc::NewStringEnumField("codec_send", kCodecs)
              .Description("Determines how messages written to the subprocess are encoded, which "
                           "allows them to be logically separated.")
              .Default("lines")
              .Advanced()
              .Version("1.0.0"),
          svc::NewStringEnumField("codec_recv", kCodecs)
              .Description("Determines how messages read from the subprocess are decoded, which "
                           "allows them to be logically separated.")
              .Default("lines")
              .Advanced()
              .Version("1.0.0"),
      });
  return s;
}

Result<std::shared_ptr<svc::Processor>> newSubprocessFromParsed(const svc::ParsedConfig& conf,
                                                                svc::Logger log,
                                                                vt::core::Clock& clock) {
  auto p = std::make_shared<subprocessProc>();
  p->log = std::move(log);
  p->clock = &clock;
  VT_ASSIGN_OR_RETURN(p->name, conf.FieldString({"name"}));
  VT_ASSIGN_OR_RETURN(p->args, conf.FieldStringList({"args"}));
  VT_ASSIGN_OR_RETURN(int64_t max_buf, conf.FieldInt({"max_buffer"}));
  if (max_buf < 1) return vt::core::Errorf("max_buffer must be positive, got %v", max_buf);
  p->maxBuf = static_cast<size_t>(max_buf);
  // Both codecs are checked before a child starts, so a bad one leaves nothing running.
  VT_ASSIGN_OR_RETURN(std::string recv, conf.FieldString({"codec_recv"}));
  std::optional<FrameCodec> r = FrameCodecFromName(recv);
  if (!r) return vt::core::Errorf("invalid codec_recv option: %v", recv);
  VT_ASSIGN_OR_RETURN(std::string send, conf.FieldString({"codec_send"}));
  std::optional<FrameCodec> s = FrameCodecFromName(send);
  if (!s) return vt::core::Errorf("unrecognized codec_send value: %v", send);
  p->recv = *r;
  p->send = *s;
  VT_ASSIGN_OR_RETURN(RunPtr run, p->start());
  vt::core::Spawn(subprocessProc::supervise(p, run));
  return std::shared_ptr<svc::Processor>(p);
}

}  // namespace morva::impl::io
