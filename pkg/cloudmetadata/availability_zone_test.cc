/*
 * Runs the zone lookup against servers on loopback and a controlled environment. The fixture
 * clears the variables the sources read, points the endpoints at an in-process server and puts
 * both back afterwards; they are process-wide, so these tests must not run side by side in one
 * process. Each test scripts answers by method and path, resolves the zone, then checks the zone,
 * the joined error text or the requests counted. A second server that accepts and stays mute
 * covers cancelling a request in flight.
 */
#include "pkg/cloudmetadata/availability_zone.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

namespace vt::cloudmetadata {
namespace {

// A tiny HTTP/1.1 server on loopback answering by "METHOD path" from a table; every answer
// closes its connection.
class FakeMetadata {
 public:
  struct Answer {
    int status;
    std::string body;
  };
  using Route = std::function<Answer(const std::string& headers)>;

  explicit FakeMetadata(std::map<std::string, Route> routes) : routes_(std::move(routes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one and parallel test processes do not collide;
    // getsockname then reads back which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    // Started last, in the constructor's body: by then the socket listens and every member is
    // built, including the mutex and counts declared after the thread.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeMetadata() {
    // The thread is usually blocked in accept, where it cannot see the flag; the shutdown below
    // wakes it with an error. Without that wake-up the join could wait forever.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Counts requests by the same "METHOD path" key as the routes, routed or not. A key never
  // requested is inserted as 0, which is why the method is not const.
  int hits(const std::string& key) {
    std::lock_guard lock(mu_);
    return hits_[key];
  }

 private:
  // Handles one connection at a time, so routes never run concurrently and a slow one delays the
  // next request.
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // A request may arrive in several pieces, so reading goes on until the blank line that ends
      // the headers. A body is not waited for.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof(buf));
        if (n <= 0) break;
        req.append(buf, n);
      }
      // "GET /a?b=1 HTTP/1.1" gives method "GET", target "/a?b=1", path "/a" and key "GET /a".
      // Routes therefore match whatever the query; percent-escapes are not decoded.
      std::string line = req.substr(0, req.find("\r\n"));
      std::string method = line.substr(0, line.find(' '));
      std::string target = line.substr(method.size() + 1);
      target = target.substr(0, target.find(' '));
      std::string path = target.substr(0, target.find('?'));
      std::string key = method + " " + path;
      Answer a{404, "not found"};
      {
        // Counted before the answer is written, so a client that has its answer is sure to be in
        // the count. The lock is for hits(), called from the test's thread.
        std::lock_guard lock(mu_);
        hits_[key]++;
      }
      // The table does not change once the thread runs, so it is read without the lock. The route
      // gets the whole request text and can check its headers.
      if (auto it = routes_.find(key); it != routes_.end()) a = it->second(req);
      std::string resp = "HTTP/1.1 " + std::to_string(a.status) +
                         " X\r\nContent-Length: " + std::to_string(a.body.size()) +
                         "\r\nConnection: close\r\n\r\n" + a.body;
      ssize_t ignored = ::write(c, resp.data(), resp.size());
      (void)ignored;
      ::close(c);
    }
  }
  std::map<std::string, Route> routes_;
  int fd_;
  int port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, int> hits_;
};

// A server on loopback that accepts connections and never answers; it counts them.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        // Held open until the destructor: a close here would end the client's wait with an end of
        // stream, and the silence under test would be gone.
        conns_.push_back(c);
        cv_.notify_all();
      }
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    // The accepting thread has been joined, so the list can no longer grow and needs no lock.
    for (int c : conns_) ::close(c);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool WaitForConnection(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    // The predicate also covers a connection accepted before the wait began, whose notification
    // had no listener.
    return cv_.wait_for(lock, limit, [this] { return !conns_.empty(); });
  }

 private:
  int fd_;
  int port_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> conns_;
};

class ZoneTest : public ::testing::Test {
 protected:
  // Clears what the host may have set, such as the Kubernetes variables inside a pod, so that a
  // source answers only when the test arranges it.
  void SetUp() override {
    for (const char* k :
         {"VELLUMTIDE_AVAILABILITY_ZONE", "ECS_CONTAINER_METADATA_URI_V4", "POD_NAME",
          "POD_NAMESPACE", "KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"}) {
      unsetenv(k);
    }
  }
  void TearDown() override {
    // Endpoints and environment outlive the fixture object; left as they are, they would reach the
    // next test in this process.
    SetEndpointsForTesting(Endpoints{});
    SetUp();
  }
  // Points every source at `server` (nothing answers there unless routed).
  void PointAt(const std::string& url) {
    Endpoints e;
    e.instance_metadata = url;
    e.kubernetes_api = url;
    // No token or certificate can be read from here, so real credentials of a pod running the
    // tests stay out of the requests.
    e.kubernetes_service_account = "/nonexistent";
    e.kubernetes_first_backoff = std::chrono::milliseconds(1);
    SetEndpointsForTesting(e);
  }
  std::pair<std::string, core::Error> Resolve() {
    return core::RunSync(AvailabilityZone(core::Context(), logging::NewNoopLogger()));
  }
};

TEST_F(ZoneTest, EnvironmentWinsUnchanged) {
  FakeMetadata fake({});
  PointAt(fake.url());
  // The spaces and the exclamation mark would expose any trimming or name check applied to the
  // variable.
  setenv("VELLUMTIDE_AVAILABILITY_ZONE", " My Zone! ", 1);
  auto [zone, err] = Resolve();
  EXPECT_FALSE(err);
  EXPECT_EQ(zone, " My Zone! ");
  EXPECT_EQ(fake.hits("GET /computeMetadata/v1/instance/zone"), 0);
}

// Each case lets one source succeed while the others get a 404 or lack their variables, so the
// wanted zone can only come from that source.
TEST_F(ZoneTest, EachSourceInTurn) {
  struct Case {
    const char* name;
    std::map<std::string, FakeMetadata::Route> routes;
    bool ecs = false, k8s = false;
    std::string want;
  };
  std::vector<Case> cases;
  // The answer is a resource path, of which only the last segment is the zone. The 403 makes the
  // case fail if the required header is not sent.
  cases.push_back({"gcp long form",
                   {{"GET /computeMetadata/v1/instance/zone",
                     [](const std::string& h) -> FakeMetadata::Answer {
                       if (h.find("Metadata-Flavor: Google") == std::string::npos) return {403, ""};
                       return {200, "projects/123456/zones/us-central1-a"};
                     }}},
                   false,
                   false,
                   "us-central1-a"});
  cases.push_back({"azure",
                   {{"GET /metadata/instance/compute",
                     [](const std::string& h) -> FakeMetadata::Answer {
                       if (h.find("Metadata: true") == std::string::npos) return {400, ""};
                       return {200, R"({"zone":"eastus-2","name":"vm"})"};
                     }}},
                   false,
                   false,
                   "eastus-2"});
  // Two steps: the PUT yields "tok", and the GET is refused unless it carries that token. The
  // upper-case answer must come back with its case kept.
  cases.push_back({"ec2 with token",
                   {{"PUT /latest/api/token",
                     [](const std::string&) -> FakeMetadata::Answer {
                       return {200, "tok"};
                     }},
                    {"GET /latest/meta-data/placement/availability-zone",
                     [](const std::string& h) -> FakeMetadata::Answer {
                       if (h.find("X-Aws-Ec2-Metadata-Token: tok") == std::string::npos) {
                         return {401, ""};
                       }
                       return {200, "US-EAST-1A"};
                     }}},
                   false,
                   false,
                   "US-EAST-1A"});
  // The variable supplies the base URL, to which the lookup adds "/task".
  cases.push_back({"ecs",
                   {{"GET /task",
                     [](const std::string&) -> FakeMetadata::Answer {
                       return {200, R"({"AvailabilityZone":"eu-west-1b"})"};
                     }}},
                   true,
                   false,
                   "eu-west-1b"});
  // The pod leads to its node, and the node's label holds the zone. The slashes of the namespace
  // must arrive as %2F, or the pod route is missed. The underscore in "zone_A" shows the label is
  // not held to the naming rule that refuses "us_east_1a".
  cases.push_back(
      {"k8s node label",
       {{"GET /version",
         [](const std::string&) -> FakeMetadata::Answer {
           return {200, R"({"major":"1","minor":"29"})"};
         }},
        {"GET /api/v1/namespaces/ns%2F..%2Fx/pods/p1",
         [](const std::string&) -> FakeMetadata::Answer {
           return {200, R"({"spec":{"nodeName":"node-a"}})"};
         }},
        {"GET /api/v1/nodes/node-a",
         [](const std::string&) -> FakeMetadata::Answer {
           return {200, R"({"metadata":{"labels":{"topology.kubernetes.io/zone":"zone_A"}}})"};
         }}},
       false,
       true,
       "zone_A"});
  for (auto& c : cases) {
    // Drops the variables of the case before; otherwise the ECS address, for one, would still be
    // set in the Kubernetes case.
    SetUp();
    FakeMetadata fake(c.routes);
    PointAt(fake.url());
    if (c.ecs) setenv("ECS_CONTAINER_METADATA_URI_V4", fake.url().c_str(), 1);
    if (c.k8s) {
      setenv("POD_NAME", "p1", 1);
      setenv("POD_NAMESPACE", "ns/../x", 1);  // escaped into one path segment
    }
    auto [zone, err] = Resolve();
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(zone, c.want) << c.name;
  }
}

TEST_F(ZoneTest, AllSourcesFailingListEachError) {
  FakeMetadata fake({});
  PointAt(fake.url());
  auto [zone, err] = Resolve();
  EXPECT_EQ(zone, UnknownAvailabilityZone);
  ASSERT_TRUE(err);
  std::string text = err.message();
  // The joined errors are separated by newlines, so four newlines mean five sources.
  int lines = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_EQ(lines, 5) << text;
  for (const char* source : {"awsECSErr: ", "awsEC2Err: ", "gcpErr: ", "azureErr: ", "k8sErr: "}) {
    EXPECT_NE(text.find(source), std::string::npos) << source << " in " << text;
  }
  EXPECT_NE(text.find("missing metadata uri in environment (ECS_CONTAINER_METADATA_URI_V4)"),
            std::string::npos);
  EXPECT_NE(text.find("likely not running in a k8s cluster"), std::string::npos);
}

// Whatever answers on the metadata address (a proxy's error page, say) reaches the lookup's
// error, which the agent logs, and forwards, on every retry: only the start of an answer may be
// quoted there, never the whole of it.
TEST_F(ZoneTest, FailedAnswersAreQuotedOnlyInPart) {
  const std::string page(512 << 10, 'x');
  auto big = [page](int status) {
    return [page, status](const std::string&) -> FakeMetadata::Answer { return {status, page}; };
  };
  // The token request is refused, yet the EC2 error expected below comes from validating the zone
  // answer: a missing token does not end that probe. The 200 page fails for its length.
  FakeMetadata fake({{"GET /computeMetadata/v1/instance/zone", big(500)},
                     {"GET /metadata/instance/compute", big(404)},
                     {"PUT /latest/api/token", big(403)},
                     {"GET /latest/meta-data/placement/availability-zone", big(200)},
                     {"GET /task", big(503)}});
  PointAt(fake.url());
  setenv("ECS_CONTAINER_METADATA_URI_V4", fake.url().c_str(), 1);
  auto [zone, err] = Resolve();
  EXPECT_EQ(zone, UnknownAvailabilityZone);
  ASSERT_TRUE(err);
  const std::string text = err.message();
  // One page is 512 KiB and the limit for all five errors together is 8 KiB, so a single page
  // quoted whole would break it.
  EXPECT_LT(text.size(), size_t{8} << 10) << "the error quotes " << text.size() << " bytes";
  for (const char* source :
       {"awsECSErr: error getting availablity zone: xxx",
        "gcpErr: error getting availablity zone: xxx",
        "azureErr: error getting availablity zone: xxx",
        "awsEC2Err: error validating availability zone from EC2 metadata: xxx"}) {
    EXPECT_NE(text.find(source), std::string::npos) << source;
  }
}

TEST_F(ZoneTest, EndedContextProbesNothing) {
  FakeMetadata fake({});
  PointAt(fake.url());
  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();
  auto [zone, err] = core::RunSync(AvailabilityZone(ctx, logging::NewNoopLogger()));
  EXPECT_EQ(zone, UnknownAvailabilityZone);
  // The source is written "gcp Err" here, with a space, unlike the "gcpErr" of a probe that got an
  // answer.
  EXPECT_NE(err.message().find("gcp Err: context canceled"), std::string::npos) << err.message();
  EXPECT_EQ(fake.hits("GET /computeMetadata/v1/instance/zone"), 0);
}

// A Kubernetes API server that accepts and never answers must not hold the resolution beyond
// its context: once the caller's context ends (shutdown, the loader's 2 s), the resolution
// returns at once with the Kubernetes source's failure.
TEST_F(ZoneTest, SilentKubernetesAPIEndsWithTheContext) {
  FakeMetadata fake({});
  SilentServer api;
  PointAt(fake.url());
  Endpoints e = CurrentEndpoints();
  e.kubernetes_api = api.url();
  SetEndpointsForTesting(e);
  setenv("POD_NAME", "p1", 1);
  setenv("POD_NAMESPACE", "ns", 1);
  auto [ctx, cancel] = core::WithCancel(core::Context());
  // Runs on the executor rather than through RunSync, which would block this thread and leave
  // nobody to cancel.
  auto done = boost::asio::co_spawn(core::Executor::Default().executor(),
                                    AvailabilityZone(ctx, logging::NewNoopLogger()),
                                    boost::asio::use_future);
  // Cancelling before the request reaches the server would only repeat the case of a context that
  // ended beforehand.
  ASSERT_TRUE(api.WaitForConnection(std::chrono::seconds(10)));
  cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(3)), std::future_status::ready)
      << "the Kubernetes source went on after its context ended";
  auto [zone, err] = done.get();
  EXPECT_EQ(zone, UnknownAvailabilityZone);
  EXPECT_NE(err.message().find("k8sErr: failed to query k8s api: "), std::string::npos)
      << err.message();
}

TEST(ValidateAZTest, Table) {
  // A true error means refusal. The length limit is exclusive: 127 passes, 128 does not.
  EXPECT_FALSE(ValidateAZ(std::string(127, 'a')));
  EXPECT_EQ(ValidateAZ(std::string(128, 'a')).message(),
            "AZ name length must be < 128, but is 128");
  EXPECT_FALSE(ValidateAZ("US-EAST-1A"));
  EXPECT_EQ(ValidateAZ("us_east_1a").message(),
            "invalid AZ name not matching standard cloud naming: us_east_1a");
  EXPECT_TRUE(ValidateAZ("us.east"));
  EXPECT_TRUE(ValidateAZ(""));
}

}  // namespace
}  // namespace vt::cloudmetadata
