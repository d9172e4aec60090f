/*
 * Pins down the identifier types and the UUID functions: exact error texts, redaction of secrets,
 * prefix removal, conversions in both directions and the accepted UUID spellings. Sequential and
 * kGoodVCI are the same UUID as bytes and as text, so the conversion tests can compare against
 * either. The tests share no mutable state and can run in any order.
 */
#include "pkg/ids/ids.h"

#include <set>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "gtest/gtest.h"

namespace vt::ids {
namespace {

constexpr char kGoodVCI[] = "vci_00010203_0405_0607_0809_0a0b0c0d0e0f";

// Bytes 0 to 15 in order, so a swapped, skipped or misplaced byte shows up in the text.
UUID Sequential() {
  UUID u;
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(i);
  return u;
}

TEST(IdsTest, PrefixCheckedConstructors) {
  struct Case {
    const char* input;
    bool ok;
    const char* error;
  };
  // Tenant IDs: the prefix alone is enough, and case matters.
  for (const Case& tc : {Case{"ti_", true, ""}, Case{"ti_abc", true, ""},
                         Case{"TI_x", false, "tenant ID is missing ti_ prefix"},
                         Case{"xti_", false, "tenant ID is missing ti_ prefix"}}) {
    auto r = NewTenantIDFromUntrusted(tc.input);
    EXPECT_EQ(r.ok(), tc.ok) << tc.input;
    if (tc.ok) {
      EXPECT_EQ(r->String(), tc.input);
    } else {
      EXPECT_EQ(r.error().message(), tc.error);
    }
  }
  // "rsmi" lacks the final underscore, which is part of the prefix.
  EXPECT_EQ(NewRSMIDFromUntrusted("rsmi").error().message(), "rsm ID is missing rsmi_ prefix");
  EXPECT_TRUE(NewRSMIDFromUntrusted("rsmi_x").ok());
  EXPECT_EQ(NewAgentPoolIDFromUntrusted("ap_1").error().message(),
            "agent pool ID is missing api_ prefix");
  EXPECT_EQ(NewAPIKeySecretFromUntrusted("abc").error().message(),
            "API key secret is missing vtk_ prefix");
  auto key = NewAPIKeySecretFromUntrusted("vtk_secret");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->StringUnredacted(), "vtk_secret");
}

TEST(IdsTest, VirtualClusterIDFromOutsideNeedsFullForm) {
  EXPECT_TRUE(NewVirtualClusterIDFromUntrusted(kGoodVCI).ok());
  EXPECT_EQ(NewVirtualClusterIDFromUntrusted("vc_x").error().message(),
            "virtual cluster ID is missing vci_ prefix");
  // Each of these would reach object keys and file paths.
  for (const char* bad : {"vci_", "vci_../../x", "vci_00010203-0405-0607-0809-0a0b0c0d0e0f",
                          "vci_00010203_0405_0607_0809_0A0B0C0D0E0F",
                          "vci_00010203_0405_0607_0809_0a0b0c0d0e0f/", "vci_0001020304050607"}) {
    // These pass the prefix test and must fail the full-form test: the dashed and upper-case texts
    // have the right length but wrong characters, and the others, such as the one with a trailing
    // slash (41 characters instead of 40), fail on length.
    auto r = NewVirtualClusterIDFromUntrusted(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
}

TEST(IdsTest, SecretsPrintRedacted) {
  // An empty secret prints the same word, so the output does not reveal whether a secret is set.
  APIKeySecret empty;
  SessionKeySecret session("sess-123");
  EXPECT_EQ(empty.String(), "REDACTED");
  EXPECT_EQ(APIKeySecret("vtk_x").String(), "REDACTED");
  EXPECT_EQ(session.String(), "REDACTED");
  EXPECT_EQ(session.StringUnredacted(), "sess-123");
  std::ostringstream os;
  // Streaming goes through String, so it must redact as well.
  os << session;
  EXPECT_EQ(os.str(), "REDACTED");
}

TEST(IdsTest, StringNoPrefixRemovesFirstOccurrence) {
  EXPECT_EQ(VirtualClusterID("vci_ab").StringNoPrefix(), "ab");
  // The prefix is removed from the middle too, since the search is not tied to the start.
  EXPECT_EQ(VirtualClusterID("x_vci_y").StringNoPrefix(), "x_y");
  EXPECT_EQ(VirtualClusterID("vci_vci_").StringNoPrefix(), "vci_");
  EXPECT_EQ(VirtualClusterID("plain").StringNoPrefix(), "plain");
  EXPECT_EQ(RSMID("rsmi_1").StringNoPrefix(), "1");
  EXPECT_EQ(VirtualClusterName("vcn_main").StringNoPrefix(), "main");
}

// Goes from UUID to text, to bytes and back to text, checking each stage against the fixed values.
TEST(IdsTest, VirtualClusterConversionsRoundTrip) {
  VirtualClusterID id = NewVirtualClusterFromUUID(Sequential());
  EXPECT_EQ(id.String(), kGoodVCI);

  auto fast = id.GetFastClusterID();
  ASSERT_TRUE(fast.ok());
  const UUID seq = Sequential();
  EXPECT_EQ(fast->bytes, std::vector<uint8_t>(seq.begin(), seq.end()));
  auto back = NewVirtualClusterFromFastClusterID(*fast);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, id);
  EXPECT_EQ(fast->ToReadableString(), kGoodVCI);

  // Dashes and a missing prefix are accepted too; every call returns its own storage.
  for (const char* text :
       {"vci_00010203-0405-0607-0809-0a0b0c0d0e0f", "00010203_0405_0607_0809_0a0b0c0d0e0f"}) {
    auto a = VirtualClusterID(text).GetFastClusterID();
    auto b = VirtualClusterID(text).GetFastClusterID();
    ASSERT_TRUE(a.ok()) << text;
    EXPECT_EQ(a->bytes, fast->bytes);
    // Both results are alive here, so different addresses prove that the calls do not share a
    // buffer.
    EXPECT_NE(a->bytes.data(), b->bytes.data());
  }
  // "nope" has four characters, so ParseUUID refuses it by its length.
  auto bad = VirtualClusterID("vci_nope").GetFastClusterID();
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 matches only at the start, which makes this a prefix test that leaves
  // the parser's own wording open.
  EXPECT_EQ(bad.error().message().rfind("invalid uuid as part of the virtual cluster id: ", 0), 0U);
}

TEST(IdsTest, FastClusterIDOfWrongLength) {
  // One byte too few and one too many, on either side of the required 16.
  for (size_t n : {15, 17}) {
    // The filler is a printable letter because ToReadableString copies the raw bytes into its
    // text.
    FastVirtualClusterID f{std::vector<uint8_t>(n, 'a')};
    auto r = NewVirtualClusterFromFastClusterID(f);
    ASSERT_FALSE(r.ok());
    std::string complaint = "invalid UUID (got " + std::to_string(n) + " bytes)";
    EXPECT_EQ(r.error().message(), "invalid uuid: " + complaint);
    EXPECT_EQ(f.ToReadableString(),
              std::string(n, 'a') + " (failed to convert invalid uuid: " + complaint + ")");
  }
}

TEST(IdsTest, DistinctTypesHashAsText) {
  // The repeated "ti_a" collapses into one element, so equal texts must hash and compare as equal.
  absl::flat_hash_set<TenantID> tenants{TenantID("ti_a"), TenantID("ti_a"), TenantID("ti_b")};
  EXPECT_EQ(tenants.size(), 2U);
  absl::flat_hash_set<VirtualClusterID> vcs{VirtualClusterID(kGoodVCI)};
  EXPECT_TRUE(vcs.contains(VirtualClusterID(kGoodVCI)));
  // Checked at compile time: the tag parameter makes each identifier its own type, so one kind
  // cannot be passed where another is expected.
  static_assert(!std::is_convertible_v<TenantID, AgentPoolID>);
}

TEST(UUIDTest, ParsesStandardForms) {
  const std::string canonical = "00010203-0405-0607-0809-0a0b0c0d0e0f";
  for (const std::string& text : {canonical, "urn:uuid:" + canonical, "{" + canonical + "}",
                                  std::string("000102030405060708090a0b0c0d0e0f"),
                                  std::string("00010203-0405-0607-0809-0A0B0C0D0E0F")}) {
    auto u = ParseUUID(text);
    ASSERT_TRUE(u.ok()) << text;
    EXPECT_EQ(*u, Sequential());
  }
  // In order: no text at all, a last digit outside hexadecimal, underscores as separators, and a
  // text of the braced length with the wrong brackets.
  for (const char* bad :
       {"", "00010203-0405-0607-0809-0a0b0c0d0e0g", "00010203_0405_0607_0809_0a0b0c0d0e0f",
        "(00010203-0405-0607-0809-0a0b0c0d0e0f)"}) {
    EXPECT_FALSE(ParseUUID(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace vt::ids

namespace vt::ids {
namespace {

TEST(UUIDTest, RandomUUIDsAreVersion4WithTheRFCVariantAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string s = NewRandomUUIDString();
    ASSERT_EQ(s.size(), 36u) << s;
    // Character 14 is the first digit of byte 6, which holds the version; character 19 is the
    // first digit of byte 8, whose top two bits are fixed to 10, leaving 8, 9, a or b.
    EXPECT_EQ(s[14], '4') << s;
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    auto parsed = ParseUUID(s);
    ASSERT_TRUE(parsed.ok()) << s;
    // insert reports false for a text already in the set, so a repeat among the 1000 draws fails.
    EXPECT_TRUE(seen.insert(s).second) << "drawn twice: " << s;
  }
}

}  // namespace
}  // namespace vt::ids
