#include "morva/public/tarquish/environment.h"

#include <utility>

#include "morva/internal/tarquish/query/errors.h"
#include "morva/internal/tarquish/query/literal.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/type.h"
#include "pkg/core/sprintf.h"

namespace morva::pub::tarquish {

namespace q = ::morva::tarquish::query;
using value::Kind;
using vt::core::Error;
using vt::core::Errorf;

EnvironmentPtr GlobalEnvironment() {
  return std::make_shared<const Environment>(internal::Environment::GlobalEnvironment());
}

EnvironmentPtr NewEnvironment() { return GlobalEnvironment()->Clone(); }

EnvironmentPtr XWrapEnvironment(internal::EnvironmentPtr env) {
  return std::make_shared<const Environment>(std::move(env));
}

EnvironmentPtr Environment::Clone() const {
  return XWrapEnvironment(env_->WithoutFunctions({})->WithoutMethods({}));
}
EnvironmentPtr Environment::WithoutFunctions(const std::vector<std::string>& names) const {
  return XWrapEnvironment(env_->WithoutFunctions(names));
}
EnvironmentPtr Environment::WithoutMethods(const std::vector<std::string>& names) const {
  return XWrapEnvironment(env_->WithoutMethods(names));
}
EnvironmentPtr Environment::WithDisabledImports() const {
  return XWrapEnvironment(env_->WithDisabledImports());
}
EnvironmentPtr Environment::WithCustomImporter(internal::parser::ReadFn fn) const {
  return XWrapEnvironment(env_->WithCustomImporter(std::move(fn)));
}
EnvironmentPtr Environment::WithMaxMapRecursion(int64_t n) const {
  return XWrapEnvironment(env_->WithMaxMapRecursion(n));
}
EnvironmentPtr Environment::WithEvalLimits(int64_t max_steps, int64_t max_bytes) const {
  return XWrapEnvironment(env_->WithEvalLimits({.maxSteps = max_steps, .maxBytes = max_bytes}));
}
EnvironmentPtr Environment::OnlyPure() const { return XWrapEnvironment(env_->OnlyPure()); }
EnvironmentPtr Environment::Deactivated() const { return XWrapEnvironment(env_->Deactivated()); }

namespace {

// A parse failure becomes a ParseError; anything else is returned as it is.
Error PublicParseError(std::string_view text, const Error& err) {
  const auto* record = dynamic_cast<const internal::parser::Error*>(err.payload());
  if (record == nullptr) return err;
  // The payload is owned by err; the ParseError keeps its own reference through a copy of err's
  // record, which never changes after the parse.
  return NewParseError(text, std::make_shared<const internal::parser::Error>(*record));
}

}  // namespace

Result<std::shared_ptr<Executor>> Environment::Parse(std::string_view mapping) const {
  Result<internal::mapping::ExecutorPtr> exec = env_->NewMapping(mapping);
  if (!exec.ok()) return PublicParseError(mapping, exec.error());
  return std::make_shared<Executor>(std::move(exec).value());
}

Error Environment::CheckInterpolatedString(std::string_view text) const {
  auto expr = env_->NewField(text);
  if (!expr.ok()) return PublicParseError(text, expr.error());
  return {};
}

void Environment::WalkFunctions(
    const std::function<void(const std::string&, const FunctionView&)>& fn) const {
  env_->WalkFunctions(
      [&](const std::string& name, const q::FunctionSpec& spec) { fn(name, FunctionView(spec)); });
}

void Environment::WalkMethods(
    const std::function<void(const std::string&, const MethodView&)>& fn) const {
  env_->WalkMethods(
      [&](const std::string& name, const q::MethodSpec& spec) { fn(name, MethodView(spec)); });
}

std::any Environment::XUnwrapper() const { return environmentUnwrapper{env_}; }

// Registration.

namespace {

q::FunctionPtr PlainFunction(const std::string& name, Function f) {
  return q::ClosureFunction("function " + name,
                            [f = std::move(f)](const q::FunctionContext&) { return f(); });
}

q::FunctionPtr PlainMethod(const std::string& name, const q::FunctionPtr& target, Method m) {
  return q::ClosureFunction(
      "method " + name,
      [target, m = std::move(m)](const q::FunctionContext& ctx) -> Result<Value> {
        Result<Value> v = target->Exec(ctx);
        if (!v.ok()) return v.error();
        return m(*v);
      },
      [target](const q::TargetsContext& ctx) { return target->QueryTargets(ctx); });
}

// A plug-in without a constructor is refused when it registers, not when a mapping calls it.
template <class Ctor>
Error NeedCtor(const Ctor& ctor, const std::string& name) {
  if (ctor) return {};
  return Errorf("plug-in %v has no constructor", name);
}

}  // namespace

Error Environment::RegisterFunction(std::string name, FunctionConstructor ctor) const {
  VT_RETURN_IF_ERROR(NeedCtor(ctor, name));
  q::FunctionSpec spec = q::NewFunctionSpec(q::FunctionCategoryPlugin, name, "");
  spec.Params = q::Params::VariadicParams();
  auto wrapped =
      [name, ctor = std::move(ctor)](const q::ParsedParamsPtr& args) -> Result<q::FunctionPtr> {
    Result<Function> f = ctor(args->Raw());
    if (!f.ok()) return f.error();
    return PlainFunction(name, std::move(f).value());
  };
  return env_->RegisterFunction(std::move(spec), std::move(wrapped));
}

Error Environment::RegisterMethod(std::string name, MethodConstructor ctor) const {
  VT_RETURN_IF_ERROR(NeedCtor(ctor, name));
  q::MethodSpec spec =
      q::NewMethodSpec(name, "").VariadicParams().InCategory(q::MethodCategoryPlugin, "");
  auto wrapped = [name, ctor = std::move(ctor)](
                     const q::FunctionPtr& target,
                     const q::ParsedParamsPtr& args) -> Result<q::FunctionPtr> {
    Result<Method> m = ctor(args->Raw());
    if (!m.ok()) return m.error();
    return PlainMethod(name, target, std::move(m).value());
  };
  return env_->RegisterMethod(std::move(spec), std::move(wrapped));
}

Error Environment::RegisterFunctionV2(std::string name, PluginSpecPtr spec,
                                      FunctionConstructorV2 ctor) const {
  VT_RETURN_IF_ERROR(NeedCtor(ctor, name));
  if (spec == nullptr) return Errorf("plug-in %v has no spec", name);
  q::FunctionSpec fspec = functionSpecFromPublic(name, *spec);
  internal::parser::ImporterPtr importer = env_->Context().importer();
  auto wrapped = [name, spec, importer, ctor = std::move(ctor)](
                     const q::ParsedParamsPtr& args) -> Result<q::FunctionPtr> {
    const ParsedParams pp(args, importer);
    Result<Function> f = ctor(pp);
    if (!f.ok()) return f.error();
    // The static test is read from the plug-in spec when the call site is built.
    if (spec->isStaticFn()(pp)) {
      Result<Value> v = (*f)();
      if (!v.ok()) return v.error();
      return q::NewLiteralFunction("function " + name, std::move(v).value());
    }
    return PlainFunction(name, std::move(f).value());
  };
  return env_->RegisterFunction(std::move(fspec), std::move(wrapped));
}

Error Environment::RegisterMethodV2(std::string name, PluginSpecPtr spec,
                                    MethodConstructorV2 ctor) const {
  VT_RETURN_IF_ERROR(NeedCtor(ctor, name));
  if (spec == nullptr) return Errorf("plug-in %v has no spec", name);
  q::MethodSpec mspec = methodSpecFromPublic(name, *spec);
  internal::parser::ImporterPtr importer = env_->Context().importer();
  auto wrapped = [name, spec, importer, ctor = std::move(ctor)](
                     const q::FunctionPtr& target,
                     const q::ParsedParamsPtr& args) -> Result<q::FunctionPtr> {
    const ParsedParams pp(args, importer);
    Result<Method> m = ctor(pp);
    if (!m.ok()) return m.error();
    if (spec->isStaticFn()(pp)) {
      if (const q::Literal* lit = q::AsLiteral(target.get())) {
        Result<Value> v = (*m)(lit->Value);
        if (!v.ok()) return v.error();
        return q::NewLiteralFunction("method " + name, std::move(v).value());
      }
    }
    return PlainMethod(name, target, std::move(m).value());
  };
  return env_->RegisterMethod(std::move(mspec), std::move(wrapped));
}

Error Environment::RegisterAdvancedFunction(std::string name, PluginSpecPtr spec,
                                            AdvancedFunctionConstructor ctor) const {
  VT_RETURN_IF_ERROR(NeedCtor(ctor, name));
  if (spec == nullptr) return Errorf("plug-in %v has no spec", name);
  q::FunctionSpec fspec = functionSpecFromPublic(name, *spec);
  internal::parser::ImporterPtr importer = env_->Context().importer();
  auto wrapped = [name, importer, ctor = std::move(ctor)](
                     const q::ParsedParamsPtr& args) -> Result<q::FunctionPtr> {
    Result<AdvancedFunction> f = ctor(ParsedParams(args, importer));
    if (!f.ok()) return f.error();
    return q::ClosureFunction(
        "function " + name,
        [f = std::move(f).value()](const q::FunctionContext& ctx) { return f(ExecContext(ctx)); });
  };
  return env_->RegisterFunction(std::move(fspec), std::move(wrapped));
}

Error Environment::RegisterAdvancedMethod(std::string name, PluginSpecPtr spec,
                                          AdvancedMethodConstructor ctor) const {
  VT_RETURN_IF_ERROR(NeedCtor(ctor, name));
  if (spec == nullptr) return Errorf("plug-in %v has no spec", name);
  q::MethodSpec mspec = methodSpecFromPublic(name, *spec);
  internal::parser::ImporterPtr importer = env_->Context().importer();
  auto wrapped = [name, importer, ctor = std::move(ctor)](
                     const q::FunctionPtr& target,
                     const q::ParsedParamsPtr& args) -> Result<q::FunctionPtr> {
    Result<AdvancedMethod> m = ctor(ParsedParams(args, importer));
    if (!m.ok()) return m.error();
    return q::ClosureFunction(
        "method " + name,
        [target, m = std::move(m).value()](const q::FunctionContext& ctx) {
          return m(ExecContext(ctx), ExecFunction(target));
        },
        [target](const q::TargetsContext& ctx) { return target->QueryTargets(ctx); });
  };
  return env_->RegisterMethod(std::move(mspec), std::move(wrapped));
}

Error RegisterFunctionV2(std::string name, PluginSpecPtr spec, FunctionConstructorV2 ctor) {
  return GlobalEnvironment()->RegisterFunctionV2(std::move(name), std::move(spec), std::move(ctor));
}

Error RegisterMethodV2(std::string name, PluginSpecPtr spec, MethodConstructorV2 ctor) {
  return GlobalEnvironment()->RegisterMethodV2(std::move(name), std::move(spec), std::move(ctor));
}

Error RegisterAdvancedFunction(std::string name, PluginSpecPtr spec,
                               AdvancedFunctionConstructor ctor) {
  return GlobalEnvironment()->RegisterAdvancedFunction(std::move(name), std::move(spec),
                                                       std::move(ctor));
}

// Adapters and value helpers.

Method StringMethod(std::function<Result<Value>(std::string_view)> fn) {
  return [fn = std::move(fn)](const Value& v) -> Result<Value> {
    Result<value::Bytes> s = value::IGetString(v);
    if (!s.ok()) return s.error();
    return fn(s->view());
  };
}

Method BytesMethod(std::function<Result<Value>(const value::Bytes&)> fn) {
  return [fn = std::move(fn)](const Value& v) -> Result<Value> {
    Result<value::Bytes> b = value::IGetBytes(v);
    if (!b.ok()) return b.error();
    return fn(*b);
  };
}

Method TimestampMethod(std::function<Result<Value>(const value::Timestamp&)> fn) {
  return [fn = std::move(fn)](const Value& v) -> Result<Value> {
    Result<value::Timestamp> t = value::IGetTimestamp(v);
    if (!t.ok()) return t.error();
    return fn(*t);
  };
}

Method Float64Method(std::function<Result<Value>(double)> fn) {
  return [fn = std::move(fn)](const Value& v) -> Result<Value> {
    Result<double> f = value::IGetNumber(v);
    if (!f.ok()) return f.error();
    return fn(*f);
  };
}

Method ArrayMethod(std::function<Result<Value>(const value::Array&)> fn) {
  return [fn = std::move(fn)](const Value& v) -> Result<Value> {
    if (!v.is(Kind::kArray)) return value::NewTypeError(v, {value::TArray});
    return fn(v.array());
  };
}

Method ObjectMethod(std::function<Result<Value>(const value::Object&)> fn) {
  return [fn = std::move(fn)](const Value& v) -> Result<Value> {
    if (!v.is(Kind::kObject)) return value::NewTypeError(v, {value::TObject});
    return fn(v.object());
  };
}

Result<value::Bytes> ValueAsBytes(const Value& v) { return value::IGetBytes(v); }
Result<float> ValueAsFloat32(const Value& v) { return value::IGetFloat32(v); }
Result<double> ValueAsFloat64(const Value& v) { return value::IGetNumber(v); }
Result<int64_t> ValueAsInt64(const Value& v) { return value::IGetInt(v); }
Result<value::Timestamp> ValueAsTimestamp(const Value& v) { return value::IGetTimestamp(v); }
Value ValueSanitized(const Value& v) { return value::ISanitize(v); }
std::string ValueToString(const Value& v) { return value::IToString(v); }

std::string_view KindName(ValueKind k) {
  switch (k) {
    case ValueKind::Int64:
      return "int64";
    case ValueKind::Uint64:
      return "uint64";
    case ValueKind::Float64:
      return "float64";
    case ValueKind::String:
      return "string";
    case ValueKind::Bool:
      return "bool";
    case ValueKind::List:
      return "list";
    case ValueKind::Map:
      return "map";
    case ValueKind::Record:
      return "record";
    case ValueKind::Reference:
      return "reference";
    case ValueKind::Null:
      return "null";
  }
  return "null";
}

ValueKind KindOf(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt:
      return ValueKind::Int64;
    case Kind::kUint:
      return ValueKind::Uint64;
    case Kind::kFloat:
      return ValueKind::Float64;
    case Kind::kNumber:
    case Kind::kString:
      return ValueKind::String;
    case Kind::kBool:
      return ValueKind::Bool;
    case Kind::kBytes:
    case Kind::kArray:
      return ValueKind::List;
    case Kind::kObject:
      return ValueKind::Map;
    case Kind::kTimestamp:
      return ValueKind::Record;
    case Kind::kNull:
      return ValueKind::Null;
    default:
      return ValueKind::Reference;
  }
}

ArgSpecPtr NewArgSpec() { return std::make_shared<ArgSpec>(); }

ArgSpec& ArgSpec::Int64Var(int64_t* v) {
  const int64_t p = n_++;
  validators_.push_back([p, v](const std::vector<value::Value>& args) -> Error {
    const value::Value& arg = args[static_cast<size_t>(p)];
    Result<int64_t> i = value::IGetInt(arg);
    if (i.ok()) {
      *v = *i;
      return {};
    }
    auto e = std::make_shared<ArgError>();
    e->Index = p;
    e->ExpectedKind = ValueKind::Int64;
    e->ActualKind = KindOf(arg);
    e->Value = arg;
    std::string text =
        vt::core::Sprintf("bad argument %v: expected %v value, got %v (%v)", p,
                          KindName(e->ExpectedKind), KindName(e->ActualKind), q::FormatValue(arg));
    return Error::WithPayload(std::move(text), std::move(e));
  });
  return *this;
}

Error ArgSpec::Extract(const std::vector<value::Value>& args) const {
  if (static_cast<int64_t>(args.size()) != n_) {
    return Errorf("expected %v arguments, received %v", n_, args.size());
  }
  for (const auto& validate : validators_) VT_RETURN_IF_ERROR(validate(args));
  return {};
}

}  // namespace morva::pub::tarquish
