// The `http_server` input as a user runs it: `morva run` on a stream configuration, curl (and a
// byte-at-a-time socket client) as the caller, the recorder's file as what the stream delivered.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/io/http_server_test_util.h"
#include "pkg/core/test_command.h"
#include "tests/e2e/process.h"

namespace morva::impl::io {
namespace {

using std::chrono::milliseconds;
using vt::core::testing::CommandOutput;

std::string Recorder(const std::string& path) {
  return "output:\n  recorder:\n    path: " + path + "\n";
}

// Writes the bytes (requests, pipelined) to the loopback port in one go and returns everything
// read until the server closes the connection (at most 20 s).
std::string RawExchange(int port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "no socket";
  timeval limit{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    got = "not sent";
  } else {
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;) got.append(buf, n);
  }
  close(fd);
  return got;
}

// The request's metadata as the stream sees it: headers, query and path parameters and cookies,
// each later source replacing an earlier one of the same name.
TEST_F(HTTPServerTest, RequestBecomesMessageWithMetadata) {
  Start(OwnInput() +
        "    path: /in/{id}\n"
        "pipeline:\n"
        "  processors:\n"
        "    - mapping: |\n"
        "        root = [content().string(), meta(\"id\"), meta(\"http_server_verb\"), "
        "meta(\"http_server_request_path\"), meta(\"http_server_user_agent\"), "
        "meta(\"http_server_remote_ip\"), meta(\"q\"), meta(\"X-Foo\"), meta(\"X-Bar\"), "
        "meta(\"sess\"), meta(\"Content-Type\")].map_each(v -> v.or(\"-\")).join(\"|\")\n" +
        Recorder(Recorded()));
  std::string answer = Curl(
      "-i --data-binary hello -A agent/1 -H 'X-Foo: foo' -H 'X-Bar: header' "
      "-H 'Cookie: sess=abc; X-Bar=cookie' '" +
      URL("/in/42?q=1&q=2&http_server_verb=GET") + "'");
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
  // No synchronous response was stored: no configured response header either.
  EXPECT_EQ(answer.find("application/octet-stream"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Content-Length: 0"), std::string::npos) << answer;
  ASSERT_TRUE(WaitLines(1)) << Log();
  EXPECT_EQ(Lines()[0],
            "hello|42|GET|/in/42|agent/1|127.0.0.1|1|foo|cookie|abc|"
            "application/x-www-form-urlencoded");

  // A body without Content-Type is one raw message; a multipart body one message per part.
  EXPECT_EQ(StatusAndBody("-H 'Content-Type:' --data-binary raw " + URL("/in/7")), "|200");
  EXPECT_EQ(StatusAndBody("-F a=one -F b=two -F c=three " + URL("/in/8")), "|200");
  ASSERT_TRUE(WaitLines(5)) << Log();
  std::vector<std::string> lines = Lines();
  EXPECT_EQ(lines[1].substr(0, 7), "raw|7|P") << lines[1];
  for (int i = 0; i < 3; ++i) {
    const std::string& l = lines[2 + i];
    EXPECT_EQ(l.substr(0, l.find('|')), (std::vector<std::string>{"one", "two", "three"}[i]));
    EXPECT_NE(l.find("|8|POST|/in/8|"), std::string::npos) << l;
  }
}

// A request's header block is charged once, not once per part: a multipart body of many parts
// under many headers is taken at once, and every part carries every header.
TEST_F(HTTPServerTest, ManyHeadersAndManyPartsAreTakenAtOnce) {
  Start(OwnInput() +
        "    path: /p\n"
        "pipeline:\n"
        "  processors:\n"
        "    - mapping: |\n"
        "        root = [content().string(), meta(\"X00000\"), meta(\"X29999\")].join(\"|\")\n" +
        Recorder(Recorded()));
  {
    std::ofstream headers(Path("headers.txt"));
    for (int i = 0; i < 30000; ++i)
      headers << "X" << std::setw(5) << std::setfill('0') << i << ": v" << i << "\n";
    std::ofstream body(Path("body.txt"), std::ios::binary);
    for (int i = 0; i < 60; ++i) body << "--B\r\n\r\n" << i << "\r\n";
    body << "--B--\r\n";
  }
  EXPECT_EQ(StatusAndBody("-H @" + Path("headers.txt") +
                          " -H 'Content-Type: multipart/form-data; boundary=B' --data-binary @" +
                          Path("body.txt") + " " + URL("/p")),
            "|200");
  ASSERT_TRUE(WaitLines(60)) << Log();
  std::vector<std::string> lines = Lines();
  for (int i = 0; i < 60; ++i) EXPECT_EQ(lines[i], std::to_string(i) + "|v0|v29999");
}

// Synchronous responses on the service-wide server: status, headers and metadata headers from
// the stored response; several messages as a multipart answer typed part by part.
TEST_F(HTTPServerTest, SyncResponseReachesTheCaller) {
  Start(
      "http:\n"
      "  enabled: true\n"
      "  address: " +
      Addr() +
      "\n"
      "input:\n"
      "  http_server:\n"
      "    path: /sync\n"
      "    sync_response:\n"
      "      status: '${! meta(\"code\") }'\n"
      "      headers:\n"
      "        X-Echo: '${! content() }'\n"
      "      metadata_headers:\n"
      "        include_prefixes: [ out_ ]\n"
      "pipeline:\n"
      "  processors:\n"
      "    - mapping: |\n"
      "        meta out_tag = \"t-\" + content().string()\n"
      "        root = content().uppercase()\n"
      "    - sync_response: {}\n"
      "output:\n"
      "  drop: {}\n");
  std::string one = Curl("-i --data-binary hello '" + URL("/sync?code=201") + "'");
  EXPECT_NE(one.find("HTTP/1.1 201 Created"), std::string::npos) << one;
  EXPECT_NE(one.find("X-Echo: HELLO"), std::string::npos) << one;
  EXPECT_NE(one.find("Out_tag: t-hello"), std::string::npos) << one;
  // The configured headers replace the default one, so the type is sniffed.
  EXPECT_NE(one.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << one;
  EXPECT_EQ(one.substr(one.size() - 5), "HELLO") << one;

  EXPECT_EQ(StatusAndBody("--data-binary x '" + URL("/sync?code=abc") + "'"), "|502");
  // An informational status ends no exchange: sent as the answer, it would leave the caller
  // waiting and take the next request's answer for this one's. Each request of the connection
  // gets an answer of its own.
  for (const char* code : {"100", "101", "199"}) {
    const std::string answers =
        RawExchange(port_, std::string("POST /sync?code=") + code +
                               " HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\none"
                               "POST /sync?code=200 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
                               "Content-Length: 3\r\n\r\ntwo");
    EXPECT_EQ(answers.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0U) << code << "\n" << answers;
    const size_t second = answers.find("HTTP/1.1 ", 1);
    ASSERT_NE(second, std::string::npos) << code << "\n" << answers;
    EXPECT_EQ(answers.find("HTTP/1.1 ", second + 1), std::string::npos) << code << "\n" << answers;
    EXPECT_EQ(answers.rfind("HTTP/1.1 200 OK\r\n", second), second) << code << "\n" << answers;
    EXPECT_EQ(answers.substr(answers.size() - 3), "TWO") << code << "\n" << answers;
  }

  std::string multi = Curl("-i --form-string 'a=<p>hi</p>' --form-string 'b=plain words' '" +
                           URL("/sync?code=200") + "'");
  EXPECT_NE(multi.find("Content-Type: multipart/form-data; boundary="), std::string::npos) << multi;
  EXPECT_NE(multi.find("Content-Type: text/html; charset=utf-8\r\n\r\n<P>HI</P>"),
            std::string::npos)
      << multi;
  EXPECT_NE(multi.find("Content-Type: text/plain; charset=utf-8\r\n\r\nPLAIN WORDS"),
            std::string::npos)
      << multi;
}

// Behind the service-wide server's basic authentication the caller's Authorization header holds
// that server's password: it does not become metadata, which pipelines write out and pass on.
// The other headers still do, and an input of its own keeps the header for the pipeline.
TEST_F(HTTPServerTest, ServerCredentialsDoNotBecomeMetadata) {
  const std::string hash =
      CommandOutput("printf %s secret | openssl dgst -sha256 -binary | base64 | tr -d '\\n'");
  ASSERT_EQ(hash.size(), 44U) << hash;
  int own = vt::e2e::FreeLoopbackPort();
  ASSERT_GT(own, 0);
  Start(
      "http:\n"
      "  enabled: true\n"
      "  address: " +
      Addr() +
      "\n"
      "  basic_auth:\n"
      "    enabled: true\n"
      "    username: admin\n"
      "    password_hash: " +
      hash +
      "\n"
      "input:\n"
      "  broker:\n"
      "    inputs:\n"
      "      - http_server:\n"
      "          path: /shared\n"
      "      - http_server:\n"
      "          address: 127.0.0.1:" +
      std::to_string(own) +
      "\n"
      "          path: /own\n"
      "pipeline:\n"
      "  processors:\n"
      "    - mapping: |\n"
      "        root = [content().string(), meta(\"Authorization\").or(\"-\"), "
      "meta(\"X-Tag\").or(\"-\")].join(\"|\")\n" +
      Recorder(Recorded()));
  EXPECT_EQ(StatusAndBody("--data-binary anonymous " + URL("/shared")), "Unauthorized\n|401");
  EXPECT_EQ(StatusAndBody("-u admin:secret -H 'X-Tag: t' --data-binary shared " + URL("/shared")),
            "|200");
  ASSERT_TRUE(WaitLines(1)) << Log();
  ASSERT_TRUE(vt::e2e::WaitUntil([&] { return vt::e2e::Accepts(own); }, milliseconds(30000)));
  EXPECT_EQ(StatusAndBody("-u user:own --data-binary own http://127.0.0.1:" + std::to_string(own) +
                          "/own"),
            "|200");
  ASSERT_TRUE(WaitLines(2)) << Log();
  EXPECT_EQ(Lines(), (std::vector<std::string>{"shared|-|t", "own|Basic dXNlcjpvd24=|-"}));
}

// Response headers made from what a caller sent (interpolated headers, metadata headers from the
// query) never carry a line break into the answer, where it would start fields of its own.
TEST_F(HTTPServerTest, SyncResponseHeadersCannotSplitTheAnswer) {
  Start(OwnInput() +
        "    path: /p\n"
        "    sync_response:\n"
        "      headers:\n"
        "        X-Echo: '${! meta(\"echo\").or(\"\") }'\n"
        "      metadata_headers:\n"
        "        include_prefixes: [ x_ ]\n"
        "pipeline:\n"
        "  processors:\n"
        "    - mapping: root = \"body\"\n"
        "    - sync_response: {}\n"
        "output:\n"
        "  drop: {}\n");
  struct Case {
    std::string name, query;
    std::vector<std::string> present;
  };
  const std::vector<Case> cases = {
      {"interpolated value", "echo=a%0D%0ASet-Cookie:%20e=1", {}},
      {"metadata value", "x_a=1%0D%0ASet-Cookie:%20e=2", {}},
      {"metadata name", "x_a%0D%0ASet-Cookie:%20e=3", {}},
      {"bare line feed", "x_a=1%0ASet-Cookie:%20e=4", {}},
      {"plain values", "echo=fine&x_a=1", {"\r\nX-Echo: fine\r\n", "\r\nX_a: 1\r\n"}},
  };
  for (const Case& c : cases) {
    std::string answer = Curl("-i --data-binary x '" + URL("/p?" + c.query) + "'");
    EXPECT_EQ(answer.find("HTTP/1.1 200 OK"), 0U) << c.name << "\n" << answer;
    EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos) << c.name << "\n" << answer;
    EXPECT_EQ(answer.substr(answer.size() - 8), "\r\n\r\nbody") << c.name << "\n" << answer;
    for (const std::string& want : c.present) {
      EXPECT_NE(answer.find(want), std::string::npos) << c.name << "\n" << answer;
    }
  }
}

// The caller gets the answer of a remote server that the `http_client` output posted its message
// to: the output stores the answer as the synchronous response.
TEST_F(HTTPServerTest, HTTPClientAnswerReachesTheCaller) {
  int remote = vt::e2e::FreeLoopbackPort();
  ASSERT_GT(remote, 0);
  vt::e2e::Child peer(
      {"/usr/bin/node",
       std::string(VT_SOURCE_DIR) + "/morva/internal/impl/io/testdata/http_peer.js",
       std::to_string(remote), R"({"/remote":[{"status":201,"body":"from remote"}]})"},
      {}, dir_ / "peer.log");
  ASSERT_TRUE(peer.Started());
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] {
        return vt::e2e::ReadFile(dir_ / "peer.log").find("\"listening\"") != std::string::npos;
      },
      milliseconds(20000)));
  Start(OwnInput() +
        "    path: /p\n"
        "    sync_response:\n"
        "      status: '${! meta(\"http_status_code\") }'\n"
        "output:\n"
        "  http_client:\n"
        "    url: http://127.0.0.1:" +
        std::to_string(remote) +
        "/remote\n"
        "    verb: POST\n"
        "    propagate_response: true\n");
  EXPECT_EQ(StatusAndBody("--data-binary question " + URL("/p")), "from remote|201");
  EXPECT_NE(vt::e2e::ReadFile(dir_ / "peer.log").find("\"body\":\"question\""), std::string::npos);
}

// The answers of the request checks, with and without gzip, and what reaches the stream.
TEST_F(HTTPServerTest, RefusalsAndWhatReachesTheStream) {
  Start(OwnInput() +
        "    path: /p\n"
        "    max_body_bytes: 64\n" +
        Recorder(Recorded()));
  struct Case {
    std::string name, args, want;
  };
  const std::vector<Case> cases = {
      {"method", "-X GET", "Incorrect method\n|405"},
      {"declared body over the cap", "--data-binary " + std::string(65, 'x'),
       "413 Request Entity Too Large|413"},
      {"chunked body over the cap",
       "-H 'Transfer-Encoding: chunked' --data-binary " + std::string(65, 'x'),
       "413 Request Entity Too Large|413"},
      {"bad content type", "-H 'Content-Type: text/plain; =x' --data-binary x",
       "Bad request\n|400"},
      {"multipart cut in a part",
       "-H 'Content-Type: multipart/form-data; boundary=XX' "
       "--data-binary $'--XX\\r\\nContent-Type: text/plain\\r\\n\\r\\nhel'",
       "Bad request\n|400"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommandOutput("bash -c \"curl -s -m 20 --noproxy '*' -w '|%{http_code}' " + c.args +
                            " " + URL("/p") + "\""),
              c.want)
        << c.name;
  }
  // Error answers are compressed for callers that accept gzip.
  std::string gz = Curl("-i -X GET -H 'Accept-Encoding: gzip' " + URL("/p") + " | head -c 2000");
  EXPECT_NE(gz.find("Content-Encoding: gzip"), std::string::npos) << gz;
  EXPECT_EQ(Curl("--compressed -X GET " + URL("/p")), "Incorrect method\n");

  // Nothing of the refused requests was handed on: the first line is the next good one.
  EXPECT_EQ(StatusAndBody("--data-binary ok " + URL("/p")), "|200");
  ASSERT_TRUE(WaitLines(1)) << Log();
  EXPECT_EQ(Lines(), std::vector<std::string>{"ok"});
}

// A server of the input's own answers for the origins its `cors` block allows, and for no
// other.
TEST_F(HTTPServerTest, OwnServerAnswersCORSForTheAllowedOrigins) {
  Start(OwnInput() +
        "    path: /p\n"
        "    cors:\n"
        "      enabled: true\n"
        "      allowed_origins: [ 'http://a.example' ]\n" +
        Recorder(Recorded()));
  std::string allowed = Curl("-i -H 'Origin: http://a.example' --data-binary ok " + URL("/p"));
  EXPECT_NE(allowed.find("Access-Control-Allow-Origin: http://a.example"), std::string::npos)
      << allowed;
  std::string other = Curl("-i -H 'Origin: http://b.example' --data-binary no " + URL("/p"));
  EXPECT_EQ(other.find("Access-Control-Allow-Origin"), std::string::npos) << other;
  std::string preflight = Curl(
      "-i -X OPTIONS -H 'Origin: http://a.example' "
      "-H 'Access-Control-Request-Method: PUT' " +
      URL("/p"));
  EXPECT_NE(preflight.find("Access-Control-Allow-Methods: PUT"), std::string::npos) << preflight;
}

// The method check comes before the rate limit, which answers 429 with the wait in whole
// seconds, truncated.
TEST_F(HTTPServerTest, RateLimitAnswers429AfterTheMethodCheck) {
  Start(OwnInput() +
        "    path: /p\n"
        "    rate_limit: lim\n"
        "rate_limit_resources:\n"
        "  - label: lim\n"
        "    local:\n"
        "      count: 1\n"
        "      interval: 900ms\n" +
        Recorder(Recorded()));
  // One curl, one connection: the three requests follow each other well inside the interval.
  std::string w = "-s -o /dev/null -w '%{http_code}:%header{retry-after} '";
  std::string url = URL("/p");
  EXPECT_EQ(Curl(w + " -d a " + url + " --next " + w + " -X GET " + url + " --next " + w +
                 " -d b " + url),
            "200: 405: 429:0 ");
  ASSERT_TRUE(WaitLines(1)) << Log();
  EXPECT_EQ(Lines(), std::vector<std::string>{"a"});
}

// Limits in time: the hand-over and acknowledgement waits answer 408; a client that sends its
// header or body too slowly is cut off.
TEST_F(HTTPServerTest, SlowStreamsAndSlowClientsAreCutOff) {
  Start(OwnInput() +
        "    path: /p\n"
        "    timeout: 300ms\n"
        "    read_header_timeout: 1s\n"
        "    read_timeout: 2s\n"
        "pipeline:\n"
        "  processors:\n"
        "    - sleep:\n"
        "        duration: 3s\n" +
        Recorder(Recorded()));
  EXPECT_EQ(StatusAndBody("--data-binary x " + URL("/p")), "Request timed out\n|408");
  // Two waits that overlap each end at their own limit: the later one is cut neither with the
  // earlier one nor never.
  const std::string timed =
      "curl -s -m 20 --noproxy '*' -o /dev/null -w '%{http_code} "
      "%{time_total}\\n' --data-binary y " +
      URL("/p");
  std::stringstream overlapping(CommandOutput(timed + " & sleep 0.15; " + timed + "; wait"));
  int answers = 0;
  for (std::string line; std::getline(overlapping, line); ++answers) {
    std::stringstream fields(line);
    int status = 0;
    double seconds = 0;
    fields >> status >> seconds;
    EXPECT_EQ(status, 408) << line;
    EXPECT_GE(seconds, 0.3) << line;
  }
  EXPECT_EQ(answers, 2);
  std::string script = std::string(VT_SOURCE_DIR) +
                       "/morva/internal/impl/io/testdata/slow_http_client.py " +
                       std::to_string(port_);
  EXPECT_EQ(CommandOutput("/usr/bin/python3 " + script + " header"), "closed\n");
  EXPECT_EQ(CommandOutput("/usr/bin/python3 " + script + " body"), "closed\n");
}

// Start-up failures end the stream: a busy port, one of cert_file and key_file alone.
TEST_F(HTTPServerTest, StartUpFailuresFailTheStream) {
  std::string first = OwnInput() + Recorder(Recorded());
  Start(first);
  std::unique_ptr<vt::e2e::Child> holder = std::move(host_);
  Launch(first);
  EXPECT_NE(Exit(milliseconds(30000)), 0) << Log();
  EXPECT_NE(Log().find("listen tcp " + Addr() + ": Address already in use"), std::string::npos)
      << Log();
  holder.reset();

  Launch(OwnInput() + "    cert_file: " + Path("cert.pem") + "\n" + Recorder(Recorded()));
  EXPECT_NE(Exit(milliseconds(30000)), 0) << Log();
  EXPECT_NE(Log().find("both cert_file and key_file must be specified, or neither"),
            std::string::npos)
      << Log();
}

// Over TLS with the configured certificate and key; messages carry the connection's TLS version
// and cipher suite, and no subject, as no client certificate is asked for.
TEST_F(HTTPServerTest, ServesTLSAndTellsTheConnectionsTLSState) {
  ASSERT_EQ(
      CommandOutput("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                    "-keyout " +
                    Path("key.pem") + " -out " + Path("cert.pem") + " >/dev/null 2>&1; echo $?"),
      "0\n");
  Start(OwnInput() + "    path: /p\n    cert_file: " + Path("cert.pem") +
        "\n    key_file: " + Path("key.pem") +
        "\n"
        "pipeline:\n"
        "  processors:\n"
        "    - mapping: |\n"
        "        root = [content().string(), meta(\"http_server_tls_version\"), "
        "meta(\"http_server_tls_cipher_suite\"), meta(\"http_server_tls_subject\")]"
        ".map_each(v -> v.or(\"-\")).join(\"|\")\n" +
        Recorder(Recorded()));
  const std::string url = "https://" + Addr() + "/p";
  EXPECT_EQ(StatusAndBody("-k --data-binary v13 --tlsv1.3 " + url), "|200");
  EXPECT_EQ(StatusAndBody("-k --data-binary v12 --tlsv1.2 --tls-max 1.2 "
                          "--ciphers ECDHE-RSA-AES128-GCM-SHA256 " +
                          url),
            "|200");
  ASSERT_TRUE(WaitLines(2)) << Log();
  std::vector<std::string> lines = Lines();
  EXPECT_TRUE(lines[0] == "v13|TLSv1.3|TLS_AES_256_GCM_SHA384|-" ||
              lines[0] == "v13|TLSv1.3|TLS_AES_128_GCM_SHA256|-" ||
              lines[0] == "v13|TLSv1.3|TLS_CHACHA20_POLY1305_SHA256|-")
      << lines[0];
  EXPECT_EQ(lines[1], "v12|TLSv1.2|TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256|-");
}

}  // namespace
}  // namespace morva::impl::io
