// The compression methods compress and decompress, and the counter function.

#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "morva/internal/impl/pure/algorithms.h"
#include "morva/internal/impl/pure/mapping_plugins.h"
#include "morva/internal/value/coerce.h"
#include "morva/public/tarquish/environment.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::pure {
namespace {

namespace tq = ::morva::pub::tarquish;
using value::Value;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

// One call site's count. Evaluations are serialised; one that would re-enter the same instance
// from its own min, max or set query (a named map holding this very call) fails instead of
// waiting on itself.
class Counter {
 public:
  // The queries are stored and not run here. min and max are resolved on the first call to Next,
  // when there is a message context to run them in.
  Counter(tq::ExecFunction min, tq::ExecFunction max, std::optional<tq::ExecFunction> set)
      : min_(std::move(min)), max_(std::move(max)), set_(std::move(set)) {}

  // Returns the next count, or an error if this thread is already inside the same counter. Other
  // threads wait their turn on the mutex.
  Result<Value> Next(const tq::ExecContext& ctx) {
    // Checked before the lock, since a std::mutex must not be locked again by the thread that
    // holds it. Reading without the lock is enough: a thread's own id can have been stored only by
    // that thread, and the default id matches no running thread.
    if (owner_.load(std::memory_order_acquire) == std::this_thread::get_id()) {
      return Error("counter cannot be resolved from within its own arguments");
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Stored once the lock is held and cleared before it is released. Cleared after the release,
    // it could wipe out the id of the thread that took the lock next.
    owner_.store(std::this_thread::get_id(), std::memory_order_release);
    Result<Value> out = NextLocked(ctx);
    owner_.store(std::thread::id(), std::memory_order_release);
    return out;
  }

 private:
  // Needs mu_ held. The min, max and set queries run under it as well, so a slow query holds back
  // other callers of this counter.
  Result<Value> NextLocked(const tq::ExecContext& ctx) {
    // An empty current_ means that the bounds are not resolved yet. It is filled in after both
    // have passed their checks, so if either fails, the next call resolves both again.
    if (!current_) {
      Result<int64_t> mn = ctx.ExecToInt64(min_);
      if (!mn.ok()) return Errorf("failed to resolve min argument: %w", mn.error());
      // Zero is accepted: the count then stands at -1 before the first call, which yields 0.
      if (*mn < 0) return Errorf("min argument must be >0, got %v", *mn);
      Result<int64_t> mx = ctx.ExecToInt64(max_);
      if (!mx.ok()) return Errorf("failed to resolve max argument: %w", mx.error());
      // max has to be greater than min, so a counter has at least two values to go through.
      if (*mx < 0 || *mx <= *mn) return Errorf("max argument must be >0 and >min, got %v", *mx);
      min_value_ = *mn;
      max_value_ = *mx;
      // current_ holds the value last yielded, so one below min makes the first increment yield
      // min. As min is at least 0, the subtraction cannot overflow.
      current_ = min_value_ - 1;
    }
    // set runs on every call, before the increment. A deletion rewinds and then falls through to
    // the increment, so min is yielded; nothing falls through unchanged; null returns the current
    // value without moving it; a number is stored and returned as it is.
    if (set_) {
      Result<Value> v = ctx.Exec(*set_);
      if (!v.ok()) return Errorf("failed to resolve set argument: %w", v.error());
      if (tq::IsExecResultDelete(*v)) {
        current_ = min_value_ - 1;
      } else if (tq::IsExecResultNothing(*v)) {
        // Incremented below.
      } else if (v->is_null()) {
        return Value::Int(*current_);
      } else {
        Result<int64_t> i = value::IGetInt(*v);
        if (!i.ok()) return Errorf("failed to resolve set argument: %w", i.error());
        // The increment is skipped for this call and goes on from here on the next: a set of 0
        // yields 0 now and 1 afterwards.
        current_ = *i;
        return Value::Int(*i);
      }
    }
    // Counting alone does not leave current_ at the largest int64, because reaching max rewinds
    // it. A set query can put it there, and adding 1 would then overflow, so the value stays at
    // the limit.
    const int64_t next = *current_ == std::numeric_limits<int64_t>::max()
                             ? std::numeric_limits<int64_t>::max()
                             : *current_ + 1;
    // max itself is yielded, and the rewind shows on the following call. With min 1 and max 3,
    // next takes the values 1, 2, 3, 1, and current_ is 0 after the 3.
    current_ = next >= max_value_ ? min_value_ - 1 : next;
    return Value::Int(next);
  }

  const tq::ExecFunction min_;
  const tq::ExecFunction max_;
  const std::optional<tq::ExecFunction> set_;
  std::mutex mu_;
  // Holds the default id while no evaluation is running. It is atomic because Next reads it
  // without the lock.
  std::atomic<std::thread::id> owner_{};
  std::optional<int64_t> current_;
  // Meaningful once current_ has a value. The bounds are kept for the life of the counter, so
  // queries that depend on the message count with their first results.
  int64_t min_value_ = 0;
  int64_t max_value_ = 0;
};

}  // namespace

// Registers compress, decompress and counter in that order. The first failure is returned and the
// registrations after it do not take place.
Error RegisterCompressionAndCounter() {
  // The gzip example can be checked by hand: the sentence has 32 characters, so 1000 copies with
  // 999 blanks between them make 32000 + 999 = 32999, the a_len shown.
  auto compress = tq::NewPluginSpec();
  compress->Category("Encoding and Encryption")
      .Description("Compresses a string or byte array value according to a specified algorithm.")
      .Param(tq::NewStringParam("algorithm")
                 .Description("One of `flate`, `gzip`, `pgzip`, `lz4`, `snappy`, `zlib`, `zstd`."))
      .Param(tq::NewInt64Param("level")
                 .Description("The level of compression to use. May not be applicable to all "
                              "algorithms.")
                 .Default(Value::Int(-1)))
      .Example("",
               "let long_content = range(0, 1000).map_each(content()).join(\" \")\nroot.a_len = "
               "$long_content.length()\nroot.b_len = $long_content.compress(\"gzip\").length()\n",
               {{"hello world this is some content", R"({"a_len":32999,"b_len":160})"}})
      .Example("", "root.compressed = content().bytes().compress(\"lz4\").encode(\"base64\")",
               {{"hello world I love space",
                 R"({"compressed":"BCJNGEBAwBgAAIBoZWxsbyB3b3JsZCBJIGxvdmUgc3BhY2UAAAAA"})"}});
  // The outer function runs when the method is constructed and reads the parameters once. An
  // unknown algorithm is therefore reported there, and the inner function, which runs for each
  // value, has just the chosen compressor and level to apply.
  VT_RETURN_IF_ERROR(tq::RegisterMethodV2(
      "compress", compress, [](const tq::ParsedParams& p) -> Result<tq::Method> {
        Result<int64_t> level = p.GetInt64("level");
        if (!level.ok()) return level.error();
        Result<std::string> alg = p.GetString("algorithm");
        if (!alg.ok()) return alg.error();
        Result<CompressFunc> fn = strToCompressFunc(*alg);
        if (!fn.ok()) return fn.error();
        const int64_t lvl = *level;
        return tq::BytesMethod([fn = *fn, lvl](const value::Bytes& b) -> Result<Value> {
          Result<std::string> out = fn(lvl, b.view());
          if (!out.ok()) return out.error();
          // The result is a byte string, as compressed data need not be valid text. out is moved
          // from here and must not be used afterwards.
          return Value::ByteString(value::Bytes::Adopt(std::move(*out)));
        });
      }));

  // The examples feed on the lz4 output shown for compress, so the two sets of documentation have
  // to change together.
  auto decompress = tq::NewPluginSpec();
  decompress->Category("Encoding and Encryption")
      .Description(
          "Decompresses a string or byte array value according to a specified algorithm. The "
          "result of decompression is a byte array.")
      .Param(tq::NewStringParam("algorithm")
                 .Description("One of `gzip`, `pgzip`, `zlib`, `bzip2`, `flate`, `snappy`, "
                              "`lz4`, `zstd`."))
      .Example("", "root = this.compressed.decode(\"base64\").decompress(\"lz4\")",
               {{R"({"compressed":"BCJNGEBAwBgAAIBoZWxsbyB3b3JsZCBJIGxvdmUgc3BhY2UAAAAA"})",
                 "hello world I love space"}})
      .Example(
          "Use the `.string()` method in order to coerce the result into a string, this "
          "makes it possible to place the data within a JSON document without automatic "
          "base64 encoding.",
          "root.result = this.compressed.decode(\"base64\").decompress(\"lz4\").string()",
          {{R"({"compressed":"BCJNGEBAwBgAAIBoZWxsbyB3b3JsZCBJIGxvdmUgc3BhY2UAAAAA"})",
            R"({"result":"hello world I love space"})"}});
  // Has the same two stages as compress, but no level. An unknown algorithm fails at construction,
  // while damaged input fails for the value at hand.
  VT_RETURN_IF_ERROR(tq::RegisterMethodV2(
      "decompress", decompress, [](const tq::ParsedParams& p) -> Result<tq::Method> {
        Result<std::string> alg = p.GetString("algorithm");
        if (!alg.ok()) return alg.error();
        Result<DecompressFunc> fn = strToDecompressFunc(*alg);
        if (!fn.ok()) return fn.error();
        return tq::BytesMethod([fn = *fn](const value::Bytes& b) -> Result<Value> {
          Result<std::string> out = fn(b.view());
          if (!out.ok()) return out.error();
          return Value::ByteString(value::Bytes::Adopt(std::move(*out)));
        });
      }));

  // In the doggos example the if has no else, so a woof resolves to nothing and counts 1, then 2.
  // The meow sets 0 and yields it, and the next woof counts up from there to 1.
  auto counter = tq::NewPluginSpec();
  counter->Experimental()
      .Category("General")
      .Description(
          "Returns a non-negative integer that increments each time it is resolved, yielding the "
          "minimum (`1` by default) as the first value. Each instantiation of `counter` has its "
          "own independent count. Once the maximum integer (or `max` argument) is reached the "
          "counter resets back to the minimum.")
      .Param(tq::NewQueryParam("min", true)
                 .Description("The minimum value of the counter, this is the first value that "
                              "will be yielded. If this parameter is dynamic it will be resolved "
                              "only once during the lifetime of the mapping.")
                 .Default(Value::Int(1)))
      .Param(tq::NewQueryParam("max", true)
                 .Description("The maximum value of the counter, once this value is yielded "
                              "the counter will reset back to the min. If this parameter is "
                              "dynamic it will be resolved only once during the lifetime of the "
                              "mapping.")
                 .Default(Value::Uint(uint64_t{std::numeric_limits<int64_t>::max()})))
      .Param(tq::NewQueryParam("set", false)
                 .Description("An optional mapping that when specified will be executed each "
                              "time the counter is resolved. When this mapping resolves to a "
                              "non-negative integer value it will cause the counter to reset to "
                              "this value and yield it. If this mapping is omitted or doesn't "
                              "resolve to anything then the counter will increment and yield "
                              "the value as normal. If this mapping resolves to `null` then the "
                              "counter is not incremented and the current value is yielded. If "
                              "this mapping resolves to a deletion then the counter is reset to "
                              "the `min` value.")
                 .Optional())
      .ExampleNotTested("", "root.id = counter()", {{"{}", R"({"id":1})"}, {"{}", R"({"id":2})"}})
      .ExampleNotTested(
          "It's possible to increment a counter multiple times within a single mapping "
          "invocation using a map.",
          "map foos {\n  root = counter()\n}\n\nroot.meow_id = null.apply(\"foos\")\n"
          "root.woof_id = null.apply(\"foos\")",
          {{"{}", R"({"meow_id":1,"woof_id":2})"}, {"{}", R"({"meow_id":3,"woof_id":4})"}})
      .ExampleNotTested(
          "By specifying an optional `set` parameter it is possible to dynamically reset the "
          "counter based on input data.",
          "root.consecutive_doggos = counter(min: 1, set: if !this.sound.lowercase().contains("
          "\"woof\") { 0 })",
          {{R"({"sound":"woof woof"})", R"({"consecutive_doggos":1})"},
           {R"({"sound":"WOOF"})", R"({"consecutive_doggos":2})"},
           {R"({"sound":"meow"})", R"({"consecutive_doggos":0})"},
           {R"({"sound":"woof"})", R"({"consecutive_doggos":1})"}})
      .ExampleNotTested(
          "The `set` parameter can also be utilized to peek at the counter without mutating it "
          "by returning `null`.",
          "root.things = counter(set: if this.id == null { null })",
          {{R"({"id":"a"})", R"({"things":1})"},
           {R"({"id":"b"})", R"({"things":2})"},
           {R"({"what":"just checking"})", R"({"things":2})"},
           {R"({"id":"c"})", R"({"things":3})"}});
  // This function runs once for each construction of a call, which is what gives every call site
  // its own count. A counter() written once inside a named map is one site, so two applies of that
  // map share it and yield 1 and 2.
  return tq::RegisterAdvancedFunction(
      "counter", counter, [](const tq::ParsedParams& p) -> Result<tq::AdvancedFunction> {
        Result<tq::ExecFunction> mn = p.GetQuery("min");
        if (!mn.ok()) return mn.error();
        Result<tq::ExecFunction> mx = p.GetQuery("max");
        if (!mx.ok()) return mx.error();
        // An absent set comes through as an empty optional and not as an error, and the counter
        // then increments on each call.
        Result<std::optional<tq::ExecFunction>> set = p.GetOptionalQuery("set");
        if (!set.ok()) return set.error();
        // Counter holds a mutex and cannot be copied, whereas the function that captures it can
        // be. The shared pointer lets copies of that function advance one count.
        auto c = std::make_shared<Counter>(std::move(*mn), std::move(*mx), std::move(*set));
        return tq::AdvancedFunction(
            [c](const tq::ExecContext& ctx) -> Result<Value> { return c->Next(ctx); });
      });
}

}  // namespace morva::impl::pure
