// A loop of pkg/blob azblob PutBlob calls into one container, MORVA_BENCH_IN_FLIGHT (64) at
// once: `putblob_bench ENDPOINT CONTAINER COUNT SIZE` with the emulator account's endpoint
// ("http://127.0.0.1:PORT/devstoreaccount1"). Prints blobs/s and MB/s. run.sh runs it beside the
// azure_blob_storage output and the npm SDK.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "pkg/blob/azblob/client.h"
#include "pkg/core/executor.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uploads one body under count different names from a set of coroutines that share this state, and
// times the whole loop. main creates the container, fills in the fields and spawns the workers;
// each claims indexes from next until they run out, and the last to finish sets done, on which
// main waits. The state and the client live on main's stack, so main has to wait for done before
// it returns. A failed upload is counted without stopping the loop and makes the exit status 1.
struct Shared {
  vt::blob::azblob::Client* client;
  std::string container, body;
  int64_t count = 0;
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> failures{0};
  std::atomic<int> left{0};
  std::promise<void> done;
};

vt::core::Task<void> Worker(Shared* s) {
  for (;;) {
    // Each index goes to one worker. With a count of 3 and two workers, 0, 1 and 2 become blobs,
    // and the claims of 3 and 4 end the workers.
    int64_t i = s->next.fetch_add(1);
    if (i >= s->count) break;
    vt::blob::azblob::PutOptions opts;
    std::string name = "loop-" + std::to_string(i) + ".bin";
    vt::core::Context ctx = vt::core::Context::Background();
    vt::core::Error err = co_await s->client->PutBlob(ctx, s->container, name, s->body, opts);
    if (err) s->failures.fetch_add(1);
  }
  // fetch_sub returns the value before the subtraction, so only the last worker sees 1 and the
  // promise is set once.
  if (s->left.fetch_sub(1) == 1) s->done.set_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s ENDPOINT CONTAINER COUNT SIZE\n", argv[0]);
    return 2;
  }
  const char* inflight_env = std::getenv("MORVA_BENCH_IN_FLIGHT");
  int in_flight = inflight_env ? std::atoi(inflight_env) : 64;
  vt::blob::azblob::ClientOptions o;
  o.account = "devstoreaccount1";
  o.key =
      "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
  o.endpoint = argv[1];
  vt::blob::azblob::Client client(o);
  Shared s;
  s.client = &client;
  s.container = argv[2];
  s.count = std::atoll(argv[3]);
  s.body.assign(static_cast<size_t>(std::atoll(argv[4])), 'x');
  if (vt::core::Error e =
          vt::core::RunSync(client.CreateContainer(vt::core::Context::Background(), s.container))) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  // Has to be set before the first Spawn, since a worker may finish while others are still being
  // started.
  s.left = in_flight;
  Clock::time_point start = Clock::now();
  for (int i = 0; i < in_flight; ++i) vt::core::Spawn(Worker(&s));
  s.done.get_future().wait();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "pkg/blob PutBlob loop: %lld blobs of %zu bytes, %d in flight: %.0f blobs/s, %.1f MB/s, "
      "%lld failures\n",
      static_cast<long long>(s.count), s.body.size(), in_flight, s.count / secs,
      s.count * static_cast<double>(s.body.size()) / secs / 1e6,
      static_cast<long long>(s.failures.load()));
  return s.failures.load() == 0 ? 0 : 1;
}
