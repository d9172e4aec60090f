// One transformation run by the mapping engine beside libjq running the same program on the same
// documents, in one run:
//   root = {"name": this.user.name, "service": this.service, "total": this.cart.total,
//           "amount": this.cart.items.0.qty * this.cart.items.0.price,
//           "slow": this.latency_ms > 10}
//   jq: {name: .user.name, service: .service, total: .cart.total,
//        amount: (.cart.items[0].qty * .cart.items[0].price), slow: (.latency_ms > 10)}
// on 1 KiB events. Ours is MapPart on a message made from the event's bytes, then AsBytes of the
// result; jq's is jv_parse, jq_start/jq_next and jv_dump_string. Both parse, evaluate and write.
// Allocations per message count every operator new of our side. After the runs the ratio of
// messages per second is printed, from the wall time of every timed iteration of each side.
//
// The tree is built with the engine's constructors, as the grammar will build it from the text.

#include <benchmark/benchmark.h>
extern "C" {
#include <jq.h>
#include <jv.h>
}

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/tarquish/mapping/statement.h"
#include "morva/internal/tarquish/query/arithmetic.h"
#include "morva/internal/tarquish/query/literal.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

namespace q = morva::tarquish::query;
namespace m = morva::tarquish::mapping;
using morva::message::Batch;
using morva::message::Part;
using morva::value::Bytes;

constexpr int kEvents = 64;

// The wall time of every timed iteration of one side, for the ratio printed at the end.
struct Timing {
  double ns = 0;
  double iterations = 0;
  double PerMessage() const { return iterations > 0 ? ns / iterations : 0; }
};
Timing g_tarquish, g_jq;

class Timed {
 public:
  Timed(Timing* t, const benchmark::State& state)
      : t_(t), state_(state), start_(std::chrono::steady_clock::now()) {}
  ~Timed() {
    t_->ns +=
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start_).count();
    t_->iterations += static_cast<double>(state_.iterations());
  }

 private:
  Timing* t_;
  const benchmark::State& state_;
  std::chrono::steady_clock::time_point start_;
};

// Events of about 1 KiB whose values differ from one to the next.
const std::vector<std::string>& Events() {
  static const auto* events = [] {
    auto* out = new std::vector<std::string>();
    for (int i = 0; i < kEvents; ++i) {
      std::string s = R"({"timestamp":"2024-05-01T10:00:)" + std::to_string(10 + i % 50) +
                      R"(.123Z","level":"info","service":"svc-)" + std::to_string(i % 7) +
                      R"(","host":"ip-10-0-12-)" + std::to_string(i) +
                      R"(.eu-west-1.compute.internal","user":{"id":)" +
                      std::to_string(228930314431312345LL + i) + R"(,"name":"user )" +
                      std::to_string(i) +
                      R"(","email":"u@example.com","verified":true},"cart":{"items":[{"sku":"A-1",)"
                      R"("qty":)" +
                      std::to_string(1 + i % 5) + R"(,"price":)" + std::to_string(10 + i) +
                      R"(.25},{"sku":"B-2","qty":1,"price":5.5}],)"
                      R"("total":)" +
                      std::to_string(100 + i) +
                      R"(.75,"currency":"EUR"},)"
                      R"("tags":["web","eu","beta"],"latency_ms":)" +
                      std::to_string(i % 20) + R"(.5,"message":")";
      while (s.size() < 1000) s += "order placed after payment authorisation ";
      s += R"("})";
      out->push_back(std::move(s));
    }
    return out;
  }();
  return *events;
}

m::ExecutorPtr Transformation() {
  using Op = q::ArithmeticOperator;
  auto product = q::NewArithmeticExpression(
      {q::NewFieldFunction("cart.items.0.qty"), q::NewFieldFunction("cart.items.0.price")},
      {Op::ArithmeticMul});
  auto slow = q::NewArithmeticExpression(
      {q::NewFieldFunction("latency_ms"), q::NewLiteralFunction("", morva::value::Value::Int(10))},
      {Op::ArithmeticGt});
  auto obj = q::NewMapLiteral({
      {std::string("name"), q::NewFieldFunction("user.name")},
      {std::string("service"), q::NewFieldFunction("service")},
      {std::string("total"), q::NewFieldFunction("cart.total")},
      {std::string("amount"), *product},
      {std::string("slow"), *slow},
  });
  const std::string text =
      R"(root = {"name": this.user.name, "service": this.service, "total": this.cart.total, )"
      R"("amount": this.cart.items.0.qty * this.cart.items.0.price, "slow": this.latency_ms > 10})";
  auto input = morva::tarquish::text::Runes::FromUTF8(text);
  return m::NewExecutor(
      "", input, nullptr,
      {m::NewSingleStatement(input, m::NewJSONAssignment(), std::get<q::FunctionPtr>(*obj))});
}

constexpr const char* kJqProgram =
    "{name: .user.name, service: .service, total: .cart.total, "
    "amount: (.cart.items[0].qty * .cart.items[0].price), slow: (.latency_ms > 10)}";

void BM_Tarquish(benchmark::State& state) {
  const m::ExecutorPtr exec = Transformation();
  const std::vector<std::string>& events = Events();
  std::vector<Bytes> shared;
  for (const std::string& e : events) shared.push_back(Bytes::Copy(e));
  size_t i = 0, bytes = 0;
  const uint64_t before = g_allocations.load();
  const Timed timed(&g_tarquish, state);
  for (auto _ : state) {
    Batch batch({Part(shared[i++ % kEvents])});
    auto out = exec->MapPart(0, batch);
    if (!out.ok() || !out->has_value()) {
      state.SkipWithError(out.ok() ? "deleted" : out.error().message().c_str());
      break;
    }
    Bytes result = (*out)->AsBytes();
    bytes += result.size();
    benchmark::DoNotOptimize(result.data());
  }
  state.counters["allocs_per_msg"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
  state.counters["msgs"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["out_bytes_per_msg"] = static_cast<double>(bytes) / state.iterations();
}
BENCHMARK(BM_Tarquish);

void BM_Jq(benchmark::State& state) {
  jq_state* jq = jq_init();
  if (jq == nullptr || !jq_compile(jq, kJqProgram)) {
    state.SkipWithError("jq could not compile the program");
    return;
  }
  const std::vector<std::string>& events = Events();
  size_t i = 0, bytes = 0;
  {
    const Timed timed(&g_jq, state);
    for (auto _ : state) {
      const std::string& e = events[i++ % kEvents];
      jv in = jv_parse_sized(e.data(), static_cast<int>(e.size()));
      jq_start(jq, in, 0);
      jv result = jq_next(jq);
      if (!jv_is_valid(result)) {
        jv_free(result);
        state.SkipWithError("jq gave no result");
        break;
      }
      jv text = jv_dump_string(result, 0);
      bytes += static_cast<size_t>(jv_string_length_bytes(jv_copy(text)));
      jv_free(text);
      jv rest = jq_next(jq);  // ends the program's output
      jv_free(rest);
    }
  }
  jq_teardown(&jq);
  state.counters["msgs"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["out_bytes_per_msg"] = static_cast<double>(bytes) / state.iterations();
}
BENCHMARK(BM_Jq);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double ours = g_tarquish.PerMessage(), jq = g_jq.PerMessage();
  if (ours > 0 && jq > 0) {
    std::printf("\nratio (both measured in this run, over every timed iteration)\n");
    std::printf("  messages per second, tarquish / libjq: %.2f (goal >= 1.5)\n", jq / ours);
  }
  return 0;
}
