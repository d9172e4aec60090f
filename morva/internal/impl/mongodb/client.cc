/*
 * Holds what the MongoDB components share: the pooled client, error conversion, configuration
 * fields, and the path from mapped messages to a bulk write. Configuration is parsed into
 * settings, from which clientURI and Client::open make a driver pool, and With lends its clients
 * out one call at a time. For writes, writeMaps::Bind ties the mappings to a batch,
 * extractFromMessage runs them for one message, modelFromExtracted checks the results, and
 * BulkWrite sends the models in order. Mapping results travel inside a holder document under the
 * key "v" until they are unwrapped.
 */
#include "morva/internal/impl/mongodb/client.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <utility>

#include "morva/public/service/errors.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/url.h"
#include "pkg/core/sprintf.h"
#include "pkg/xhttp/url.h"

namespace morva::impl::mongodb {

using vt::core::Error;
using vt::core::Result;

namespace {

// The driver's own lines below warnings (its monitors' connection attempts and the like) are
// noise beside the errors the components return.
void driverLog(mongoc_log_level_t level, const char* domain, const char* message, void* data) {
  // Lower levels are more severe in the driver's numbering, so this passes errors, critical
  // messages and warnings on and drops the rest.
  if (level <= MONGOC_LOG_LEVEL_WARNING) mongoc_log_default_handler(level, domain, message, data);
}

// The driver maps its statistics counters at load time under /dev/shm/mongoc-<pid> and removes
// that name only when the process exits normally. A process that is killed leaves the file
// behind, and a later process handed the same pid cannot create its own: the driver then writes
// a warning to stderr before main runs, into logs that are meant to hold only our records.
// Nothing of ours reads those counters from outside, so the name goes as soon as we are loaded;
// the mapping stays valid.
const bool driverCountersUnnamed = [] {
  // The constant is there for its initialiser, which runs during static initialisation. For pid
  // 1234 the name is "/mongoc-1234". The result of the unlink is ignored, since a name that does
  // not exist needs no removal.
  std::string name = "/mongoc-" + std::to_string(static_cast<long>(getpid()));
  shm_unlink(name.c_str());
  return true;
}();

// Has to run before any other use of the driver, and mongoc_init must run once only, which the
// flag ensures when clients are made on several threads. The log handler goes first so that
// messages from the initialisation pass through it too.
void initDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_log_set_handler(driverLog, nullptr);
    mongoc_init();
  });
}

// Carries the driver's numbers along with the message text, so that ServerCode can read them back
// from an Error that has passed through other code.
struct mongoErrorPayload final : vt::core::ErrorPayload {
  uint32_t domain = 0;
  uint32_t code = 0;
};

struct bulkFree {
  void operator()(mongoc_bulk_operation_t* b) const { mongoc_bulk_operation_destroy(b); }
};
struct wcFree {
  void operator()(mongoc_write_concern_t* w) const { mongoc_write_concern_destroy(w); }
};

}  // namespace

Error FromBsonError(const bson_error_t& e) {
  auto p = std::make_shared<mongoErrorPayload>();
  p->domain = e.domain;
  p->code = e.code;
  return Error::WithPayload(e.message, std::move(p));
}

// Gives the server's error code, or 0 when the error did not come from the driver or belongs to
// another domain. A code means something only within its domain, so a client-side error that
// happens to have the same number must not pass for a server's answer.
int32_t ServerCode(const Error& err) {
  const mongoErrorPayload* p = vt::core::As<mongoErrorPayload>(err);
  if (!p) return 0;
  // The server's codes may arrive under several domains, depending on the kind of operation that
  // failed.
  if (p->domain != MONGOC_ERROR_SERVER && p->domain != MONGOC_ERROR_WRITE_CONCERN &&
      p->domain != MONGOC_ERROR_COLLECTION && p->domain != MONGOC_ERROR_QUERY &&
      p->domain != MONGOC_ERROR_COMMAND) {
    return 0;
  }
  return static_cast<int32_t>(p->code);
}

const Error& ErrNoDocuments() {
  static const Error e("mongo: no documents in result");
  return e;
}

service::Logger loggerOf(const service::Resources& res) {
  // Resources without an implementation get a default logger, so callers need no check of their
  // own.
  if (!res.impl()) return service::Logger();
  return res.GetLogger();
}

std::vector<service::ConfigField> clientFields() {
  return {
      service::NewURLField("url").Description("The URL of the target MongoDB server, for example "
                                              "`mongodb://localhost:27017`."),
      service::NewStringField("database").Description("The name of the target MongoDB database."),
      service::NewStringField("username")
          .Description("The username to connect to the database.")
          .Default(""),
      service::NewStringField("password")
          .Description("The password to connect to the database.")
          .Default("")
          .Secret(),
  };
}

// The driver is initialised before the URI is parsed and the pool is made. When open fails, the
// half-made client is destroyed, which is harmless because Disconnect accepts a missing pool.
Result<std::shared_ptr<Client>> Client::New(settings s) {
  initDriver();
  std::shared_ptr<Client> c(new Client(std::move(s)));
  if (Error err = c->open()) return err;
  return c;
}

Client::~Client() { Disconnect(); }

namespace {

// Option names in a connection string ignore case, so the name is lowered before the comparison.
// An option without "=" is taken whole as its name.
bool credentialOption(std::string_view kv) {
  std::string key(kv.substr(0, kv.find('=')));
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key == "authmechanism" || key == "authsource" || key == "authmechanismproperties";
}

// The URL without its user information and authentication options.
std::string withoutCredential(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t hosts = scheme + 3;
  size_t end = url.find_first_of("/?", hosts);
  // Looking back from the end of the authority keeps an "@" in the path or options from being
  // taken for the end of the user information.
  size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  std::string out = url.substr(0, hosts);
  // Without an "@" in the authority there is nothing to cut. After the scheme,
  // "u:p@h/d?authSource=a&ssl=true" becomes "h/d?ssl=true".
  size_t rest = at != std::string::npos && at >= hosts ? at + 1 : hosts;
  size_t q = url.find('?', rest);
  out += url.substr(rest, q == std::string::npos ? std::string::npos : q - rest);
  if (q == std::string::npos) return out;
  std::string kept;
  std::string_view opts(url);
  opts.remove_prefix(q + 1);
  while (!opts.empty()) {
    // Both "&" and ";" separate options on the way in, and the kept ones are joined with "&".
    size_t sep = opts.find_first_of("&;");
    std::string_view kv = opts.substr(0, sep);
    if (!kv.empty() && !credentialOption(kv)) {
      if (!kept.empty()) kept += '&';
      kept += kv;
    }
    // Needed for the loop to end: npos + 1 wraps to 0, so the line below would remove nothing
    // after the last option.
    if (sep == std::string_view::npos) break;
    opts.remove_prefix(sep + 1);
  }
  // No "?" is left behind when every option was dropped.
  return kept.empty() ? out : out + "?" + kept;
}

// The driver quotes the password of a URL it refuses; the error shows it hidden. The password
// is what follows the user name up to the last "@" of the authority, or of the whole URL for a
// password that holds a "/" or "?" itself.
Error withoutPassword(const bson_error_t& e, const std::string& url) {
  Error err = FromBsonError(e);
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return err;
  size_t hosts = scheme + 3;
  std::vector<std::string> secrets;
  // The first pass looks only within the authority, the second through the whole URL. For
  // "u:a/b@h" the first finds no "@" before the slash, and the second finds the password "a/b".
  for (size_t end : {url.find_first_of("/?", hosts), std::string::npos}) {
    size_t at = url.rfind('@', end);
    if (at == std::string::npos || at < hosts) continue;
    size_t colon = url.find(':', hosts);
    // A user name without a password has no colon before the "@", so there is nothing to hide.
    if (colon == std::string::npos || colon >= at) continue;
    std::string raw = url.substr(colon + 1, at - colon - 1);
    if (raw.empty()) continue;
    secrets.push_back(raw);
    // The message may quote the password as written in the URL or decoded, so both forms are
    // searched for.
    secrets.push_back(vt::xhttp::PercentDecode(raw));
  }
  std::string msg = err.message();
  bool hid = false;
  for (const std::string& secret : secrets) {
    for (size_t at = msg.find(secret); !secret.empty() && at != std::string::npos;
         at = msg.find(secret, at)) {
      msg.replace(at, secret.size(), "xxxxx");
      // Going on behind the mask keeps a password such as "x" from matching inside "xxxxx" again
      // and again.
      at += 5;
      hid = true;
    }
  }
  if (!hid) return err;
  // The copy keeps the domain and code, so the error still answers ServerCode as before. The
  // copied message is cut to the size of the driver's buffer if the masks made it longer.
  bson_error_t hidden = e;
  bson_strncpy(hidden.message, msg.c_str(), sizeof hidden.message);
  return FromBsonError(hidden);
}

}  // namespace

Result<URI> clientURI(const Client::settings& s) {
  // Configured credentials replace those of the URL only when both the name and the password are
  // set. With just one of them the URL is used as it stands. When they do replace them, the
  // authentication options in the URL go as well.
  bool own = !s.username.empty() && !s.password.empty();
  bson_error_t berr;
  const std::string url = own ? withoutCredential(s.url) : s.url;
  URI uri(mongoc_uri_new_with_error(url.c_str(), &berr));
  if (!uri) return withoutPassword(berr, url);
  // Defaults under the URL: options written in it win.
  const std::pair<const char*, int32_t> defaults[] = {
      {MONGOC_URI_CONNECTTIMEOUTMS, 10000},
      {MONGOC_URI_SOCKETTIMEOUTMS, 30000},
      {MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 30000},
  };
  // An option the URL already has is left alone. A URL that sets only the connect timeout keeps it
  // and still gets 30000 ms for the other two.
  for (const auto& [key, ms] : defaults) {
    if (!mongoc_uri_has_option(uri.get(), key)) mongoc_uri_set_option_as_int32(uri.get(), key, ms);
  }
  // Set through the driver instead of being written into the URL, the name and password need no
  // percent-encoding. The driver refuses text that is not valid UTF-8.
  if (own && (!mongoc_uri_set_username(uri.get(), s.username.c_str()) ||
              !mongoc_uri_set_password(uri.get(), s.password.c_str()))) {
    return Error("invalid username or password: not UTF-8");
  }
  return uri;
}

// Success means that the settings were accepted, not that the server can be reached; Ping finds
// that out.
Error Client::open() {
  VT_ASSIGN_OR_RETURN(URI u, clientURI(s_));
  mongoc_uri_t* uri = u.get();
  bson_error_t berr;
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &berr);
  if (!pool) return FromBsonError(berr);
  // The error version and the size limit are set before the pool is published under the lock, so
  // no client can be taken from it earlier. Version 2 makes server errors carry their own domain,
  // which ServerCode tests for.
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  // A count of zero or less becomes 1, as a pool without clients would leave every caller waiting.
  mongoc_client_pool_max_size(pool, static_cast<uint32_t>(std::max(1, s_.clients)));
  std::lock_guard<std::mutex> l(mu_);
  // The pool is destroyed when its last share goes, so a Lease still out keeps it alive after
  // Disconnect or Reset.
  pool_ = std::shared_ptr<mongoc_client_pool_t>(pool, mongoc_client_pool_destroy);
  return Error();
}

// Copies the pool pointer under the lock but waits for a client outside it. The pop blocks while
// all clients are lent out, and holding the mutex meanwhile would stall Disconnect and every other
// caller.
Result<Client::Lease> Client::Take() {
  std::shared_ptr<mongoc_client_pool_t> pool;
  {
    std::lock_guard<std::mutex> l(mu_);
    pool = pool_;
  }
  if (!pool) return service::ErrNotConnected();
  mongoc_client_t* c = mongoc_client_pool_pop(pool.get());
  return Lease(std::move(pool), c);
}

// The lease lasts until fn has returned, so fn must not keep the client or anything made from it.
// It must not call With on the same Client either: with a pool of one, the inner call would wait
// for the client the outer one holds.
Error Client::With(const std::function<Error(mongoc_client_t*)>& fn) {
  VT_ASSIGN_OR_RETURN(Lease l, Take());
  return fn(l.get());
}

// Brings a number of concurrent calls into 1 to 16, so 0 gives 1 and 64 gives 16.
int poolThreads(int calls) { return std::clamp(calls, 1, 16); }

Error Client::Ping() {
  return With([](mongoc_client_t* c) -> Error {
    Bson cmd = NewBson();
    BSON_APPEND_INT32(cmd.get(), "ping", 1);
    bson_t reply;
    bson_error_t berr;
    bool ok = mongoc_client_command_simple(c, "admin", cmd.get(), nullptr, &reply, &berr);
    // The driver initialises the reply on failure too, so it is destroyed whatever the result.
    bson_destroy(&reply);
    return ok ? Error() : FromBsonError(berr);
  });
}

void Client::Disconnect() {
  // Declared before the lock guard and therefore destroyed after it: the mutex is already free
  // when the pool is torn down, which can take time. A second call swaps in a null pointer and
  // does nothing.
  std::shared_ptr<mongoc_client_pool_t> pool;
  std::lock_guard<std::mutex> l(mu_);
  pool.swap(pool_);
}

// Calls between the two steps get ErrNotConnected, and so do later ones if open fails. Leases
// taken earlier finish on the old pool.
Error Client::Reset() {
  Disconnect();
  return open();
}

Result<std::shared_ptr<Client>> getClient(const service::ParsedConfig& conf, int clients) {
  Client::settings s;
  VT_ASSIGN_OR_RETURN(s.url, conf.FieldString({"url"}));
  VT_ASSIGN_OR_RETURN(s.username, conf.FieldString({"username"}));
  VT_ASSIGN_OR_RETURN(s.password, conf.FieldString({"password"}));
  VT_ASSIGN_OR_RETURN(s.database, conf.FieldString({"database"}));
  s.clients = clients;
  return Client::New(std::move(s));
}

// These names are the configuration values as well as the text in error messages. They have to
// agree with the list in operationField, since operationFromParsed compares against them.
std::string_view OperationName(Operation op) {
  switch (op) {
    case Operation::InsertOne:
      return "insert-one";
    case Operation::DeleteOne:
      return "delete-one";
    case Operation::DeleteMany:
      return "delete-many";
    case Operation::ReplaceOne:
      return "replace-one";
    case Operation::UpdateOne:
      return "update-one";
    case Operation::FindOne:
      return "find-one";
  }
  // Reached only for a value that is none of the enumerators.
  return "";
}

bool isFilterAllowed(Operation op) { return op != Operation::InsertOne; }
// For filters and documents, allowed also means required: writeMapsFromParsed refuses an operation
// that takes one and lacks it. A hint or an upsert stays optional where it is allowed.
bool isDocumentAllowed(Operation op) {
  return op == Operation::InsertOne || op == Operation::ReplaceOne || op == Operation::UpdateOne;
}
bool isHintAllowed(Operation op) { return op != Operation::InsertOne; }
bool isUpsertAllowed(Operation op) {
  return op == Operation::ReplaceOne || op == Operation::UpdateOne;
}

namespace {

service::ConfigField operationField(Operation def, bool withFindOne) {
  std::vector<std::string> names = {"insert-one", "delete-one", "delete-many", "replace-one",
                                    "update-one"};
  // Only the processor offers find-one, because an output has nowhere to send the document found.
  if (withFindOne) names.push_back("find-one");
  return service::NewStringEnumField("operation", names)
      .Description("The mongodb operation to perform.")
      .Default(std::string(OperationName(def)));
}

}  // namespace

service::ConfigField processorOperationDocs(Operation def) { return operationField(def, true); }
service::ConfigField outputOperationDocs(Operation def) { return operationField(def, false); }

Result<Operation> operationFromParsed(const service::ParsedConfig& conf) {
  VT_ASSIGN_OR_RETURN(std::string s, conf.FieldString({"operation"}));
  // Parsing goes through OperationName, so a new operation needs its name there and its enumerator
  // in this list.
  for (Operation op : {Operation::InsertOne, Operation::DeleteOne, Operation::DeleteMany,
                       Operation::ReplaceOne, Operation::UpdateOne, Operation::FindOne}) {
    if (s == OperationName(op)) return op;
  }
  return vt::core::Errorf(
      "mongodb operation '%s' unknown: must be insert-one, delete-one, delete-many, replace-one "
      "or update-one",
      s);
}

service::ConfigField writeConcernDocs() {
  return service::NewObjectField(
             "write_concern",
             {
                 service::NewStringField("w")
                     .Description("W requests acknowledgement that write operations propagate to "
                                  "the specified number of mongodb instances.")
                     .Default(""),
                 service::NewBoolField("j")
                     .Description("J requests acknowledgement from MongoDB that write operations "
                                  "are written to the journal.")
                     .Default(false),
                 service::NewStringField("w_timeout")
                     .Description("The write concern timeout.")
                     .Default(""),
             })
      .Description("The write concern settings for the mongo connection.");
}

// The caller owns the result and must destroy it. A number wins over text, "majority" has a driver
// call of its own, and other text is taken as a tag. With neither, the acknowledgement level stays
// at the driver's default.
mongoc_write_concern_t* writeConcern::make() const {
  mongoc_write_concern_t* wc = mongoc_write_concern_new();
  // Rounds toward zero, so a timeout below one millisecond counts as none and is not set below.
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (wNumber) {
    mongoc_write_concern_set_w(wc, *wNumber);
  } else if (wText == "majority") {
    mongoc_write_concern_set_wmajority(wc, static_cast<int32_t>(ms));
  } else if (!wText.empty()) {
    mongoc_write_concern_set_wtag(wc, wText.c_str());
  }
  mongoc_write_concern_set_journal(wc, j);
  if (ms > 0) mongoc_write_concern_set_wtimeout_int64(wc, ms);
  return wc;
}

Result<writeConcern> writeConcernCollectionOptionFromParsed(const service::ParsedConfig& conf) {
  writeConcern wc;
  VT_ASSIGN_OR_RETURN(std::string w, conf.FieldString({"write_concern", "w"}));
  VT_ASSIGN_OR_RETURN(wc.j, conf.FieldBool({"write_concern", "j"}));
  VT_ASSIGN_OR_RETURN(std::string timeout, conf.FieldString({"write_concern", "w_timeout"}));
  // An empty timeout leaves the duration at the value the struct starts with, since empty text is
  // not parsed as a duration.
  if (!timeout.empty()) {
    VT_ASSIGN_OR_RETURN(wc.timeout, conf.FieldDuration({"write_concern", "w_timeout"}));
  }
  int32_t n = 0;
  std::from_chars_result r = std::from_chars(w.data(), w.data() + w.size(), n);
  // The text counts as a number only if it was consumed to its end. "2" gives the number 2, while
  // "2a" stops after the first character and is kept as text, as is a number too large for 32
  // bits.
  if (!w.empty() && r.ec == std::errc() && r.ptr == w.data() + w.size()) {
    wc.wNumber = n;
  } else {
    wc.wText = w;
  }
  return wc;
}

std::vector<service::ConfigField> writeMapsFields() {
  return {
      service::NewTarquishField("document_map")
          .Description("A tarquish map that should resolve to a document to write, expressed "
                       "as [extended JSON in canonical form](https://www.mongodb.com/docs/"
                       "manual/reference/mongodb-extended-json/). Required for insert-one, "
                       "replace-one and update-one.")
          .Default(""),
      service::NewTarquishField("filter_map")
          .Description("A tarquish map that should resolve to a filter that finds the "
                       "document(s) to act on, expressed as [extended JSON](https://"
                       "www.mongodb.com/docs/manual/reference/mongodb-extended-json/). "
                       "Required for every operation but insert-one.")
          .Default(""),
      service::NewTarquishField("hint_map")
          .Description("A tarquish map that should resolve to an index hint, expressed as "
                       "[extended JSON](https://www.mongodb.com/docs/manual/reference/"
                       "mongodb-extended-json/). Optional, for every operation but insert-one.")
          .Default(""),
      service::NewBoolField("upsert")
          .Description("Whether, for update-one and replace-one, a document is created when the "
                       "filter matches none.")
          .Version("1.0.0")
          .Default(false),
  };
}

// Checks the mappings against the operation once, at configuration time. A delete-one with a
// document_map is refused here, for example, so the per-message code can rely on the required
// mappings being present.
Result<writeMaps> writeMapsFromParsed(const service::ParsedConfig& conf, Operation op) {
  writeMaps m;
  std::pair<const char*, std::shared_ptr<pub::tarquish::Executor>*> maps[] = {
      {"filter_map", &m.filterMap}, {"document_map", &m.documentMap}, {"hint_map", &m.hintMap}};
  for (auto& [name, into] : maps) {
    Result<std::string> text = conf.FieldString({name});
    // Empty text, the default of these fields, means that the mapping was not given. Its pointer
    // stays null, which is what the checks below and Bind test for.
    if (!text.ok() || text->empty()) continue;
    VT_ASSIGN_OR_RETURN(*into, service::FieldTarquish(conf, {name}));
  }
  VT_ASSIGN_OR_RETURN(m.upsert, conf.FieldBool({"upsert"}));
  std::string_view name = OperationName(op);
  if (isFilterAllowed(op) && !m.filterMap) return Error("mongodb filter_map must be specified");
  if (!isFilterAllowed(op) && m.filterMap) {
    return vt::core::Errorf("mongodb filter_map not allowed for '%s' operation", name);
  }
  if (isDocumentAllowed(op) && !m.documentMap) {
    return Error("mongodb document_map must be specified");
  }
  if (!isDocumentAllowed(op) && m.documentMap) {
    return vt::core::Errorf("mongodb document_map not allowed for '%s' operation", name);
  }
  if (!isHintAllowed(op) && m.hintMap) {
    return vt::core::Errorf("mongodb hint_map not allowed for '%s' operation", name);
  }
  if (m.upsert && !isUpsertAllowed(op)) {
    return vt::core::Errorf("mongodb upsert not allowed for '%s' operation", name);
  }
  return m;
}

// Parses any Extended JSON value, not only a document, by wrapping it as {"v":...}. A hint may
// therefore be a plain index name. The extra 6 bytes are the five characters before the value and
// the closing brace.
Result<Bson> ParseExtJSONValue(std::string_view text) {
  std::string held;
  held.reserve(text.size() + 6);
  held.append("{\"v\":").append(text).append("}");
  bson_error_t berr;
  Bson doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(held.data()),
                              static_cast<ssize_t>(held.size()), &berr));
  if (!doc) return FromBsonError(berr);
  // Text that closes the holder early would leave keys of its own beside "v".
  bson_iter_t it;
  // The text 1,"w":2 would parse as a holder with two keys and is refused by this count.
  if (bson_count_keys(doc.get()) != 1 || !bson_iter_init_find(&it, doc.get(), "v")) {
    return Error("invalid Extended JSON: more than one value");
  }
  return doc;
}

// Unwraps the value under "v" when it has to be a document; an array or a plain value gives an
// error that names what was being read.
Result<Bson> HeldDocument(const bson_t& holder, std::string_view what) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &holder, "v") || !BSON_ITER_HOLDS_DOCUMENT(&it)) {
    return vt::core::Errorf("%s is not a document", what);
  }
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  // Makes a copy of the bytes, so the result stays valid after the holder has been destroyed.
  Bson doc(bson_new_from_data(data, len));
  if (!doc) return vt::core::Errorf("%s is not a document", what);
  return doc;
}

Result<Bson> extJSONFromMap(const service::MessageBatchTarquishExecutor& exec, int64_t index) {
  VT_ASSIGN_OR_RETURN(std::optional<service::Message> out, exec.Query(index));
  // A mapping that deleted its message gives a null Bson and no error. The caller decides what
  // that means: modelFromExtracted refuses it for a filter or document, and a null hint is simply
  // left out.
  if (!out) return Bson();
  return ParseExtJSONValue(out->AsBytes());
}

// Makes one executor per configured mapping for the whole batch, to be queried by message index.
// Mappings that were not configured stay unset.
writeMaps::bound writeMaps::Bind(const service::MessageBatch& b) const {
  bound m;
  if (filterMap) m.filter = b.TarquishExecutor(*filterMap);
  if (documentMap) m.document = b.TarquishExecutor(*documentMap);
  if (hintMap) m.hint = b.TarquishExecutor(*hintMap);
  return m;
}

// Runs the bound mappings for the message at one index. The results are still holders with the
// value under "v"; modelFromExtracted unwraps the filter and document, and writeOptions reads the
// hint.
Result<writeMaps::extracted> writeMaps::extractFromMessage(Operation op, int64_t index,
                                                           const bound& maps) const {
  extracted e;
  if (isFilterAllowed(op) && maps.filter) {
    Result<Bson> f = extJSONFromMap(*maps.filter, index);
    if (!f.ok()) return vt::core::Errorf("failed to execute filter_map: %v", f.error());
    e.filter = std::move(*f);
  }
  if (isDocumentAllowed(op) && maps.document) {
    Result<Bson> d = extJSONFromMap(*maps.document, index);
    if (!d.ok()) return vt::core::Errorf("failed to execute document_map: %v", d.error());
    e.document = std::move(*d);
  }
  // No test of the operation is needed, as a hint_map given with insert-one was already refused
  // with the configuration.
  if (maps.hint) {
    VT_ASSIGN_OR_RETURN(e.hint, extJSONFromMap(*maps.hint, index));
  }
  return e;
}

// Takes the extracted parts by value so that the hint can be moved on. A find-one is refused
// because it has no form as a write model.
Result<writeModel> modelFromExtracted(const writeMaps& maps, Operation op, writeMaps::extracted e) {
  if (op == Operation::FindOne) return Error("find-one makes no write");
  writeModel m;
  m.op = op;
  m.hint = std::move(e.hint);
  m.upsert = maps.upsert;
  // A mapping that deleted its message gives nothing to write; an empty filter in its place
  // would match every document.
  if (isDocumentAllowed(op)) {
    if (!e.document) return Error("document_map gave no document: the message was deleted");
    VT_ASSIGN_OR_RETURN(m.document, HeldDocument(*e.document, "document_map result"));
  }
  if (isFilterAllowed(op)) {
    if (!e.filter) return Error("filter_map gave no filter: the message was deleted");
    VT_ASSIGN_OR_RETURN(m.filter, HeldDocument(*e.filter, "filter_map result"));
  }
  return m;
}

namespace {

// Options of one write: the upsert flag where the operation takes one, the hint when present.
Bson writeOptions(const writeModel& m) {
  Bson opts = NewBson();
  // The key is written only for replace-one and update-one, because the driver refuses options
  // that an operation does not know.
  if (isUpsertAllowed(m.op)) BSON_APPEND_BOOL(opts.get(), "upsert", m.upsert);
  bson_iter_t it;
  if (m.hint && bson_iter_init_find(&it, m.hint.get(), "v")) {
    // Copies the element with its type under the new key, so an index name stays a string and a
    // key pattern stays a document. The -1 has the driver measure the key itself.
    bson_append_iter(opts.get(), "hint", -1, &it);
  }
  return opts;
}

// The models applied by an ordered bulk write that failed, from the driver's answer: the index
// of the first write error, as the server stops there. A write-concern error leaves it unknown
// whether the writes hold, and an answer without write errors (a failed command, a lost
// connection) says nothing of them: none then.
size_t appliedBefore(const bson_t& reply, size_t models) {
  bson_iter_t it, errs;
  // The final bson_iter_next is what asks for an actual entry, so an empty array does not count as
  // a write-concern error.
  if (bson_iter_init_find(&it, &reply, "writeConcernErrors") && BSON_ITER_HOLDS_ARRAY(&it) &&
      bson_iter_recurse(&it, &errs) && bson_iter_next(&errs)) {
    return 0;
  }
  if (!bson_iter_init_find(&it, &reply, "writeErrors") || !BSON_ITER_HOLDS_ARRAY(&it) ||
      !bson_iter_recurse(&it, &errs)) {
    return 0;
  }
  // The lowest index is taken, whatever the order of the entries. With five models and an error at
  // index 2, the models 0 and 1 were applied and the result is 2.
  std::optional<int64_t> first;
  while (bson_iter_next(&errs)) {
    bson_iter_t e;
    // One entry without a usable index makes the whole answer unreliable, and 0 is the cautious
    // result: nothing is reported as applied without proof.
    if (!BSON_ITER_HOLDS_DOCUMENT(&errs) || !bson_iter_recurse(&errs, &e) ||
        !bson_iter_find(&e, "index") || !BSON_ITER_HOLDS_INT(&e)) {
      return 0;
    }
    int64_t i = bson_iter_as_int64(&e);
    if (!first || i < *first) first = i;
  }
  // The index comes from the reply, so it is checked for a negative or too large value before it
  // becomes a size.
  if (!first || *first < 0 || static_cast<uint64_t>(*first) > models) return 0;
  return static_cast<size_t>(*first);
}

}  // namespace

Error BulkWrite(mongoc_client_t* c, const std::string& db, const std::string& collection,
                const writeConcern* wc, const std::vector<writeModel>& models, size_t* applied) {
  // Cleared first, so an early return reports that nothing was applied. It stays 0 on success as
  // well, which makes the count meaningful only together with an error.
  if (applied) *applied = 0;
  Collection coll(mongoc_client_get_collection(c, db.c_str(), collection.c_str()));
  if (wc) {
    std::unique_ptr<mongoc_write_concern_t, wcFree> w(wc->make());
    // Must come before the bulk operation is created, which takes its write concern from the
    // collection at that moment. The collection keeps a copy, so the original can be freed at the
    // end of this block.
    mongoc_collection_set_write_concern(coll.get(), w.get());
  }
  std::unique_ptr<mongoc_bulk_operation_t, bulkFree> bulk(
      mongoc_collection_create_bulk_operation_with_opts(coll.get(), nullptr));
  bson_error_t berr;
  // The loop only queues the writes. Nothing is sent before the execute call, so a model the
  // driver refuses here leaves the database unchanged.
  for (const writeModel& m : models) {
    Bson opts = writeOptions(m);
    bool ok = false;
    switch (m.op) {
      case Operation::InsertOne:
        // An insert takes neither an upsert flag nor a hint, so the options are not passed.
        ok = mongoc_bulk_operation_insert_with_opts(bulk.get(), m.document.get(), nullptr, &berr);
        break;
      case Operation::DeleteOne:
        ok = mongoc_bulk_operation_remove_one_with_opts(bulk.get(), m.filter.get(), opts.get(),
                                                        &berr);
        break;
      case Operation::DeleteMany:
        ok = mongoc_bulk_operation_remove_many_with_opts(bulk.get(), m.filter.get(), opts.get(),
                                                         &berr);
        break;
      case Operation::ReplaceOne:
        ok = mongoc_bulk_operation_replace_one_with_opts(bulk.get(), m.filter.get(),
                                                         m.document.get(), opts.get(), &berr);
        break;
      case Operation::UpdateOne:
        // The document has to hold update operators such as $set, whereas the one for replace-one
        // above is the new document itself.
        ok = mongoc_bulk_operation_update_one_with_opts(bulk.get(), m.filter.get(),
                                                        m.document.get(), opts.get(), &berr);
        break;
      case Operation::FindOne:
        // Adds nothing to the bulk. Models made by modelFromExtracted do not have this operation.
        ok = true;
        break;
    }
    if (!ok) return FromBsonError(berr);
  }
  bson_t reply;
  // Returns 0 on failure. The reply is initialised either way and must be destroyed, but only
  // after appliedBefore has read it.
  uint32_t done = mongoc_bulk_operation_execute(bulk.get(), &reply, &berr);
  if (!done && applied) *applied = appliedBefore(reply, models.size());
  bson_destroy(&reply);
  return done ? Error() : FromBsonError(berr);
}

service::ConfigField jsonMarshalModeField() {
  return service::NewStringAnnotatedEnumField(
             "json_marshal_mode",
             {{"canonical",
               "A string format that emphasizes type preservation at the expense of readability "
               "and interoperability. That is, conversion from canonical to BSON will generally "
               "preserve type information except in certain specific cases."},
              {"relaxed",
               "A string format that emphasizes readability and interoperability at the expense "
               "of type preservation. That is, conversion from relaxed format to BSON can lose "
               "type information."}})
      .Description(
          "The json_marshal_mode setting is optional and controls the format of the "
          "output message.")
      .Default("canonical")
      .Advanced()
      .Version("1.0.0");
}

// Still declared, so that a configuration that sets these fields is accepted, and marked
// deprecated. The backoff defaults are 1, 5 and 30 seconds, in the order of BackOffDefaults.
std::vector<service::ConfigField> deprecatedRetryFields() {
  return {
      service::NewIntField("max_retries")
          .Description("The maximum number of retries before giving up on the request. If set "
                       "to zero there is no discrete limit.")
          .Default(3)
          .Advanced()
          .Deprecated(),
      service::NewBackOffField(
          "backoff", false,
          service::BackOffDefaults{std::chrono::seconds(1), std::chrono::seconds(5),
                                   std::chrono::seconds(30)})
          .Description("Control time intervals between retry attempts.")
          .Advanced()
          .Deprecated(),
  };
}

}  // namespace morva::impl::mongodb
