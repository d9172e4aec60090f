#pragma once

// What the `dynamic` input and output share: the endpoints' handler set, the table of
// configurations waiting for their child to start, and the reading and showing of posted
// configurations.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "morva/internal/api/dynamic.h"
#include "morva/internal/bundle/management.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/field_spec.h"
#include "morva/internal/log/modular.h"
#include "morva/internal/value/value.h"

namespace morva::impl::io {

class dynamicState {
 public:
  explicit dynamicState(bundle::NewManagementPtr m);

  // The configuration shown for label once its child starts.
  void SetPending(const std::string& label, std::string conf);
  void ErasePending(const std::string& label);
  // The child under label started: its uptime runs from now, with its pending configuration.
  void RecordStart(const std::string& label);
  void RecordStop(const std::string& label);

  // A posted body (YAML or JSON) as a configuration value.
  vt::core::Result<value::Value> ParseBody(const std::string& body) const;
  // Registers the three endpoints under prefix, where the API allows changes to what runs.
  void Mount(const std::string& prefix, api::DynamicKind kind) const;

  const bundle::NewManagementPtr mgr;
  const log::ModularPtr log;
  const std::shared_ptr<api::Dynamic> dynamic = std::make_shared<api::Dynamic>();

 private:
  std::mutex mu_;
  std::map<std::string, std::string> pending_;  // guarded by mu_
};

// The callbacks of the handler set over a broker B; either the state or the broker may be gone.
template <class B>
using dynamicUpdateFn = vt::core::Task<vt::core::Error> (*)(std::weak_ptr<dynamicState>,
                                                            std::weak_ptr<B>, vt::core::Context,
                                                            std::string label, std::string body);
template <class B>
using dynamicDeleteFn = vt::core::Task<vt::core::Error> (*)(std::weak_ptr<dynamicState>,
                                                            std::weak_ptr<B>, vt::core::Context,
                                                            std::string label);

// Gives the handler set its callbacks over broker and registers the endpoints under prefix. The
// callbacks hold neither the state nor the broker, so the stream alone keeps them alive.
template <class B>
void wireDynamic(const std::shared_ptr<dynamicState>& state, const std::shared_ptr<B>& broker,
                 dynamicUpdateFn<B> update, dynamicDeleteFn<B> del, const std::string& prefix,
                 api::DynamicKind kind) {
  std::weak_ptr<B> weak = broker;
  std::weak_ptr<dynamicState> weakState = state;
  state->dynamic->OnUpdate(
      [weakState, weak, update](vt::core::Context ctx, std::string label, std::string body) {
        return update(weakState, weak, std::move(ctx), std::move(label), std::move(body));
      });
  state->dynamic->OnDelete([weakState, weak, del](vt::core::Context ctx, std::string label) {
    return del(weakState, weak, std::move(ctx), std::move(label));
  });
  state->Mount(prefix, kind);
}

// The spec of the `dynamic` input or output: its children as the map field `children`, then
// `prefix`.
docs::ComponentSpec dynamicSpec(std::string type, std::string summary, std::string description,
                                docs::FieldSpec children);

// conf sanitised as the field `as` (`type` keys removed, secrets scrubbed) and written as YAML;
// empty when that fails. conf itself is never changed.
std::string dynAnyToYAMLConf(const docs::FieldSpec& as, const value::Value& conf,
                             const docs::Provider& env);

}  // namespace morva::impl::io
