#pragma once

// Value types of the HTTP layer: headers, requests and responses with in-memory bodies. Free of
// Asio and Beast so that any component can build and inspect requests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"

namespace vt::xhttp {

class BodyReader;  // client.h
class ServerConn;  // server_conn.h

// Server side: what the TLS handshake of a request's connection settled.
struct TLSConnState {
  // "TLSv1.0" to "TLSv1.3"; "" for any other protocol version.
  std::string version;
  // The IANA name of the negotiated cipher suite.
  std::string cipher_suite;
  // The subject of the client's certificate in RFC 2253 form, when it sent one that verified
  // against the server's client roots; "" otherwise.
  std::string peer_subject;
};

// "content-type" -> "Content-Type": the first letter and each letter after a hyphen upper case,
// the rest lower case. Names with characters outside the token set are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// An ordered multimap of header fields with case-insensitive names, kept in canonical form.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every value of the name by one value.
  void Set(std::string_view name, std::string_view value);
  // Adds a value after the existing ones.
  void Add(std::string_view name, std::string_view value);
  // Room for n fields in all, so that adding them one by one allocates once.
  void Reserve(size_t n) { fields_.reserve(n); }
  void Del(std::string_view name);
  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  std::optional<std::string> Find(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

// The first field of h that cannot be written as it is: a name that is not a token, or a value
// holding a line break or NUL, either of which would let what follows be read as fields or a
// request of its own.
core::Error CheckHeaderFields(const Header& h);

// The cap of an answer read whole into memory when the request names none.
inline constexpr int64_t kDefaultMaxResponseBytes = int64_t{8} << 20;

// One request. On the client side `url` is the absolute URL; on the server side `target` is the
// request-target as received and `path`/`raw_query` are split from it.
struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  std::string body;

  // Client side: the largest answer body taken in, counted as its bytes arrive; an answer
  // above it fails with ErrBodyTooLarge (Response::body_error). Unset, an answer read whole is
  // capped at kDefaultMaxResponseBytes and a streamed one, which its reader takes in at its own
  // pace, is not capped. 0 lifts the cap.
  std::optional<int64_t> max_response_bytes;
  // Client side: the answer's body is not read into `body` but handed over as it arrives, in
  // Response::body_stream.
  bool stream_response = false;
  // Client side, when positive: the transport bounds the round trip by it, from the call until
  // the answer is read whole (or its header, with stream_response), the wait for a connection,
  // the dial and every read and write included; past it the call fails with
  // core::ErrDeadlineExceeded(). The same bound as a context of that timeout, without making
  // one and its timer per request.
  core::Duration timeout{0};

  // Server side.
  std::string target;
  std::string path;
  std::string raw_query;
  std::string host;
  std::string remote_addr;
  // Set when the connection is TLS.
  std::optional<TLSConnState> tls;
  // Value of the first query parameter of that name (decoded), none when absent.
  std::optional<std::string> Query(std::string_view name) const;
};

struct Response {
  int status = 0;
  Header header;
  std::string body;
  // The content length the peer declared; -1 when it declared none or the body was decoded.
  int64_t content_length = -1;
  // True when a transport layer decoded a compressed body.
  bool uncompressed = false;
  // Set when the answer's header arrived but its body could not be read whole; `body` then
  // holds what was read.
  core::Error body_error;
  // Client side, for Request::stream_response: the body as it arrives, set unless body_error
  // is. The connection stays with it until it is read to its end or closed.
  // Server side, set by a handler instead of `body`: the answer's body, written in chunks as it
  // is read, each write waiting for the peer. A read that fails before the end drops the
  // connection without the body's end, so the client sees a broken answer rather than a short
  // one. The server closes it in every case.
  std::shared_ptr<BodyReader> body_stream;
  // Server side: called once the answer was written to the connection (no error) or could not
  // be (ErrAnswerNotWritten), so that a handler can settle what depended on its delivery.
  std::function<void(const core::Error&)> written;
  // Server side, set by a handler instead of an answer: the server writes nothing and hands the
  // request's connection over, once, to this function, which owns it from then on (status,
  // header and body are ignored). The connection stays among the server's open ones, which a
  // graceful close waits for, until the last reference to it is dropped.
  std::function<void(std::shared_ptr<ServerConn>)> hijack;
};

// The cap that holds for the answer to req (0: none), after the defaults above.
int64_t ResponseLimit(const Request& req);

// Appends `more` to an answer body kept in memory. The buffer grows geometrically, but never
// past `cap` bytes (0: no cap), so that an answer near its cap does not cost twice the cap.
// False, with nothing appended, when the body would grow past the cap.
bool AppendWithinCap(std::string& body, std::string_view more, int64_t cap);

// Go's http.StatusText: "OK", "Not Found", ...; "" for unknown codes.
std::string_view StatusText(int code);

// The reason an answer body was not read whole.
const core::Error& ErrBodyTooLarge();

// Given to Response::written when the answer did not reach the connection.
const core::Error& ErrAnswerNotWritten();

// Returned by Server::ListenAndServe after Close: "http: Server closed".
const core::Error& ErrServerClosed();

// A simple response with a text body ("text/plain; charset=utf-8").
Response TextResponse(int status, std::string body);
// A plain error reply: the status, text/plain, "X-Content-Type-Options: nosniff", and the message
// followed by one line feed.
Response ErrorResponse(int status, std::string_view message);

}  // namespace vt::xhttp
