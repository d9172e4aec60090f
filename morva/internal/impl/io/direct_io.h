#pragma once

// Reads and writes on a pipe or socket that go straight to the kernel while it has data or
// room. An Asio operation that completes at once still posts its completion to the executor,
// where it wakes another loop thread to run it; here only an empty or full stream waits on the
// executor. The stream must be in non-blocking mode (`non_blocking(true)`).

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/executor.h"

namespace morva::impl::io {

namespace direct_detail {

// Reads in a row on this thread that found data at once, and the most there may be before one
// goes through the executor all the same, so that a peer writing without pause does not keep
// this thread from the work queued behind it.
inline int& ReadsInARow() {
  thread_local int n = 0;
  return n;
}
constexpr int kMaxReadsInARow = 16;

inline bool WouldBlock(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

}  // namespace direct_detail

// Up to n bytes of what the stream holds, waiting for some only when it holds none; 0 at its
// end. An error carries the system's text.
template <class Stream>
vt::core::Task<vt::core::Result<size_t>> ReadSomeNow(Stream& s, char* buf, size_t n) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  if (++direct_detail::ReadsInARow() <= direct_detail::kMaxReadsInARow) {
    for (;;) {
      const size_t got = s.read_some(asio::buffer(buf, n), ec);
      if (!ec) co_return got;
      if (ec == asio::error::eof) co_return size_t{0};
      if (ec != asio::error::interrupted) break;
    }
    if (!direct_detail::WouldBlock(ec)) co_return vt::core::Error(ec.message());
  }
  direct_detail::ReadsInARow() = 0;
  ec = {};
  const size_t got =
      co_await s.async_read_some(asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return vt::core::Error(ec.message());
  co_return got;
}

// All of data: what the stream takes now is written here, and only a full stream leaves the
// rest to wait for room. An error carries the system's text. `data` must outlive the call.
template <class Stream>
vt::core::Task<vt::core::Error> WriteAllNow(Stream& s, std::string_view data) {
  namespace asio = boost::asio;
  size_t done = 0;
  boost::system::error_code ec;
  while (done < data.size()) {
    done += s.write_some(asio::buffer(data.data() + done, data.size() - done), ec);
    if (ec == asio::error::interrupted) continue;
    if (ec) break;
  }
  if (done == data.size()) co_return vt::core::Error();
  if (!direct_detail::WouldBlock(ec)) co_return vt::core::Error(ec.message());
  ec = {};
  co_await asio::async_write(s, asio::buffer(data.data() + done, data.size() - done),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return vt::core::Error(ec.message());
  co_return vt::core::Error();
}

}  // namespace morva::impl::io
