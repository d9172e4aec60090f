/*
 * Answers the HTTP requests of a schema registry from four SQL tables. Handle splits the URL into
 * path segments and query values, takes the mutex and passes them to a Handler made for that one
 * call, whose Serve picks the operation by path and method. A client's mistake comes back as an
 * Answer with an HTTP status and a JSON error body, while a store failure leaves as an error
 * Result. Rows are keyed by vci, and versions point to schemas by ID, so several subjects can
 * share one schema. Open creates the tables, so it has to come before Handle.
 */
#include "tavix/schemaregistry/schema_registry.h"

#include <boost/json.hpp>
#include <map>
#include <optional>
#include <vector>

#include "pkg/core/hex.h"
#include "pkg/core/sprintf.h"

namespace tavix::schemaregistry {
namespace {

namespace json = boost::json;
using vt::core::Errorf;
using vt::core::Sprintf;

constexpr const char* kContentType = "application/vnd.schemaregistry.v1+json";
// 8 * 2^20 = 8,388,608 bytes. Register checks it before the schema text is parsed, so an oversized
// text never reaches the parser with the raised depth limit.
constexpr size_t kMaxSchemaBytes = 8 << 20;
// Nesting of a schema document: the depth up to which validation reads Avro and JSON schemas.
constexpr size_t kMaxSchemaDepth = 1000;
const char* const kLevels[] = {"NONE",           "BACKWARD",           "BACKWARD_TRANSITIVE",
                               "FORWARD",        "FORWARD_TRANSITIVE", "FULL",
                               "FULL_TRANSITIVE"};

// An HTTP outcome, good or bad. Functions return Result<Answer> so that a store failure, which has
// no status here, stays apart from a refusal such as a 404.
struct Answer {
  uint32_t status = 200;
  std::string body;
};

Answer Json(const json::value& v, uint32_t status = 200) { return {status, json::serialize(v)}; }

// The code in the body is finer than the status: under 404, 40401 means no such subject and 40402
// no such version. Where there is no finer code, callers pass the status again.
Answer Fail(uint32_t status, int64_t code, std::string message) {
  json::object o;
  o["error_code"] = code;
  o["message"] = std::move(message);
  return Json(o, status);
}

Answer SubjectNotFound(const std::string& s) {
  return Fail(404, 40401, "Subject '" + s + "' not found.");
}

// Returns none when a '%' lacks two hex digits after it. A '+' stays a plus sign. "a%2Fb" becomes
// "a/b": hi is 2, lo is 15, and 2 * 16 + 15 = 47 is the slash.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // i + 2 is the index of the second digit and must lie inside the string: "%41" has size 3 and
    // passes at i = 0, "%4" has size 2 and stops here.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = vt::core::HexDigitValue(s[i + 1]), lo = vt::core::HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

struct Request {
  std::string method;
  std::vector<std::string> path;
  std::map<std::string, std::string> query;
  // The value must be exactly "true"; "?deleted", "?deleted=1" and "?deleted=TRUE" all count as
  // not set.
  bool Flag(const std::string& k) const {
    auto it = query.find(k);
    return it != query.end() && it->second == "true";
  }
};

// The URL is split first and each piece decoded afterwards, so an encoded separator stays inside
// its piece: "/subjects/a%2Fb/versions" gives three segments, the second being "a/b". One bad
// escape makes the whole request malformed.
std::optional<Request> ParseRequest(const streampb::SchemaRegistryRequest& r) {
  Request out;
  out.method = r.http_method();
  std::string_view url = r.url();
  std::string_view query;
  if (size_t q = url.find('?'); q != std::string_view::npos) {
    query = url.substr(q + 1);
    url = url.substr(0, q);
  }
  size_t start = 0;
  while (start <= url.size()) {
    size_t slash = url.find('/', start);
    std::string_view seg =
        url.substr(start, slash == std::string_view::npos ? url.npos : slash - start);
    // Empty segments are dropped, so "/subjects/" and "//subjects" route like "/subjects", and "/"
    // gives an empty path. Serve can therefore rely on every segment having at least one
    // character.
    if (!seg.empty()) {
      auto d = PercentDecode(seg);
      if (!d) return std::nullopt;
      out.path.push_back(*d);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    size_t eq = kv.find('=');
    // Without a '=', eq is npos and the whole piece becomes the key, with an empty value.
    auto k = PercentDecode(kv.substr(0, eq));
    auto v = PercentDecode(eq == std::string_view::npos ? "" : kv.substr(eq + 1));
    if (!k || !v) return std::nullopt;
    // When a key is repeated, the last value wins.
    out.query[*k] = *v;
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

struct Reference {
  std::string name, subject;
  int64_t version = 0;
};

// Register stores this text and later compares it in SQL to find an equal schema. Changing the
// member order or names here would make schemas already stored with references look new, and they
// would get second IDs. The order of the references counts too.
json::array RefsJson(const std::vector<Reference>& refs) {
  json::array a;
  for (const auto& r : refs) {
    json::object o;
    o["name"] = r.name;
    o["subject"] = r.subject;
    o["version"] = r.version;
    a.push_back(std::move(o));
  }
  return a;
}

// Reads back what RefsJson wrote, leniently: text that is not a JSON array gives an empty list,
// and a field of the wrong type keeps its default of "" or 0. The strict checks on a client's
// references are in Register.
std::vector<Reference> RefsFromText(const std::string& text) {
  std::vector<Reference> out;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_array()) return out;
  for (const auto& e : v.as_array()) {
    if (!e.is_object()) continue;
    const auto& o = e.as_object();
    Reference r;
    if (auto* n = o.if_contains("name"); n && n->is_string()) r.name = std::string(n->as_string());
    if (auto* s = o.if_contains("subject"); s && s->is_string())
      r.subject = std::string(s->as_string());
    if (auto* ver = o.if_contains("version"); ver && ver->is_int64()) r.version = ver->as_int64();
    out.push_back(std::move(r));
  }
  return out;
}

struct Schema {
  int64_t id = 0;
  std::string type;  // "AVRO", "JSON" or "PROTOBUF"
  // The text as first registered, spacing included. The compact form lives in its own column and
  // serves only for matching.
  std::string text;
  std::string refs;  // JSON array text
};

// Works on one request for one vci. It keeps references, so the database and the vci string must
// outlive it. Its methods read and then write in separate statements and take no lock themselves;
// they count on Handle holding the mutex throughout.
class Handler {
 public:
  Handler(store::Database& db, const std::string& vci) : db_(db), vci_(vci) {}

  Result<Answer> Serve(const Request& r, const std::string& body);

 private:
  Result<std::optional<Schema>> SchemaByID(int64_t id);
  // Versions of a subject, ascending; with `deleted`, soft-deleted ones too.
  Result<std::vector<std::pair<int64_t, int64_t>>> Versions(const std::string& subject,
                                                            bool deleted);
  // None when no row exists. The empty subject holds the global level.
  Result<std::optional<std::string>> Level(const std::string& subject);
  // For each version of `subject`, the IDs of the schemas whose references name it, ascending.
  Result<std::map<int64_t, std::vector<int64_t>>> ReferencingIDs(const std::string& subject);
  // The first of `versions` (of `subject`) that a schema still registered refers to (with
  // `deleted`, soft-deleted versions of it count as well), leaving out `subject`'s own versions
  // when `skip_subject`.
  Result<std::optional<int64_t>> Referenced(
      const std::string& subject, const std::vector<std::pair<int64_t, int64_t>>& versions,
      bool deleted, bool skip_subject);

  Result<Answer> Register(const std::string& subject, const json::object& body, bool lookup_only,
                          bool deleted);
  Result<Answer> GetVersion(const std::string& subject, const std::string& version,
                            bool schema_only, bool deleted);
  Result<Answer> DeleteSubject(const std::string& subject, bool permanent);
  Result<Answer> DeleteVersion(const std::string& subject, const std::string& version,
                               bool permanent);
  Result<Answer> Config(const Request& r, const std::string& body);

  store::Database& db_;
  const std::string& vci_;
};

// The schema's text for comparisons: JSON kinds compare in a compact form.
std::optional<std::string> Canonical(const std::string& type, const std::string& text) {
  // Protobuf text is not parsed, so it matches byte for byte and a changed space makes a different
  // schema.
  if (type == "PROTOBUF") return text;
  boost::system::error_code ec;
  json::parse_options opts;
  // Boost.JSON stops at 32 levels by default, which a deeply nested but valid schema can exceed.
  opts.max_depth = kMaxSchemaDepth;
  json::value v = json::parse(text, ec, {}, opts);
  if (ec) return std::nullopt;
  // An Avro schema may be a bare type name such as "string", an object, or an array for a union. A
  // JSON schema is an object, or true or false. Numbers and null are neither, although they parse
  // as JSON.
  if (type == "AVRO" && !(v.is_string() || v.is_object() || v.is_array())) return std::nullopt;
  if (type == "JSON" && !(v.is_object() || v.is_bool())) return std::nullopt;
  // Serializing drops the spacing but keeps the order of members: {"a": 1} and {"a":1} become the
  // same text, whereas the same members in another order stay different.
  return json::serialize(v);
}

// Returns -1 for the latest version, which the caller must resolve against its own list, and none
// for text that is not a version number. Leading zeros are accepted, so "007" is 7.
std::optional<int64_t> ParseVersion(const std::string& v) {
  if (v == "latest" || v == "-1") return -1;
  // Ten digits hold every value up to 2^31-1 and keep n far from overflowing 64 bits. "2147483648"
  // still passes here and is refused by the range check after the loop.
  if (v.empty() || v.size() > 10) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > INT32_MAX) return std::nullopt;
  return n;
}

Result<std::optional<Schema>> Handler::SchemaByID(int64_t id) {
  store::Statement st(
      db_.raw(), "SELECT schema_type, schema, refs FROM sr_schemas WHERE vci = ?1 AND id = ?2");
  st.Bind(1, vci_).Bind(2, id);
  VT_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::optional<Schema>();
  Schema s;
  s.id = id;
  s.type = st.Text(0);
  s.text = st.Text(1);
  s.refs = st.Text(2);
  return std::optional<Schema>(std::move(s));
}

Result<std::vector<std::pair<int64_t, int64_t>>> Handler::Versions(const std::string& subject,
                                                                   bool deleted) {
  // Each pair is a version and its schema ID. Binding ?3 to 1 makes the deleted test true for
  // every row, so one statement serves both cases. GetVersion and DeleteVersion take back() as the
  // latest version, which holds only because of the ORDER BY.
  store::Statement st(db_.raw(),
                      "SELECT version, schema_id FROM sr_versions WHERE vci = ?1 AND subject = ?2"
                      " AND (deleted = 0 OR ?3 = 1) ORDER BY version");
  st.Bind(1, vci_).Bind(2, subject).Bind(3, int64_t{deleted});
  std::vector<std::pair<int64_t, int64_t>> out;
  for (;;) {
    VT_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    out.emplace_back(st.Int(0), st.Int(1));
  }
}

Result<std::optional<std::string>> Handler::Level(const std::string& subject) {
  store::Statement st(db_.raw(),
                      "SELECT compatibility FROM sr_config WHERE vci = ?1 AND subject = ?2");
  st.Bind(1, vci_).Bind(2, subject);
  VT_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.Text(0));
}

// References are stored as JSON text, which the query cannot search by subject, so this reads and
// parses the references of every schema under the vci. The cost grows with the number of schemas,
// not with the size of the subject.
Result<std::map<int64_t, std::vector<int64_t>>> Handler::ReferencingIDs(
    const std::string& subject) {
  store::Statement st(db_.raw(), "SELECT id, refs FROM sr_schemas WHERE vci = ?1 ORDER BY id");
  st.Bind(1, vci_);
  std::map<int64_t, std::vector<int64_t>> out;
  for (;;) {
    VT_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    const int64_t id = st.Int(0);
    for (const auto& ref : RefsFromText(st.Text(1))) {
      if (ref.subject != subject) continue;
      auto& ids = out[ref.version];
      // Rows arrive in ID order, so if a schema names the same version twice, its ID can only be
      // the last one in the list. Comparing with back() is enough to keep the IDs unique.
      if (ids.empty() || ids.back() != id) ids.push_back(id);
    }
  }
}

// Works in two steps because a schema row remains after its versions are deleted. ReferencingIDs
// finds the schemas that name the subject, then the query asks whether such a schema still has a
// version that counts. A reference from a schema with no such version left does not block a
// deletion.
Result<std::optional<int64_t>> Handler::Referenced(
    const std::string& subject, const std::vector<std::pair<int64_t, int64_t>>& versions,
    bool deleted, bool skip_subject) {
  VT_ASSIGN_OR_RETURN(auto by_version, ReferencingIDs(subject));
  for (const auto& p : versions) {
    auto it = by_version.find(p.first);
    if (it == by_version.end()) continue;
    for (int64_t id : it->second) {
      store::Statement st(db_.raw(),
                          "SELECT 1 FROM sr_versions WHERE vci = ?1 AND schema_id = ?2 AND"
                          " (deleted = 0 OR ?3 = 1) AND (?4 = 0 OR subject <> ?5) LIMIT 1");
      st.Bind(1, vci_).Bind(2, id).Bind(3, int64_t{deleted}).Bind(4, int64_t{skip_subject});
      st.Bind(5, subject);
      VT_ASSIGN_OR_RETURN(bool row, st.Step());
      if (row) return std::optional<int64_t>(p.first);
    }
  }
  return std::optional<int64_t>();
}

Answer ReferenceExists(const std::string& subject, int64_t version) {
  return Fail(422, 42206,
              Sprintf("One or more references exist to the schema {subject=%s,version=%d}.",
                      subject, version));
}

json::object VersionJson(const std::string& subject, int64_t version, const Schema& s) {
  json::object o;
  o["subject"] = subject;
  o["version"] = version;
  o["id"] = s.id;
  // AVRO is the default type and is left out of the reply, matching Register, which assumes it
  // when the field is absent.
  if (s.type != "AVRO") o["schemaType"] = s.type;
  auto refs = RefsFromText(s.refs);
  if (!refs.empty()) o["references"] = RefsJson(refs);
  o["schema"] = s.text;
  return o;
}

// Serves both the look-up and the registration of a schema, which share validation and the search
// for an existing ID. Registering a schema that already has a live version under the subject
// returns its ID and writes nothing, so a client can repeat the request. With lookup_only, the
// method never reaches the writes.
Result<Answer> Handler::Register(const std::string& subject, const json::object& body,
                                 bool lookup_only, bool deleted) {
  const json::value* schema = body.if_contains("schema");
  if (schema == nullptr || !schema->is_string()) {
    return Fail(422, 42201, "Invalid schema: the field \"schema\" is missing or not a string");
  }
  std::string type = "AVRO";
  if (const json::value* t = body.if_contains("schemaType"); t && !t->is_null()) {
    if (!t->is_string()) return Fail(422, 42201, "Invalid schema type");
    type = std::string(t->as_string());
    if (type != "AVRO" && type != "JSON" && type != "PROTOBUF") {
      return Fail(422, 42201, "Invalid schema type " + type);
    }
  }
  const std::string text(schema->as_string());
  if (text.empty() || text.size() > kMaxSchemaBytes) return Fail(422, 42201, "Invalid schema");
  auto canonical = Canonical(type, text);
  if (!canonical) return Fail(422, 42201, "Invalid schema: the schema does not parse as " + type);

  std::vector<Reference> refs;
  if (const json::value* rv = body.if_contains("references"); rv && !rv->is_null()) {
    if (!rv->is_array()) return Fail(422, 42201, "Invalid schema: references must be an array");
    for (const auto& e : rv->as_array()) {
      // An entry that is not an object leaves o null, and with it n, s and v, so the one test
      // below refuses it together with missing and mistyped fields.
      const json::object* o = e.if_object();
      const json::value* n = o ? o->if_contains("name") : nullptr;
      const json::value* s = o ? o->if_contains("subject") : nullptr;
      const json::value* v = o ? o->if_contains("version") : nullptr;
      if (!n || !n->is_string() || !s || !s->is_string() || !v || !v->is_int64()) {
        return Fail(422, 42201, "Invalid schema: malformed reference");
      }
      Reference r{std::string(n->as_string()), std::string(s->as_string()), v->as_int64()};
      // One keyed look-up per reference: listing the subject's versions would make the cost of a
      // body grow with the product of its references and the versions they name.
      store::Statement live(db_.raw(),
                            "SELECT 1 FROM sr_versions WHERE vci = ?1 AND subject = ?2 AND"
                            " version = ?3 AND deleted = 0");
      live.Bind(1, vci_).Bind(2, r.subject).Bind(3, r.version);
      VT_ASSIGN_OR_RETURN(bool found, live.Step());
      if (!found) {
        return Fail(
            422, 42201,
            Sprintf("Invalid schema: reference %s version %d not found", r.subject, r.version));
      }
      refs.push_back(std::move(r));
    }
  }
  const std::string refs_text = json::serialize(RefsJson(refs));

  // The same schema, with the same references, has one ID in the whole cluster.
  std::optional<int64_t> id;
  {
    // The match is on the compact text, the type and the references, across all subjects. The same
    // JSON schema sent with other spacing gets the existing ID, and later reads return the text
    // that was stored first.
    store::Statement st(db_.raw(),
                        "SELECT id FROM sr_schemas WHERE vci = ?1 AND schema_type = ?2 AND"
                        " canonical = ?3 AND refs = ?4");
    st.Bind(1, vci_).Bind(2, type).Bind(3, *canonical).Bind(4, refs_text);
    VT_ASSIGN_OR_RETURN(bool row, st.Step());
    if (row) id = st.Int(0);
  }
  VT_ASSIGN_OR_RETURN(auto versions, Versions(subject, deleted));
  // A registration lists live versions only. If the subject's sole version with this schema is
  // soft-deleted, nothing matches here and the schema gets a new version number under its old ID.
  // A look-up with the deleted flag does find the old version.
  for (const auto& [version, sid] : versions) {
    if (id && sid == *id) {
      if (!lookup_only) {
        json::object o;
        o["id"] = *id;
        return Json(o);
      }
      VT_ASSIGN_OR_RETURN(auto s, SchemaByID(*id));
      if (!s) return Fail(500, 50001, "Error in the backend data store");
      return Json(VersionJson(subject, version, *s));
    }
  }
  if (lookup_only) {
    // The two 404 answers differ: 40401 when the subject has no version in the list, 40403 when it
    // has some but none with this schema.
    if (versions.empty()) return SubjectNotFound(subject);
    return Fail(404, 40403, "Schema not found");
  }
  // The schema row, the version row and the last number handed out belong together. One
  // transaction keeps a failure in between from leaving a version without its counter.
  store::Transaction tx(&db_);
  VT_RETURN_IF_ERROR(tx.begin_error());
  if (!id) {
    // IDs are counted per vci. MAX over no rows is NULL, which COALESCE turns into 0, so the first
    // ID is 1. No statement here deletes from sr_schemas, so the highest ID plus one is unused.
    store::Statement next(db_.raw(),
                          "SELECT COALESCE(MAX(id), 0) + 1 FROM sr_schemas WHERE vci = ?1");
    next.Bind(1, vci_);
    VT_ASSIGN_OR_RETURN(bool row, next.Step());
    (void)row;
    id = next.Int(0);
    store::Statement ins(db_.raw(),
                         "INSERT INTO sr_schemas (vci, id, schema_type, schema, canonical, refs)"
                         " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    ins.Bind(1, vci_)
        .Bind(2, *id)
        .Bind(3, type)
        .Bind(4, text)
        .Bind(5, *canonical)
        .Bind(6, refs_text);
    VT_RETURN_IF_ERROR(ins.Run());
  }
  // Version numbers are never reused, not even after a permanent deletion of the last one: a
  // schema keeps its references by subject and version after their versions are gone. The last
  // number handed out is kept apart from the versions, which a permanent deletion removes.
  store::Statement nextv(db_.raw(),
                         "SELECT MAX(COALESCE((SELECT MAX(version) FROM sr_versions WHERE vci = ?1"
                         " AND subject = ?2), 0), COALESCE((SELECT last_version FROM"
                         " sr_subject_versions WHERE vci = ?1 AND subject = ?2), 0)) + 1");
  nextv.Bind(1, vci_).Bind(2, subject);
  VT_ASSIGN_OR_RETURN(bool vrow, nextv.Step());
  (void)vrow;
  const int64_t version = nextv.Int(0);
  store::Statement insv(db_.raw(),
                        "INSERT INTO sr_versions (vci, subject, version, schema_id, deleted)"
                        " VALUES (?1, ?2, ?3, ?4, 0)");
  insv.Bind(1, vci_).Bind(2, subject).Bind(3, version).Bind(4, *id);
  VT_RETURN_IF_ERROR(insv.Run());
  // Overwriting the old number is correct because the new version was computed to be larger than
  // it.
  store::Statement last(db_.raw(),
                        "INSERT INTO sr_subject_versions (vci, subject, last_version)"
                        " VALUES (?1, ?2, ?3) ON CONFLICT (vci, subject) DO UPDATE SET"
                        " last_version = excluded.last_version");
  last.Bind(1, vci_).Bind(2, subject).Bind(3, version);
  VT_RETURN_IF_ERROR(last.Run());
  VT_RETURN_IF_ERROR(tx.Commit());
  json::object o;
  o["id"] = *id;
  return Json(o);
}

Result<Answer> Handler::GetVersion(const std::string& subject, const std::string& version,
                                   bool schema_only, bool deleted) {
  auto v = ParseVersion(version);
  if (!v) {
    return Fail(422, 42202,
                "The specified version '" + version +
                    "' is not a valid version id. Allowed values are between [1, 2^31-1] and the "
                    "string \"latest\"");
  }
  VT_ASSIGN_OR_RETURN(auto versions, Versions(subject, deleted));
  if (versions.empty()) return SubjectNotFound(subject);
  std::optional<std::pair<int64_t, int64_t>> found;
  // The latest is the highest version in the list, so with the deleted flag it can be a
  // soft-deleted one.
  if (*v == -1) {
    found = versions.back();
  } else {
    for (const auto& p : versions) {
      if (p.first == *v) found = p;
    }
  }
  if (!found) return Fail(404, 40402, "Version " + version + " not found.");
  VT_ASSIGN_OR_RETURN(auto s, SchemaByID(found->second));
  // The version exists but its schema row does not. That is inconsistent data rather than a wrong
  // request, hence 500 and not 404.
  if (!s) return Fail(500, 50001, "Error in the backend data store");
  // Returns the stored text itself as the body, not wrapped in a JSON object or quoted as a
  // string.
  if (schema_only) return Answer{200, s->text};
  return Json(VersionJson(subject, found->first, *s));
}

// Deletion takes two requests: the first marks the live versions as deleted, the second, with
// permanent set, removes the rows. Both answer with the list of version numbers they affected. A
// permanent deletion with any version still live gets 409.
Result<Answer> Handler::DeleteSubject(const std::string& subject, bool permanent) {
  VT_ASSIGN_OR_RETURN(auto live, Versions(subject, false));
  VT_ASSIGN_OR_RETURN(auto all, Versions(subject, true));
  if (all.empty()) return SubjectNotFound(subject);
  json::array out;
  if (permanent) {
    if (!live.empty()) {
      return Fail(
          409, 40405,
          "Subject '" + subject + "' was not deleted first before being permanently deleted");
    }
    // Soft-deleted referrers count here because they can still be read with the deleted flag. The
    // subject's own versions are left out, since they disappear together and would otherwise block
    // each other.
    VT_ASSIGN_OR_RETURN(auto referenced, Referenced(subject, all, true, true));
    if (referenced) return ReferenceExists(subject, *referenced);
    for (const auto& p : all) out.push_back(p.first);
    // The subject's row in sr_subject_versions stays, so a subject registered again continues its
    // numbering: after versions 1 to 3 are removed, the next one is 4.
    store::Statement st(db_.raw(), "DELETE FROM sr_versions WHERE vci = ?1 AND subject = ?2");
    st.Bind(1, vci_).Bind(2, subject);
    VT_RETURN_IF_ERROR(st.Run());
    return Json(out);
  }
  if (live.empty()) return Fail(404, 40404, "Subject '" + subject + "' was soft deleted.");
  // A version that a live schema elsewhere refers to stays: readers of that schema fetch it.
  VT_ASSIGN_OR_RETURN(auto referenced, Referenced(subject, live, false, true));
  if (referenced) return ReferenceExists(subject, *referenced);
  // Lists only the versions this request deletes. The update below also touches rows that were
  // soft-deleted earlier, but does not change them.
  for (const auto& p : live) out.push_back(p.first);
  store::Statement st(db_.raw(),
                      "UPDATE sr_versions SET deleted = 1 WHERE vci = ?1 AND subject = ?2");
  st.Bind(1, vci_).Bind(2, subject);
  VT_RETURN_IF_ERROR(st.Run());
  return Json(out);
}

// The same two steps as for a subject, for one version. The checks run from general to specific,
// so the client learns whether the subject is unknown (40401), the version is unknown (40402), or
// the version is in the wrong state for the step asked for (40406 or 40407).
Result<Answer> Handler::DeleteVersion(const std::string& subject, const std::string& version,
                                      bool permanent) {
  auto v = ParseVersion(version);
  if (!v)
    return Fail(422, 42202, "The specified version '" + version + "' is not a valid version id.");
  VT_ASSIGN_OR_RETURN(auto all, Versions(subject, true));
  VT_ASSIGN_OR_RETURN(auto live, Versions(subject, false));
  if (all.empty()) return SubjectNotFound(subject);
  int64_t target = *v;
  // Here the latest means the latest live version. Combined with permanent it therefore ends in
  // the 409 below, because a live version must be soft-deleted first; a purge has to name its
  // number.
  if (target == -1) {
    if (live.empty()) return Fail(404, 40402, "Version " + version + " not found.");
    target = live.back().first;
  }
  const bool is_live =
      std::any_of(live.begin(), live.end(), [&](auto& p) { return p.first == target; });
  const bool exists =
      std::any_of(all.begin(), all.end(), [&](auto& p) { return p.first == target; });
  // Referenced reads only the version half of each pair, so the 0 stands in for a schema ID that
  // nobody looks at.
  const std::vector<std::pair<int64_t, int64_t>> targets = {{target, 0}};
  if (!exists) return Fail(404, 40402, "Version " + version + " not found.");
  if (permanent) {
    if (is_live) {
      return Fail(409, 40407,
                  Sprintf("Subject '%s' Version %d was not deleted first before being permanently "
                          "deleted",
                          subject, target));
    }
    // Unlike in DeleteSubject, the subject's own versions count: the others stay, and one of them
    // may refer to this one.
    VT_ASSIGN_OR_RETURN(auto referenced, Referenced(subject, targets, true, false));
    if (referenced) return ReferenceExists(subject, target);
    store::Statement st(db_.raw(),
                        "DELETE FROM sr_versions WHERE vci = ?1 AND subject = ?2 AND version = ?3");
    st.Bind(1, vci_).Bind(2, subject).Bind(3, target);
    VT_RETURN_IF_ERROR(st.Run());
    return Json(json::value(target));
  }
  if (!is_live)
    return Fail(404, 40406, Sprintf("Subject '%s' Version %d was soft deleted.", subject, target));
  VT_ASSIGN_OR_RETURN(auto referenced, Referenced(subject, targets, false, false));
  if (referenced) return ReferenceExists(subject, target);
  store::Statement st(db_.raw(),
                      "UPDATE sr_versions SET deleted = 1 WHERE vci = ?1 AND subject = ?2 AND"
                      " version = ?3");
  st.Bind(1, vci_).Bind(2, subject).Bind(3, target);
  VT_RETURN_IF_ERROR(st.Run());
  return Json(json::value(target));
}

Result<Answer> Handler::Config(const Request& r, const std::string& body) {
  // "/config" gives the empty subject, whose row holds the global level, and "/config/orders"
  // gives "orders".
  const std::string subject = r.path.size() == 2 ? r.path[1] : "";
  if (r.method == "GET") {
    VT_ASSIGN_OR_RETURN(auto level, Level(subject));
    // A subject without its own level gets a 404 unless the client asks for the global one with
    // defaultToGlobal=true. If there is no global row either, the answer is BACKWARD.
    if (!level && !subject.empty()) {
      if (!r.Flag("defaultToGlobal")) {
        return Fail(
            404, 40408,
            "Subject '" + subject + "' does not have subject-level compatibility configured");
      }
      VT_ASSIGN_OR_RETURN(level, Level(""));
    }
    json::object o;
    o["compatibilityLevel"] = level.value_or("BACKWARD");
    return Json(o);
  }
  if (r.method == "PUT") {
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    // A body that does not parse, is not an object, or has no string under "compatibility" ends up
    // as an empty level. That is not in kLevels, so all these cases share the 422 below.
    const json::value* c =
        (!ec && v.is_object()) ? v.as_object().if_contains("compatibility") : nullptr;
    std::string level = c && c->is_string() ? std::string(c->as_string()) : "";
    if (std::find(std::begin(kLevels), std::end(kLevels), level) == std::end(kLevels)) {
      return Fail(422, 42203,
                  "Invalid compatibility level. Valid values are none, backward, "
                  "forward, full, backward_transitive, forward_transitive, and "
                  "full_transitive");
    }
    store::Statement st(
        db_.raw(),
        "INSERT INTO sr_config (vci, subject, compatibility) VALUES (?1, ?2, ?3)"
        " ON CONFLICT (vci, subject) DO UPDATE SET compatibility = excluded.compatibility");
    st.Bind(1, vci_).Bind(2, subject).Bind(3, level);
    VT_RETURN_IF_ERROR(st.Run());
    json::object o;
    o["compatibility"] = level;
    return Json(o);
  }
  if (r.method == "DELETE") {
    // Read before the row goes, because the reply reports the level that was removed. Deleting a
    // global level that was never set is not an error and reports BACKWARD.
    VT_ASSIGN_OR_RETURN(auto level, Level(subject));
    if (!level && !subject.empty()) return SubjectNotFound(subject);
    store::Statement st(db_.raw(), "DELETE FROM sr_config WHERE vci = ?1 AND subject = ?2");
    st.Bind(1, vci_).Bind(2, subject);
    VT_RETURN_IF_ERROR(st.Run());
    json::object o;
    o["compatibilityLevel"] = level.value_or("BACKWARD");
    return Json(o);
  }
  return Fail(405, 405, "HTTP 405 Method Not Allowed");
}

// Routes on the number of segments before looking at them, so p[1] to p[4] are read only where the
// size allows it. A known path with the wrong method gets 405, an unknown path 404.
Result<Answer> Handler::Serve(const Request& r, const std::string& body) {
  const auto& p = r.path;
  const std::string& m = r.method;
  // Parsed only when a route calls it, so requests that need no body are not refused for having a
  // bad one.
  auto body_object = [&]() -> std::optional<json::object> {
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec || !v.is_object()) return std::nullopt;
    return v.as_object();
  };
  const Answer not_allowed = Fail(405, 405, "HTTP 405 Method Not Allowed");
  const Answer bad_body = Fail(400, 400, "The request body is not a JSON object");

  if (p.empty()) {
    if (m == "GET") return Json(json::object());
    return not_allowed;
  }
  if (p[0] == "subjects") {
    if (p.size() == 1) {
      if (m != "GET") return not_allowed;
      store::Statement st(db_.raw(),
                          "SELECT DISTINCT subject FROM sr_versions WHERE vci = ?1 AND"
                          " (deleted = 0 OR ?2 = 1) ORDER BY subject");
      st.Bind(1, vci_).Bind(2, int64_t{r.Flag("deleted")});
      json::array out;
      for (;;) {
        VT_ASSIGN_OR_RETURN(bool row, st.Step());
        if (!row) break;
        out.push_back(json::string(st.Text(0)));
      }
      return Json(out);
    }
    const std::string& subject = p[1];
    if (p.size() == 2) {
      if (m == "POST") {
        auto b = body_object();
        if (!b) return bad_body;
        // The third argument makes this a look-up: a POST to the subject itself asks whether it
        // has the schema, and the POST to its versions below registers one.
        return Register(subject, *b, true, r.Flag("deleted"));
      }
      if (m == "DELETE") return DeleteSubject(subject, r.Flag("permanent"));
      return not_allowed;
    }
    if (p[2] != "versions") return Fail(404, 404, "HTTP 404 Not Found");
    if (p.size() == 3) {
      if (m == "GET") {
        VT_ASSIGN_OR_RETURN(auto versions, Versions(subject, r.Flag("deleted")));
        if (versions.empty()) return SubjectNotFound(subject);
        json::array out;
        for (const auto& v : versions) out.push_back(v.first);
        return Json(out);
      }
      if (m == "POST") {
        auto b = body_object();
        if (!b) return bad_body;
        return Register(subject, *b, false, false);
      }
      return not_allowed;
    }
    if (p.size() == 4) {
      if (m == "GET") return GetVersion(subject, p[3], false, r.Flag("deleted"));
      if (m == "DELETE") return DeleteVersion(subject, p[3], r.Flag("permanent"));
      return not_allowed;
    }
    if (p.size() == 5 && p[4] == "schema") {
      if (m != "GET") return not_allowed;
      return GetVersion(subject, p[3], true, r.Flag("deleted"));
    }
    if (p.size() == 5 && p[4] == "referencedby") {
      if (m != "GET") return not_allowed;
      VT_ASSIGN_OR_RETURN(auto versions, Versions(subject, false));
      if (versions.empty()) return SubjectNotFound(subject);
      auto v = ParseVersion(p[3]);
      if (!v)
        return Fail(422, 42202, "The specified version '" + p[3] + "' is not a valid version id.");
      // Only the latest is resolved through the live versions; an explicit number is used as it
      // stands.
      const int64_t want = *v == -1 ? versions.back().first : *v;
      VT_ASSIGN_OR_RETURN(auto by_version, ReferencingIDs(subject));
      json::array out;
      // For a version that nothing refers to, operator[] adds an empty list, so the reply is []
      // and not an error.
      for (int64_t id : by_version[want]) out.push_back(id);
      return Json(out);
    }
    return Fail(404, 404, "HTTP 404 Not Found");
  }
  if (p[0] == "schemas") {
    if (p.size() == 2 && p[1] == "types") {
      if (m != "GET") return not_allowed;
      json::array a{"JSON", "PROTOBUF", "AVRO"};
      return Json(a);
    }
    if (p.size() >= 3 && p[1] == "ids" && p.size() <= 4) {
      if (m != "GET") return not_allowed;
      int64_t id = 0;
      for (char c : p[2]) {
        // The bound is tested before each multiplication: id is at most 2147483647 there, so it
        // ends no higher than 21474836479, which fits in 64 bits. An ID that large just finds no
        // row, and text that is not a number gets the same 404.
        if (c < '0' || c > '9' || id > INT32_MAX)
          return Fail(404, 40403, "Schema " + p[2] + " not found");
        id = id * 10 + (c - '0');
      }
      VT_ASSIGN_OR_RETURN(auto s, SchemaByID(id));
      if (!s) return Fail(404, 40403, "Schema " + p[2] + " not found");
      if (p.size() == 3) {
        json::object o;
        if (s->type != "AVRO") o["schemaType"] = s->type;
        auto refs = RefsFromText(s->refs);
        if (!refs.empty()) o["references"] = RefsJson(refs);
        o["schema"] = s->text;
        return Json(o);
      }
      if (p[3] == "schema") return Answer{200, s->text};
      if (p[3] == "subjects") {
        // Only live versions count, so a schema whose versions are all deleted can still be read
        // by ID but lists no subjects. The version list below follows the same rule.
        store::Statement st(db_.raw(),
                            "SELECT DISTINCT subject FROM sr_versions WHERE vci = ?1 AND"
                            " schema_id = ?2 AND deleted = 0 ORDER BY subject");
        st.Bind(1, vci_).Bind(2, id);
        json::array out;
        for (;;) {
          VT_ASSIGN_OR_RETURN(bool row, st.Step());
          if (!row) break;
          out.push_back(json::string(st.Text(0)));
        }
        return Json(out);
      }
      if (p[3] != "versions") return Fail(404, 404, "HTTP 404 Not Found");
      store::Statement st(db_.raw(),
                          "SELECT subject, version FROM sr_versions WHERE vci = ?1 AND"
                          " schema_id = ?2 AND deleted = 0 ORDER BY subject, version");
      st.Bind(1, vci_).Bind(2, id);
      json::array out;
      for (;;) {
        VT_ASSIGN_OR_RETURN(bool row, st.Step());
        if (!row) break;
        json::object o;
        o["subject"] = st.Text(0);
        o["version"] = st.Int(1);
        out.push_back(std::move(o));
      }
      return Json(out);
    }
    return Fail(404, 404, "HTTP 404 Not Found");
  }
  if (p[0] == "config" && p.size() <= 2) return Config(r, body);
  return Fail(404, 404, "HTTP 404 Not Found");
}

}  // namespace

// IF NOT EXISTS lets an existing database be opened again with its rows kept. The primary keys
// back the numbering in Register: a second row with the same ID or version under one key is
// refused by the store.
Result<std::unique_ptr<SchemaRegistry>> SchemaRegistry::Open(store::Database& db) {
  for (const char* sql : {
           "CREATE TABLE IF NOT EXISTS sr_schemas (vci TEXT NOT NULL, id INTEGER NOT NULL,"
           " schema_type TEXT NOT NULL, schema TEXT NOT NULL, canonical TEXT NOT NULL,"
           " refs TEXT NOT NULL, PRIMARY KEY (vci, id))",
           "CREATE TABLE IF NOT EXISTS sr_versions (vci TEXT NOT NULL, subject TEXT NOT NULL,"
           " version INTEGER NOT NULL, schema_id INTEGER NOT NULL, deleted INTEGER NOT NULL,"
           " PRIMARY KEY (vci, subject, version))",
           "CREATE TABLE IF NOT EXISTS sr_config (vci TEXT NOT NULL, subject TEXT NOT NULL,"
           " compatibility TEXT NOT NULL, PRIMARY KEY (vci, subject))",
           "CREATE TABLE IF NOT EXISTS sr_subject_versions (vci TEXT NOT NULL, subject TEXT NOT"
           " NULL, last_version INTEGER NOT NULL, PRIMARY KEY (vci, subject))",
       }) {
    if (Error e = db.Exec(sql)) return Errorf("creating the schema registry tables: %w", e);
  }
  return std::unique_ptr<SchemaRegistry>(new SchemaRegistry(db));
}

Result<streampb::SchemaRegistryResponse> SchemaRegistry::Handle(
    const std::string& vci, const streampb::SchemaRegistryRequest& req) {
  Answer a;
  auto parsed = ParseRequest(req);
  if (!parsed) {
    a = Fail(400, 400, "malformed request URI");
  } else {
    // Held for the whole request. Register reads the highest ID and version and then inserts the
    // next ones, and the deletions check references before they write; two requests interleaved
    // could pick the same number or miss a new reference.
    std::lock_guard lock(mu_);
    Handler h(db_, vci);
    // A store error returns from Handle right here, without an HTTP response, so the caller has to
    // deal with it.
    VT_ASSIGN_OR_RETURN(a, h.Serve(*parsed, req.body()));
  }
  streampb::SchemaRegistryResponse resp;
  resp.set_http_status(a.status);
  // Error bodies and bare schema texts carry the same content type as ordinary replies.
  resp.set_body(a.body);
  (*resp.mutable_headers())["Content-Type"].add_value(kContentType);
  return resp;
}

}  // namespace tavix::schemaregistry
