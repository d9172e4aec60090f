// The credential block: the emulator's connection string, the choice among connection string,
// shared key, SAS token and default credential, the lint on connection strings without an
// account, and the default credential's token requests against a token fake.

#include "morva/internal/impl/azure/storage.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>

#include "morva/internal/bundle/management.h"
#include "morva/internal/impl/azure/blob.h"
#include "morva/internal/impl/azure/queue.h"
#include "morva/internal/impl/azure/register.h"
#include "morva/internal/impl/azure/table.h"
#include "morva/internal/impl/azure/test_util.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/stream.h"
#include "pkg/xhttp/address_guard.h"
#include "pkg/xhttp/test_util.h"

namespace morva::impl::azure::testing {
namespace {

using ::testing::HasSubstr;

// The lookup owns a copy of the map, so it stays usable after the argument is gone. An absent name
// gives nullopt, while a name mapped to "" gives an engaged empty string; the connection string
// cases rely on that difference.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Builds the complete expected string for the three ports. It is compared for equality, so the
// order of the parts and the closing semicolon count as well as the values.
std::string Emulator(const std::string& b, const std::string& q, const std::string& t) {
  return std::string("DefaultEndpointsProtocol=http;AccountName=devstoreaccount1;AccountKey=") +
         kDevStoreKey + ";BlobEndpoint=http://127.0.0.1:" + b +
         "/devstoreaccount1;QueueEndpoint=http://127.0.0.1:" + q +
         "/devstoreaccount1;TableEndpoint=http://127.0.0.1:" + t + "/devstoreaccount1;";
}

TEST(StorageCredentials, ConnectionStrings) {
  struct Case {
    std::string cs, account;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {"UseDevelopmentStorage=true;", "", {}, Emulator("10000", "10001", "10002")},
      {"UseDevelopmentStorage=true;",
       "",
       {{"AZURITE_QUEUE_ENDPOINT_PORT", "4242"}},
       Emulator("10000", "4242", "10002")},
      {"UseDevelopmentStorage=true;",
       "",
       {{"AZURITE_BLOB_ENDPOINT_PORT", ""}},
       Emulator("10000", "10001", "10002")},
      // Everything else in the string goes.
      {"Foo=bar;UseDevelopmentStorage=true;", "acct", {}, Emulator("10000", "10001", "10002")},
      // Without the closing semicolon the string is used as it is.
      {"UseDevelopmentStorage=true", "acct", {}, "UseDevelopmentStorage=true;AccountName=acct"},
      {"BlobEndpoint=http://h/;", "acct", {}, "BlobEndpoint=http://h/;;AccountName=acct"},
      {"AccountName=a;AccountKey=k", "b", {}, "AccountName=a;AccountKey=k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cs);
    EXPECT_EQ(parseStorageConnectionString(c.cs, c.account, Env(c.env)), c.want);
  }
}

TEST(StorageCredentials, ChoiceOfCredentials) {
  RegisterDependencies();
  const std::string key = kDevStoreKey;
  // `error` is the start of the expected message. The fields after it are compared only when the
  // client was built, so refused cases leave them blank.
  struct Case {
    std::string json;
    Service service;
    std::string error;  // empty: built
    std::string origin, base_path;
    bool shared_key = false, sas = false, token = false, scoped = false;
  };
  // Precedence shows in the pairs: account key over SAS token, connection string over
  // `storage_access_key`, and the default credential when an account stands alone. A key or SAS
  // token without an account is refused. For blobs, "sp=r&sig=x" gives a container-scoped client
  // with base path "/box", while the same token written with a leading "?" gives an unscoped one
  // with no base path; for tables the form without "?" stays unscoped. A key that is not base64
  // fails with a different prefix for blob than for table.
  const Case cases[] = {
      {R"({"storage_access_key":")" + key + R"("})", Service::kBlob,
       "invalid azure storage account credentials", "", ""},
      {R"({"storage_sas_token":"sp=r&sig=x"})", Service::kQueue,
       "invalid azure storage account credentials", "", ""},
      {R"({"storage_account":"acct","storage_access_key":")" + key +
           R"(","storage_sas_token":"sp=r&sig=x"})",
       Service::kBlob, "", "https://acct.blob.core.windows.net", "", true},
      {R"({"storage_account":"acct","storage_sas_token":"sp=r&sig=x"})", Service::kBlob, "",
       "https://acct.blob.core.windows.net", "/box", false, true, false, true},
      {R"({"storage_account":"acct","storage_sas_token":"?sp=r&sig=x"})", Service::kBlob, "",
       "https://acct.blob.core.windows.net", "", false, true},
      {R"({"storage_account":"acct","storage_sas_token":"sp=r&sig=x"})", Service::kTable, "",
       "https://acct.table.core.windows.net", "", false, true},
      {R"({"storage_account":"acct"})", Service::kQueue, "", "https://acct.queue.core.windows.net",
       "", false, false, true},
      {R"({"storage_account":"acct","storage_access_key":"not base64!"})", Service::kBlob,
       "error creating shared key credential: ", "", ""},
      {R"({"storage_account":"acct","storage_access_key":"not base64!"})", Service::kTable,
       "invalid azure storage account credentials: ", "", ""},
      {R"({"storage_connection_string":"UseDevelopmentStorage=true;","storage_access_key":"eA=="})",
       Service::kTable, "", "http://127.0.0.1:10002", "/devstoreaccount1", true},
      {R"({"storage_connection_string":"AccountName=a;BlobEndpoint=nowhere;AccountKey=eA=="})",
       Service::kBlob, "invalid azure storage account credentials: ", "", ""},
      {R"({"storage_connection_string":"AccountName=a;AccountKey=eA==;EndpointSuffix=example.org"})",
       Service::kQueue, "", "https://a.queue.example.org", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    svc::ParsedConfig pc = svc::ParsedJSON(azureComponentSpec(), c.json);
    // Starts as an error because both branches below assign it; a result still reading "unset"
    // would mean that neither ran.
    Result<BlobClient> got = Error("unset");
    if (c.service == Service::kBlob) {
      got = blobStorageClientFromParsed(pc, "box", svc::Logger());
    } else {
      // The queue and table functions return a bare client and take no container. Wrapping it in a
      // BlobClient with container_scoped false lets the checks below serve the three services
      // alike.
      Result<std::shared_ptr<StorageClient>> s =
          c.service == Service::kQueue ? queueServiceClientFromParsed(pc, svc::Logger())
                                       : tablesServiceClientFromParsed(pc, svc::Logger());
      got = s.ok() ? Result<BlobClient>(BlobClient{*s, false}) : Result<BlobClient>(s.error());
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      // Prefixes that end in ": " leave the underlying cause after them open, so its wording may
      // change without breaking these cases.
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.error));
      continue;
    }
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << got.error().message();
    const ClientSettings& s = got->client->Settings();
    EXPECT_EQ(s.origin, c.origin);
    EXPECT_EQ(s.base_path, c.base_path);
    // Only the presence of a key, SAS token or token source is compared. No token is requested
    // here, so the default credential case needs no network.
    EXPECT_EQ(!s.key.empty(), c.shared_key);
    EXPECT_EQ(!s.sas.empty(), c.sas);
    EXPECT_EQ(s.token != nullptr, c.token);
    EXPECT_EQ(got->container_scoped, c.scoped);
  }
}

// The lint is exercised through a whole stream config rather than the spec alone, so the Azure
// components have to be registered before the builder parses the YAML.
TEST(StorageCredentials, LintOfConnectionStringsWithoutAnAccount) {
  RegisterDependencies();
  RegisterAzureOnce();
  const std::string want =
      "storage_account must be set if storage_connection_string does not contain the "
      "\"AccountName\" parameter";
  struct Case {
    std::string fields;
    bool lints;
  };
  // The string passes the lint if it names an account, asks for the emulator, or has a
  // `storage_account` field beside it. The last case carries its own newline and six spaces, which
  // puts `storage_account` at the same indentation as `queue_name` in the YAML assembled below;
  // changing one indentation means changing the other.
  const Case cases[] = {
      {"storage_connection_string: BlobEndpoint=http://h", true},
      {"storage_connection_string: AccountName=a;AccountKey=eA==", false},
      {"storage_connection_string: UseDevelopmentStorage=true;", false},
      {"storage_connection_string: BlobEndpoint=http://h\n      storage_account: a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    svc::StreamBuilder b;
    Error err = b.SetYAML("input:\n  azure_queue_storage:\n      queue_name: q\n      " + c.fields +
                          "\noutput:\n  drop: {}\n");
    // A lint comes back as the error of SetYAML itself, so the stream is never built or run.
    if (c.lints) {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.message(), HasSubstr(want));
    } else {
      EXPECT_FALSE(err) << err.message();
    }
  }
}

// A token endpoint and a storage endpoint in one: records what it was sent.
class TokenFake {
 public:
  // The lifetime is kept as text and sent as a quoted JSON string, which lets a test state numbers
  // at the limits of int64 exactly as written.
  explicit TokenFake(std::string expires_in = "3600") : expires_in_(std::move(expires_in)) {
    server_.mux().Handle(
        "/",
        [this](const vt::core::Context&,
               const vt::xhttp::Request& req) -> vt::core::Task<vt::xhttp::Response> {
          // Requests are handled by the server while the test reads the record, so both sides take
          // the lock.
          std::lock_guard lock(mu_);
          // One line per request: method, target, Metadata, X-Identity-Header, Authorization and
          // body, joined by single spaces. An empty field leaves its space behind, so a request
          // with X-Identity-Header "hdr" but no Metadata reads "<target>  hdr" with two spaces.
          // Expected strings depend on this layout.
          seen_.push_back(req.method + " " + req.target + " " + req.header.Get("Metadata") + " " +
                          req.header.Get("X-Identity-Header") + " " +
                          req.header.Get("Authorization") + " " + req.body);
          vt::xhttp::Response r;
          r.status = 200;
          // A path containing "token" is answered with a token, any other path with an empty 200.
          // The token is numbered by the request's position in the record, counted from 1 because
          // the request was pushed first: if it is the sixth request seen, the answer holds
          // "tok-6". Tests use this to tell which fetch a bearer token came from.
          if (req.path.find("token") != std::string::npos) {
            r.body = R"({"access_token":"tok-)" + std::to_string(seen_.size()) +
                     R"(","expires_in":")" + expires_in_ + R"(","token_type":"Bearer"})";
          }
          co_return r;
        });
    server_.Start();
  }
  std::string URL() const { return server_.URL(""); }
  // Returns a copy made under the lock, so the caller can index it while further requests are
  // being recorded.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::string expires_in_;
  vt::xhttp::testing::TestServer server_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST(StorageCredentials, DefaultCredentialTokensReachTheStorageRequest) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    // These are matched as substrings of one recorded line, so form fields may come in any order.
    // The "true" after the instance metadata target is the Metadata header, and "hdr" is the
    // identity header.
    std::vector<std::string> token_request;  // parts of the token request
  };
  // Declared ahead of the cases because their environments embed its address.
  TokenFake fake;
  const Case cases[] = {
      {"client secret",
       {{"AZURE_TENANT_ID", "ten"},
        {"AZURE_CLIENT_ID", "cli"},
        {"AZURE_CLIENT_SECRET", "s3cr3t"},
        {"AZURE_AUTHORITY_HOST", fake.URL()}},
       {"POST /ten/oauth2/v2.0/token", "grant_type=client_credentials", "client_id=cli",
        "client_secret=s3cr3t", "scope=https%3A%2F%2Fstorage.azure.com%2F.default"}},
      {"instance metadata",
       {{"AZURE_POD_IDENTITY_AUTHORITY_HOST", fake.URL()}},
       {"GET /metadata/identity/oauth2/token?api-version=2018-02-01&resource=https%3A%2F%"
        "2Fstorage.azure.com true"}},
      {"app service identity",
       {{"IDENTITY_ENDPOINT", fake.URL() + "/msi/token"}, {"IDENTITY_HEADER", "hdr"}},
       {"GET /msi/token?api-version=2019-08-01&resource=https%3A%2F%2Fstorage.azure.com  hdr"}},
  };
  // The three cases share one fake, so its record keeps growing. This is the number of entries
  // already accounted for, and got[seen] is the first new one.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vt::core::FakeClock clock;
    Result<std::shared_ptr<TokenSource>> tok =
        DefaultCredential("https://storage.azure.com/.default", nullptr, Env(c.env), &clock);
    ASSERT_TRUE(tok.ok()) << tok.error().message();
    ClientSettings s;
    s.service = Service::kQueue;
    s.account = "acct";
    s.token = *tok;
    s.origin = fake.URL();
    // The token source and the storage client run on the same fake clock, so advancing it ages the
    // token without waiting.
    s.clock = &clock;
    StorageClient client(s);
    // Two requests, one token: it is kept until it nears its expiry.
    for (int i = 0; i < 2; ++i) {
      StorageClient::Call call;
      call.path = "/q/messages";
      ASSERT_TRUE(RunSync(client.Send(Context::Background(), std::move(call))).ok());
    }
    std::vector<std::string> got = fake.Seen();
    // Three new entries: one token fetch, then two storage requests.
    ASSERT_EQ(got.size(), seen + 3);
    for (const std::string& part : c.token_request) EXPECT_THAT(got[seen], HasSubstr(part));
    // In the first case seen is 0, so the token is "tok-1" and entries 1 and 2 must carry it. That
    // case leaves 5 entries, so the second case expects "tok-6".
    std::string token = "tok-" + std::to_string(seen + 1);
    EXPECT_THAT(got[seen + 1], HasSubstr("GET /q/messages"));
    EXPECT_THAT(got[seen + 1], HasSubstr("Bearer " + token));
    EXPECT_THAT(got[seen + 2], HasSubstr("Bearer " + token));
    seen = got.size();
    // Near its expiry the token is fetched again.
    clock.Advance(std::chrono::minutes(56));
    StorageClient::Call call;
    call.path = "/q/messages";
    ASSERT_TRUE(RunSync(client.Send(Context::Background(), std::move(call))).ok());
    got = fake.Seen();
    // Two new entries, a fetch and the storage request. In the first case seen is 3, so the fetch
    // is entry 3 and hands out "tok-4", which entry 4 must carry.
    ASSERT_EQ(got.size(), seen + 2);
    EXPECT_THAT(got[seen + 1], HasSubstr("Bearer tok-" + std::to_string(seen + 1)));
    seen = got.size();
  }
}

// A lifetime the token endpoint states, however far off, only postpones the next fetch.
TEST(StorageCredentials, TokenLifetimesOfAnySize) {
  struct Case {
    std::string expires_in;
    int fetches;  // token requests for two storage requests a minute apart
  };
  // The largest int64 would overflow if simply added to the current time; it has to act as a
  // far-off expiry, giving one fetch. Zero and the smallest int64 mean a token that is already
  // expired: it still serves the request it was fetched for, but the next request fetches again.
  const Case cases[] = {
      {"9223372036854775807", 1},
      {"-9223372036854775808", 2},
      {"0", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_in);
    // A new fake for each case, so the count below starts from an empty record.
    TokenFake fake(c.expires_in);
    vt::core::FakeClock clock;
    Result<std::shared_ptr<TokenSource>> tok =
        DefaultCredential("https://storage.azure.com/.default", nullptr,
                          Env({{"AZURE_POD_IDENTITY_AUTHORITY_HOST", fake.URL()}}), &clock);
    ASSERT_TRUE(tok.ok()) << tok.error().message();
    ClientSettings s;
    s.service = Service::kQueue;
    s.account = "acct";
    s.token = *tok;
    s.origin = fake.URL();
    s.clock = &clock;
    StorageClient client(s);
    for (int i = 0; i < 2; ++i) {
      StorageClient::Call call;
      call.path = "/q/messages";
      ASSERT_TRUE(RunSync(client.Send(Context::Background(), std::move(call))).ok());
      clock.Advance(std::chrono::minutes(1));
    }
    // Token requests are recognised by their target, "/metadata/identity/oauth2/token". The
    // storage path "/q/messages" and the "Bearer tok-" header do not contain the searched text.
    int fetches = 0;
    for (const std::string& seen : fake.Seen())
      fetches += seen.find("oauth2/token") != std::string::npos;
    EXPECT_EQ(fetches, c.fetches);
  }
}

// A download whose answer never starts fails at the request time-out, like any other request.
TEST(StorageClientTest, StalledAnswerHeaderEndsAtTheRequestTimeOut) {
  // Declared before the server, so it is destroyed after it and outlives the handlers that wait on
  // it by reference.
  vt::core::Event release;
  vt::xhttp::testing::TestServer stalled;
  stalled.mux().Handle(
      "/",
      [&](const Context& ctx, const vt::xhttp::Request&) -> vt::core::Task<vt::xhttp::Response> {
        // Holds back the whole answer, header included, until the event is set or the request's
        // context ends. The outcome does not matter, since the client should have given up by
        // then.
        Error waited = co_await vt::xhttp::testing::WaitEvent(release, ctx);
        (void)waited;
        vt::xhttp::Response r;
        r.status = 200;
        co_return r;
      });
  stalled.Start();
  // Both modes are needed: a streamed body may be read for long after Send returns, yet the wait
  // for its header must keep the same limit as a whole read.
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "read whole");
    ClientSettings s;
    s.service = Service::kBlob;
    s.account = "acct";
    // An account key makes the client sign requests itself, so no token fetch takes part in the
    // timing.
    s.key = "k";
    s.origin = stalled.URL("");
    // Short, because the settings keep the system clock and the test really waits this long, once
    // per mode.
    s.request_timeout = std::chrono::milliseconds(200);
    StorageClient client(s);
    StorageClient::Call call;
    call.path = "/c/b";
    call.stream = stream;
    // A watchdog cancels the call should the client not bound it itself.
    std::pair<Context, vt::core::CancelFunc> outer = vt::core::WithCancel(Context::Background());
    vt::core::Event returned;
    // Waits up to 20 seconds, far beyond the 200 ms limit, so it acts only when the client's own
    // time-out failed. The test then ends with a failed check instead of hanging.
    std::thread watchdog([&] {
      if (!returned.WaitBlockingFor(std::chrono::seconds(20))) outer.second();
    });
    Result<vt::xhttp::Response> got = RunSync(client.Send(outer.first, std::move(call)));
    // Has to come before the join, or the watchdog would sit out its 20 seconds and then cancel.
    // The final cancel follows the join, so the two threads never call it at the same time.
    returned.Set();
    watchdog.join();
    outer.second();
    ASSERT_FALSE(got.ok());
    // The kind of error matters: a deadline shows that the client's own limit ended the call, not
    // a cancellation from outside.
    EXPECT_TRUE(vt::core::Is(got.error(), vt::core::ErrDeadlineExceeded()))
        << got.error().message();
  }
  // Lets handlers that are still waiting finish before the server is torn down.
  release.Set();
}

// Under a stream's address guard (a managed pipeline) no component reaches a loopback endpoint
// its connection string names: each fails with the guard's refusal before connecting.
TEST(StorageClientTest, AddressGuardKeepsEveryComponentOffLocalEndpoints) {
  RegisterDependencies();
  // Closes whatever connects and keeps count, so a component that got past the guard would leave a
  // trace here.
  vt::xhttp::testing::LoopbackAcceptor local([](int fd) { ::close(fd); });
  const std::string origin = "http://127.0.0.1:" + std::to_string(local.port()) + "/acct";
  // The blob, queue and table endpoints all name the local acceptor. The JSON object is left open
  // after a comma; `parsed` appends the component's own fields and the closing brace.
  const std::string creds = R"({"storage_connection_string":"AccountName=acct;AccountKey=)" +
                            std::string(kDevStoreKey) + ";BlobEndpoint=" + origin +
                            ";QueueEndpoint=" + origin + ";TableEndpoint=" + origin + "\",";
  std::shared_ptr<manager::mock::Manager> mgr = manager::mock::NewManager();
  // The guard travels through the manager under this key, so a config or resources object not
  // wrapped around `mgr` would not carry it.
  mgr->SetGeneric(bundle::kAddressGuardKey,
                  std::make_shared<vt::xhttp::AddressGuard>(vt::xhttp::AddressGuard{true, {}}));
  // ParsedJSON alone gives a config without this manager. Wrapping the parsed content again with
  // `mgr` is what puts the guard within reach of the code that builds the client.
  auto parsed = [&](const svc::ConfigSpec& spec, const std::string& fields) {
    svc::ParsedConfig pc = svc::ParsedJSON(spec, creds + fields + "}");
    return svc::WrapParsed(pc.impl()->pc, mgr);
  };
  const svc::Resources res = svc::WrapResources(mgr);
  const Context bg = Context::Background();
  // Connects the component and makes its first call; the first error.
  auto first_read = [&](Result<std::shared_ptr<svc::BatchInput>> in) -> Error {
    if (!in.ok()) return in.error();
    if (Error err = RunSync((*in)->Connect(bg))) return err;
    return RunSync((*in)->ReadBatch(bg)).error();
  };
  auto first_write = [&](Result<std::shared_ptr<svc::BatchOutput>> out) -> Error {
    if (!out.ok()) return out.error();
    if (Error err = RunSync((*out)->Connect(bg))) return err;
    return RunSync((*out)->WriteBatch(bg, Batch({R"({"id":"1"})"})));
  };
  struct Case {
    std::string name;
    std::function<Error()> run;
  };
  const Case cases[] = {
      {"blob input",
       [&] {
         return first_read(newAzureBlobStorageInput(parsed(bsiSpec(), R"("container":"c")"), res));
       }},
      {"blob output",
       [&]() -> Error {
         Result<svc::OutputWithMaxInFlight> o =
             newAzureBlobStorageOutput(parsed(bsoSpec(), R"("container":"c","path":"b")"), res);
         if (!o.ok()) return o.error();
         if (Error err = RunSync(o->output->Connect(bg))) return err;
         return RunSync(o->output->Write(bg, svc::NewMessage("x")));
       }},
      {"queue input",
       [&] {
         return first_read(newAzureQueueStorage(parsed(qsiSpec(), R"("queue_name":"q")"), res));
       }},
      {"queue output",
       [&]() -> Error {
         Result<svc::BatchOutputWithPolicy> o =
             newAzureQueueStorageWriter(parsed(qsoSpec(), R"("queue_name":"q")"), res);
         if (!o.ok()) return o.error();
         return first_write(o->output);
       }},
      {"table input",
       [&] {
         return first_read(newAzureTableStorage(parsed(tsiSpec(), R"("table_name":"t")"), res));
       }},
      {"table output",
       [&]() -> Error {
         Result<svc::BatchOutputWithPolicy> o =
             newAzureTableStorageWriter(parsed(tsoSpec(), R"("table_name":"t")"), res);
         if (!o.ok()) return o.error();
         return first_write(o->output);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.run();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr("is not allowed"));
  }
  // The message shows that the guard refused; the count shows that it did so before a connection
  // was opened.
  EXPECT_EQ(local.Connections(), 0);
}

// Components of tenants' configurations may not act as this agent's own identity (the default
// credential): an account without key, token or connection string is refused, unless allowed.
TEST(StorageCredentials, TenantConfigurationsMayNotUseTheAgentsIdentity) {
  // The setting is process-wide, so it must be put back even when an ASSERT leaves the test early;
  // a destructor does that on either path. Otherwise later tests that rely on the default
  // credential would be refused.
  struct Reset {
    ~Reset() { SetTenantConfigurations(false, true); }
  } reset;
  // Naming only the account selects the default credential, the one choice this setting governs.
  const svc::ParsedConfig own =
      svc::ParsedJSON(azureComponentSpec(), R"({"storage_account":"acct"})");
  const svc::ParsedConfig keyed = svc::ParsedJSON(
      azureComponentSpec(), R"({"storage_account":"acct","storage_sas_token":"sp=r&sig=x"})");
  SetTenantConfigurations(true, false);
  Result<std::shared_ptr<StorageClient>> refused = queueServiceClientFromParsed(own, svc::Logger());
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("this agent's own identity"));
  // A configuration that brings its own SAS token is still accepted while the default credential
  // is barred.
  EXPECT_TRUE(queueServiceClientFromParsed(keyed, svc::Logger()).ok());
  SetTenantConfigurations(true, true);
  EXPECT_TRUE(queueServiceClientFromParsed(own, svc::Logger()).ok());
}

// The value runs to the next "&" or ";", percent escapes included, so "abc%2Bd" goes as a whole
// while "&sp=r" and "; x" survive. "design=1" contains "sig" but no "sig=", and stays as it is.
TEST(StorageCredentials, SignaturesAreRedacted) {
  EXPECT_EQ(RedactSAS("GET http://h/c?sv=1&sig=abc%2Bd&sp=r"),
            "GET http://h/c?sv=1&sig=REDACTED&sp=r");
  EXPECT_EQ(RedactSAS("SharedAccessSignature=sv=1&sig=abc; x"),
            "SharedAccessSignature=sv=1&sig=REDACTED; x");
  EXPECT_EQ(RedactSAS("design=1"), "design=1");
}

}  // namespace
}  // namespace morva::impl::azure::testing
