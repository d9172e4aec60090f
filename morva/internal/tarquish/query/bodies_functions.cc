// The built-in functions: readers of the message, its batch, metadata, span and the mapping's
// variables; the marker literals; counters, ranges, seeded random integers, the clock and
// identifiers.

#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/string_view.h"
#include "morva/internal/message/batch.h"
#include "morva/internal/message/part.h"
#include "morva/internal/tarquish/query/builtin_bodies.h"
#include "morva/internal/tarquish/query/literal.h"
#include "morva/internal/tarquish/query/number_ops.h"
#include "morva/internal/tracing/tracing.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/numbers.h"
#include "morva/internal/value/timestamp.h"
#include "pkg/core/utf8.h"

namespace morva::tarquish::query {

using value::FloorDiv;
using value::Kind;
using value::Value;

namespace {

// Null stands for the system clock. The pointer isn't owned, so a clock set here must outlive the
// calls that read it.
std::atomic<vt::core::Clock*> g_clock{nullptr};

// The longest array range may build: beyond it a mapping would hold gigabytes per call site.
constexpr int64_t kMaxRangeLength = 1 << 20;

Error Fmt(std::string text) { return Error(std::move(text)); }

// n bytes from the system's cryptographically secure source.
Error SecureRandom(unsigned char* out, size_t n) {
  if (n == 0) return {};
  // RAND_bytes takes an int count and returns 1 on success. Callers pass small fixed sizes or a
  // length that CheckDataDrivenSize has accepted.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    return Error("the secure random source failed");
  }
  return {};
}

// Without a batch this gives an empty part, so the readers below need no null test of their own.
message::Part CurrentPart(const FunctionContext& ctx) {
  if (ctx.MsgBatch == nullptr) return message::Part();
  return ctx.MsgBatch->Get(ctx.Index);
}

// Describes a function that reads one fixed path. The path is settled when the call site is built;
// only the context changes between calls.
TargetsFn SinglePathTargets(TargetType type, std::vector<std::string> path) {
  return [type, path = std::move(path)](const TargetsContext& ctx) -> TargetsResult {
    std::vector<TargetPath> paths{NewTargetPath(type, path)};
    return {ctx.WithValues(paths), paths};
  };
}

// --- message and batch readers ---

Result<Value> batchIndex(const FunctionContext& ctx) { return Value::Int(ctx.Index); }

Result<Value> batchSize(const FunctionContext& ctx) {
  return Value::Int(ctx.MsgBatch == nullptr ? 0 : static_cast<int64_t>(ctx.MsgBatch->Len()));
}

Result<Value> content(const FunctionContext& ctx) {
  return Value::ByteString(CurrentPart(ctx).AsBytes());
}

Result<Value> errorFn(const FunctionContext& ctx) {
  // The part is held in a local because err may refer into it, and it must stay alive until the
  // message is copied out.
  message::Part p = CurrentPart(ctx);
  const Error& err = p.ErrorGet();
  if (!err) return Value();
  return Value::String(err.message());
}

Result<Value> erroredFn(const FunctionContext& ctx) {
  return Value::Bool(static_cast<bool>(CurrentPart(ctx).ErrorGet()));
}

Result<Value> tracingSpan(const FunctionContext& ctx) {
  message::Part p = CurrentPart(ctx);
  std::optional<tracing::TextMap> tm = tracing::GetSpan(p).TextMap();
  // A span without a text map and one with an empty map both give Value() instead of an empty
  // object.
  if (!tm || tm->empty()) return Value();
  value::Object obj;
  for (auto& [k, v] : *tm) obj.emplace(value::Bytes(k), v);
  return Value::MakeObject(std::move(obj));
}

Result<Value> tracingID(const FunctionContext& ctx) {
  return Value::String(tracing::GetTraceID(CurrentPart(ctx)));
}

// --- markers and throw ---

Result<FunctionPtr> deletedCtor(const ParsedParamsPtr&) {
  // Markers are constant values, so they become literals and not closures that run for each
  // message.
  return NewLiteralFunction("delete", Value::Delete());
}

Result<FunctionPtr> nothingCtor(const ParsedParamsPtr&) {
  return NewLiteralFunction("nothing", Value::Nothing());
}

Result<FunctionPtr> throwCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(std::string why, args->FieldString("why"));
  // The error arises when the closure runs, not here. A mapping that contains throw can therefore
  // be built, and fails only if evaluation reaches the call.
  return ClosureFunction(
      "function throw",
      [why = std::move(why)](const FunctionContext&) -> Result<Value> { return Error(why); });
}

// --- metadata ---

TargetsFn MetaTargets(const std::string& key) {
  std::vector<std::string> path;
  // An empty key leaves the path empty, which targets the metadata as a whole. A key with dots
  // stays one segment.
  if (!key.empty()) path.push_back(key);
  return SinglePathTargets(TargetType::TargetMetadata, std::move(path));
}

Result<FunctionPtr> metadataCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(std::string key, args->FieldString("key"));
  // The choice between whole object and single field is made once, at construction, so the
  // closures don't test the key again.
  if (key.empty()) {
    return ClosureFunction(
        "metadata object",
        [](const FunctionContext& ctx) -> Result<Value> {
          message::Part p = CurrentPart(ctx);
          value::Object obj;
          VT_RETURN_IF_ERROR(p.MetaIterMut([&](std::string_view k, const Value& v) -> Error {
            obj.emplace(value::Bytes(k), v);
            return {};
          }));
          return Value::MakeObject(std::move(obj));
        },
        MetaTargets(key));
  }
  return ClosureFunction(
      "metadata field " + key,
      [key](const FunctionContext& ctx) -> Result<Value> {
        // MetaGet returns a pointer, so the part must outlive the copy made by returning *v.
        message::Part p = CurrentPart(ctx);
        const Value* v = p.MetaGet(key);
        if (v == nullptr) return Value();
        return *v;
      },
      MetaTargets(key));
}

// The text-form readers of meta and root_meta over one message.
Result<Value> MetaStrField(const message::Part& p, const std::string& key) {
  // A missing key gives Value() before any text is asked for. A key whose text is empty gives the
  // same result through the test below, so callers can't tell the two apart.
  if (p.MetaGet(key) == nullptr) return Value();
  std::string s = p.MetaGetStr(key);
  if (s.empty()) return Value();
  return Value::String(std::move(s));
}

Result<Value> MetaStrObject(const message::Part& p) {
  value::Object obj;
  // No test for empty text is made here: an entry that arrives with "" stays in the object, though
  // MetaStrField would give Value() for it.
  VT_RETURN_IF_ERROR(p.MetaIterStr([&](std::string_view k, const std::string& v) -> Error {
    obj.emplace(value::Bytes(k), Value::String(v));
    return {};
  }));
  return Value::MakeObject(std::move(obj));
}

// Shaped like metadata, but values are returned in text form rather than with their stored type.
Result<FunctionPtr> metaCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(std::string key, args->FieldString("key"));
  if (key.empty()) {
    return ClosureFunction(
        "meta object",
        [](const FunctionContext& ctx) -> Result<Value> { return MetaStrObject(CurrentPart(ctx)); },
        MetaTargets(key));
  }
  return ClosureFunction(
      "meta field " + key,
      [key](const FunctionContext& ctx) -> Result<Value> {
        return MetaStrField(CurrentPart(ctx), key);
      },
      MetaTargets(key));
}

Error ErrNoRootMeta() { return Error("root metadata cannot be queried in this context"); }

Result<FunctionPtr> rootMetaCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(std::string key, args->FieldString("key"));
  if (key.empty()) {
    return ClosureFunction(
        "root_meta object",
        [](const FunctionContext& ctx) -> Result<Value> {
          // NewMeta comes with the context of each run, so its absence can only be reported at run
          // time, in both closures.
          if (ctx.NewMeta == nullptr) return ErrNoRootMeta();
          return MetaStrObject(*ctx.NewMeta);
        },
        MetaTargets(key));
  }
  return ClosureFunction(
      "root_meta field " + key,
      [key](const FunctionContext& ctx) -> Result<Value> {
        if (ctx.NewMeta == nullptr) return ErrNoRootMeta();
        return MetaStrField(*ctx.NewMeta, key);
      },
      MetaTargets(key));
}

// --- json ---

// The json function's path segments: split at ".", then "~1" to "." and "~0" to "~" in one pass.
std::vector<std::string> JSONPathSegments(std::string_view path) {
  std::vector<std::string> out;
  // An empty path has no segments and so selects the whole document. Without this return it would
  // yield one empty segment, a lookup of the key "".
  if (path.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view seg = path.substr(start, dot == std::string_view::npos ? dot : dot - start);
    std::string s;
    for (size_t i = 0; i < seg.size(); ++i) {
      // Each escape is consumed with its digit, so its output isn't scanned again: "a~1b.c~0d"
      // gives "a.b" and "c~d", and "~01" gives "~1", not a dot. A tilde before anything else is
      // kept.
      if (seg[i] == '~' && i + 1 < seg.size() && (seg[i + 1] == '1' || seg[i + 1] == '0')) {
        s += seg[i + 1] == '1' ? '.' : '~';
        ++i;
      } else {
        s += seg[i];
      }
    }
    out.push_back(std::move(s));
    // The exit comes after the push, so a trailing dot adds an empty last segment.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// A decimal index with an optional sign; nullopt for anything else.
std::optional<int64_t> ParseIndex(std::string_view s) {
  Result<int64_t> i = value::ParseIntDecimal(s);
  if (!i.ok()) return std::nullopt;
  return *i;
}

// Walks segs[i..] from v; false when the path is absent.
bool WalkJSONPath(const Value& v, const std::vector<std::string>& segs, size_t i, Value* out) {
  // Steps down by pointer, so nothing is copied until the target is found. v must stay alive
  // during the walk.
  const Value* cur = &v;
  for (; i < segs.size(); ++i) {
    const std::string& seg = segs[i];
    // Objects are tested before arrays, so "*" is an ordinary key in an object and a wildcard only
    // in an array.
    if (cur->is(Kind::kObject)) {
      auto it = cur->object().find(std::string_view(seg));
      if (it == cur->object().end()) return false;
      cur = &it->second;
    } else if (cur->is(Kind::kArray)) {
      const value::Array& arr = cur->array();
      if (seg == "*") {
        // A final "*" returns the array itself, and an empty array counts as absent.
        if (i + 1 == segs.size()) {
          if (arr.empty()) return false;
          *out = *cur;
          return true;
        }
        value::Array found;
        // A "*" with segments after it walks the rest from each element and skips those where it
        // is absent. On {"a":[{"b":1},{"c":2},{"b":3}]} the path a.*.b gives [1,3]. A second "*"
        // produces nested arrays.
        for (const Value& e : arr) {
          Value r;
          if (WalkJSONPath(e, segs, i + 1, &r)) found.push_back(std::move(r));
        }
        if (found.empty()) return false;
        *out = Value::MakeArray(std::move(found));
        return true;
      }
      std::optional<int64_t> idx = ParseIndex(seg);
      // ParseIndex accepts a sign, so negatives are refused here. The test must precede the cast,
      // which would turn -1 into a huge index.
      if (!idx || *idx < 0 || static_cast<uint64_t>(*idx) >= arr.size()) return false;
      cur = &arr[static_cast<size_t>(*idx)];
    } else {
      // A scalar with segments still to go means the path is absent.
      return false;
    }
  }
  *out = *cur;
  return true;
}

Result<FunctionPtr> jsonCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(std::string path, args->FieldString("path"));
  // The path is split once for the call site; the closure and its targets each keep a copy of the
  // segments.
  std::vector<std::string> segs = JSONPathSegments(path);
  std::string annotation = "json path `" + SliceToDotPath(segs) + "`";
  return ClosureFunction(
      std::move(annotation),
      [segs](const FunctionContext& ctx) -> Result<Value> {
        message::Part p = CurrentPart(ctx);
        // A document that can't be read as structured data is an error, while a path missing from
        // it gives Value().
        VT_ASSIGN_OR_RETURN(const Value* doc, p.AsStructured());
        Value found;
        if (!WalkJSONPath(*doc, segs, 0, &found)) return Value();
        return value::ISanitize(found);
      },
      SinglePathTargets(TargetType::TargetValue, segs));
}

// --- var ---

Result<FunctionPtr> varCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(std::string name, args->FieldString("name"));
  return ClosureFunction(
      "variable " + name,
      [name](const FunctionContext& ctx) -> Result<Value> {
        // Both failures show up at run time, because variables belong to the run. Unlike a missing
        // json path, a missing variable is an error.
        if (ctx.Vars == nullptr) return Error("variables were undefined");
        auto it = ctx.Vars->find(name);
        if (it == ctx.Vars->end()) return Error("variable '" + name + "' undefined");
        return it->second;
      },
      SinglePathTargets(TargetType::TargetVariable, {name}));
}

// --- count ---

Result<FunctionPtr> countCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(std::string name, args->FieldString("name"));
  // The shared pointer keeps the counters alive as long as the call site. Sites that use the same
  // name on the same counters advance one count.
  std::shared_ptr<Counters> counters = GlobalCounters();
  if (counters == nullptr) return Error("the counters of count are not set up");
  return ClosureFunction("function count",
                         [name, counters](const FunctionContext&) -> Result<Value> {
                           VT_ASSIGN_OR_RETURN(int64_t n, counters->Incr(name));
                           return Value::Int(n);
                         });
}

// --- range ---

Result<FunctionPtr> rangeCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(int64_t start, args->FieldInt64("start"));
  VT_ASSIGN_OR_RETURN(int64_t stop, args->FieldInt64("stop"));
  VT_ASSIGN_OR_RETURN(int64_t step, args->FieldInt64("step"));
  if (step == 0) return Error("step must be greater than or less than 0");
  // A negative step accepts stop equal to start and yields an empty array; a positive step rejects
  // equal bounds below.
  if (step < 0 && stop > start) {
    return Fmt("with negative step arg stop (" + std::to_string(stop) + ") must be <= start (" +
               std::to_string(start) + ")");
  }
  if (step > 0 && start >= stop) {
    return Fmt("with positive step arg start (" + std::to_string(start) + ") must be < stop (" +
               std::to_string(stop) + ")");
  }
  // The distance fits in 64 unsigned bits whatever the signs; the count is distance / |step|.
  uint64_t distance = step > 0 ? static_cast<uint64_t>(stop) - static_cast<uint64_t>(start)
                               : static_cast<uint64_t>(start) - static_cast<uint64_t>(stop);
  // Subtracting from zero in unsigned arithmetic also gives the right magnitude for INT64_MIN,
  // which has no positive int64 counterpart.
  uint64_t magnitude = step > 0 ? static_cast<uint64_t>(step) : 0 - static_cast<uint64_t>(step);
  // For start 10, stop 0 and step -2 the distance is 10 and the magnitude 2, so there are five
  // elements: 10, 8, 6, 4, 2. The stop value is excluded.
  uint64_t count = distance / magnitude;
  if (count > static_cast<uint64_t>(kMaxRangeLength)) {
    return Fmt("range of " + std::to_string(count) + " elements exceeds the limit of " +
               std::to_string(kMaxRangeLength));
  }
  // The array is built by each run, which pays for it: built here, with the call site, a short
  // text could hold any number of them for as long as the mapping lives.
  return ClosureFunction(
      "function range", [start, step, count](const FunctionContext& ctx) -> Result<Value> {
        // The cost is charged before memory is reserved. The product can't overflow because count
        // was capped at construction.
        VT_RETURN_IF_ERROR(ctx.AffordBytes(count * sizeof(Value)));
        value::Array arr;
        arr.reserve(count);
        // start + step * i stays between start and stop, so the unsigned sum never leaves int64.
        for (uint64_t i = 0; i < count; ++i) {
          // Adding a negative step works through unsigned wraparound: from 10 with step -2, i = 3
          // gives 4 after the cast back.
          arr.push_back(Value::Int(static_cast<int64_t>(static_cast<uint64_t>(start) +
                                                        static_cast<uint64_t>(step) * i)));
        }
        return Value::MakeArray(std::move(arr));
      });
}

// --- random_int ---

class randomIntSite {
 public:
  randomIntSite(FunctionPtr seed, int64_t min, int64_t max)
      : seed_(std::move(seed)), min_(min), max_(max) {}

  Result<Value> Draw(const FunctionContext& ctx) {
    // Held for the whole draw: it covers the one-time seeding and each advance of the generator,
    // which isn't thread-safe.
    std::lock_guard<std::mutex> l(mu_);
    // The seed query runs on the first draw, with that call's context, and not again once it
    // succeeds. If it fails, gen_ stays empty and the next call retries.
    if (!gen_) {
      Result<Value> s = seed_->Exec(ctx);
      if (!s.ok()) return Error("failed to seed random number generator: " + s.error().message());
      Result<int64_t> seed = value::IToInt(*s);
      if (!seed.ok()) {
        return Error("failed to seed random number generator: " + seed.error().message());
      }
      // A negative seed wraps to a large unsigned value. Equal seeds start the same engine
      // sequence.
      gen_.emplace(static_cast<uint64_t>(*seed));
    }
    // Both ends are included: min 1 and max 6 give a span of 5, a draw from 0 to 5, and a result
    // from 1 to 6. Equal bounds always return min.
    uint64_t span = static_cast<uint64_t>(max_) - static_cast<uint64_t>(min_);
    std::uniform_int_distribution<uint64_t> dist(0, span);
    return Value::Int(static_cast<int64_t>(static_cast<uint64_t>(min_) + dist(*gen_)));
  }

 private:
  FunctionPtr seed_;
  int64_t min_;
  int64_t max_;
  std::mutex mu_;
  std::optional<std::mt19937_64> gen_;  // guarded by mu_
};

Result<FunctionPtr> randomIntCtor(const ParsedParamsPtr& args) {
  // The seed is kept as an unevaluated query, while the bounds are read now, so a bad range is
  // reported at construction.
  VT_ASSIGN_OR_RETURN(FunctionPtr seed, args->FieldQuery("seed"));
  VT_ASSIGN_OR_RETURN(int64_t min, args->FieldInt64("min"));
  VT_ASSIGN_OR_RETURN(int64_t max, args->FieldInt64("max"));
  // Zero passes this test; only negative values are refused.
  if (min < 0) return Fmt("min (" + std::to_string(min) + ") must be a positive number");
  if (max < min) {
    return Fmt("min (" + std::to_string(min) + ") must be smaller or equal than max (" +
               std::to_string(max) + ")");
  }
  if (max == INT64_MAX) {
    return Fmt("max must be smaller than the max allowed for an int64 (" +
               std::to_string(INT64_MAX) + ")");
  }
  // Copies of the closure share this one site, and with it a single generator and lock. The site
  // itself can't be copied because of its mutex.
  auto site = std::make_shared<randomIntSite>(std::move(seed), min, max);
  return ClosureFunction("function random_int",
                         [site](const FunctionContext& ctx) { return site->Draw(ctx); });
}

// --- time ---

vt::core::WallTime WallNow() { return BuiltinClock().WallNow(); }

// The functions below treat this count as nanoseconds, so WallTime must tick in nanoseconds.
int64_t UnixNanos() { return WallNow().time_since_epoch().count(); }

Result<FunctionPtr> nowCtor(const ParsedParamsPtr&) {
  return ClosureFunction("function now", [](const FunctionContext&) -> Result<Value> {
    // The clock is read once, so that the seconds and the nanosecond remainder describe the same
    // instant.
    int64_t ns = UnixNanos();
    // Rounding down keeps the remainder between 0 and 999,999,999 even before 1970: -1 ns becomes
    // second -1 with 999,999,999 ns, where plain division would leave a negative remainder.
    value::Timestamp t = value::Timestamp::FromUnix(
        FloorDiv(ns, 1'000'000'000), ns - FloorDiv(ns, 1'000'000'000) * 1'000'000'000,
        value::Zone::Local());
    return Value::String(t.FormatRFC3339Nano());
  });
}

// This and the next two readers also round down, so an instant just before the epoch gives -1 and
// not 0.
Result<Value> timestampUnix(const FunctionContext&) {
  return Value::Int(FloorDiv(UnixNanos(), 1'000'000'000));
}
Result<Value> timestampUnixMilli(const FunctionContext&) {
  return Value::Int(FloorDiv(UnixNanos(), 1'000'000));
}
Result<Value> timestampUnixMicro(const FunctionContext&) {
  return Value::Int(FloorDiv(UnixNanos(), 1'000));
}
Result<Value> timestampUnixNano(const FunctionContext&) { return Value::Int(UnixNanos()); }

// --- identifiers ---

Result<Value> uuidV4(const FunctionContext&) {
  unsigned char b[16];
  VT_RETURN_IF_ERROR(SecureRandom(b, sizeof(b)));
  // Replaces the high half of byte 6 with the version, 4, and keeps the low half random: 0xa7
  // becomes 0x47.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // Sets the top two bits of byte 8 to 10, the UUID variant, so its first digit is 8, 9, a or b:
  // 0xff becomes 0xbf.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return Value::String(std::move(out));
}

// Must keep exactly 64 characters, because DefaultNanoid picks one with the low six bits of a
// byte. Each then matches 4 of the 256 byte values, so the choice is even.
constexpr std::string_view kNanoidAlphabet =
    "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

Result<Value> DefaultNanoid(int64_t length) {
  // A length of zero is let through and gives an empty id, unlike in AlphabetNanoid.
  if (length < 0) return Error("negative id length");
  VT_RETURN_IF_ERROR(CheckDataDrivenSize(static_cast<uint64_t>(length), "nanoid length"));
  std::string bytes(static_cast<size_t>(length), '\0');
  VT_RETURN_IF_ERROR(SecureRandom(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()));
  // The random bytes are overwritten in place by the characters they select.
  for (char& c : bytes) c = kNanoidAlphabet[static_cast<unsigned char>(c) & 63];
  return Value::String(std::move(bytes));
}

Result<Value> AlphabetNanoid(const std::vector<std::string>& chars, size_t alphabet_bytes,
                             int64_t length) {
  // At most 255 bytes also means at most 255 entries, so one random byte can reach every index.
  if (chars.empty() || alphabet_bytes > 255) {
    return Error("alphabet must not be empty and contain no more than 255 chars");
  }
  if (length < 1) return Error("size must be positive integer");
  size_t widest = 0;
  // The size check assumes the widest character at every position, so the limit holds whichever
  // characters are drawn.
  for (const std::string& c : chars) widest = std::max(widest, c.size());
  std::optional<uint64_t> need = CheckedMulAdd(static_cast<uint64_t>(length), widest, 0);
  if (!need) return Error("nanoid length exceeds the limit");
  VT_RETURN_IF_ERROR(CheckDataDrivenSize(*need, "nanoid length"));
  // The smallest all-ones mask covering every index; draws past the end are discarded.
  unsigned mask = 1;
  while (mask < chars.size() - 1) mask = (mask << 1) | 1;
  // The starting mask of 1 would waste half the draws on a single character; with 0 every byte
  // selects index 0.
  if (chars.size() == 1) mask = 0;
  std::string out;
  out.reserve(*need);
  unsigned char buf[256];
  int64_t made = 0;
  while (made < length) {
    VT_RETURN_IF_ERROR(SecureRandom(buf, sizeof(buf)));
    for (unsigned char r : buf) {
      unsigned idx = r & mask;
      // With 10 characters the mask grows 1, 3, 7, 15, and draws of 10 to 15 are dropped. Folding
      // them back with a remainder would favour the first characters.
      if (idx >= chars.size()) continue;
      out += chars[idx];
      // Leaves the buffer at the exact length; the outer loop refills it when discards leave the
      // id short.
      if (++made == length) break;
    }
  }
  return Value::String(std::move(out));
}

Result<FunctionPtr> nanoidCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(std::optional<int64_t> length, args->FieldOptionalInt64("length"));
  VT_ASSIGN_OR_RETURN(std::optional<std::string> alphabet, args->FieldOptionalString("alphabet"));
  if (alphabet && !length) {
    return Error("field length must be specified when an alphabet is specified");
  }
  if (!alphabet) {
    // With no alphabet, a missing length becomes 21. A negative one is rejected when the closure
    // runs, not here.
    int64_t n = length.value_or(21);
    return ClosureFunction("function nanoid",
                           [n](const FunctionContext&) { return DefaultNanoid(n); });
  }
  std::vector<std::string> chars;
  for (size_t i = 0; i < alphabet->size();) {
    // Splits by code point so that a multi-byte character is drawn whole. Repeated characters are
    // kept, and so come up more often.
    vt::core::DecodedRune r = vt::core::DecodeRune(*alphabet, i);
    chars.push_back(alphabet->substr(i, r.len));
    i += r.len;
  }
  size_t bytes = alphabet->size();
  int64_t n = *length;
  return ClosureFunction("function nanoid", [chars, bytes, n](const FunctionContext&) {
    return AlphabetNanoid(chars, bytes, n);
  });
}

// The 20 bytes of a KSUID as 27 base62 digits (0-9, A-Z, a-z), by long division.
std::string KSUIDText(const unsigned char raw[20]) {
  static constexpr char kDigits[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  uint32_t parts[5];
  for (int i = 0; i < 5; ++i) {
    // Loads the bytes as five 32-bit words, most significant first, the order the division below
    // needs.
    parts[i] = (uint32_t{raw[4 * i]} << 24) | (uint32_t{raw[4 * i + 1]} << 16) |
               (uint32_t{raw[4 * i + 2]} << 8) | uint32_t{raw[4 * i + 3]};
  }
  char out[27];
  // Each pass divides the whole 160-bit number by 62 and writes the remainder as the next digit
  // from the right. 62^27 exceeds 2^160, so 27 digits suffice, and small numbers keep leading
  // zeros. The number 63 ends in "11".
  for (int pos = 26; pos >= 0; --pos) {
    uint64_t rem = 0;
    for (uint32_t& p : parts) {
      // rem is below 62, so the quotient of acc by 62 fits in 32 bits and the cast loses nothing.
      uint64_t acc = (rem << 32) | p;
      p = static_cast<uint32_t>(acc / 62);
      rem = acc % 62;
    }
    out[pos] = kDigits[rem];
  }
  return std::string(out, 27);
}

Result<Value> ksuid(const FunctionContext&) {
  unsigned char raw[20];
  // Seconds are counted from Unix second 1,400,000,000, then reduced to 32 bits by the cast below.
  int64_t secs = FloorDiv(UnixNanos(), 1'000'000'000) - 1'400'000'000;
  uint32_t ts = static_cast<uint32_t>(secs);
  // The time goes first with its high byte leading. With digits in ASCII order and a fixed length,
  // ids from different seconds compare bytewise in time order until the 32-bit count wraps.
  raw[0] = static_cast<unsigned char>(ts >> 24);
  raw[1] = static_cast<unsigned char>(ts >> 16);
  raw[2] = static_cast<unsigned char>(ts >> 8);
  raw[3] = static_cast<unsigned char>(ts);
  VT_RETURN_IF_ERROR(SecureRandom(raw + 4, 16));
  return Value::String(KSUIDText(raw));
}

}  // namespace

vt::core::Clock& BuiltinClock() {
  // The acquire load pairs with the release store in SetBuiltinClock, so a thread that sees a new
  // clock also sees it fully constructed.
  vt::core::Clock* c = g_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : vt::core::SystemClock();
}

// Passing null brings back the system clock.
void SetBuiltinClock(vt::core::Clock* clock) { g_clock.store(clock, std::memory_order_release); }

Result<int64_t> Counters::Incr(std::string_view name) {
  {
    // The common case, a name already present, needs only the shared lock, because the increment
    // itself is atomic. Callers can thus count side by side.
    std::shared_lock<std::shared_mutex> l(mu_);
    auto it = counts_.find(absl::string_view(name.data(), name.size()));
    if (it != counts_.end()) return it->second->fetch_add(1, std::memory_order_relaxed) + 1;
  }
  std::unique_lock<std::shared_mutex> l(mu_);
  // Looks again under the exclusive lock, as another thread may have added the name after the
  // shared lock was released.
  auto it = counts_.find(absl::string_view(name.data(), name.size()));
  if (it == counts_.end()) {
    // The caps apply only to new names; existing counters go on counting when the table is full.
    if (counts_.size() >= kMaxNames || name_bytes_ + name.size() > kMaxNameBytes) {
      return Error("count: too many counters (at most " + std::to_string(kMaxNames) + " names of " +
                   std::to_string(kMaxNameBytes) + " bytes in all)");
    }
    // Each counter sits behind its own pointer, since an atomic can be neither copied nor moved.
    it = counts_.emplace(std::string(name), std::make_unique<std::atomic<int64_t>>(0)).first;
    name_bytes_ += name.size();
  }
  // fetch_add returns the old value, so adding 1 makes a new counter start at 1. Concurrent
  // callers each get a different number.
  return it->second->fetch_add(1, std::memory_order_relaxed) + 1;
}

// Two tables are filled. Functions in the first take no arguments and run directly on the context;
// those in the second are constructors that read parsed arguments once and return the function to
// run. With map semantics, emplace leaves a name that is already present unchanged.
void AddFunctionBodies(Bodies& b) {
  b.simpleFunctions.emplace("batch_index", batchIndex);
  b.simpleFunctions.emplace("batch_size", batchSize);
  b.simpleFunctions.emplace("content", content);
  b.simpleFunctions.emplace("error", errorFn);
  b.simpleFunctions.emplace("errored", erroredFn);
  b.simpleFunctions.emplace("tracing_span", tracingSpan);
  b.simpleFunctions.emplace("tracing_id", tracingID);
  b.simpleFunctions.emplace("timestamp_unix", timestampUnix);
  b.simpleFunctions.emplace("timestamp_unix_milli", timestampUnixMilli);
  b.simpleFunctions.emplace("timestamp_unix_micro", timestampUnixMicro);
  b.simpleFunctions.emplace("timestamp_unix_nano", timestampUnixNano);
  b.simpleFunctions.emplace("uuid_v4", uuidV4);
  b.simpleFunctions.emplace("ksuid", ksuid);

  b.functions.emplace("deleted", deletedCtor);
  b.functions.emplace("nothing", nothingCtor);
  b.functions.emplace("throw", throwCtor);
  b.functions.emplace("metadata", metadataCtor);
  b.functions.emplace("meta", metaCtor);
  b.functions.emplace("root_meta", rootMetaCtor);
  b.functions.emplace("json", jsonCtor);
  b.functions.emplace("var", varCtor);
  b.functions.emplace("count", countCtor);
  b.functions.emplace("range", rangeCtor);
  b.functions.emplace("random_int", randomIntCtor);
  b.functions.emplace("now", nowCtor);
  b.functions.emplace("nanoid", nanoidCtor);
}

}  // namespace morva::tarquish::query
