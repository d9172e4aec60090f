#pragma once

// What the Azure tests share: azurite with its three services, components built through their
// public constructors under a mock manager whose log is captured at trace level, and a few
// direct storage calls for reading back what the components wrote.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "morva/internal/impl/azure/register.h"
#include "morva/internal/impl/azure/storage.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/impl/scanner/register.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/log/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/value/json.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/message_test_util.h"
#include "morva/public/service/test_util.h"
#include "pkg/blob/azurite_peer.h"
#include "pkg/core/executor.h"

namespace morva::impl::azure::testing {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::RunSync;

// Registers the scanners and the network-free components once, for scanner and input fields.
inline void RegisterDependencies() {
  static const bool done = [] {
    svc::StartMappingLanguageOnce();
    auto& env = *bundle::GlobalEnvironment();
    Error s = scanner::RegisterScanners(env);
    EXPECT_FALSE(s) << s.message();
    Error p = pure::RegisterPure(env);
    EXPECT_FALSE(p) << p.message();
    return true;
  }();
  (void)done;
}

// Registers the Azure Storage components in the global environment once, for streams built
// from YAML.
inline void RegisterAzureOnce() {
  static const bool done = [] {
    svc::Environment env = svc::EnvironmentOver(*bundle::GlobalEnvironment());
    Error err = RegisterAzure(env);
    EXPECT_FALSE(err) << err.message();
    return true;
  }();
  (void)done;
}

// A logger writing lines at the level and above into out.
inline log::ModularPtr CaptureLogger(const std::shared_ptr<log::testing::CaptureOutput>& out,
                                     const std::string& level) {
  log::Config lc;
  lc.LogLevel = level;
  lc.StaticFields.clear();
  auto logger = log::New(out, nullptr, lc);
  EXPECT_TRUE(logger.ok());
  return logger.ok() ? *logger : nullptr;
}

class AzureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterDependencies();
    peer_ = vt::blob::testing::AzuritePeer::StartAll().release();
    ASSERT_NE(peer_, nullptr) << vt::blob::testing::AzuritePeer::MissingReason();
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(peer_, nullptr);
    mgr_ = manager::mock::NewManager();
    mgr_->L = CaptureLogger(out_, "TRACE");
  }

  // The credential fields of the emulator account, to put in front of a component's fields.
  std::string Creds() const {
    return R"("storage_connection_string":")" + ConnectionString() + R"(",)";
  }
  std::string ConnectionString() const {
    return vt::core::Sprintf(
        "DefaultEndpointsProtocol=http;AccountName=%s;AccountKey=%s;BlobEndpoint=http://"
        "127.0.0.1:%d/%s;QueueEndpoint=http://127.0.0.1:%d/%s;TableEndpoint=http://127.0.0.1:%d/"
        "%s;",
        kDevStoreAccount, kDevStoreKey, peer_->blob_port(), kDevStoreAccount, peer_->queue_port(),
        kDevStoreAccount, peer_->table_port(), kDevStoreAccount);
  }

  svc::ParsedConfig Parsed(const svc::ConfigSpec& spec, const std::string& json) {
    svc::ParsedConfig pc = svc::ParsedJSON(spec, json);
    return svc::WrapParsed(pc.impl()->pc, mgr_);
  }
  svc::Resources Res() const { return svc::WrapResources(mgr_); }

  // A client of one service of the emulator account, for reading back.
  std::shared_ptr<StorageClient> Client(Service s) const {
    Credentials c;
    c.connection_string = ConnectionString();
    Result<BlobClient> b = NewStorageClient(s, c, "", svc::Logger(), nullptr);
    EXPECT_TRUE(b.ok());
    return b.ok() ? b->client : nullptr;
  }
  vt::xhttp::Response Call(Service s, StorageClient::Call call) const {
    Result<vt::xhttp::Response> r =
        RunSync(Client(s)->Send(Context::Background(), std::move(call)));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(*r) : vt::xhttp::Response();
  }
  static StorageClient::Call Get(std::string path, Query q = {}) {
    StorageClient::Call c;
    c.path = std::move(path);
    c.query = std::move(q);
    return c;
  }

  std::string LogText() const { return out_->Text(); }

  static vt::blob::testing::AzuritePeer* peer_;
  std::shared_ptr<manager::mock::Manager> mgr_;
  std::shared_ptr<log::testing::CaptureOutput> out_ =
      std::make_shared<log::testing::CaptureOutput>();
};

inline vt::blob::testing::AzuritePeer* AzureTest::peer_ = nullptr;

inline svc::MessageBatch Batch(const std::vector<std::string>& contents) {
  svc::MessageBatch b;
  for (const std::string& c : contents) b.push_back(svc::NewMessage(c));
  return b;
}

// Number of times needle occurs in text.
inline int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace morva::impl::azure::testing
