// A preloaded library that turns fsync and fdatasync into no-ops, for measuring what the syncs
// of file:// buckets cost: a benchmark runs once as it is and once with
//   LD_PRELOAD=build/default/bench/nosync/libvt_nosync.so VT_NOSYNC_PROGRAMS=vellumtide,...
// Only processes whose program name is in VT_NOSYNC_PROGRAMS (comma-separated) skip their
// syncs, so a control plane started beside the agent keeps its own.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>

#include <string_view>

extern "C" char* program_invocation_short_name;

namespace {

bool Skipping() {
  static const bool skip = [] {
    const char* list = getenv("VT_NOSYNC_PROGRAMS");
    if (list == nullptr) return false;
    std::string_view names(list), self(program_invocation_short_name);
    while (!names.empty()) {
      size_t comma = names.find(',');
      if (names.substr(0, comma) == self) return true;
      if (comma == std::string_view::npos) break;
      names.remove_prefix(comma + 1);
    }
    return false;
  }();
  return skip;
}

using SyncFn = int (*)(int);

SyncFn Real(const char* name) { return reinterpret_cast<SyncFn>(dlsym(RTLD_NEXT, name)); }

}  // namespace

extern "C" int fsync(int fd) {
  if (Skipping()) return 0;
  static const SyncFn real = Real("fsync");
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  if (Skipping()) return 0;
  static const SyncFn real = Real("fdatasync");
  return real(fd);
}
