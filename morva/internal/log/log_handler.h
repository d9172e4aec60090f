#pragma once

// A morva logger over the agent's structured logger, so that pipelines run by the agent log
// through the agent's JSON lines with the agent's levels: Trace and Debug at -4, Info at 0,
// Warn at 4, Error and Fatal at 8 (Fatal then ends the process with status 1), under a context
// without trace information.

#include <memory>

#include "morva/internal/log/modular.h"
#include "pkg/logging/logger.h"

namespace morva::log {

class logHandler final : public Modular {
 public:
  explicit logHandler(vt::logging::Logger slog) : slog_(std::move(slog)) {}

  // Key and value pairs, as the structured logger takes them: a key that is not text, or a lone
  // last argument, is kept under "!BADKEY".
  ModularPtr WithArgs(std::vector<value::Value> args) const override;
  ModularPtr WithFields(const std::map<std::string, std::string>& fields) const override;
  void Logf(Level level, std::string_view format,
            std::initializer_list<vt::core::FmtArg> args) const override;
  [[noreturn]] void Fatalf(std::string_view format,
                           std::initializer_list<vt::core::FmtArg> args) const override;

 private:
  vt::logging::Logger slog_;
};

ModularPtr NewLogHandler(vt::logging::Logger slog);

}  // namespace morva::log
