#pragma once

// Writing an HTTP message from its serializer. On a plain TCP connection the bytes go out at once
// while the socket takes them, which a message of a common size does in one send (an asynchronous
// write that completes at once still hands the task to another thread); only what remains waits
// for the socket. Other streams (TLS) write asynchronously throughout.

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>
#include <type_traits>

#include "pkg/core/executor.h"

namespace vt::xhttp {

// The part that needs no wait: on a plain TCP connection, `write(socket, ec)` writes what the
// socket takes now. True when everything is out or the write failed (ec); false when the rest must
// wait for the socket (or the stream is not plain TCP), to be written asynchronously from where it
// stopped.
template <class Stream, class Write>
bool WriteNow(Stream& stream, boost::system::error_code& ec, Write&& write) {
  namespace asio = boost::asio;
  ec = {};
  if constexpr (std::is_same_v<Stream, boost::beast::tcp_stream>) {
    asio::ip::tcp::socket& socket = stream.socket();
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (!ec) write(socket, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) return true;
    ec = {};
  }
  return false;
}

// A message from its serializer, which keeps where it stopped.
template <class Stream, class Serializer>
bool WriteSerializedNow(Stream& stream, Serializer& sr, boost::system::error_code& ec) {
  return WriteNow(stream, ec, [&](auto& socket, boost::system::error_code& e) {
    boost::beast::http::write(socket, sr, e);
  });
}

// Plain buffers: when the rest must wait, it starts at byte `sent`.
template <class Stream, class Buffers>
bool WriteBuffersNow(Stream& stream, const Buffers& buffers, boost::system::error_code& ec,
                     size_t& sent) {
  sent = 0;
  return WriteNow(stream, ec, [&](auto& socket, boost::system::error_code& e) {
    sent = boost::asio::write(socket, buffers, e);
  });
}

template <class Stream, class Serializer>
core::Task<boost::system::error_code> WriteSerialized(Stream& stream, Serializer& sr) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  boost::system::error_code ec;
  if (WriteSerializedNow(stream, sr, ec)) co_return ec;
  co_await http::async_write(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace vt::xhttp
