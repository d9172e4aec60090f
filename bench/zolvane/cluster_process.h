// Helpers of the client benchmarks that run librdkafka's mock cluster in a child process, so
// that the CPU the benchmark process uses is the clients'.

#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "zolvane/testing/mock_cluster.h"

namespace zolvane::bench {

// The page faults this process has taken (the cluster's child is not counted).
inline long minorFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt + ru.ru_majflt;
}

// "a:1,b:2" -> {"a:1", "b:2"}.
inline std::vector<std::string> splitSeeds(const std::string& seeds) {
  std::vector<std::string> out;
  for (size_t at = 0; at <= seeds.size();) {
    size_t comma = seeds.find(',', at);
    if (comma == std::string::npos) comma = seeds.size();
    out.push_back(seeds.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

// A mock cluster of three brokers in a child process, forked before this process starts a
// thread. setup runs in the child once the cluster is up (topics, records) and answers whether
// it succeeded; the cluster then serves until the process is ended.
class ClusterProcess {
 public:
  explicit ClusterProcess(const std::function<bool(zolvane::testing::MockCluster&)>& setup) {
    int up[2];
    int down[2];
    if (pipe(up) != 0 || pipe(down) != 0) {
      std::perror("pipe");
      std::exit(1);
    }
    child_ = fork();
    if (child_ < 0) {
      std::perror("fork");
      std::exit(1);
    }
    if (child_ == 0) {
      close(up[0]);
      close(down[1]);
      auto mc = zolvane::testing::MockCluster::Start(3);
      std::string line;
      if (!mc.ok()) {
        std::fprintf(stderr, "mock cluster: %s\n", mc.error().message().c_str());
      } else if (setup(**mc)) {
        line = (*mc)->BootstrapServers();
      }
      line += "\n";
      (void)!write(up[1], line.data(), line.size());
      close(up[1]);
      char b;
      while (read(down[0], &b, 1) > 0) {
      }
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    char b;
    while (read(up[0], &b, 1) == 1 && b != '\n') seeds_ += b;
    close(up[0]);
    if (seeds_.empty()) {
      std::fprintf(stderr, "the cluster process did not start\n");
      std::exit(1);
    }
    keepAlive_ = down[1];
  }
  ClusterProcess(const ClusterProcess&) = delete;
  ClusterProcess& operator=(const ClusterProcess&) = delete;
  // Ends the child and waits for it.
  ~ClusterProcess() {
    close(keepAlive_);
    int status = 0;
    waitpid(child_, &status, 0);
  }
  const std::string& seeds() const { return seeds_; }

 private:
  pid_t child_ = -1;
  int keepAlive_ = -1;
  std::string seeds_;
};

}  // namespace zolvane::bench
