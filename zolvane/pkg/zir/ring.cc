#include "zolvane/pkg/zir/ring.h"

#include <boost/asio/defer.hpp>
#include <memory>

namespace zolvane::zir::detail {

vt::core::Task<void> AwaitUncancellable(vt::core::Event ev) {
  namespace asio = boost::asio;
  // Named before the co_await: GCC 12 destroys a closure written inside one twice.
  auto initiation = [ev](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    auto ex = asio::get_associated_executor(*h);
    // The consumer that frees a slot sets the event: the pusher goes on as that consumer's
    // continuation, once its current handler returns, rather than waking an idle thread.
    vt::core::Registration reg =
        ev.OnSet([h, ex] { asio::defer(ex, [h]() mutable { std::move (*h)(); }); });
    reg.Release();  // the callback runs once, when the event fires
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation),
                                                                       asio::use_awaitable);
}

}  // namespace zolvane::zir::detail
