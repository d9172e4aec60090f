/*
 * Checks address parsing, classification and text, then the private address search built on them.
 * The search tests steer SearchSelfPrivateIPs through an environment variable that belongs to the
 * whole process, so each test that sets it also unsets it. The last test clears it first and runs
 * against the real interfaces of the host, so it checks properties of the result and not fixed
 * addresses.
 */
#include "pkg/xnet/ip.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/xnet/private_ips.h"

namespace vt::xnet {
namespace {

IP P(const char* s) {
  auto ip = IP::Parse(s);
  EXPECT_TRUE(ip.has_value()) << s;
  // A bad literal is recorded as a failure, and the default address lets the test go on.
  return ip.value_or(IP());
}

TEST(IPTest, Classification) {
  struct Case {
    const char* ip;
    bool v4, loopback, link_local, priv;
  } cases[] = {
      {"10.1.2.3", true, false, false, true},        {"172.16.0.1", true, false, false, true},
      {"172.31.255.255", true, false, false, true},  {"172.32.0.1", true, false, false, false},
      {"192.168.1.1", true, false, false, true},     {"127.0.0.1", true, true, false, false},
      {"169.254.3.4", true, false, true, false},     {"8.8.8.8", true, false, false, false},
      {"::ffff:10.0.0.1", true, false, false, true}, {"::1", false, true, false, false},
      {"fe80::1", false, false, true, false},        {"fd00::1", false, false, false, true},
      {"2001:db8::1", false, false, false, false},
  };
  for (const auto& c : cases) {
    IP ip = P(c.ip);
    EXPECT_EQ(ip.Is4(), c.v4) << c.ip;
    EXPECT_EQ(ip.IsLoopback(), c.loopback) << c.ip;
    EXPECT_EQ(ip.IsLinkLocalUnicast(), c.link_local) << c.ip;
    EXPECT_EQ(ip.IsPrivate(), c.priv) << c.ip;
  }
  EXPECT_EQ(P("::ffff:10.0.0.1").String(), "10.0.0.1");
  EXPECT_EQ(P("2001:0db8:0000::1").String(), "2001:db8::1");
  EXPECT_FALSE(IP::Parse("10.0.0"));
  EXPECT_FALSE(IP::Parse("host"));
}

TEST(IPTest, LoopbackHosts) {
  for (const char* host :
       {"127.0.0.1", "127.8.9.1", "localhost", "LOCALHOST", "::1", "[::1]", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  // Near misses: a name that merely starts with localhost, a bracket without its partner, and the
  // unspecified address, which is not loopback.
  for (const char* host : {"10.0.0.1", "tavix.example.com", "localhost.example", "127.0.0.1.x",
                           "::2", "[::1", "", "0.0.0.0"}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

TEST(PrivateIPsTest, FilterKeepsPrivateAndCarrierGradeNATInOrder) {
  std::vector<IP> in = {P("8.8.8.8"),     P("100.64.1.5"), P("10.0.0.2"),
                        P("100.128.0.1"), P("fd12::1"),    P("192.168.0.9")};
  auto out = FilterPrivate(in);
  std::vector<std::string> texts;
  for (const auto& ip : out) texts.push_back(ip.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"100.64.1.5", "10.0.0.2", "fd12::1", "192.168.0.9"}));
}

TEST(PrivateIPsTest, OverrideAnswersForBothFamilies) {
  setenv("VELLUMTIDE_PRIVATE_IP_OVERRIDE", "10.1.2.3", 1);
  for (bool ip6 : {false, true}) {
    auto r = SearchSelfPrivateIPs(ip6);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->ips.size(), 1u);
    EXPECT_EQ(r->ips[0].String(), "10.1.2.3");
  }
  // The override is returned as given: an IPv6 address comes back even from the IPv4 call.
  setenv("VELLUMTIDE_PRIVATE_IP_OVERRIDE", "::1", 1);
  auto r = GetSelfPrivateIPsIP4();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].String(), "::1");
  unsetenv("VELLUMTIDE_PRIVATE_IP_OVERRIDE");
}

TEST(PrivateIPsDeathTest, UnparsableOverrideStopsTheProcess) {
  setenv("VELLUMTIDE_PRIVATE_IP_OVERRIDE", "not-an-ip", 1);
  // The statement runs in a child process, so the test itself survives and can unset the variable.
  EXPECT_DEATH((void)SearchSelfPrivateIPs(false),
               "failed to parse VELLUMTIDE_PRIVATE_IP_OVERRIDE: not-an-ip as IP address");
  unsetenv("VELLUMTIDE_PRIVATE_IP_OVERRIDE");
}

TEST(PrivateIPsTest, HostSearchNeverReturnsAnEmptyList) {
  unsetenv("VELLUMTIDE_PRIVATE_IP_OVERRIDE");
  for (bool ip6 : {false, true}) {
    auto r = SearchSelfPrivateIPs(ip6);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_FALSE(r->ips.empty());
    for (const IP& ip : r->ips) EXPECT_EQ(ip.Is4(), !ip6) << ip.String();
    if (r->defaulted) {
      EXPECT_EQ(r->ips[0].String(), ip6 ? "::1" : "127.0.0.1");
    } else {
      for (const IP& ip : r->ips) {
        EXPECT_TRUE(ip.IsPrivate() || ip.InNetwork(IP::V4(100, 64, 0, 0), 10)) << ip.String();
      }
    }
  }
}

}  // namespace
}  // namespace vt::xnet
