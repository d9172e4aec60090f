/*
 * Turns a component's parsed NATS fields into a live libnats connection.
 * `ConnectionDetailsFromParsed` gathers the settings, `BuildOptions` translates them into
 * `natsOptions`, and `Connect` opens the connection. The callbacks share a `ConnState`, which they
 * look up by a registered number, so that state has to outlive the connection: `Connect` gives a
 * reference to the closed callback for that purpose. The signing callbacks build the key pair anew
 * for each signature and wipe it afterwards. Failed libnats calls are mostly reported through
 * `StatusError`, which gives them a common `nats: ` form.
 */
#include "morva/internal/impl/nats/connection.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "morva/internal/impl/nats/closures.h"
#include "morva/internal/impl/nats/nkeys.h"
#include "morva/internal/tls/config.h"
#include "morva/public/service/url.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::nats {

using vt::core::Error;
using vt::core::Result;
using vt::core::Sprintf;

const char kConnectionNameDescription[] =
    "### Connection name\n\n"
    "When monitoring and managing a production NATS system, it is often useful to know which "
    "connection a message was sent or received from. This component sets the connection name "
    "to its label, so that NATS monitoring shows which component a connection belongs to.";
const char kAuthDescription[] =
    "### Authentication\n\n"
    "There are several components within NATS that allow authentication. An NKey seed file "
    "is named in `nkey_file`; JWT authentication reads the user JWT and its NKey seed from a "
    "`user_credentials_file`, or takes them as `user_jwt` together with `user_nkey_seed`.";

std::vector<service::ConfigField> ConnectionHeadFields() {
  // A server URL may carry a user and password: shown, the password is scrubbed.
  return {service::NewURLListField("urls").Description(
      "A list of URLs to connect to. If an item of the list contains commas "
      "it will be expanded into multiple URLs.")};
}

// All four fields are optional here. That `user_jwt` and `user_nkey_seed` go together is enforced
// in `AuthFromParsedConfig`, not by the spec.
service::ConfigField AuthFieldSpec() {
  return service::NewObjectField(
             "auth",
             {service::NewStringField("nkey_file")
                  .Description("An optional file containing a NKey seed.")
                  .Optional(),
              service::NewStringField("user_credentials_file")
                  .Description("An optional file containing user credentials which consist of "
                               "an user JWT and corresponding NKey seed.")
                  .Optional(),
              service::NewStringField("user_jwt")
                  .Description("An optional plain text user JWT (given along with the "
                               "corresponding user NKey Seed).")
                  .Secret()
                  .Optional(),
              service::NewStringField("user_nkey_seed")
                  .Description("An optional plain text user NKey Seed (given along with the "
                               "corresponding user JWT).")
                  .Secret()
                  .Optional()})
      .Description("Optional configuration of NATS authentication parameters.")
      .Advanced();
}

std::vector<service::ConfigField> ConnectionTailFields() {
  return {service::NewTLSToggledField("tls"), AuthFieldSpec()};
}

// The order of the result is the head fields, `bucket`, the caller's own fields, then `tls` and
// `auth`.
std::vector<service::ConfigField> KVDocs(const std::vector<service::ConfigField>& extra) {
  std::vector<service::ConfigField> out = ConnectionHeadFields();
  out.push_back(service::NewStringField("bucket").Description("The name of the KV bucket."));
  for (const service::ConfigField& f : extra) out.push_back(f);
  // The loop keeps the returned temporary vector alive, so its elements can be moved out.
  for (service::ConfigField& f : ConnectionTailFields()) out.push_back(std::move(f));
  return out;
}

// A field that is absent leaves its string empty, and `AuthOptions` reads an empty string as "not
// configured".
Result<AuthConfig> AuthFromParsedConfig(const service::ParsedConfig& auth) {
  AuthConfig out;
  if (auth.Contains({"nkey_file"})) {
    VT_ASSIGN_OR_RETURN(out.NKeyFile, auth.FieldString({"nkey_file"}));
  }
  if (auth.Contains({"user_credentials_file"})) {
    VT_ASSIGN_OR_RETURN(out.UserCredentialsFile, auth.FieldString({"user_credentials_file"}));
  }
  bool jwt = auth.Contains({"user_jwt"});
  bool seed = auth.Contains({"user_nkey_seed"});
  // Giving neither half is valid. Past this line at least one is present, so each check below
  // names the half that is missing.
  if (!jwt && !seed) return out;
  if (!jwt) return Error("missing auth.user_jwt config field");
  if (!seed) return Error("missing auth.user_nkey_seed config field");
  VT_ASSIGN_OR_RETURN(out.UserJWT, auth.FieldString({"user_jwt"}));
  VT_ASSIGN_OR_RETURN(out.UserNkeySeed, auth.FieldString({"user_nkey_seed"}));
  return out;
}

Result<ConnectionDetails> ConnectionDetailsFromParsed(const service::ParsedConfig& conf,
                                                      const service::Resources& res) {
  ConnectionDetails d;
  d.label = res.Label();
  d.fs = res.GetFS();
  d.logger = res.GetLogger();
  VT_ASSIGN_OR_RETURN(std::vector<std::string> urls, conf.FieldStringList({"urls"}));
  // libnats takes its servers as one comma-separated string. The items `a` and `b,c` become
  // `a,b,c`, which is also how an item holding commas expands into several URLs.
  for (size_t i = 0; i < urls.size(); ++i) {
    if (i > 0) d.urls += ",";
    d.urls += urls[i];
  }
  VT_ASSIGN_OR_RETURN(service::ToggledTLS tls, service::FieldTLSToggled(conf, {"tls"}));
  // `tlsConf` stays null when the block is disabled, and `BuildOptions` then skips `ApplyTLS`.
  if (tls.enabled) d.tlsConf = tls.settings;
  VT_ASSIGN_OR_RETURN(d.authConf, AuthFromParsedConfig(conf.Namespace({"auth"})));
  return d;
}

// NATS_OK gives the empty Error, which tests as false. The timeout and not-found cases also carry
// a kind, so callers can tell them apart without comparing text. Call it on the thread where the
// libnats call failed and before another libnats call, because the default case reads that
// thread's last error.
Error StatusError(natsStatus s) {
  switch (s) {
    case NATS_OK:
      return Error();
    case NATS_TIMEOUT:
      return Error("nats: timeout", vt::core::Kind::kDeadlineExceeded);
    case NATS_CONNECTION_CLOSED:
      return Error("nats: connection closed");
    case NATS_NO_RESPONDERS:
      return Error("nats: no responders available for request");
    case NATS_NO_SERVER:
      return Error("nats: no servers available for connection");
    case NATS_STALE_CONNECTION:
      return Error("nats: stale connection");
    case NATS_SLOW_CONSUMER:
      return Error("nats: slow consumer, messages dropped");
    case NATS_MAX_PAYLOAD:
      return Error("nats: maximum payload exceeded");
    case NATS_INVALID_SUBJECT:
      return Error("nats: invalid subject");
    case NATS_NOT_FOUND:
      return Error("nats: key not found", vt::core::Kind::kNotFound);
    default:
      break;
  }
  std::string text;
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  // The stored detail may come from an earlier failure, so it is used only if its status is the
  // one being reported. Otherwise the generic text for the status is taken.
  if (detail != nullptr && *detail != '\0' && last == s) {
    text = detail;
  } else {
    text = natsStatus_GetText(s);
  }
  // The text is brought to the form of the fixed messages: `Connection refused` becomes `nats:
  // connection refused`, while a text that already starts with `nats: ` gets no second prefix. The
  // cast matters because tolower is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  if (text.rfind("nats: ", 0) == 0) return Error(text);
  return Error("nats: " + text);
}

// Closes the connection while the handle stays valid for its other holders. Freeing is left to the
// deleter set in `Connect`, which may close once more without effect.
void CloseNow(const ConnPtr& conn) {
  if (conn) natsConnection_Close(conn.get());
}

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, since joining onto it would give a path relative to the working
  // directory.
  if (home == nullptr || *home == '\0') {
    return Error("nats: failed to get home dir, require $HOME");
  }
  return std::string(home);
}

namespace {

bool VarChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Replaces `$NAME` and `${NAME}` by their values, and an unset variable by nothing. With A=x and C
// unset, `$A/b${C}` gives `x/b`. The inserted values are not scanned again.
std::string ExpandEnv(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // A `$` that ends the string has no name after it and is copied like an ordinary character.
    if (s[i] != '$' || i + 1 >= s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    std::string name;
    size_t j = i + 1;
    if (s[j] == '{') {
      size_t close = s.find('}', j);
      if (close == std::string::npos) {
        // Without a closing brace the rest of the string is kept as written.
        out.append(s, i, std::string::npos);
        break;
      }
      name = s.substr(j + 1, close - j - 1);
      j = close + 1;
    } else {
      while (j < s.size() && VarChar(s[j])) ++j;
      name = s.substr(i + 1, j - i - 1);
      // A `$` before a character that cannot be in a name, as in `$/x`, is kept. Advancing `i`
      // here is what lets the loop go on.
      if (name.empty()) {
        out.push_back(s[i++]);
        continue;
      }
    }
    if (const char* v = std::getenv(name.c_str())) out += v;
    i = j;
  }
  return out;
}

}  // namespace

Result<std::string> ExpandPath(const std::string& path) {
  // Variables are expanded first, so a value that itself begins with `~` is resolved against the
  // home directory too.
  std::string p = ExpandEnv(path);
  if (p.empty() || p[0] != '~') return p;
  VT_ASSIGN_OR_RETURN(std::string home, HomeDir());
  // The `./` keeps the rest relative: joining an absolute `/creds/u` would replace the home
  // directory altogether. With HOME=/h, `~/creds/u` gives `/h/creds/u`. A name straight after the
  // tilde is not looked up as a user, so `~bob/x` gives `/h/bob/x`.
  std::filesystem::path joined = std::filesystem::path(home) / ("./" + p.substr(1));
  // Normalizing a lone `~` leaves `/h/`, and the loop below strips the slash. It stops at one
  // character, so a root directory stays `/`.
  std::string out = joined.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

namespace {

// The whole file, read into one buffer that never moves, so that no copy of a secret is left
// behind by a growing string; the caller wipes it.
Result<std::string> ReadWhole(const service::FS& fs, const std::string& path) {
  VT_ASSIGN_OR_RETURN(service::FilePtr f, fs.Open(path));
  constexpr size_t kMaxCreds = 1 << 20;
  std::string buf(kMaxCreds, '\0');
  size_t have = 0;
  for (;;) {
    // On this path and on a read error the caller never gets the buffer, so it has to be wiped
    // here.
    if (have == buf.size()) {
      WipeSlice(buf.data(), buf.size());
      f->Close();
      return Error(Sprintf("credentials file %q is larger than %d bytes", path, kMaxCreds));
    }
    Result<size_t> n = f->Read(buf.data() + have, buf.size() - have);
    if (!n.ok()) {
      WipeSlice(buf.data(), buf.size());
      f->Close();
      return n.error();
    }
    // A read of zero bytes is taken as the end of the file. Shorter reads just continue at `have`.
    if (*n == 0) break;
    have += *n;
  }
  f->Close();
  buf.resize(have);  // shrinking keeps the buffer in place
  return buf;
}

}  // namespace

// The result may hold secrets. The callbacks move it straight into a `SecretBytes` and take only
// views from that.
Result<std::string> LoadFileContents(const std::string& path, const service::FS& fs) {
  VT_ASSIGN_OR_RETURN(std::string expanded, ExpandPath(path));
  return ReadWhole(fs, expanded);
}

// The name has to be an HTTP-style token: printable ASCII without separators, so `X-Id` passes and
// `X Id` does not. An empty value is accepted.
Error CheckHeader(const std::string& name, const std::string& value) {
  static const char kSeparators[] = "()<>@,;:\\\"/[]?={} \t";
  if (name.empty()) return Error("header name is empty");
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || std::strchr(kSeparators, c) != nullptr) {
      return Error(Sprintf("header name %q is not a valid token", name));
    }
  }
  // A line break would end the header early and make the rest of the value read as another header
  // line.
  if (value.find_first_of("\r\n") != std::string::npos) {
    return Error(Sprintf("header %q value holds a line break", name));
  }
  return Error();
}

// The NATS protocol separates the parts of a command line by whitespace, so a space or control
// character would break the subject apart. Bytes above 127 pass, and so does an empty subject.
Error CheckSubject(std::string_view subject) {
  for (char c : subject) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127) return StatusError(NATS_INVALID_SUBJECT);
  }
  return Error();
}

namespace {

// How long one write to the server's socket may take.
constexpr int64_t kWriteDeadlineMs = 10000;

// The copy comes from malloc because libnats releases the strings that callbacks give it with
// free.
char* Dup(const std::string& s) { return ::strdup(s.c_str()); }

// What the callbacks of one connection need: kept until the connection's closed callback, or
// with a streaming connection, whose closed callback is the streaming client's own. The callbacks
// reach it through the closure it is registered under, so a late one finds nothing.
struct ConnState {
  ~ConnState() {
    if (closure != nullptr) Closures<ConnState>::Get().Remove(closure);
  }
  // Filled in by `BuildOptions` once the shared pointer exists, because registering needs one. It
  // stays null for a state that was never registered.
  void* closure = nullptr;
  service::Logger logger;
  AuthConfig auth;
  service::FS fs;
  std::string nkeyPublic;
};

// The returned pointer keeps the state alive for the whole callback, even if the connection lets
// go of it meanwhile.
std::shared_ptr<ConnState> StateOf(void* closure) {
  return Closures<ConnState>::Get().Find(closure);
}

// What an authentication callback answers for a connection already gone.
const Error& StateGone() {
  // Never destroyed, so that a callback arriving while the process exits can still read it.
  static const Error* e = new Error("nats: connection closed");
  return *e;
}

// Releases the reference that `Connect` allocated. The cast has to name the same type as the `new`
// there, `std::shared_ptr<void>`.
void OnClosed(natsConnection*, void* closure) {
  delete static_cast<std::shared_ptr<void>*>(closure);
}

const char* ConnStatusText(natsConnStatus s) {
  switch (s) {
    case NATS_CONN_STATUS_DISCONNECTED:
      return "DISCONNECTED";
    case NATS_CONN_STATUS_CONNECTING:
      return "CONNECTING";
    case NATS_CONN_STATUS_CONNECTED:
      return "CONNECTED";
    case NATS_CONN_STATUS_CLOSED:
      return "CLOSED";
    case NATS_CONN_STATUS_RECONNECTING:
      return "RECONNECTING";
    case NATS_CONN_STATUS_DRAINING_SUBS:
      return "DRAINING_SUBS";
    case NATS_CONN_STATUS_DRAINING_PUBS:
      return "DRAINING_PUBS";
  }
  // Reached for a status value that the switch does not list.
  return "UNKNOWN";
}

void OnAsyncError(natsConnection* nc, natsSubscription* sub, natsStatus err, void* closure) {
  std::shared_ptr<ConnState> st = StateOf(closure);
  if (!st) return;
  // Names and values alternate in this list, so each name has to be followed by exactly one value.
  // That is why a null subject or consumer name is pushed as an empty string and not skipped.
  std::vector<std::string> fields;
  if (nc != nullptr) {
    fields.push_back("connection-status");
    fields.push_back(ConnStatusText(natsConnection_Status(nc)));
  }
  if (sub != nullptr) {
    fields.push_back("subject");
    const char* subj = natsSubscription_GetSubject(sub);
    fields.push_back(subj != nullptr ? subj : "");
    jsConsumerInfo* ci = nullptr;
    // Only a JetStream subscription has consumer information. For others the call fails and the
    // field is left out.
    if (natsSubscription_GetConsumerInfo(&ci, sub, nullptr, nullptr) == NATS_OK && ci) {
      fields.push_back("consumer");
      fields.push_back(ci->Name != nullptr ? ci->Name : "");
      jsConsumerInfo_Destroy(ci);
    }
  }
  st->logger.With(fields).Errorf("nats operation failed: %v\n", StatusError(err).message());
}

// libnats takes over the text and frees it, hence the copy. Returning the result directly lets a
// callback report and leave in one statement.
natsStatus Fail(char** customErrTxt, const Error& err) {
  *customErrTxt = Dup(err.message());
  return NATS_ERR;
}

// The signature is handed over to libnats, which frees it, so it is allocated with malloc and not
// new.
natsStatus SignWith(const KeyPair& kp, const char* nonce, unsigned char** signature, int* len,
                    char** customErrTxt) {
  Result<std::string> sig = kp.Sign(nonce);
  if (!sig.ok()) return Fail(customErrTxt, sig.error());
  *signature = static_cast<unsigned char*>(std::malloc(sig->size()));
  if (*signature == nullptr) return NATS_NO_MEMORY;
  std::memcpy(*signature, sig->data(), sig->size());
  *len = static_cast<int>(sig->size());
  return NATS_OK;
}

// libnats asks for the JWT at each connect and reconnect, so a credentials file replaced in the
// meantime is picked up without a restart.
natsStatus CredsJWT(char** userJWT, char** customErrTxt, void* closure) {
  std::shared_ptr<ConnState> st = StateOf(closure);
  if (!st) return Fail(customErrTxt, StateGone());
  Result<std::string> raw = LoadFileContents(st->auth.UserCredentialsFile, st->fs);
  if (!raw.ok()) return Fail(customErrTxt, raw.error());
  // Moving passes on the buffer that `ReadWhole` filled, so no second copy of the file's text is
  // made.
  SecretBytes bytes(std::move(*raw));
  Result<std::string> jwt = ParseCredsJWT(bytes.view());
  if (!jwt.ok()) return Fail(customErrTxt, jwt.error());
  *userJWT = Dup(*jwt);
  return NATS_OK;
}

// Reads the file again rather than sharing what `CredsJWT` read, so the seed is not kept in memory
// between the two steps.
natsStatus CredsSign(char** customErrTxt, unsigned char** signature, int* len, const char* nonce,
                     void* closure) {
  std::shared_ptr<ConnState> st = StateOf(closure);
  if (!st) return Fail(customErrTxt, StateGone());
  Result<std::string> raw = LoadFileContents(st->auth.UserCredentialsFile, st->fs);
  if (!raw.ok()) return Fail(customErrTxt, raw.error());
  SecretBytes bytes(std::move(*raw));
  Result<SecretBytes> seed = ParseCredsSeed(bytes.view());
  // A parse error is carried into `kp`, so that one check below reports either failure together
  // with the file name.
  Result<KeyPair> kp = seed.ok() ? KeyPair::FromSeed(seed->view()) : Result<KeyPair>(seed.error());
  if (!kp.ok()) {
    return Fail(customErrTxt, Error(Sprintf("unable to extract key pair from file %q: %v",
                                            st->auth.UserCredentialsFile, kp.error().message())));
  }
  natsStatus s = SignWith(*kp, nonce, signature, len, customErrTxt);
  // The status is saved first so that the key is wiped whether or not signing succeeded.
  kp->Wipe();
  return s;
}

// Gives out a copy, since libnats frees what it receives while the stored JWT is needed again at
// the next reconnect.
natsStatus InlineJWT(char** userJWT, char** customErrTxt, void* closure) {
  std::shared_ptr<ConnState> st = StateOf(closure);
  if (!st) return Fail(customErrTxt, StateGone());
  *userJWT = Dup(st->auth.UserJWT);
  return NATS_OK;
}

natsStatus InlineSign(char** customErrTxt, unsigned char** signature, int* len, const char* nonce,
                      void* closure) {
  std::shared_ptr<ConnState> st = StateOf(closure);
  if (!st) return Fail(customErrTxt, StateGone());
  Result<KeyPair> kp = KeyPair::FromSeed(st->auth.UserNkeySeed);
  if (!kp.ok()) {
    return Fail(
        customErrTxt,
        Error::Wrap("unable to extract key pair from seed: " + kp.error().message(), kp.error()));
  }
  natsStatus s = SignWith(*kp, nonce, signature, len, customErrTxt);
  kp->Wipe();
  return s;
}

// The seed file as the client reads it: the path as written, the operating system's files.
Result<KeyPair> SeedFromFile(const std::string& path) {
  Result<std::string> raw = ReadWhole(service::FS(), path);
  if (!raw.ok()) {
    return Error::Wrap(
        Sprintf("nats: unable to read nkey seed file %q: %s", path, raw.error().message()),
        raw.error());
  }
  SecretBytes bytes(std::move(*raw));
  std::string_view v = bytes.view();
  // The first line that looks like a seed.
  size_t pos = 0;
  // A last line without a newline ends at the end of the text, and `pos` then passes the size and
  // stops the loop. For the lines `# note` and ` SABC `, the first is skipped and the second is
  // trimmed to `SABC`.
  while (pos < v.size()) {
    size_t end = v.find('\n', pos);
    if (end == std::string_view::npos) end = v.size();
    std::string_view line = v.substr(pos, end - pos);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.remove_suffix(1);
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) {
      line.remove_prefix(1);
    }
    // The first candidate decides: if it does not decode, its error is returned and later lines
    // are not tried.
    if (line.size() > 1 && line[0] == 'S') return KeyPair::FromSeed(line);
    pos = end + 1;
  }
  return Error("nats: no nkey user seed found");
}

// The seed file has to stay readable while the connection lives, because it is read for each
// signature. The public key shown to the server remains the one `AuthOptions` read, so a file
// changed to another user's seed no longer matches it.
natsStatus FileSign(char** customErrTxt, unsigned char** signature, int* len, const char* nonce,
                    void* closure) {
  std::shared_ptr<ConnState> st = StateOf(closure);
  if (!st) return Fail(customErrTxt, StateGone());
  Result<KeyPair> kp = SeedFromFile(st->auth.NKeyFile);
  if (!kp.ok()) return Fail(customErrTxt, kp.error());
  natsStatus s = SignWith(*kp, nonce, signature, len, customErrTxt);
  kp->Wipe();
  return s;
}

// Returns an empty string on failure, which adds nothing when callers append it.
std::string PemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  if (bio != nullptr && PEM_write_bio_X509(bio, cert) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
    out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return out;
}

// libnats builds its own TLS context: the settings of the `tls` block are handed over as their
// certificates and keys.
Error ApplyTLS(natsOptions* opts, SSL_CTX* ctx) {
  natsStatus s = natsOptions_SetSecure(opts, true);
  if (s != NATS_OK) return StatusError(s);
  // A context that does not verify its peer has this carried over, since libnats' own context
  // would otherwise verify the server.
  if (SSL_CTX_get_verify_mode(ctx) == SSL_VERIFY_NONE) {
    if ((s = natsOptions_SkipServerVerification(opts, true)) != NATS_OK) return StatusError(s);
  }
  std::string cas;
  if (X509_STORE* store = SSL_CTX_get_cert_store(ctx)) {
    STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
    for (int i = 0; objs != nullptr && i < sk_X509_OBJECT_num(objs); ++i) {
      // The store may also hold revocation lists. For those the call returns null and they are
      // passed over.
      if (X509* c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i))) cas += PemOf(c);
    }
  }
  // With no certificates in the store the option is not set, and libnats keeps its own default for
  // trusted CAs.
  if (!cas.empty()) {
    if ((s = natsOptions_SetCATrustedCertificates(opts, cas.c_str())) != NATS_OK) {
      return StatusError(s);
    }
  }
  // libnats sends one certificate: the first of the block's.
  const std::vector<morva::tls::KeyPair>* certs = morva::tls::ClientCertificatesOf(ctx);
  // Both the chain and the key are needed. A pair lacking either is left out without an error, and
  // the connection then offers no client certificate.
  if (certs != nullptr && !certs->empty() && !certs->front().chain.empty() && certs->front().key) {
    const morva::tls::KeyPair& pair = certs->front();
    EVP_PKEY* key = pair.key.get();
    std::string chain;
    for (const std::shared_ptr<X509>& c : pair.chain) chain += PemOf(c.get());
    SecretBytes keyPem;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio != nullptr &&
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(bio, &data);
      keyPem.str().assign(data, static_cast<size_t>(n));
      // The BIO holds its own copy of the private key, which is overwritten before the BIO is
      // freed.
      WipeSlice(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
    s = natsOptions_SetCertificatesChain(opts, chain.c_str(), keyPem.str().c_str());
    if (s != NATS_OK) return StatusError(s);
  }
  return Error();
}

// `st->closure` has to be registered before this runs, because its value is stored in the options
// along with the callbacks.
Error AuthOptions(natsOptions* opts, ConnState* st) {
  const AuthConfig& a = st->auth;
  natsStatus s = NATS_OK;
  if (!a.NKeyFile.empty()) {
    // Reading the seed now gives the public key that the option needs, and makes a missing or
    // invalid file fail before any connection is tried. The key pair itself is not kept.
    Result<KeyPair> kp = SeedFromFile(a.NKeyFile);
    if (!kp.ok()) return kp.error();
    st->nkeyPublic = kp->PublicKey();
    kp->Wipe();
    if ((s = natsOptions_SetNKey(opts, st->nkeyPublic.c_str(), FileSign, st->closure)) != NATS_OK) {
      return StatusError(s);
    }
  }
  if (!a.UserCredentialsFile.empty()) {
    s = natsOptions_SetUserCredentialsCallbacks(opts, CredsJWT, st->closure, CredsSign,
                                                st->closure);
    if (s != NATS_OK) return StatusError(s);
  }
  // This sets the same callbacks as the credentials file above, so the inline pair wins when both
  // are configured.
  if (!a.UserJWT.empty() && !a.UserNkeySeed.empty()) {
    s = natsOptions_SetUserCredentialsCallbacks(opts, InlineJWT, st->closure, InlineSign,
                                                st->closure);
    if (s != NATS_OK) return StatusError(s);
  }
  return Error();
}

}  // namespace

Result<NatsOptions> BuildOptions(const ConnectionDetails& d,
                                 const std::vector<ExtraOption>& extra) {
  natsOptions* raw = nullptr;
  natsStatus s = natsOptions_Create(&raw);
  if (s != NATS_OK) return StatusError(s);
  NatsOptions out;
  // Ownership is taken straight after creation, so that the early returns below free the options.
  out.opts = std::shared_ptr<natsOptions>(raw, natsOptions_Destroy);
  auto st = std::make_shared<ConnState>();
  out.state = st;
  // The registry holds only a weak reference. The callbacks find the state only as long as
  // `out.state` or a copy of it lives, so a caller has to keep that along with the options.
  st->closure = Closures<ConnState>::Get().Add(st);
  st->logger = d.logger;
  st->auth = d.authConf;
  st->fs = d.fs;
  natsOptions* opts = raw;
  if ((s = natsOptions_SetURL(opts, d.urls.c_str())) != NATS_OK) return StatusError(s);
  // Without a deadline a write to a server that stopped reading blocks the caller, and every
  // other call waiting for the connection's lock, for good.
  if ((s = natsOptions_SetWriteDeadline(opts, kWriteDeadlineMs)) != NATS_OK) {
    return StatusError(s);
  }
  if (d.tlsConf) {
    if (Error err = ApplyTLS(opts, d.tlsConf.get())) return err;
  }
  // The label is the name that the server's monitoring shows for this connection.
  if ((s = natsOptions_SetName(opts, d.label.c_str())) != NATS_OK) return StatusError(s);
  if ((s = natsOptions_SetErrorHandler(opts, OnAsyncError, st->closure)) != NATS_OK) {
    return StatusError(s);
  }
  if (Error err = AuthOptions(opts, st.get())) return err;
  // The caller's options run last, so they can override what was set above. The first one to fail
  // ends the build.
  for (const ExtraOption& fn : extra) {
    if (Error err = fn(opts)) return err;
  }
  return out;
}

Result<ConnPtr> Connect(const ConnectionDetails& d, const std::vector<ExtraOption>& extra) {
  VT_ASSIGN_OR_RETURN(NatsOptions o, BuildOptions(d, extra));
  // The callbacks' state lives until the closed callback, the last one libnats makes.
  auto* keep = new std::shared_ptr<void>(o.state);
  natsStatus s = natsOptions_SetClosedCB(o.opts.get(), OnClosed, keep);
  if (s != NATS_OK) {
    delete keep;
    return StatusError(s);
  }
  natsConnection* nc = nullptr;
  s = natsConnection_Connect(&nc, o.opts.get());
  if (s != NATS_OK) {
    // The error is built before the handle is destroyed, because that call could change libnats'
    // last error.
    Error err = StatusError(s);
    // `keep` has to be deleted exactly once. With a handle this is left to `OnClosed`, and without
    // one it is done here.
    if (nc != nullptr) {
      natsConnection_Destroy(nc);
    } else {
      delete keep;
    }
    return err;
  }
  // Runs when the last holder lets go. The close comes first, so the connection ends before its
  // handle is released.
  return ConnPtr(nc, [](natsConnection* c) {
    natsConnection_Close(c);
    natsConnection_Destroy(c);
  });
}

}  // namespace morva::impl::nats
