#pragma once

// A message body kept in memory for Beast's parsers. It grows with the bytes that arrived, never
// past its cap, and reserves only a bounded part of an announced length, so a peer that promises
// much and sends little costs little. The servers and the client read bodies through it.

#include <algorithm>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/xhttp/http.h"

namespace vt::xhttp {

// What an announced length reserves ahead of the bytes: the rest grows as they arrive.
inline constexpr uint64_t kReserveAhead = 256 << 10;

struct CappedStringBody {
  struct value_type {
    std::string data;
    int64_t cap = 0;  // 0: none (a parser's own body limit may still apply)
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      if (length) body_.data.reserve(std::min<uint64_t>(*length, kReserveAhead));
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        std::string_view more(static_cast<const char*>(b.data()), b.size());
        if (!AppendWithinCap(body_.data, more, body_.cap)) {
          ec = boost::beast::http::error::body_limit;
          return n;
        }
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace vt::xhttp
