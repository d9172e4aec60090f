#include "morva/internal/impl/nats/gather.h"

#include <boost/asio/detached.hpp>
#include <utility>
#include <vector>

namespace morva::impl::nats {

using vt::core::Error;
using vt::core::Task;
namespace asio = vt::core::asio;

struct GatheredCalls::Call {
  std::function<Error()> fn;
  Error result;
  // The caller's executor and its resumption, to be run there.
  asio::any_io_executor ex;
  std::function<void()> resume;
};

Task<Error> GatheredCalls::Run(std::function<Error()> fn) {
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  std::shared_ptr<GatheredCalls> self = shared_from_this();
  auto initiation = [self, call](auto handler) {
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    call->ex = ex;
    call->resume = [shared] { (*shared)(); };
    bool start;
    {
      std::lock_guard lock(self->mu_);
      self->queue_.push_back(call);
      start = !self->draining_;
      self->draining_ = true;
    }
    if (start) asio::co_spawn(ex, Drain(self), asio::detached);
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation),
                                                                        asio::use_awaitable);
  co_await std::move(op);
  co_return std::move(call->result);
}

Task<void> GatheredCalls::Drain(std::shared_ptr<GatheredCalls> self) {
  // The frame holds the calls' owner until the turns are over; the pool thread never holds it,
  // so that the pool is never destroyed from one of its own threads.
  GatheredCalls* calls = self.get();
  std::function<Error()> turns = [calls] {
    calls->Turns();
    return Error();
  };
  auto op = self->pool_.Run<Error>(std::move(turns));
  co_await std::move(op);
}

void GatheredCalls::Turns() {
  std::deque<std::shared_ptr<Call>> turn;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      turn.swap(queue_);
    }
    for (std::shared_ptr<Call>& c : turn) {
      c->result = c->fn();
      // Whatever the call holds goes before its caller resumes, which may drop the last owner.
      c->fn = nullptr;
    }
    // One post per executor resumes its callers in order: a post each would wake a loop
    // thread each.
    for (size_t i = 0; i < turn.size(); ++i) {
      if (!turn[i]) continue;
      asio::any_io_executor ex = turn[i]->ex;
      std::vector<std::function<void()>> resume;
      for (size_t j = i; j < turn.size(); ++j) {
        if (turn[j] && turn[j]->ex == ex) {
          resume.push_back(std::move(turn[j]->resume));
          turn[j].reset();
        }
      }
      asio::post(ex, [resume = std::move(resume)] {
        for (const std::function<void()>& r : resume) r();
      });
    }
    turn.clear();
  }
}

}  // namespace morva::impl::nats
