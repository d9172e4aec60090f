#include "pkg/xhttp/http.h"

#include <gtest/gtest.h>

#include "pkg/xhttp/compression.h"
#include "pkg/xhttp/proto_over_http.h"
#include "pkg/xhttp/proxy.h"
#include "pkg/xhttp/url.h"

namespace vt::xhttp {
namespace {

TEST(HeaderTest, CanonicalKeys) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"vellumtide-timeout-ms", "Vellumtide-Timeout-Ms"},
      {"X-GZIP", "X-Gzip"},
      {"a", "A"},
      {"bad header", "bad header"},  // not a token: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(HeaderTest, SetReplacesEveryValueOfTheNameWhateverItsCase) {
  Header h;
  h.Add("accept", "a");
  h.Add("X-Other", "o");
  h.Add("ACCEPT", "b");
  EXPECT_EQ(h.Values("Accept"), (std::vector<std::string>{"a", "b"}));
  h.Set("aCcEpT", "c");
  EXPECT_EQ(h.Values("accept"), (std::vector<std::string>{"c"}));
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.fields()[0].first, "Accept");
  h.Del("ACCEPT");
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_EQ(h.Get("x-other"), "o");
  EXPECT_EQ(h.Get("missing"), "");
}

TEST(URLTest, Parse) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* target;
    const char* host_header;
  } cases[] = {
      {"http://example.com", "http", "example.com", 80, "/", "example.com"},
      {"https://example.com/a/b?x=1&y=2", "https", "example.com", 443, "/a/b?x=1&y=2",
       "example.com"},
      {"HTTP://h:8080/p", "http", "h", 8080, "/p", "h:8080"},
      {"http://[::1]:9/", "http", "::1", 9, "/", "[::1]:9"},
      {"http://u:p%40ss@h/", "http", "h", 80, "/", "h"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->HostHeader(), c.host_header);
  }
  EXPECT_EQ(ParseURL("http://u:p%40ss@h/")->userinfo, "u:p%40ss");
  for (const char* bad : {"ftp://h/", "not a url", "http:///path", "http://h:99999/",
                          "http://127.0.0.1.evil.example", "http://10.0.0.1.x:80/"}) {
    EXPECT_FALSE(ParseURL(bad).ok()) << bad;
  }
  // Refusals are logged: they name the URL without its password.
  for (const char* bad : {"http://ann:s3cret@h:99999/", "http://ann:s3cret@/x",
                          "http://ann:s3cret@10.0.0.1.x:80/", "http://ann:s3cret@h/ x"}) {
    auto u = ParseURL(bad);
    ASSERT_FALSE(u.ok()) << bad;
    EXPECT_EQ(u.error().message().find("s3cret"), std::string::npos) << u.error().message();
  }
}

TEST(URLTest, SendsInTheClearOnlyOverPlainHTTPBeyondLoopback) {
  struct Case {
    const char* url;
    bool clear;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"http://gateway.example:9091/metrics", true},
           {"HTTP://10.0.0.7/", true},
           {"http://${! meta(\"host\") }/", true},  // the host is not known until run time
           {"https://gateway.example/", false},
           {"http://127.0.0.1:9091/", false},
           {"http://127.8.9.1/", false},
           {"http://localhost:8080/x", false},
           {"http://LocalHost/", false},
           {"http://[::1]:9091/", false},
           {"http://127.0.0.1.evil.example/", true},
           {"http://localhost.evil.example/", true},
           {"ftp://files.example/", false},
           {"", false},
       }) {
    EXPECT_EQ(SendsInTheClear(c.url), c.clear) << c.url;
  }
}

TEST(URLTest, WithoutUserinfoKeepsTheRestOfTheURL) {
  struct Case {
    const char* url;
    const char* bare;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"http://u:p@host:8081/a?b#c", "http://host:8081/a?b#c"},
           {"https://u:p%40x@h@host/", "https://host/"},  // the last "@" of the authority ends it
           {"http://host/path@x", "http://host/path@x"},  // an "@" after the authority stays
           {"http://host?q=a@b", "http://host?q=a@b"},
           {"http://u@host", "http://host"},
           {"host:80", "host:80"},
           {"", ""},
       }) {
    EXPECT_EQ(WithoutUserinfo(c.url), c.bare) << c.url;
  }
}

TEST(ProxyTest, Selection) {
  ProxyConfig cfg("proxy:3128", "https://sp:443",
                  "internal.example, .corp, *.svc, 10.0.0.0/8, 192.168.1.7, only:8443");
  struct Case {
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* want;  // "" for direct
  } cases[] = {
      {"http", "example.com", 80, "http://proxy:3128"},
      {"https", "example.com", 443, "https://sp:443"},
      {"http", "localhost", 80, ""},
      {"http", "127.0.0.5", 80, ""},
      {"http", "::1", 80, ""},
      {"http", "internal.example", 80, ""},
      {"http", "a.internal.example", 80, ""},
      {"http", "xinternal.example", 80, "http://proxy:3128"},
      {"http", "corp", 80, "http://proxy:3128"},  // ".corp" matches subdomains only
      {"http", "a.corp", 80, ""},
      {"http", "b.svc", 80, ""},
      {"http", "10.2.3.4", 80, ""},
      {"http", "11.2.3.4", 80, "http://proxy:3128"},
      {"http", "192.168.1.7", 80, ""},
      {"https", "only", 8443, ""},
      {"https", "only", 443, "https://sp:443"},
  };
  for (const auto& c : cases) {
    auto got = cfg.ProxyFor(c.scheme, c.host, c.port);
    EXPECT_EQ(got.value_or(""), c.want) << c.scheme << "://" << c.host << ":" << c.port;
  }
  EXPECT_FALSE(ProxyConfig("p:1", "p:1", "*").ProxyFor("http", "example.com", 80));
  EXPECT_FALSE(ProxyConfig("", "", "").ProxyFor("http", "example.com", 80));
}

TEST(ProxyTest, EnvironmentUpperCaseFirst) {
  setenv("HTTP_PROXY", "upper:1", 1);
  setenv("http_proxy", "lower:1", 1);
  unsetenv("HTTPS_PROXY");
  setenv("https_proxy", "lowers:2", 1);
  setenv("no_proxy", "skip.me", 1);
  unsetenv("NO_PROXY");
  auto cfg = ProxyConfig::FromEnvironment();
  EXPECT_EQ(cfg.ProxyFor("http", "a.b", 80).value_or(""), "http://upper:1");
  EXPECT_EQ(cfg.ProxyFor("https", "a.b", 443).value_or(""), "http://lowers:2");
  EXPECT_FALSE(cfg.ProxyFor("http", "skip.me", 80));
  for (const char* v : {"HTTP_PROXY", "http_proxy", "https_proxy", "no_proxy"}) unsetenv(v);
}

TEST(GzipTest, RoundTripsAndReusesStreams) {
  GzipResource gz(1);
  std::string input(10000, 'a');
  auto packed = gz.Compress(input);
  ASSERT_TRUE(packed.ok());
  EXPECT_LT(packed->size(), input.size());
  auto plain = gz.Decompress(*packed);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(*plain, input);
  EXPECT_EQ(gz.IdleWriters(), 1u);
  EXPECT_EQ(gz.IdleReaders(), 1u);
  // A second round takes the pooled streams instead of making new ones.
  ASSERT_TRUE(gz.Compress("x").ok());
  ASSERT_TRUE(gz.Decompress(*packed).ok());
  EXPECT_EQ(gz.IdleWriters(), 1u);
  EXPECT_EQ(gz.IdleReaders(), 1u);
}

TEST(GzipTest, DecompressEdges) {
  GzipResource gz(1);
  auto a = *gz.Compress("hello ");
  auto b = *gz.Compress("world");
  // Concatenated members read as one stream.
  EXPECT_EQ(*gz.Decompress(a + b), "hello world");
  // An empty body reads as empty.
  EXPECT_EQ(*gz.Decompress(""), "");
  auto bad = gz.Decompress("definitely not gzip");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(core::Is(bad.error(), ErrGzipHeader()));
  EXPECT_EQ(bad.error().message(), "gzip: invalid header");
  auto truncated = gz.Decompress(a.substr(0, a.size() - 4));
  EXPECT_FALSE(truncated.ok());
  // A decompression bomb stops at the limit.
  auto big = *gz.Compress(std::string(1 << 20, 'z'));
  auto limited = gz.Decompress(big, 1000);
  ASSERT_FALSE(limited.ok());
  EXPECT_TRUE(core::Is(limited.error(), ErrBodyTooLarge()));
}

TEST(GzipTest, InvalidLevelFails) {
  GzipResource gz(42);
  auto r = gz.Compress("x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "gzip: invalid compression level: 42");
}

TEST(ProtoHeadersTest, TimeBudgetAndGitTimeTexts) {
  using std::chrono::microseconds;
  EXPECT_EQ(TimeoutMillisText(microseconds(1'500'900)), "1500");
  EXPECT_EQ(TimeoutMillisText(microseconds(1'499'900)), "1499");
  EXPECT_EQ(TimeoutMillisText(microseconds(400)), "0");

  EXPECT_EQ(FormatGitTime(std::nullopt), "0001-01-01 00:00:00 +0000 UTC");
  auto t = core::ParseRFC3339("2024-01-02T03:04:05Z");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(FormatGitTime(*t), "2024-01-02 03:04:05 +0000 UTC");
  auto f = core::ParseRFC3339("2024-01-02T03:04:05.120Z");
  EXPECT_EQ(FormatGitTime(*f), "2024-01-02 03:04:05.12 +0000 UTC");
}

TEST(RequestTest, QueryValues) {
  Request r;
  r.raw_query = "a=1&b=x%20y&flag";
  EXPECT_EQ(r.Query("a").value_or("?"), "1");
  EXPECT_EQ(r.Query("b").value_or("?"), "x y");
  EXPECT_EQ(r.Query("flag").value_or("?"), "");
  EXPECT_FALSE(r.Query("c"));
}

// A body kept in memory grows up to its cap and no further, whatever the cap's size: the buffer
// never reserves more than the cap, even where doubling it would overshoot.
TEST(AppendWithinCap, GrowsButNeverPastTheCap) {
  const std::string piece(37, 'a');
  for (int64_t cap : {int64_t{1000}, int64_t{1} << 20, (int64_t{1} << 20) + 5}) {
    SCOPED_TRACE(cap);
    std::string body;
    while (AppendWithinCap(body, piece, cap)) {
      ASSERT_LE(body.capacity(), static_cast<size_t>(cap));
    }
    EXPECT_LE(body.size(), static_cast<size_t>(cap));
    EXPECT_GT(body.size() + piece.size(), static_cast<size_t>(cap));
    EXPECT_EQ(body, std::string(body.size(), 'a'));
  }
  std::string unbounded;
  EXPECT_TRUE(AppendWithinCap(unbounded, std::string(5000, 'x'), 0));
  EXPECT_EQ(unbounded.size(), 5000u);
}

}  // namespace
}  // namespace vt::xhttp
