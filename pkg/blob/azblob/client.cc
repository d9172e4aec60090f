/*
 * Talks to Azure Blob Storage over its REST API and signs SAS URLs locally. The request methods
 * build a path with BlobPath, a query and headers, then hand them to Send, which adds version and
 * date, authenticates with the SAS token or a Shared Key signature, and returns the raw answer.
 * Send does not judge the status, so its callers do, turning a bad one into an Error through
 * ErrorFromResponse. SignedURL and ContainerSAS send nothing: both go through ServiceSAS, which
 * needs the account key even when requests use a token.
 */
#include "pkg/blob/azblob/client.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <pugixml.hpp>

#include "pkg/blob/driver_util.h"
#include "pkg/blob/http_read.h"
#include "pkg/blob/s3/sigv4.h"
#include "pkg/core/sprintf.h"
#include "pkg/xhttp/html_escape.h"

namespace vt::blob::azblob {

using core::Task;
using Query = std::vector<std::pair<std::string, std::string>>;

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Formats in UTC because the text ends in a literal GMT: zero seconds gives "Thu, 01 Jan 1970
// 00:00:00 GMT".
std::string HTTPDate(core::WallTime t) {
  std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The form in which a SAS states its expiry, also in UTC: zero seconds gives
// "1970-01-01T00:00:00Z".
std::string ISODate(core::WallTime t) {
  std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The format stops before the zone, so a trailing " GMT" is left unread and timegm takes the
// fields as UTC. Missing or malformed text gives a default WallTime, so a bad date does not fail a
// listing or a property read.
core::WallTime ParseHTTPDate(const std::string& s) {
  std::tm tm{};
  if (!strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) return {};
  return core::WallTime(std::chrono::seconds(timegm(&tm)));
}

// Takes the code from the header, then from the XML body, then from the status text. The header
// comes first because the answer to a HEAD request has no body to parse.
Error ErrorFromResponse(std::string_view op, const std::string& blob, const xhttp::Response& resp) {
  std::string code = resp.header.Get("X-Ms-Error-Code"), message;
  pugi::xml_document doc;
  if (!resp.body.empty() && doc.load_buffer(resp.body.data(), resp.body.size())) {
    if (code.empty()) code = doc.child("Error").child_value("Code");
    message = doc.child("Error").child_value("Message");
  }
  if (code.empty()) code = std::string(xhttp::StatusText(resp.status));
  std::string text =
      core::Sprintf("azblob: %s %s: status %d %s", op, core::Quote(blob), resp.status, code);
  // Keeps the first line of the message; without a newline, find gives npos and substr keeps it
  // all.
  if (!message.empty()) text += ": " + message.substr(0, message.find('\n'));
  // A 404 counts as not found unless the container itself is missing, so a wrong container name is
  // not mistaken for an absent blob.
  return CodedAnswerError(std::move(text), std::make_shared<APIErrorPayload>(resp.status, code),
                          code, resp.status == 404 && code != "ContainerNotFound", resp);
}

void AddPutHeaders(xhttp::Header& h, const PutOptions& o) {
  if (!o.content_type.empty()) h.Set("X-Ms-Blob-Content-Type", o.content_type);
  for (const auto& [k, v] : o.metadata) h.Set("X-Ms-Meta-" + k, v);
}

// Encodes names and values here, so callers must pass them raw: the "=" that pads a block ID goes
// out as "%3D".
std::string QueryString(const Query& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += "&";
    out += s3::URIEncode(k, false) + "=" + s3::URIEncode(v, false);
  }
  return out;
}

// The signature of a SAS token, the value of its "sig" parameter: whoever has it has the
// token's access.
std::string SASSignature(std::string_view token) {
  // For "sv=1&sig=ab%3D" the first pass removes five characters, "sv=1" and its "&", and the
  // second returns "ab%3D". The value stays percent-encoded, as it stands in the request URL, so
  // that WithoutSignature can find it by plain search.
  while (!token.empty()) {
    std::string_view param = token.substr(0, token.find('&'));
    if (param.substr(0, 4) == "sig=") return std::string(param.substr(4));
    // The last parameter has no "&" behind it, so removing its size plus one would run past the
    // end.
    if (param.size() == token.size()) break;
    token.remove_prefix(param.size() + 1);
  }
  return "";
}

// A failed call's error shows the request's URL, SAS token included: its signature is masked
// before the error reaches callers and their logs. The error it wraps is kept.
Error WithoutSignature(const Error& err, const std::string& sig) {
  // An empty sig has to leave here: find matches an empty string at any position, and the loop
  // below would never end.
  if (sig.empty() || err.message().find(sig) == std::string::npos) return err;
  std::string text = err.message();
  for (size_t at = text.find(sig); at != std::string::npos; at = text.find(sig, at)) {
    text.replace(at, sig.size(), "REDACTED");
    // Steps over the 8 characters of "REDACTED", so a short signature that occurs inside that word
    // is not replaced again and again.
    at += 8;
  }
  Error cause = core::Unwrap(err);
  // A cause that shows the signature too is dropped, because wrapping it would keep the text
  // reachable through Unwrap. The error kind survives in both cases.
  if (!cause || cause.message().find(sig) != std::string::npos) return Error(text, err.kind());
  return Error::Wrap(std::move(text), std::move(cause), err.kind());
}

}  // namespace

// The order of lines is fixed by the Shared Key scheme, and the service rebuilds the same text
// from the request it receives. An unset header still needs its blank line, or the later ones
// shift and the signature no longer matches.
std::string SharedKeyStringToSign(const std::string& method, const xhttp::Header& h,
                                  const std::string& account, const std::string& escaped_path,
                                  const Query& query) {
  std::string length = h.Get("Content-Length");
  // The scheme signs a zero length as an empty line, while Send sets "0" for a PUT without a body.
  if (length == "0") length.clear();
  std::string s = method + "\n";
  s += h.Get("Content-Encoding") + "\n";
  s += h.Get("Content-Language") + "\n";
  s += length + "\n";
  s += h.Get("Content-Md5") + "\n";
  s += h.Get("Content-Type") + "\n";
  s += "\n";  // Date: x-ms-date is used instead
  s += h.Get("If-Modified-Since") + "\n";
  s += h.Get("If-Match") + "\n";
  s += h.Get("If-None-Match") + "\n";
  s += h.Get("If-Unmodified-Since") + "\n";
  s += h.Get("Range") + "\n";
  // The map puts the x-ms- names in sorted order whatever order they were set in, and names are
  // lowered first because the scheme signs them that way: "x-ms-date" comes before "x-ms-version".
  // If two fields differ just in case, the later value wins.
  std::map<std::string, std::string> ms;
  for (const auto& [name, value] : h.fields()) {
    std::string l = Lower(name);
    if (l.rfind("x-ms-", 0) == 0) ms[l] = value;
  }
  for (const auto& [k, v] : ms) s += k + ":" + v + "\n";
  // An endpoint whose path already holds the account makes it appear twice: account "a" with path
  // "/a/c" signs as "/a/a/c".
  s += "/" + account + escaped_path;
  // Signs the raw values, not the encoded ones of the URL. comp=list and restype=container add the
  // lines "comp:list" and "restype:container"; a repeated name gets one line with its sorted
  // values joined by commas.
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& [k, v] : query) params[Lower(k)].push_back(v);
  for (auto& [k, vs] : params) {
    std::sort(vs.begin(), vs.end());
    s += "\n" + k + ":";
    for (size_t i = 0; i < vs.size(); ++i) s += (i ? "," : "") + vs[i];
  }
  return s;
}

// Fails when the text is not XML or has another root element. A field missing inside a blob is no
// error: a size becomes 0 and a date the default WallTime.
Result<ListPage> ParseListPage(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return Error("azblob: list answer is not XML");
  auto root = doc.child("EnumerationResults");
  if (!root) return Error("azblob: list answer without EnumerationResults");
  ListPage page;
  auto blobs = root.child("Blobs");
  for (auto b : blobs.children("Blob")) {
    ListEntry e;
    e.key = b.child_value("Name");
    auto props = b.child("Properties");
    e.size = props.child("Content-Length").text().as_llong();
    e.mod_time = ParseHTTPDate(props.child_value("Last-Modified"));
    // An MD5 that does not decode leaves the field unset and keeps the entry.
    auto md5 = Base64Decode(props.child_value("Content-MD5"));
    if (md5.ok()) e.md5 = *md5;
    page.entries.push_back(std::move(e));
  }
  // Prefixes are appended after the blobs, so the entries as a whole are not in key order;
  // ListIter sorts them.
  for (auto p : blobs.children("BlobPrefix")) {
    ListEntry e;
    e.key = p.child_value("Name");
    e.is_dir = true;
    page.entries.push_back(std::move(e));
  }
  // Empty on the last page, which is how ListIter knows to stop.
  page.next_marker = root.child_value("NextMarker");
  return page;
}

// Splits the endpoint into origin and path, since the signature covers the path but not the host.
// Trailing slashes go first, so that BlobPath does not produce a double slash.
Client::Client(ClientOptions opts) : opts_(std::move(opts)) {
  if (!opts_.http) opts_.http = xhttp::NewDefaultClient();
  std::string e = opts_.endpoint;
  while (!e.empty() && e.back() == '/') e.pop_back();
  size_t sep = e.find("://");
  size_t slash = e.find('/', sep == std::string::npos ? 0 : sep + 3);
  origin_ = slash == std::string::npos ? e : e.substr(0, slash);
  base_path_ = slash == std::string::npos ? "" : e.substr(slash);
  // Send adds its own "?" or "&" before the token, so a leading "?" must go.
  if (!opts_.sas_token.empty() && opts_.sas_token[0] == '?') opts_.sas_token.erase(0, 1);
}

// The result goes into both the URL and the signature, so it is escaped once, here. An empty blob
// gives the container's own path, which ListBlobs and CreateContainer rely on.
std::string Client::BlobPath(const std::string& container, const std::string& blob) const {
  std::string p = base_path_ + "/" + s3::URIEncode(container, false);
  if (!blob.empty()) p += "/" + s3::URIEncode(blob, true);
  return p;
}

// Expects an escaped path and a raw query. An error from here means an undecodable key or a failed
// transport call; an HTTP error status comes back as a normal response. Headers that the signature
// covers must be set before SharedKeyStringToSign runs and must not change afterwards.
Task<Result<xhttp::Response>> Client::Send(core::Context ctx, std::string method, std::string path,
                                           Query query, xhttp::Header header, std::string body,
                                           std::optional<std::pair<int64_t, int64_t>> read) {
  header.Set("X-Ms-Version", kAPIVersion);
  header.Set("X-Ms-Date", HTTPDate(opts_.clock->WallNow()));
  // Needed for the signature even though the field is deleted again before sending.
  if (!body.empty() || method == "PUT") header.Set("Content-Length", std::to_string(body.size()));
  std::string qs = QueryString(query);
  if (!opts_.sas_token.empty()) {
    // The token is already encoded, so it is appended as it is; passing it through QueryString
    // would encode its percent signs a second time. With a token set, the key is not used for
    // requests.
    qs += (qs.empty() ? "" : "&") + opts_.sas_token;
  } else {
    auto key = Base64Decode(opts_.key);
    if (!key.ok()) co_return core::Errorf("azblob: the account key is not base64: %w", key.error());
    std::string to_sign = SharedKeyStringToSign(method, header, opts_.account, path, query);
    header.Set("Authorization",
               "SharedKey " + opts_.account + ":" + Base64Encode(HMACSHA256(*key, to_sign)));
  }
  xhttp::Request req;
  req.method = method;
  req.url = origin_ + path + (qs.empty() ? "" : "?" + qs);
  header.Del("Content-Length");  // the transport writes it from the body
  req.header = std::move(header);
  req.body = std::move(body);
  if (read) PrepareRangeRead(req, read->first, read->second);
  auto resp = co_await opts_.http->Do(ctx, std::move(req));
  if (!resp.ok()) co_return WithoutSignature(resp.error(), SASSignature(opts_.sas_token));
  co_return resp;
}

// Replaces the blob in a single request. Success takes a 201 and an answer without body_error.
Task<Error> Client::PutBlob(core::Context ctx, std::string container, std::string blob,
                            std::string body, PutOptions opts) {
  xhttp::Header h;
  h.Set("X-Ms-Blob-Type", "BlockBlob");
  AddPutHeaders(h, opts);
  auto resp =
      co_await Send(ctx, "PUT", BlobPath(container, blob), {}, std::move(h), std::move(body));
  if (!resp.ok()) co_return resp.error();
  if (resp->status != 201 || resp->body_error) co_return ErrorFromResponse("PutBlob", blob, *resp);
  co_return Error();
}

// Stages one block under its ID. The block does not show in the blob until PutBlockList names it,
// so a failure here leaves the existing content as it was.
Task<Error> Client::PutBlock(core::Context ctx, std::string container, std::string blob,
                             std::string block_id, std::string body) {
  Query q;
  q.emplace_back("comp", "block");
  q.emplace_back("blockid", block_id);
  auto resp =
      co_await Send(ctx, "PUT", BlobPath(container, blob), std::move(q), {}, std::move(body));
  if (!resp.ok()) co_return resp.error();
  if (resp->status != 201 || resp->body_error) co_return ErrorFromResponse("PutBlock", blob, *resp);
  co_return Error();
}

// The order of block_ids is the order of the bytes in the blob, whatever order the blocks were
// staged in. "Latest" picks the newest upload of a block, staged or already committed.
Task<Error> Client::PutBlockList(core::Context ctx, std::string container, std::string blob,
                                 std::vector<std::string> block_ids, PutOptions opts) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  for (const auto& id : block_ids) xml += "<Latest>" + xhttp::HTMLEscape(id) + "</Latest>";
  xml += "</BlockList>";
  Query q;
  q.emplace_back("comp", "blocklist");
  xhttp::Header h;
  // This is the type of the XML request body; the blob's own type travels in
  // X-Ms-Blob-Content-Type, set by AddPutHeaders.
  h.Set("Content-Type", "application/xml");
  AddPutHeaders(h, opts);
  auto resp = co_await Send(ctx, "PUT", BlobPath(container, blob), std::move(q), std::move(h),
                            std::move(xml));
  if (!resp.ok()) co_return resp.error();
  if (resp->status != 201 || resp->body_error) {
    co_return ErrorFromResponse("PutBlockList", blob, *resp);
  }
  co_return Error();
}

Task<Result<ReadStreamPtr>> Client::GetBlob(core::Context ctx, std::string container,
                                            std::string blob, int64_t offset, int64_t length) {
  if (length == 0) {
    // Nothing to read, but a missing blob is still an error.
    auto props = co_await GetProperties(ctx, container, blob);
    if (!props.ok()) co_return props.error();
    co_return NewStringReader("");
  }
  xhttp::Header h;
  // Set before Send so that, as an x-ms- header, the range is part of the signature.
  if (auto range = RangeHeaderValue(offset, length)) h.Set("X-Ms-Range", *range);
  std::optional<std::pair<int64_t, int64_t>> range = std::make_pair(offset, length);
  auto sent = Send(ctx, "GET", BlobPath(container, blob), {}, std::move(h), "", range);
  auto resp = co_await std::move(sent);
  if (!resp.ok()) co_return resp.error();
  // Holds its own copy of the name, so the callback does not depend on this coroutine's frame
  // after it is handed on.
  std::function<Error(const xhttp::Response&)> to_error = [blob](const xhttp::Response& r) {
    return ErrorFromResponse("GetBlob", blob, r);
  };
  auto read = RangeReadAnswer(ctx, std::move(*resp), offset, length,
                              "azblob: GetBlob " + core::Quote(blob), std::move(to_error));
  co_return co_await std::move(read);
}

Task<Result<ObjectAttributes>> Client::GetProperties(core::Context ctx, std::string container,
                                                     std::string blob) {
  auto resp = co_await Send(ctx, "HEAD", BlobPath(container, blob), {}, {}, "");
  if (!resp.ok()) co_return resp.error();
  if (resp->status != 200) co_return ErrorFromResponse("GetBlobProperties", blob, *resp);
  const auto& h = resp->header;
  ObjectAttributes a;
  a.cache_control = h.Get("Cache-Control");
  a.content_disposition = h.Get("Content-Disposition");
  a.content_encoding = h.Get("Content-Encoding");
  a.content_language = h.Get("Content-Language");
  a.content_type = h.Get("Content-Type");
  // In an answer to HEAD this length describes the blob, not the body, which is absent.
  a.size = std::atoll(h.Get("Content-Length").c_str());
  a.mod_time = ParseHTTPDate(h.Get("Last-Modified"));
  a.create_time = ParseHTTPDate(h.Get("X-Ms-Creation-Time"));
  a.etag = h.Get("Etag");
  auto md5 = Base64Decode(h.Get("Content-Md5"));
  if (md5.ok()) a.md5 = *md5;
  // Metadata names come back in lower case, because header names do not preserve case reliably:
  // "X-Ms-Meta-Owner" is stored as "owner", with the 10 characters of the prefix cut off.
  for (const auto& field : h.fields()) {
    std::string l = Lower(field.first);
    if (l.rfind("x-ms-meta-", 0) == 0) a.metadata[l.substr(10)] = field.second;
  }
  co_return a;
}

// Fetches one page of at most 1000 results. The caller passes next_marker back as marker to get
// the following page; an empty marker starts from the beginning.
Task<Result<ListPage>> Client::ListBlobs(core::Context ctx, std::string container,
                                         std::string prefix, std::string delimiter,
                                         std::string marker) {
  Query q;
  q.emplace_back("comp", "list");
  if (!delimiter.empty()) q.emplace_back("delimiter", delimiter);
  if (!marker.empty()) q.emplace_back("marker", marker);
  q.emplace_back("maxresults", "1000");
  if (!prefix.empty()) q.emplace_back("prefix", prefix);
  q.emplace_back("restype", "container");
  auto resp = co_await Send(ctx, "GET", BlobPath(container, ""), std::move(q), {}, "");
  if (!resp.ok()) co_return resp.error();
  if (resp->status != 200 || resp->body_error) co_return ErrorFromResponse("ListBlobs", "", *resp);
  co_return ParseListPage(resp->body);
}

// The service answers an accepted delete with 202, not 200. Deleting an absent blob gives a
// not-found error.
Task<Error> Client::DeleteBlob(core::Context ctx, std::string container, std::string blob) {
  auto resp = co_await Send(ctx, "DELETE", BlobPath(container, blob), {}, {}, "");
  if (!resp.ok()) co_return resp.error();
  if (resp->status != 202 || resp->body_error)
    co_return ErrorFromResponse("DeleteBlob", blob, *resp);
  co_return Error();
}

Task<Error> Client::CreateContainer(core::Context ctx, std::string container) {
  Query q;
  q.emplace_back("restype", "container");
  auto resp = co_await Send(ctx, "PUT", BlobPath(container, ""), std::move(q), {}, "");
  if (!resp.ok()) co_return resp.error();
  // A 409 is taken as success, so creating a container that already exists can be repeated.
  if (resp->status != 201 && resp->status != 409) {
    co_return ErrorFromResponse("CreateContainer", "", *resp);
  }
  co_return Error();
}

namespace {

// The query of a service SAS (version 2020-12-06 string-to-sign).
Result<std::string> ServiceSAS(const ClientOptions& o, const std::string& resource,
                               const std::string& kind, const std::string& permissions,
                               core::WallTime expiry, const std::string& content_type) {
  // A SAS token cannot sign another one, so a client with a token alone gets this error.
  if (o.key.empty()) return Error("azblob: signing a URL needs the account key");
  auto key = Base64Decode(o.key);
  if (!key.ok()) return core::Errorf("azblob: the account key is not base64: %w", key.error());
  const std::string version = "2020-12-06";
  std::string se = ISODate(expiry);
  // The 16 fields are told apart by position, so the unused ones keep their newlines. The expiry,
  // permissions, kind and version signed here must equal the values put in the query below, or the
  // service rejects the signature.
  std::string to_sign = permissions + "\n" + /*st*/ "\n" + se + "\n" + resource + "\n" +
                        /*si*/ "\n" + /*sip*/ "\n" + /*spr*/ "\n" + version + "\n" + kind + "\n" +
                        /*snapshot*/ "\n" + /*ses*/ "\n" + /*rscc*/ "\n" + /*rscd*/ "\n" +
                        /*rsce*/ "\n" + /*rscl*/ "\n" + content_type;
  std::string sig = Base64Encode(HMACSHA256(*key, to_sign));
  Query q;
  q.emplace_back("se", se);
  q.emplace_back("sig", sig);
  q.emplace_back("sp", permissions);
  q.emplace_back("sr", kind);
  q.emplace_back("sv", version);
  // Sent when it was signed as non-empty; an empty field in the signed text stands for an absent
  // parameter.
  if (!content_type.empty()) q.emplace_back("rsct", content_type);
  return QueryString(q);
}

}  // namespace

// Works without a request, so a URL for a blob that does not exist is signed as well.
Result<std::string> Client::SignedURL(const std::string& container, const std::string& blob,
                                      const SignedURLOptions& opts) const {
  std::string perm;
  if (opts.Method.empty() || opts.Method == "GET") {
    perm = "r";
  } else if (opts.Method == "PUT") {
    // Create and write together let the URL make a new blob or replace one; the letters must keep
    // the service's fixed order.
    perm = "cw";
  } else if (opts.Method == "DELETE") {
    perm = "d";
  } else {
    return Error(
        core::Sprintf("azblob: unsupported signed URL method %s", core::Quote(opts.Method)));
  }
  // A zero or negative expiry means one hour.
  core::Duration expiry = opts.Expiry.count() > 0 ? opts.Expiry : std::chrono::hours(1);
  // The signed resource takes the raw blob name and leaves out the endpoint's path, while the URL
  // below uses the escaped BlobPath.
  std::string resource = "/blob/" + opts_.account + "/" + container + "/" + blob;
  VT_ASSIGN_OR_RETURN(std::string q,
                      ServiceSAS(opts_, resource, "b", perm, opts_.clock->WallNow() + expiry, ""));
  return origin_ + BlobPath(container, blob) + "?" + q;
}

// Covers the whole container through kind "c". Unlike in SignedURL, the expiry is used as given,
// with no default.
Result<std::string> Client::ContainerSAS(const std::string& container,
                                         const std::string& permissions,
                                         core::Duration expiry) const {
  return ServiceSAS(opts_, "/blob/" + opts_.account + "/" + container, "c", permissions,
                    opts_.clock->WallNow() + expiry, "");
}

}  // namespace vt::blob::azblob
