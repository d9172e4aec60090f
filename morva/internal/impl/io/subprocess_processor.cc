#include <algorithm>
#include <atomic>
#include <deque>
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

using Handler = vt::core::asio::async_result<std::decay_t<decltype(vt::core::asio::use_awaitable)>,
                                             void()>::handler_type;

// Resumes a waiter that a hand-over on this thread made ready: right here when this thread runs
// the waiter's loop and the channels' nesting bound allows (no trip through the scheduler, no
// other thread woken), else in a turn of the loop of its own. With `stats`, the time the waiter
// runs before it waits again is measured, and a waiter that runs long (by the bound the channels
// use for a lone waiter) is resumed in a turn of its own instead, so that the waking side is not
// held up by its work.
void Resume(Handler h, vt::core::asio::any_io_executor ex,
            const std::shared_ptr<vt::xsync::detail::ResumeStats>& stats = nullptr) {
  namespace xd = vt::xsync::detail;
  xd::Resumption how = xd::Resumption::kInlineElseApart;
  std::shared_ptr<xd::ResumeStats> timed;
  if (stats) {
    if (xd::TimeNextRun(*stats)) timed = stats;
    if (xd::ChooseResumption(*stats, false) == xd::Resumption::kApart) how = xd::Resumption::kApart;
  }
  xd::Resume(std::move(h), ex, how, std::move(timed));
}

// One wait of a coroutine, ended once by whoever makes it ready.
struct Wait {
  std::mutex mu;
  bool ready = false;
  std::optional<Handler> handler;
  vt::core::asio::any_io_executor executor;

  // Makes the wait ready; the waiter's handler when it is already suspended on it.
  std::optional<std::pair<Handler, vt::core::asio::any_io_executor>> MakeReady() {
    std::lock_guard lock(mu);
    ready = true;
    if (!handler) return std::nullopt;
    std::optional<std::pair<Handler, vt::core::asio::any_io_executor>> out;
    out.emplace(std::move(*handler), std::move(executor));
    handler.reset();
    return out;
  }
  // Makes the wait ready and resumes its waiter, as Resume does.
  void Wake(const std::shared_ptr<vt::xsync::detail::ResumeStats>& stats = nullptr) {
    if (auto h = MakeReady()) Resume(std::move(h->first), std::move(h->second), stats);
  }

  // Suspends until the wait is ready.
  static Task<void> Await(std::shared_ptr<Wait> w) {
    auto initiation = [w = std::move(w)](auto handler) {
      auto ex = vt::core::asio::get_associated_executor(handler);
      std::unique_lock lock(w->mu);
      if (w->ready) {
        lock.unlock();
        vt::core::asio::defer(ex, [h = std::move(handler)]() mutable { h(); });
        return;
      }
      w->handler.emplace(std::move(handler));
      w->executor = std::move(ex);
    };
    return vt::core::asio::async_initiate<decltype(vt::core::asio::use_awaitable), void()>(
        std::move(initiation), vt::core::asio::use_awaitable);
  }
};
using WaitPtr = std::shared_ptr<Wait>;

// The messages waiting for the child, served one at a time in arrival order. The message that
// finishes hands the turn straight to the next one, resumed as Resume does: its request is then
// written from the thread that took the reply before it.
class Turn {
 public:
  Task<void> Acquire() {
    WaitPtr w;
    {
      std::lock_guard lock(mu_);
      if (!held_) {
        held_ = true;
        co_return;
      }
      w = std::make_shared<Wait>();
      waiters_.push_back(w);  // its place in line is taken here, before it suspends
    }
    co_await Wait::Await(std::move(w));
  }

  void Release() {
    WaitPtr next;
    {
      std::lock_guard lock(mu_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->Wake();
  }

 private:
  std::mutex mu_;
  bool held_ = false;
  std::deque<WaitPtr> waiters_;
};

// What one child's two readers hand to the exchanges. Each reader hands over one frame at a time
// and reads on only once it has been taken, so a child writing while nobody asks is held up by
// its pipe, not buffered here. A frame that finds an exchange waiting goes to it at once and
// resumes it as Resume does: the reply goes on to its message on the reader's thread, and the
// reader has nothing to read before the next request anyway.
class Mailbox {
 public:
  enum class Outcome { kFrame, kClosed, kTimedOut };
  struct Taken {
    Outcome outcome = Outcome::kClosed;
    Frame frame;
  };

  // A request has been written and its reply not yet taken: stdout that comes now serves it.
  void SetAsked(bool asked) {
    std::lock_guard lock(mu_);
    asked_ = asked;
  }
  bool Served() const { return served_.load(); }

  // Hands f over; returns once it has been taken.
  Task<void> Put(Frame f) {
    std::shared_ptr<Taker> taker;
    WaitPtr held_wait;
    {
      std::lock_guard lock(mu_);
      if (!f.from_stderr && asked_) served_.store(true);
      while (!takers_.empty() && !taker) {
        std::shared_ptr<Taker> t = std::move(takers_.front());
        takers_.pop_front();
        if (t->Claim()) taker = std::move(t);  // else its time ran out first
      }
      if (!taker) {
        Slot& slot = slots_[f.from_stderr ? 1 : 0];
        slot.frame = std::move(f);
        slot.wait = std::make_shared<Wait>();
        held_wait = slot.wait;
      }
    }
    if (taker) {
      // The exchange goes on with its message's work from here; once that work runs long, it
      // goes on in a turn of its own, so that this reader is free for the next reply. Its run
      // includes the writing of the next waiting message's request, which has nothing to read
      // before it, so the longer bound of a lone waiter is the one that fits.
      taker->Give(Taken{Outcome::kFrame, std::move(f)}, stats_);
      co_return;
    }
    co_await Wait::Await(std::move(held_wait));
  }

  // A reader has ended; once both have, the waiting exchanges end as closed.
  void ReaderDone() {
    std::vector<std::shared_ptr<Taker>> ended;
    {
      std::lock_guard lock(mu_);
      if (++done_ < 2) return;
      for (std::shared_ptr<Taker>& t : takers_) {
        if (t->Claim()) ended.push_back(std::move(t));
      }
      takers_.clear();
    }
    for (auto& t : ended) t->Give(Taken{Outcome::kClosed, {}});
  }

  // A frame held now, if any; kClosed once both readers have ended and nothing is held.
  std::optional<Taken> TryTake() {
    std::unique_lock lock(mu_);
    if (std::optional<Taken> t = TakeHeldLocked(lock)) return t;
    if (done_ >= 2) return Taken{Outcome::kClosed, {}};
    return std::nullopt;
  }

  // The next frame, waiting for one; kClosed once both readers have ended and nothing is held;
  // kTimedOut once `timeout` (when set) has passed on clock.
  Task<Taken> Take(std::optional<Duration> timeout, vt::core::Clock& clock) {
    auto taker = std::make_shared<Taker>();
    {
      std::unique_lock lock(mu_);
      if (std::optional<Taken> t = TakeHeldLocked(lock)) co_return std::move(*t);
      if (done_ >= 2) co_return Taken{Outcome::kClosed, {}};
      takers_.push_back(taker);
    }
    std::shared_ptr<vt::core::Timer> timer;
    if (timeout) {
      std::weak_ptr<Taker> weak = taker;
      timer = clock.AfterFunc(*timeout, [weak] {
        std::shared_ptr<Taker> t = weak.lock();
        if (t && t->Claim()) t->Give(Taken{Outcome::kTimedOut, {}});
      });
    }
    co_await Wait::Await(taker->wait);
    if (timer) timer->Stop();
    if (taker->taken.outcome == Outcome::kTimedOut) {
      std::lock_guard lock(mu_);
      auto it = std::find(takers_.begin(), takers_.end(), taker);
      if (it != takers_.end()) takers_.erase(it);
    }
    co_return std::move(taker->taken);
  }

 private:
  // One exchange's wait for a frame, ended once: by a frame, by the readers' end or by its time
  // running out, whichever claims it first.
  struct Taker {
    std::atomic<bool> claimed{false};
    WaitPtr wait = std::make_shared<Wait>();
    Taken taken;
    bool Claim() { return !claimed.exchange(true); }
    // Only by the one whose Claim succeeded.
    void Give(Taken t, const std::shared_ptr<vt::xsync::detail::ResumeStats>& stats = nullptr) {
      taken = std::move(t);
      wait->Wake(stats);
    }
  };
  struct Slot {
    std::optional<Frame> frame;
    WaitPtr wait;  // the reader's, until its frame is taken
  };

  // Takes the held frame, stdout's first, and lets its reader read on. Unlocks lock when it
  // takes one.
  std::optional<Taken> TakeHeldLocked(std::unique_lock<std::mutex>& lock) {
    for (Slot& slot : slots_) {
      if (!slot.frame) continue;
      Taken t{Outcome::kFrame, std::move(*slot.frame)};
      slot.frame.reset();
      WaitPtr reader = std::move(slot.wait);
      lock.unlock();
      reader->Wake();
      return t;
    }
    return std::nullopt;
  }

  // How long exchanges run once a reader has handed them their reply.
  const std::shared_ptr<vt::xsync::detail::ResumeStats> stats_ =
      std::make_shared<vt::xsync::detail::ResumeStats>();
  std::mutex mu_;
  bool asked_ = false;
  std::atomic<bool> served_{false};
  int done_ = 0;
  Slot slots_[2];  // stdout's, stderr's
  std::deque<std::shared_ptr<Taker>> takers_;
};

// One child and what its two readers hand over.
struct Run {
  ChildPtr child;
  Mailbox box;
  vt::core::Event exited;  // fired when the first of its streams ends
  // Stops what the child left running once it has exited, which would hold its streams open.
  vt::core::Registration on_child_exit;
  // Set once that stop has run. The child's exit event lets a waiter go on as soon as it is
  // set, while the stop may still be arming its timer on the processor's clock.
  vt::core::Event exit_handled;
};
using RunPtr = std::shared_ptr<Run>;

Task<void> ReadFrames(RunPtr run, bool from_stderr, FrameCodec codec, size_t max_buf,
                      svc::Logger log) {
  FrameReader reader(run->child, from_stderr, codec, max_buf);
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
    Frame f;
    f.from_stderr = from_stderr;
    f.bytes = std::move(**got);
    Task<void> put = run->box.Put(std::move(f));
    co_await std::move(put);
  }
  run->exited.Set();
  run->box.ReaderDone();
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
    std::weak_ptr<ChildProcess> weak = child;
    run->on_child_exit = child->ExitedEvent().OnSet([weak, handled = run->exit_handled] {
      if (ChildPtr c = weak.lock()) c->Terminate();
      handled.Set();
    });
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
      bool served = run && run->box.Served();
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

  // Stops the child, takes what its readers still hold and waits for it to be reaped and for
  // its exit's own stop to have run.
  Task<void> stopRun(RunPtr run, bool report) {
    {
      std::lock_guard lock(mu_);
      if (run_ == run) run_.reset();
    }
    run->child->Terminate();
    std::string out, err;
    for (;;) {
      Task<Mailbox::Taken> take = run->box.Take(std::nullopt, *clock);
      Mailbox::Taken got = co_await std::move(take);
      if (got.outcome != Mailbox::Outcome::kFrame) break;
      (got.frame.from_stderr ? err : out).append(got.frame.bytes);
    }
    if (report && !out.empty()) log.Info(out);
    if (report && !err.empty()) log.Error(err);
    Task<ExitStatus> wait = run->child->Wait();
    (void)co_await std::move(wait);
    Task<Error> handled = vt::core::WaitEvent(run->exit_handled);
    (void)co_await std::move(handled);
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
    for (;;) {
      std::optional<Mailbox::Taken> stray = run->box.TryTake();
      if (!stray) break;
      if (stray->outcome == Mailbox::Outcome::kClosed) co_return component::ErrTypeClosed();
      log.Debugf("Dropped output of the subprocess that answered no request: %v",
                 stray->frame.bytes);
    }
    run->box.SetAsked(true);
    struct Answered {
      Run& run;
      ~Answered() { run.box.SetAsked(false); }
    } answered{*run};
    Task<Error> write = run->child->WriteStdin(std::move(payload));
    if (Error e = co_await std::move(write)) co_return e;
    Task<Mailbox::Taken> first = run->box.Take(std::nullopt, *clock);
    Mailbox::Taken reply = co_await std::move(first);
    if (reply.outcome != Mailbox::Outcome::kFrame) co_return component::ErrTypeClosed();
    if (!reply.frame.from_stderr) co_return std::move(reply.frame.bytes);
    std::string gathered = std::move(reply.frame.bytes);
    const vt::core::TimePoint until = clock->Now() + kStderrGather;
    for (;;) {
      const Duration left = until - clock->Now();
      if (left <= Duration(0)) break;  // the window has ended
      Task<Mailbox::Taken> more = run->box.Take(left, *clock);
      Mailbox::Taken got = co_await std::move(more);
      if (got.outcome == Mailbox::Outcome::kClosed) co_return component::ErrTypeClosed();
      if (got.outcome == Mailbox::Outcome::kTimedOut) break;
      if (got.frame.from_stderr) gathered.append(got.frame.bytes);
    }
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
    Task<void> acquire = turn_.Acquire();
    co_await std::move(acquire);
    Task<Result<std::string>> sending = sendAll(std::string(m.AsBytes()));
    Result<std::string> reply = co_await std::move(sending);
    turn_.Release();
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
  Turn turn_;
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
