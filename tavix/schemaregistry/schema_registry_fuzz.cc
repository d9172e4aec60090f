// Random relayed HTTP requests: always an HTTP answer, never a crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tavix/schemaregistry/schema_registry.h"

namespace {

struct Env {
  // `sr` holds a reference to the database, so `db` is declared first and destroyed last.
  std::unique_ptr<tavix::store::Database> db;
  std::unique_ptr<tavix::schemaregistry::SchemaRegistry> sr;
  Env() {
    db = std::move(*tavix::store::Database::Open(":memory:"));
    sr = std::move(*tavix::schemaregistry::SchemaRegistry::Open(*db));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One registry serves all inputs of the process, so state left by earlier requests shapes later
  // answers.
  static Env env;
  std::string in(reinterpret_cast<const char*>(data), size);
  streampb::SchemaRegistryRequest req;
  if (!req.ParseFromString(in)) {
    // Method, URL and body separated by newlines.
    size_t a = in.find('\n');
    // For "GET\n/subjects\n{}", a is 3 and b is 13, so the URL is the 9 bytes from offset 4;
    // without a newline the whole input is the method.
    size_t b = a == std::string::npos ? a : in.find('\n', a + 1);
    req.set_http_method(in.substr(0, a));
    if (a != std::string::npos)
      req.set_url(in.substr(a + 1, b == std::string::npos ? b : b - a - 1));
    if (b != std::string::npos) req.set_body(in.substr(b + 1));
  }
  (void)env.sr->Handle("vc", req);
  return 0;
}
