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

// The part that needs no wait: on a plain TCP connection, writes what the socket takes now. True
// when the message is out or the write failed (ec); false when the rest must wait for the socket
// (or the stream is not plain TCP), to be written asynchronously from where it stopped.
template <class Stream, class Serializer>
bool WriteSerializedNow(Stream& stream, Serializer& sr, boost::system::error_code& ec) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  ec = {};
  if constexpr (std::is_same_v<Stream, boost::beast::tcp_stream>) {
    asio::ip::tcp::socket& socket = stream.socket();
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (!ec) http::write(socket, sr, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) return true;
    ec = {};
  }
  return false;
}

// The same for plain buffers: true when all of them are out or the write failed (ec); false
// when the rest, from byte `sent` on, must wait for the socket (or the stream is not plain TCP).
template <class Stream, class Buffers>
bool WriteBuffersNow(Stream& stream, const Buffers& buffers, boost::system::error_code& ec,
                     size_t& sent) {
  namespace asio = boost::asio;
  ec = {};
  sent = 0;
  if constexpr (std::is_same_v<Stream, boost::beast::tcp_stream>) {
    asio::ip::tcp::socket& socket = stream.socket();
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (!ec) sent = asio::write(socket, buffers, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) return true;
    ec = {};
  }
  return false;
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
