#include "pkg/blob/http_read.h"

#include "pkg/blob/sync_call.h"
#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/scope.h"

namespace vt::blob {

namespace {

using stream::streamtypes::IOResult;

constexpr size_t kMaxErrorBody = 64 << 10;

// The body of an answer, read from its connection as the caller asks for bytes. Reads block the
// calling thread like every store call.
class BodyStream final : public ReadCloseStream {
 public:
  BodyStream(core::Context ctx, std::shared_ptr<xhttp::BodyReader> body, std::string what)
      : ctx_(std::move(ctx)), body_(std::move(body)), what_(std::move(what)) {}
  ~BodyStream() override { body_->Close(); }

  IOResult Read(char* p, size_t len) override {
    if (len == 0) return {0, {}};
    Result<size_t> r = SyncResult(body_->Read(ctx_, p, len));
    if (r.ok()) return {*r, {}};
    // The end of input is passed on as itself: readers compare it by identity.
    if (r.error().SameAs(core::ErrEOF())) return {0, r.error()};
    return {0, core::Errorf("%s: reading body: %w", what_, r.error())};
  }
  Result<uint8_t> ReadByte() override {
    char c;
    IOResult r = Read(&c, 1);
    if (r.n == 1) return static_cast<uint8_t>(c);
    return r.err ? r.err : core::ErrUnexpectedEOF();
  }
  Error Close() override {
    body_->Close();
    return {};
  }

 private:
  core::Context ctx_;
  std::shared_ptr<xhttp::BodyReader> body_;
  std::string what_;
};

// Reads what the body of an error answer holds, up to kMaxErrorBody, into resp.body.
core::Task<void> ReadErrorBody(core::Context ctx, xhttp::Response& resp) {
  if (!resp.body_stream) co_return;
  std::string buf(16 << 10, '\0');
  while (resp.body.size() < kMaxErrorBody) {
    size_t want = std::min(buf.size(), kMaxErrorBody - resp.body.size());
    Result<size_t> r = co_await resp.body_stream->Read(ctx, buf.data(), want);
    if (!r.ok()) break;
    resp.body.append(buf.data(), *r);
  }
  resp.body_stream->Close();
}

// First and last byte and the object's size (-1 for "*") of a Content-Range "bytes F-L/S".
struct ContentRange {
  int64_t first = 0, last = 0, size = -1;
};

std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<ContentRange> ParseContentRange(std::string_view v) {
  if (v.substr(0, 6) != "bytes ") return std::nullopt;
  v.remove_prefix(6);
  const size_t dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return std::nullopt;
  }
  auto first = ParseDecimal(v.substr(0, dash));
  auto last = ParseDecimal(v.substr(dash + 1, slash - dash - 1));
  if (!first || !last) return std::nullopt;
  ContentRange r{*first, *last, -1};
  if (v.substr(slash + 1) != "*") {
    auto size = ParseDecimal(v.substr(slash + 1));
    if (!size || *size <= *last) return std::nullopt;
    r.size = *size;
  }
  // Some servers answer a read that starts at the end with the empty range "bytes S-(S-1)/S".
  const bool empty_at_end = r.size >= 0 && r.first == r.size && r.last == r.first - 1;
  if (r.last < r.first && !empty_at_end) return std::nullopt;
  return r;
}

// A 206 names in Content-Range the bytes it carries. They must be the range asked for, cut only
// where the object ends: other bytes would be handed on as the ones asked for. An answer that
// names no range is taken as the range asked for, since not every server names it.
Error CheckPartialAnswer(const xhttp::Response& resp, int64_t offset, int64_t length,
                         const std::string& what) {
  if (!resp.header.Has("Content-Range")) return {};
  const std::string value = resp.header.Get("Content-Range");
  const std::string asked = *RangeHeaderValue(offset, length);
  std::optional<ContentRange> r = ParseContentRange(value);
  const int64_t want_last = length > 0 ? offset + length - 1 : -1;
  const bool ok = r && r->first == offset && (want_last < 0 || r->last <= want_last) &&
                  (r->last == want_last || r->size < 0 || r->last == r->size - 1);
  if (!ok) {
    return Error(core::Sprintf("%s: the server answered %s to a read of %s", what, value, asked));
  }
  if (resp.content_length >= 0 && resp.content_length != r->last - r->first + 1) {
    return Error(core::Sprintf("%s: the answer to a read of %s carries %d bytes, not those of %s",
                               what, asked, resp.content_length, value));
  }
  return {};
}

}  // namespace

Error WithAnswerBodyError(Error err, const xhttp::Response& resp) {
  if (!resp.body_error) return err;
  std::string text = err.message() + ": reading the answer: " + resp.body_error.message();
  return Error::Wrap(std::move(text), Error::Join({err, resp.body_error}));
}

Error CodedAnswerError(std::string text, std::shared_ptr<const core::ErrorPayload> payload,
                       const std::string& code, bool not_found, const xhttp::Response& resp) {
  Error cause = not_found ? ErrNotFound()
                          : Error::WithPayload(
                                code, std::make_shared<instrumentation::APIErrorCodePayload>(code));
  return WithAnswerBodyError(Error::WithPayload(std::move(text), std::move(payload), cause), resp);
}

std::optional<std::string> RangeHeaderValue(int64_t offset, int64_t length) {
  if (offset <= 0 && length < 0) return std::nullopt;
  std::string range = core::Sprintf("bytes=%d-", offset);
  if (length > 0) range += std::to_string(offset + length - 1);
  return range;
}

void PrepareRangeRead(xhttp::Request& req, int64_t offset, int64_t length) {
  req.stream_response = true;
  if (RangeHeaderValue(offset, length) && length > 0) req.max_response_bytes = length;
}

core::Task<Result<ReadStreamPtr>> RangeReadAnswer(
    core::Context ctx, xhttp::Response resp, int64_t offset, int64_t length, std::string what,
    std::function<Error(const xhttp::Response&)> to_error) {
  const bool ranged = RangeHeaderValue(offset, length).has_value();
  if (resp.status == 416) {
    if (resp.body_stream) resp.body_stream->Close();
    co_return NewStringReader("");
  }
  if (resp.status != 200 && resp.status != 206) {
    co_await ReadErrorBody(ctx, resp);
    co_return to_error(resp);
  }
  if (ranged && resp.status == 200) {
    if (resp.body_stream) resp.body_stream->Close();
    co_return Error(core::Sprintf(
        "%s: the server answered a ranged read (%s) with the whole object (status 200)", what,
        *RangeHeaderValue(offset, length)));
  }
  if (resp.body_error) co_return core::Errorf("%s: reading body: %w", what, resp.body_error);
  if (ranged && resp.status == 206) {
    if (Error e = CheckPartialAnswer(resp, offset, length, what)) {
      if (resp.body_stream) resp.body_stream->Close();
      co_return e;
    }
  }
  if (!resp.body_stream) co_return Error(what + ": the answer carries no body stream");
  co_return ReadStreamPtr(
      std::make_unique<BodyStream>(std::move(ctx), std::move(resp.body_stream), std::move(what)));
}

}  // namespace vt::blob
