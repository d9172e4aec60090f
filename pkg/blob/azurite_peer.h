#pragma once

// Starts azurite's blob service (npm) on a free loopback port with one container and points the
// azblob credentials of the process at its development account; StartAll starts the queue and
// table services beside it, each on a free port of its own.

#include <stdlib.h>

#include <memory>
#include <string>

#include "pkg/blob/azblob/client.h"
#include "pkg/blob/node_peer.h"
#include "pkg/blob/sync_call.h"
#include "pkg/blob/test_util.h"

namespace vt::blob::testing {

class AzuritePeer {
 public:
  static constexpr const char* kContainer = "vt-test";
  static constexpr const char* kAccount = "devstoreaccount1";
  // The emulator's published development-account key (not a secret).
  static constexpr const char* kKey =
      "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

  static std::string MissingReason() {
    return "azurite is not installed (npm package under tests/peers) or node is missing";
  }

  static std::unique_ptr<AzuritePeer> Start() {
    auto node = NodePeer::Start("azurite/dist/src/blob/main.js", [](int port) {
      return std::vector<std::string>{"--blobHost", "127.0.0.1",
                                      "--blobPort", std::to_string(port),
                                      "--silent",   "--skipApiVersionCheck",
                                      "--loose",    "--inMemoryPersistence"};
    });
    if (!node) return nullptr;
    auto peer = std::unique_ptr<AzuritePeer>(new AzuritePeer());
    peer->node_ = std::move(node);
    setenv("AZURE_STORAGE_ACCOUNT", kAccount, 1);
    setenv("AZURE_STORAGE_KEY", kKey, 1);
    unsetenv("AZURE_STORAGE_SAS_TOKEN");
    auto c = peer->NewClient();
    // The peer runs: a failure from here on is ours, not a missing peer.
    if (Error e = SyncError(c->CreateContainer(TestCtx(), kContainer))) {
      ADD_FAILURE() << "creating the test container: " << e.message();
      return nullptr;
    }
    return peer;
  }

  // Blob, queue and table together; the ports are blob_port(), queue_port() and table_port().
  static std::unique_ptr<AzuritePeer> StartAll() {
    int queue = NodePeer::FreePort(), table = NodePeer::FreePort();
    auto node = NodePeer::Start("azurite/dist/src/azurite.js", [&](int port) {
      return std::vector<std::string>{"--blobHost",  "127.0.0.1",
                                      "--blobPort",  std::to_string(port),
                                      "--queueHost", "127.0.0.1",
                                      "--queuePort", std::to_string(queue),
                                      "--tableHost", "127.0.0.1",
                                      "--tablePort", std::to_string(table),
                                      "--silent",    "--skipApiVersionCheck",
                                      "--loose",     "--inMemoryPersistence"};
    });
    if (!node) return nullptr;
    if (!vt::e2e::WaitUntil([&] { return vt::e2e::Accepts(queue) && vt::e2e::Accepts(table); },
                            std::chrono::seconds(30))) {
      return nullptr;
    }
    auto peer = std::unique_ptr<AzuritePeer>(new AzuritePeer());
    peer->node_ = std::move(node);
    peer->queue_port_ = queue;
    peer->table_port_ = table;
    return peer;
  }

  int blob_port() const { return node_->port(); }
  int queue_port() const { return queue_port_; }
  int table_port() const { return table_port_; }

  std::string AccountEndpoint() const { return node_->Endpoint() + "/" + kAccount; }
  std::shared_ptr<azblob::Client> NewClient(std::string sas = "") const {
    azblob::ClientOptions o;
    o.account = kAccount;
    if (sas.empty()) o.key = kKey;
    o.sas_token = std::move(sas);
    o.endpoint = AccountEndpoint();
    return std::make_shared<azblob::Client>(std::move(o));
  }
  std::string BucketURL() const {
    return std::string("azblob://") + kContainer + "?endpoint=http%3A%2F%2F127.0.0.1%3A" +
           std::to_string(node_->port()) + "%2F" + kAccount;
  }

 private:
  AzuritePeer() = default;
  std::unique_ptr<NodePeer> node_;
  int queue_port_ = 0;
  int table_port_ = 0;
};

}  // namespace vt::blob::testing
