// The number methods: exact-width casts, abs, pow, the trigonometric methods and pi.

#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "morva/internal/impl/pure/mapping_plugins.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/type.h"
#include "morva/public/tarquish/environment.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::pure {
namespace {

namespace tq = ::morva::pub::tarquish;
using value::Kind;
using value::Value;
using vt::core::Error;
using vt::core::Result;

// Registers the number methods and the pi function. Registration pairs a spec, which holds the
// help text and examples, with a constructor that receives the parsed parameters and hands back
// the method to run on a target value. Casts leave parsing and range limits to the value::
// coercion functions, and the code here decides which kind of Value carries the result. Failures
// travel as Result errors, and the first failed registration ends the sequence.
constexpr const char* kCategory = "Number Manipulation";

using Cast = std::function<Result<Value>(const Value&)>;

// Adapts a coercion to integer type T into a Cast. The result is stored as a 64-bit integer of the
// same signedness, so int8 and int64 both end in Value::Int. That widening can't change the
// number, so conv alone must reject whatever does not fit T.
template <class T>
Cast Widened(Result<T> (*conv)(const Value&)) {
  return [conv](const Value& v) -> Result<Value> {
    Result<T> r = conv(v);
    if (!r.ok()) return r.error();
    if constexpr (std::is_signed_v<T>) {
      return Value::Int(static_cast<int64_t>(*r));
    } else {
      return Value::Uint(static_cast<uint64_t>(*r));
    }
  };
}

// is_signed affects only the documented example; the conversion is wholly in cast. For the input d
// of -12 a signed cast returns -12, while an unsigned one fails and .catch(0) in the example
// mapping supplies 0. hex_in is quoted into a JSON string, hex_out is the number expected for it.
Error RegisterIntMethod(const std::string& name, const std::string& long_name,
                        const std::string& hex_in, const std::string& hex_out, Cast cast,
                        bool is_signed) {
  auto spec = tq::NewPluginSpec();
  spec->Category(kCategory)
      .Description(vt::core::Sprintf(
          "\nConverts a numerical type into a %s, this is for advanced use cases where a "
          "specific data type is needed for a given component (such as a SQL driver).\n\nIf "
          "the value is a string then an attempt will be made to parse it as a %s. If the "
          "target value exceeds the capacity of an integer or contains decimal values then "
          "this method will throw an error. In order to convert a floating point number "
          "containing decimals first use [`.round()`](#round) on the value first.\n\nThe "
          "`%s` method is useful when a component needs this exact type.",
          long_name, long_name, name))
      .Example(
          "",
          "\nroot.a = this.a." + name + "()\nroot.b = this.b.round()." + name +
              "()\nroot.c = this.c." + name + "()\nroot.d = this.d." + name + "().catch(0)\n",
          {{R"({"a":12,"b":12.34,"c":"12","d":-12})",
            is_signed ? R"({"a":12,"b":12,"c":12,"d":-12})" : R"({"a":12,"b":12,"c":12,"d":0})"}})
      .Example("", "\nroot = this." + name + "()\n", {{"\"" + hex_in + "\"", hex_out}});
  return tq::RegisterMethodV2(name, spec, [cast](const tq::ParsedParams&) -> Result<tq::Method> {
    return tq::Method(cast);
  });
}

// The shortest text that reads back as the same 32-bit float: the cast keeps that precision.
// A whole value is a float of its exact value instead: number text such as "1e+08" reads as
// an integer nowhere, so the integer casts could not take it, and widening it loses nothing.
Value Float32Value(float f) {
  // NaN needs the explicit finiteness test because it never compares equal to itself and would
  // otherwise be written out as text. Infinity and whole values such as 3.0f also leave here as
  // doubles.
  if (!std::isfinite(f) || std::trunc(f) == f) return Value::Float(static_cast<double>(f));
  char buf[64];
  // Without a format argument std::to_chars writes the shortest text that round-trips, so 0.1f
  // gives 0.1, where widening to double would show 0.10000000149011612. That text is far shorter
  // than the buffer, and no terminating zero is written, so the length has to come from r.ptr.
  std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), f);
  return Value::Number(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// Keeps floats as floats and integers as integers. Whatever is neither after ISanitize falls
// through to the type error, which is given the original target rather than the sanitized value.
Result<Value> Abs(const Value& target) {
  const Value v = value::ISanitize(target);
  if (v.is(Kind::kFloat)) return Value::Float(std::fabs(v.float_value()));
  if (v.is(Kind::kInt)) {
    const int64_t i = v.int_value();
    if (i >= 0) return v;
    // The int64 range reaches -9223372036854775808 but stops at 9223372036854775807, so negating
    // the minimum would overflow, which is undefined for signed integers. This test has to stay
    // ahead of the negation.
    if (i == std::numeric_limits<int64_t>::min()) {
      return Value::Uint(static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    }
    return Value::Int(-i);
  }
  return value::NewTypeError(target, {value::TNumber, value::TInt});
}

// Wraps a finished method as a constructor for methods without arguments: the parameters are
// ignored and each construction gets a copy of m.
tq::MethodConstructorV2 Fixed(tq::Method m) {
  return [m = std::move(m)](const tq::ParsedParams&) -> Result<tq::Method> { return m; };
}

}  // namespace

Error RegisterNumberMethods() {
  // One integer cast per row. hex_in has to fit the row's type for its example to hold: 0xDEADBEEF
  // is 3735928559, above the int32 maximum of 2147483647, so the int32 row uses 0xDEAD, which is
  // 57005.
  struct IntCast {
    const char* name;
    const char* long_name;
    const char* hex_in;
    const char* hex_out;
    Cast cast;
    bool is_signed;
  };
  const IntCast casts[] = {
      {"int64", "64-bit signed integer", "0xDEADBEEF", "3735928559", Widened(&value::IToInt), true},
      {"int32", "32-bit signed integer", "0xDEAD", "57005", Widened(&value::IToInt32), true},
      {"int16", "16-bit signed integer", "0xDE", "222", Widened(&value::IToInt16), true},
      {"int8", "8-bit signed integer", "0xD", "13", Widened(&value::IToInt8), true},
      {"uint64", "64-bit unsigned integer", "0xDEADBEEF", "3735928559", Widened(&value::IToUint),
       false},
      {"uint32", "32-bit unsigned integer", "0xDEAD", "57005", Widened(&value::IToUint32), false},
      {"uint16", "16-bit unsigned integer", "0xDE", "222", Widened(&value::IToUint16), false},
      {"uint8", "8-bit unsigned integer", "0xD", "13", Widened(&value::IToUint8), false},
  };
  for (const IntCast& c : casts) {
    VT_RETURN_IF_ERROR(
        RegisterIntMethod(c.name, c.long_name, c.hex_in, c.hex_out, c.cast, c.is_signed));
  }

  auto f64 = tq::NewPluginSpec();
  f64->Category(kCategory)
      .Description(
          "\nConverts a numerical type into a 64-bit floating point number, this is for "
          "advanced use cases where a specific data type is needed for a given component.\n\nIf "
          "the value is a string then an attempt will be made to parse it as a 64-bit floating "
          "point number.\n")
      .Example(
          "", "\nroot.out = this.in.float64()\n",
          {{R"({"in":"6.674282313423543523453425345e-11"})", R"({"out":6.674282313423544e-11})"}});
  VT_RETURN_IF_ERROR(
      tq::RegisterMethodV2("float64", f64, Fixed([](const Value& v) -> Result<Value> {
                             Result<double> f = value::IToFloat64(v);
                             if (!f.ok()) return f.error();
                             return Value::Float(*f);
                           })));
  auto f32 = tq::NewPluginSpec();
  f32->Category(kCategory)
      .Description(
          "\nConverts a numerical type into a 32-bit floating point number, this is for "
          "advanced use cases where a specific data type is needed for a given component.\n\nIf "
          "the value is a string then an attempt will be made to parse it as a 32-bit floating "
          "point number.\n")
      .Example("", "\nroot.out = this.in.float32()\n",
               {{R"({"in":"6.674282313423543523453425345e-11"})", R"({"out":6.674283e-11})"}});
  VT_RETURN_IF_ERROR(
      tq::RegisterMethodV2("float32", f32, Fixed([](const Value& v) -> Result<Value> {
                             Result<float> f = value::IToFloat32(v);
                             if (!f.ok()) return f.error();
                             // Float32Value keeps the digits of the 32-bit result, so the example
                             // gives 6.674283e-11; plain widening would expose extra digits from
                             // the float's binary form.
                             return Float32Value(*f);
                           })));

  auto abs = tq::NewPluginSpec();
  abs->Category(kCategory)
      .Description(
          "Returns the absolute value of an int64 or float64 number. As a special case, when "
          "an integer is provided that is the minimum value it is converted to the maximum "
          "value.")
      .Example("", "\nroot.outs = this.ins.map_each(ele -> ele.abs())\n",
               {{R"({"ins":[9,-18,1.23,-4.56]})", R"({"outs":[9,18,1.23,4.56]})"}});
  VT_RETURN_IF_ERROR(tq::RegisterMethodV2("abs", abs, Fixed(&Abs)));

  auto pow = tq::NewPluginSpec();
  pow->Category(kCategory)
      .Description("Returns the number raised to the specified exponent.")
      .Param(tq::NewFloat64Param("exponent")
                 .Description("The exponent you want to raise to the power of."))
      .Example("", "\nroot.new_value = this.value * 10.pow(-2)\n",
               {{R"({"value":2})", R"({"new_value":0.02})"}})
      .Example("", "\nroot.new_value = this.value.pow(-2)\n",
               {{R"({"value":2})", R"({"new_value":0.25})"}});
  VT_RETURN_IF_ERROR(
      tq::RegisterMethodV2("pow", pow, [](const tq::ParsedParams& p) -> Result<tq::Method> {
        // Read while the method is built, so a bad exponent is reported before a target is
        // processed and the method itself captures just a double.
        Result<double> e = p.GetFloat64("exponent");
        if (!e.ok()) return e.error();
        const double exponent = *e;
        return tq::Float64Method(
            [exponent](double x) -> Result<Value> { return Value::Float(std::pow(x, exponent)); });
      }));

  struct Trig {
    const char* name;
    const char* what;
    double (*fn)(double);
    const char* mapping;
    std::vector<std::pair<std::string, std::string>> rows;
  };
  // The tan examples format with %f because pi has no exact double: for 180 degrees the tangent is
  // about -1.2e-16 rather than zero, which prints as -0.000000.
  const Trig trig[] = {
      {"sin",
       "sine",
       &::sin,
       "\nroot.new_value = (this.value * (pi() / 180)).sin()\n",
       {{R"({"value":45})", R"({"new_value":0.7071067811865475})"},
        {R"({"value":0})", R"({"new_value":0})"},
        {R"({"value":90})", R"({"new_value":1})"}}},
      {"cos",
       "cosine",
       &::cos,
       "\nroot.new_value = (this.value * (pi() / 180)).cos()\n",
       {{R"({"value":45})", R"({"new_value":0.7071067811865476})"},
        {R"({"value":0})", R"({"new_value":1})"},
        {R"({"value":180})", R"({"new_value":-1})"}}},
      {"tan",
       "tangent",
       &::tan,
       "\nroot.new_value = \"%f\".format((this.value * (pi() / 180)).tan())\n",
       {{R"({"value":0})", R"({"new_value":"0.000000"})"},
        {R"({"value":45})", R"({"new_value":"1.000000"})"},
        {R"({"value":180})", R"({"new_value":"-0.000000"})"}}},
  };
  for (const Trig& t : trig) {
    auto spec = tq::NewPluginSpec();
    spec->Category(kCategory)
        .Description(std::string("Calculates the ") + t.what +
                     " of a given angle specified in radians.")
        .Example("", t.mapping, t.rows);
    // Copied so that the lambda captures a plain function pointer by value. A captured reference
    // to t would dangle, since the trig array dies when this function returns.
    double (*fn)(double) = t.fn;
    VT_RETURN_IF_ERROR(tq::RegisterMethodV2(
        t.name, spec,
        Fixed(tq::Float64Method([fn](double x) -> Result<Value> { return Value::Float(fn(x)); }))));
  }

  auto pi = tq::NewPluginSpec();
  pi->Category("General")
      .Description("Returns the value of the mathematical constant Pi.")
      .Example("", "\nroot.radians = this.degrees * (pi() / 180)\n",
               {{R"({"degrees":45})", R"({"radians":0.7853981633974483})"}})
      .Example("", "\nroot.degrees = this.radians * (180 / pi())\n",
               {{R"({"radians":0.78540})", R"({"degrees":45.00010522957486})"}});
  // Registered as a function rather than a method, so mappings call it without a target, as in
  // pi() / 180. The result of this last registration is also the result of the whole sequence.
  return tq::RegisterFunctionV2("pi", pi, [](const tq::ParsedParams&) -> Result<tq::Function> {
    return tq::Function([]() -> Result<Value> { return Value::Float(std::numbers::pi); });
  });
}

}  // namespace morva::impl::pure
