/*
 * Turns object-store calls into signed HTTP requests and their answers into results or coded
 * errors. The networked operations build a query and headers and go through Send, which fetches
 * credentials, lets MakeTarget compose the URL, signs, and makes one exchange; Presign follows the
 * same path up to the signature but sends nothing. Failed answers become errors through
 * ErrorFromResponse, and listings are read by ParseListPage. The client keeps nothing between
 * calls but its options, so upload ids, part ETags and continuation tokens are carried by the
 * caller.
 */
#include "pkg/blob/s3/client.h"

#include <ctime>
#include <pugixml.hpp>

#include "pkg/blob/http_read.h"
#include "pkg/core/sprintf.h"
#include "pkg/xhttp/html_escape.h"
#include "pkg/xhttp/url.h"

namespace vt::blob::s3 {

namespace {

using core::Task;

// Decodes pairs of hex digits into raw bytes: "4a6F" gives the two bytes 0x4A and 0x6F. An odd
// length or a character that is no hex digit gives an empty string, not a partial result.
std::string Unhex(std::string_view hex) {
  std::string out;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    // Setting bit 0x20 folds 'A' to 'F' onto 'a' to 'f', so one range check covers both cases.
    c = static_cast<char>(c | 0x20);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (hex.size() % 2) return "";
  for (size_t i = 0; i < hex.size(); i += 2) {
    int a = val(hex[i]), b = val(hex[i + 1]);
    if (a < 0 || b < 0) return "";
    out.push_back(static_cast<char>(a * 16 + b));
  }
  return out;
}

// The MD5 of an object written in one piece is its ETag; multipart ETags are not digests.
std::string MD5FromETag(std::string etag) {
  // ETags arrive in double quotes; these go first so that the length test below counts digits
  // only.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  // 16 bytes of MD5 are 32 hex digits. A multipart ETag of 32 digits plus "-3" is 34 long and
  // gives an empty result.
  return etag.size() == 32 ? Unhex(etag) : "";
}

// Text that does not match the format gives a default time. The zone name after the seconds is
// left unread, and timegm takes the fields as UTC, which fits HTTP dates; mktime would shift them
// by the local zone.
core::WallTime ParseHTTPDate(const std::string& s) {
  std::tm tm{};
  if (!strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) return {};
  return core::WallTime(std::chrono::seconds(timegm(&tm)));
}

// The name of an XML answer's root element; empty when the answer is no XML document.
std::string DocumentElement(const std::string& xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return "";
  return doc.document_element().name();
}

// Shared by PutObject and CreateMultipartUpload, because a multipart object gets its type and
// metadata when the upload starts, not with its parts.
void AddPutHeaders(xhttp::Header& h, const PutOptions& o) {
  if (!o.content_type.empty()) h.Set("Content-Type", o.content_type);
  // HeadObject strips this prefix again and lowercases the rest, so metadata stored as "Owner"
  // comes back as "owner".
  for (const auto& [k, v] : o.metadata) h.Set("X-Amz-Meta-" + k, v);
  for (const auto& [name, value] : o.headers.fields()) h.Add(name, value);
}

}  // namespace

// Takes code and message from the XML body if it has them and otherwise falls back on the status,
// as it must for HEAD answers, which carry no body. A 404 without a code becomes "NotFound".
Error ErrorFromResponse(std::string_view op, const std::string& key, const xhttp::Response& resp) {
  std::string code, message;
  pugi::xml_document doc;
  // In pugixml a missing child is an empty node with an empty value, so XML that is no error
  // document leaves both strings empty and needs no check of its own.
  if (!resp.body.empty() && doc.load_buffer(resp.body.data(), resp.body.size())) {
    code = doc.child("Error").child_value("Code");
    message = doc.child("Error").child_value("Message");
  }
  if (code.empty())
    code = resp.status == 404 ? "NotFound" : std::string(xhttp::StatusText(resp.status));
  std::string text =
      core::Sprintf("s3: %s %s: status %d %s", op, core::Quote(key), resp.status, code);
  if (!message.empty()) text += ": " + message;
  // The flag after the code marks a missing object. A 404 with NoSuchKey sets it; a 404 with
  // NoSuchBucket or NoSuchUpload does not, so a wrong bucket or a dead upload id is not taken for
  // an absent key.
  return CodedAnswerError(
      std::move(text), std::make_shared<S3ErrorPayload>(resp.status, code), code,
      resp.status == 404 && code != "NoSuchBucket" && code != "NoSuchUpload", resp);
}

// Collects objects first and common prefixes after them, so the entries as a whole are not in key
// order. A listing with neither is a valid empty page.
Result<ListPage> ParseListPage(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return Error("s3: list answer is not XML");
  auto root = doc.child("ListBucketResult");
  if (!root) return Error("s3: list answer without ListBucketResult");
  ListPage page;
  for (auto c : root.children("Contents")) {
    ListEntry e;
    e.key = c.child_value("Key");
    e.size = c.child("Size").text().as_llong();
    // An unreadable date leaves mod_time at its default; one odd entry does not fail the whole
    // page.
    auto t = core::ParseRFC3339(c.child_value("LastModified"));
    if (t.ok()) e.mod_time = *t;
    e.md5 = MD5FromETag(c.child_value("ETag"));
    page.entries.push_back(std::move(e));
  }
  for (auto p : root.children("CommonPrefixes")) {
    ListEntry e;
    e.key = p.child_value("Prefix");
    e.is_dir = true;
    page.entries.push_back(std::move(e));
  }
  if (std::string_view(root.child_value("IsTruncated")) == "true") {
    page.next_token = root.child_value("NextContinuationToken");
    // An empty next_token means the last page, so without this check a truncated listing would
    // pass for a complete one and the remaining keys would be lost silently.
    if (page.next_token.empty()) return Error("s3: truncated listing without continuation token");
  }
  return page;
}

// Only the HTTP client is filled in here. Credentials must come from the caller, as Send and
// Presign dereference them directly.
Client::Client(ClientOptions opts) : opts_(std::move(opts)) {
  if (!opts_.http) opts_.http = xhttp::NewDefaultClient();
}

// Fills the URL and the signing fields from the same host, path and query, because a signature
// holds only if the server receives what was signed. For bucket b and key k, path style gives the
// path /b/k; otherwise b becomes the first label of the host and the path is /k.
Client::Target Client::MakeTarget(const std::string& method, const std::string& bucket,
                                  const std::string& key,
                                  std::vector<std::pair<std::string, std::string>> query) const {
  std::string scheme = "https", host;
  std::string base_path;
  if (!opts_.endpoint.empty()) {
    std::string e = opts_.endpoint;
    size_t sep = e.find("://");
    scheme = sep == std::string::npos ? "https" : e.substr(0, sep);
    std::string rest = sep == std::string::npos ? e : e.substr(sep + 3);
    size_t slash = rest.find('/');
    host = rest.substr(0, slash);
    if (slash != std::string::npos) base_path = rest.substr(slash);
    while (!base_path.empty() && base_path.back() == '/') base_path.pop_back();
  } else {
    host =
        opts_.region == "us-east-1" ? "s3.amazonaws.com" : "s3." + opts_.region + ".amazonaws.com";
  }
  // An empty key, as ListObjectsV2 passes, leaves a path that ends in '/' and addresses the bucket
  // itself.
  std::string path;
  if (opts_.path_style) {
    path = base_path + "/" + URIEncode(bucket, false) + "/" + URIEncode(key, true);
  } else {
    host = bucket + "." + host;
    path = base_path + "/" + URIEncode(key, true);
  }
  Target t;
  t.sign.method = method;
  t.sign.host = host;
  t.sign.escaped_path = path;
  t.sign.query = std::move(query);
  std::string qs;
  for (const auto& [k, v] : t.sign.query) {
    if (!qs.empty()) qs += "&";
    qs += URIEncode(k, false);
    // An empty "uploads" is written bare, without '='; other parameters keep the '=' even when
    // their value is empty.
    if (!v.empty() || k != "uploads") qs += "=" + URIEncode(v, false);
  }
  t.url = scheme + "://" + host + path + (qs.empty() ? "" : "?" + qs);
  return t;
}

// The parameters are taken by value since the coroutine suspends, and references could outlive the
// caller's arguments. A good result only means that an answer arrived: status and body_error are
// for the caller to check.
Task<Result<xhttp::Response>> Client::Send(core::Context ctx, std::string method,
                                           std::string bucket, std::string key,
                                           std::vector<std::pair<std::string, std::string>> query,
                                           xhttp::Header header, std::string body,
                                           std::optional<std::pair<int64_t, int64_t>> read) {
  // Asked for on each request, so renewed credentials take effect without a new client. Any
  // caching is up to the provider.
  auto creds = co_await opts_.credentials->Retrieve(ctx);
  if (!creds.ok()) co_return core::Errorf("s3: retrieving credentials: %w", creds.error());
  Target t = MakeTarget(method, bucket, key, std::move(query));
  t.sign.header = std::move(header);
  // The hash has to be taken before the body is moved into the request below.
  t.sign.payload_hash = HexSHA256(body);
  // The length is present while signing, even as 0 for an empty PUT or POST, and is removed
  // afterwards.
  if (!body.empty() || method == "PUT" || method == "POST") {
    t.sign.header.Set("Content-Length", std::to_string(body.size()));
  }
  // The signature reaches the request through t.sign.header, so the headers may be moved out only
  // after this call.
  SignRequest(t.sign, *creds, opts_.region, "s3", opts_.clock->WallNow());
  xhttp::Request req;
  req.method = method;
  req.url = t.url;
  req.header = std::move(t.sign.header);
  req.header.Del("Content-Length");  // the transport writes it from the body
  req.body = std::move(body);
  // This runs after signing, so nothing it changes in the request is covered by the signature; it
  // must leave signed values alone.
  if (read) PrepareRangeRead(req, read->first, read->second);
  co_return co_await opts_.http->Do(ctx, std::move(req));
}

Task<Error> Client::PutObject(core::Context ctx, std::string bucket, std::string key,
                              std::string body, PutOptions opts) {
  xhttp::Header h;
  AddPutHeaders(h, opts);
  auto resp = co_await Send(ctx, "PUT", bucket, key, {}, std::move(h), std::move(body));
  if (!resp.ok()) co_return resp.error();
  if (resp->status != 200 || resp->body_error) co_return ErrorFromResponse("PutObject", key, *resp);
  co_return Error();
}

// Returns the id that UploadPart, CompleteMultipartUpload and AbortMultipartUpload need. The
// object's headers have to be given here, since the later calls take no PutOptions.
Task<Result<std::string>> Client::CreateMultipartUpload(core::Context ctx, std::string bucket,
                                                        std::string key, PutOptions opts) {
  xhttp::Header h;
  AddPutHeaders(h, opts);
  std::vector<std::pair<std::string, std::string>> q;
  q.emplace_back("uploads", "");
  auto resp = co_await Send(ctx, "POST", bucket, key, std::move(q), std::move(h), "");
  if (!resp.ok()) co_return resp.error();
  if (resp->status != 200 || resp->body_error) {
    co_return ErrorFromResponse("CreateMultipartUpload", key, *resp);
  }
  pugi::xml_document doc;
  // The parse result can be ignored: a broken document has no UploadId node, and the empty id is
  // caught below.
  doc.load_buffer(resp->body.data(), resp->body.size());
  std::string id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  if (id.empty()) co_return Error("s3: CreateMultipartUpload answer without UploadId");
  co_return id;
}

// The ETag is returned as received, quotes included. Callers must keep the ETags in part order and
// number the parts from 1 without gaps, because CompleteMultipartUpload derives each number from
// the position.
Task<Result<std::string>> Client::UploadPart(core::Context ctx, std::string bucket, std::string key,
                                             std::string upload_id, int part, std::string body) {
  std::vector<std::pair<std::string, std::string>> q;
  q.emplace_back("partNumber", std::to_string(part));
  q.emplace_back("uploadId", upload_id);
  auto resp = co_await Send(ctx, "PUT", bucket, key, std::move(q), {}, std::move(body));
  if (!resp.ok()) co_return resp.error();
  if (resp->status != 200 || resp->body_error)
    co_return ErrorFromResponse("UploadPart", key, *resp);
  std::string etag = resp->header.Get("ETag");
  if (etag.empty()) co_return Error("s3: UploadPart answer without ETag");
  co_return etag;
}

Task<Error> Client::CompleteMultipartUpload(core::Context ctx, std::string bucket, std::string key,
                                            std::string upload_id, std::vector<std::string> etags) {
  std::string xml = "<CompleteMultipartUpload>";
  // etags[i] belongs to part i + 1, so three parts sit at indexes 0, 1 and 2. A vector out of
  // order would pair part numbers with the wrong ETags. The escaping is needed for the quotes the
  // ETags carry.
  for (size_t i = 0; i < etags.size(); ++i) {
    xml += core::Sprintf("<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>", i + 1,
                         xhttp::HTMLEscape(etags[i]));
  }
  xml += "</CompleteMultipartUpload>";
  std::vector<std::pair<std::string, std::string>> q;
  q.emplace_back("uploadId", upload_id);
  xhttp::Header h;
  h.Set("Content-Type", "application/xml");
  auto resp = co_await Send(ctx, "POST", bucket, key, std::move(q), std::move(h), std::move(xml));
  if (!resp.ok()) co_return resp.error();
  if (resp->status != 200 || resp->body_error) {
    co_return ErrorFromResponse("CompleteMultipartUpload", key, *resp);
  }
  // S3 answers 200 before it joins the parts and tells the outcome in the body, as an error
  // document or the result: only the result means the object exists.
  const std::string root = DocumentElement(resp->body);
  if (root == "Error") {
    // Replaces the 200 so that the error text and payload show a server failure to callers that
    // judge by status.
    resp->status = 500;
    co_return ErrorFromResponse("CompleteMultipartUpload", key, *resp);
  }
  // An empty, broken or foreign body does not prove that the object exists, so it counts as a
  // failure: the payload says 500, while the text names the 200 that was received.
  if (root != "CompleteMultipartUploadResult") {
    co_return CodedAnswerError(
        core::Sprintf("s3: CompleteMultipartUpload %s: status 200 without its result",
                      core::Quote(key)),
        std::make_shared<S3ErrorPayload>(500, "InternalError"), "InternalError", false, *resp);
  }
  co_return Error();
}

Task<Error> Client::AbortMultipartUpload(core::Context ctx, std::string bucket, std::string key,
                                         std::string upload_id) {
  std::vector<std::pair<std::string, std::string>> q;
  q.emplace_back("uploadId", upload_id);
  auto resp = co_await Send(ctx, "DELETE", bucket, key, std::move(q), {}, "");
  if (!resp.ok()) co_return resp.error();
  // S3 normally answers 204 here; 200 is accepted as well.
  if ((resp->status != 204 && resp->status != 200) || resp->body_error) {
    co_return ErrorFromResponse("AbortMultipartUpload", key, *resp);
  }
  co_return Error();
}

Task<Result<ReadStreamPtr>> Client::GetObject(core::Context ctx, std::string bucket,
                                              std::string key, int64_t offset, int64_t length) {
  if (length == 0) {
    // An empty range still has to fail for a missing object.
    auto head = co_await HeadObject(ctx, bucket, key);
    if (!head.ok()) co_return head.error();
    co_return NewStringReader("");
  }
  xhttp::Header h;
  // The header is set before Send so that the signer sees it. Offset and length travel a second
  // time in `range`, which makes Send prepare a streamed read.
  if (auto range = RangeHeaderValue(offset, length)) h.Set("Range", *range);
  std::optional<std::pair<int64_t, int64_t>> range = std::make_pair(offset, length);
  auto sent = Send(ctx, "GET", bucket, key, {}, std::move(h), "", range);
  auto resp = co_await std::move(sent);
  if (!resp.ok()) co_return resp.error();
  // The key is copied into the callback, which therefore does not depend on this coroutine's
  // frame.
  std::function<Error(const xhttp::Response&)> to_error = [key](const xhttp::Response& r) {
    return ErrorFromResponse("GetObject", key, r);
  };
  // The status is not checked in this method; the answer goes on with its range and with to_error,
  // which turns a failed answer into an S3 error.
  auto read = RangeReadAnswer(ctx, std::move(*resp), offset, length,
                              "s3: GetObject " + core::Quote(key), std::move(to_error));
  co_return co_await std::move(read);
}

Task<Result<ObjectAttributes>> Client::HeadObject(core::Context ctx, std::string bucket,
                                                  std::string key) {
  auto resp = co_await Send(ctx, "HEAD", bucket, key, {}, {}, "");
  if (!resp.ok()) co_return resp.error();
  if (resp->status != 200) co_return ErrorFromResponse("HeadObject", key, *resp);
  ObjectAttributes a;
  const auto& h = resp->header;
  a.cache_control = h.Get("Cache-Control");
  a.content_disposition = h.Get("Content-Disposition");
  a.content_encoding = h.Get("Content-Encoding");
  a.content_language = h.Get("Content-Language");
  a.content_type = h.Get("Content-Type");
  a.etag = h.Get("ETag");
  a.version_id = h.Get("x-amz-version-id");
  a.md5 = MD5FromETag(a.etag);
  // A negative content_length means that the client has none to offer; the header is then parsed
  // instead, and an empty one gives 0.
  a.size = resp->content_length >= 0 ? resp->content_length
                                     : std::atoll(h.Get("Content-Length").c_str());
  a.mod_time = ParseHTTPDate(h.Get("Last-Modified"));
  // S3 reports only the last modification, so that time also stands in for the creation.
  a.create_time = a.mod_time;
  for (const auto& field : h.fields()) {
    const std::string& name = field.first;
    const std::string& value = field.second;
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The prefix is 11 characters long, so "X-Amz-Meta-Owner" is stored under "owner". If a name
    // occurs twice, the later value wins.
    if (lower.rfind("x-amz-meta-", 0) == 0) a.metadata[lower.substr(11)] = value;
  }
  co_return a;
}

// Fetches a single page. To continue, the caller passes the page's next_token as `token`, with the
// same prefix and delimiter, until it comes back empty.
Task<Result<ListPage>> Client::ListObjectsV2(core::Context ctx, std::string bucket,
                                             std::string prefix, std::string delimiter,
                                             std::string token, int max_keys,
                                             std::string start_after) {
  std::vector<std::pair<std::string, std::string>> q;
  q.emplace_back("list-type", "2");
  if (!prefix.empty()) q.emplace_back("prefix", prefix);
  if (!delimiter.empty()) q.emplace_back("delimiter", delimiter);
  if (!token.empty()) q.emplace_back("continuation-token", token);
  if (max_keys > 0) q.emplace_back("max-keys", std::to_string(max_keys));
  if (!start_after.empty()) q.emplace_back("start-after", start_after);
  auto resp = co_await Send(ctx, "GET", bucket, "", std::move(q), {}, "");
  if (!resp.ok()) co_return resp.error();
  if (resp->status != 200 || resp->body_error) {
    // A listing has no key, so the prefix takes its place in the error text.
    co_return ErrorFromResponse("ListObjectsV2", prefix, *resp);
  }
  co_return ParseListPage(resp->body);
}

// S3 also reports success for a key that does not exist, so a good result does not show that there
// was an object.
Task<Error> Client::DeleteObject(core::Context ctx, std::string bucket, std::string key) {
  auto resp = co_await Send(ctx, "DELETE", bucket, key, {}, {}, "");
  if (!resp.ok()) co_return resp.error();
  if ((resp->status != 204 && resp->status != 200) || resp->body_error) {
    co_return ErrorFromResponse("DeleteObject", key, *resp);
  }
  co_return Error();
}

// S3 is not contacted, so a missing bucket or object goes unnoticed here; fetching the credentials
// may still use the network.
Task<Result<std::string>> Client::Presign(core::Context ctx, std::string bucket, std::string key,
                                          SignedURLOptions opts) {
  auto creds = co_await opts_.credentials->Retrieve(ctx);
  if (!creds.ok()) co_return core::Errorf("s3: retrieving credentials: %w", creds.error());
  std::string method = opts.Method.empty() ? "GET" : opts.Method;
  if (method != "GET" && method != "PUT" && method != "DELETE" && method != "HEAD") {
    co_return Error(core::Sprintf("s3: unsupported signed URL method %s", core::Quote(method)));
  }
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(opts.Expiry).count();
  // The upper bound is 604800 seconds, the longest life SigV4 allows. The cast above truncates, so
  // 900 milliseconds become 0 and are refused.
  if (secs <= 0 || secs > 7 * 24 * 3600) {
    co_return Error("s3: signed URL expiry must be between 1 second and 7 days");
  }
  Target t = MakeTarget(method, bucket, key, {});
  // The type is handed to the signer for PUT alone; with other methods it is ignored.
  if (!opts.ContentType.empty() && method == "PUT") {
    t.sign.header.Set("Content-Type", opts.ContentType);
  }
  std::string qs = PresignQuery(t.sign, *creds, opts_.region, "s3", opts_.clock->WallNow(), secs);
  // PresignQuery returns the complete query string, so it replaces a query in the URL instead of
  // being appended to it.
  size_t q = t.url.find('?');
  co_return (q == std::string::npos ? t.url : t.url.substr(0, q)) + "?" + qs;
}

}  // namespace vt::blob::s3
