/*
 * Compiles interpolated strings and mapping programs out of configuration text, and evaluates the
 * strings against one message or a batch. Reading a field finds the text at a path, picks a
 * mapping environment and parses; the compiled string is then held behind a shared const pointer,
 * so evaluating it parses nothing again. A single evaluation leases a batch for the call, while an
 * executor binds a batch once and locks it for each evaluation. The Try variants return a failure,
 * and the plain ones turn it into empty text.
 */
#include "morva/public/service/interpolated.h"

#include <mutex>

#include "morva/internal/tarquish/environment.h"
#include "morva/internal/tarquish/field/expression.h"
#include "morva/public/service/batch_lease.h"
#include "morva/public/service/impl.h"
#include "morva/public/tarquish/environment.h"
#include "morva/public/tarquish/executor.h"
#include "pkg/core/sprintf.h"

namespace morva::pub::service {

using vt::core::Result;

struct InterpolatedString::Impl {
  morva::tarquish::field::ExpressionPtr expr;
};

namespace {

// The component's mapping environment, or the global one for a configuration parsed without a
// component.
morva::tarquish::EnvironmentPtr EnvironmentOf(const ParsedConfig& conf) {
  // Both steps can come up empty: a configuration may have no management handle, and the handle
  // may give no environment. The global environment is the fallback for either, which is why
  // callers use the result without a null check.
  if (const bundle::NewManagementPtr& mgr = conf.impl()->mgr) {
    if (morva::tarquish::EnvironmentPtr env = mgr->TarquEnvironment()) return env;
  }
  return morva::tarquish::Environment::GlobalEnvironment();
}

Result<std::string> AsText(Result<value::Bytes> bytes) {
  if (!bytes.ok()) return bytes.error();
  return std::string(bytes->view());
}

}  // namespace

// Counts queries instead of scanning the text: "just text" has none and comes back with true,
// while "id-${! this.id }" has one and gives an empty string with false. Check the flag before
// using the string.
std::pair<std::string, bool> InterpolatedString::Static() const {
  if (impl_->expr->NumDynamicExpressions() > 0) return {"", false};
  // With no query to evaluate, no message is read, so index 0 and a null batch are enough.
  Result<std::string> s = impl_->expr->String(0, nullptr);
  return {s.ok() ? *s : "", true};
}

Result<std::string> InterpolatedString::TryString(const Message& m) const {
  BatchLease b(m);
  return impl_->expr->String(0, &*b);
}

Result<std::string> InterpolatedString::TryBytes(const Message& m) const {
  BatchLease b(m);
  return AsText(impl_->expr->Bytes(0, &*b));
}

// The error is dropped here, so a failed query and one that yields empty text look the same;
// TryString tells them apart.
std::string InterpolatedString::String(const Message& m) const {
  Result<std::string> s = TryString(m);
  return s.ok() ? *s : std::string();
}

std::string InterpolatedString::Bytes(const Message& m) const {
  Result<std::string> s = TryBytes(m);
  return s.ok() ? *s : std::string();
}

// The whole batch is leased and index picks the message, so with three messages batch_size() gives
// 3 here but 1 through InterpolatedString::TryString. Each call fills the lease anew;
// InterpolationExecutor binds the batch once for a loop over it.
Result<std::string> MessageBatch::TryInterpolatedString(
    int64_t index, const service::InterpolatedString& s) const {
  BatchLease b(*this);
  return s.impl()->expr->String(index, &*b);
}

Result<std::string> MessageBatch::TryInterpolatedBytes(int64_t index,
                                                       const service::InterpolatedString& s) const {
  BatchLease b(*this);
  return AsText(s.impl()->expr->Bytes(index, &*b));
}

std::string MessageBatch::InterpolatedString(int64_t index,
                                             const service::InterpolatedString& s) const {
  Result<std::string> out = TryInterpolatedString(index, s);
  return out.ok() ? *out : std::string();
}

std::string MessageBatch::InterpolatedBytes(int64_t index,
                                            const service::InterpolatedString& s) const {
  Result<std::string> out = TryInterpolatedBytes(index, s);
  return out.ok() ? *out : std::string();
}

// The bound batch is evaluated in place, one call at a time: a copy of it for every message
// would make interpolating a whole batch quadratic in its size.
struct MessageBatchInterpolationExecutor::Impl {
  mutable std::mutex mu;
  mutable message::Batch oldBatch;  // guarded by mu
  morva::tarquish::field::ExpressionPtr i;
};

// ToBatch runs once, here, and the expression is shared with s, not parsed again. The executor
// holds both itself, so it can outlive the batch and the string it was made from.
MessageBatchInterpolationExecutor MessageBatch::InterpolationExecutor(
    const service::InterpolatedString& s) const {
  return MessageBatchInterpolationExecutor(
      std::shared_ptr<const MessageBatchInterpolationExecutor::Impl>(
          new MessageBatchInterpolationExecutor::Impl{{}, ToBatch(*this), s.impl()->expr}));
}

// The lock covers the whole evaluation, since copies of the executor share one Impl and evaluating
// takes the bound batch by mutable pointer. An executor therefore serves one call at a time, even
// for different indexes.
Result<std::string> MessageBatchInterpolationExecutor::TryString(int64_t index) const {
  std::lock_guard lock(impl_->mu);
  return impl_->i->String(index, &impl_->oldBatch);
}

Result<std::string> MessageBatchInterpolationExecutor::TryBytes(int64_t index) const {
  std::lock_guard lock(impl_->mu);
  return AsText(impl_->i->Bytes(index, &impl_->oldBatch));
}

Result<InterpolatedString> NewInterpolatedString(std::string_view text) {
  VT_ASSIGN_OR_RETURN(morva::tarquish::field::ExpressionPtr expr,
                      morva::tarquish::Environment::GlobalEnvironment()->NewField(text));
  return InterpolatedString(
      std::make_shared<const InterpolatedString::Impl>(InterpolatedString::Impl{std::move(expr)}));
}

ConfigField NewInterpolatedStringField(std::string name) {
  ConfigField f = MakeField(std::move(name), docs::FieldTypeString, docs::KindScalar);
  f.impl()->f.Interpolated = true;
  return f;
}

const vt::core::Error& ErrInvalidInterpolation() {
  static const vt::core::Error err("failed to parse interpolated field");
  return err;
}

ConfigField NewInterpolatedStringMapField(std::string name) {
  ConfigField f = NewStringMapField(std::move(name));
  f.impl()->f.Interpolated = true;
  return f;
}

ConfigField NewInterpolatedStringEnumField(std::string name, std::vector<std::string> options) {
  ConfigField f = NewStringEnumField(std::move(name), std::move(options));
  f.impl()->f.Interpolated = true;
  return f;
}

ConfigField NewTarquishField(std::string name) {
  ConfigField f = MakeField(std::move(name), docs::FieldTypeString, docs::KindScalar);
  f.impl()->f.Tarquish = true;
  return f;
}

// Two kinds of failure leave here: one from FieldString passes through as it is, while a parse
// failure gains the path, as in "failed to parse interpolated field 'out.path': " before the
// parser's message.
Result<InterpolatedString> FieldInterpolatedString(const ParsedConfig& conf,
                                                   const ParsedConfig::Path& path) {
  VT_ASSIGN_OR_RETURN(std::string text, conf.FieldString(path));
  Result<morva::tarquish::field::ExpressionPtr> expr = EnvironmentOf(conf)->NewField(text);
  if (!expr.ok()) {
    return vt::core::Errorf("failed to parse interpolated field '%v': %v", DotPath(path),
                            expr.error());
  }
  return InterpolatedString(
      std::make_shared<const InterpolatedString::Impl>(InterpolatedString::Impl{*expr}));
}

Result<std::map<std::string, InterpolatedString>> FieldInterpolatedStringMap(
    const ParsedConfig& conf, const ParsedConfig::Path& path) {
  VT_ASSIGN_OR_RETURN(auto texts, conf.impl()->pc.FieldStringMap(path));
  morva::tarquish::EnvironmentPtr env = EnvironmentOf(conf);
  std::map<std::string, InterpolatedString> out;
  for (const auto& entry : texts) {
    Result<morva::tarquish::field::ExpressionPtr> expr = env->NewField(entry.second);
    if (!expr.ok()) {
      return vt::core::Errorf("failed to parse interpolated field '%v': %v",
                              conf.impl()->pc.FullDotPath(path), expr.error());
    }
    out.emplace(entry.first, InterpolatedString(std::make_shared<const InterpolatedString::Impl>(
                                 InterpolatedString::Impl{*expr})));
  }
  return out;
}

Result<std::vector<InterpolatedString>> FieldInterpolatedStringList(
    const ParsedConfig& conf, const ParsedConfig::Path& path) {
  VT_ASSIGN_OR_RETURN(std::vector<std::string> texts, conf.impl()->pc.FieldStringList(path));
  morva::tarquish::EnvironmentPtr env = EnvironmentOf(conf);
  std::vector<InterpolatedString> out;
  for (const std::string& text : texts) {
    Result<morva::tarquish::field::ExpressionPtr> expr = env->NewField(text);
    if (!expr.ok()) {
      // %w keeps the sentinel in the error's chain, so callers can test for it with vt::core::Is;
      // the string and map readers format the same words without it. The path is the list's and
      // doesn't tell which item failed.
      return vt::core::Errorf("%w '%v': %v", ErrInvalidInterpolation(),
                              conf.impl()->pc.FullDotPath(path), expr.error());
    }
    out.emplace_back(
        std::make_shared<const InterpolatedString::Impl>(InterpolatedString::Impl{*expr}));
  }
  return out;
}

Result<std::shared_ptr<pub::tarquish::Executor>> FieldTarquish(const ParsedConfig& conf,
                                                               const ParsedConfig::Path& path) {
  VT_ASSIGN_OR_RETURN(std::string text, conf.FieldString(path));
  // The environment is an internal one and Parse belongs to its public counterpart, so it is
  // wrapped first; that keeps the component's own functions and methods usable in the mapping.
  Result<std::shared_ptr<pub::tarquish::Executor>> exec =
      pub::tarquish::XWrapEnvironment(EnvironmentOf(conf))->Parse(text);
  if (!exec.ok()) {
    return vt::core::Errorf("failed to parse tarquish mapping '%v': %v", DotPath(path),
                            exec.error());
  }
  return exec;
}

}  // namespace morva::pub::service
