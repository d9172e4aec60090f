/*
 * Gives each test its own store file, default account and control plane, and sends requests to the
 * control plane in process. SetUp opens the store first, because the account, the file ids and the
 * control plane all come from it. A derived fixture that overrides SetUp must run this one first
 * and may then put its own control plane in cp_.
 */
#pragma once

// A control plane over a fresh store in a temporary directory, on a fake clock.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/test_temp_dir.h"
#include "tavix/server/control_plane.h"

namespace tavix::server::testing {

class ControlPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open((dir_ / "t.db").string());
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
    auto acc = store_->EnsureDefaultAccount();
    ASSERT_TRUE(acc.ok());
    vci_ = acc->virtual_cluster_id;
    key_ = acc->new_agent_key;
    // Tests commit files 1 to 1000 of the cluster without asking for them first.
    auto ids = store_->AllocateFileIDs(vci_, 1000);
    ASSERT_TRUE(ids.ok() && *ids == 1u);
    cp_ = std::make_unique<ControlPlane>(*store_, clock_, Options{});
    groups::Options group_opts;
    group_opts.initial_rebalance_delay = std::chrono::milliseconds(0);
    vt::core::Error e = cp_->OpenServices((dir_ / "t.db").string(), group_opts);
    ASSERT_FALSE(e) << e.message();
  }
  // The directory goes with the fixture, after the store.
  void TearDown() override {
    // The control plane was built on *store_, so it has to go first.
    cp_.reset();
    store_.reset();
  }

  // The member pointer picks which part of the request to fill, such as
  // &streampb::Request::mutable_put_file_batch, and t must name the same kind.
  template <class Sub>
  streampb::Response Call(streampb::RequestType t, Sub* (streampb::Request::*field)(),
                          const Sub& sub) {
    streampb::Request req;
    req.set_request_type(t);
    *(req.*field)() = sub;
    streampb::Response resp = cp_->HandleStream(vci_, req);
    EXPECT_EQ(resp.request_type(), t);
    return resp;
  }

  uint32_t CreateStream(const std::string& name, uint32_t shards) {
    auto s = store_->CreateStream(vci_, name, shards, {}, 0);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? s->stream_id : 0;
  }

  // Declared before dir_, which is initialised from it.
  const vt::core::testing::TempDir tmp_{"vt_tavix_cp"};
  const std::filesystem::path dir_ = tmp_.path();
  vt::core::FakeClock clock_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<ControlPlane> cp_;
  std::string vci_;
  std::string key_;
};

}  // namespace tavix::server::testing
