#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kUsage =
    "usage: vellumtide <command> [flags]\n"
    "\n"
    "commands:\n"
    "  agent        run the agent\n"
    "  playground   run a local agent against a temporary account\n"
    "  demo         run the demo\n"
    "  cli, kcmd    admin and test client for any Kafka endpoint\n"
    "  export       write a stored segment file as JSON\n"
    "  discover-az  resolve the availability zone\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  std::fprintf(stderr, "vellumtide: command %s is not available yet\n\n%s", argv[1], kUsage);
  return 1;
}
