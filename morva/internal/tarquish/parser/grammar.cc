#include "morva/internal/tarquish/parser/grammar.h"

#include <atomic>
#include <utility>

namespace morva::tarquish::parser {

namespace {

// The installed grammar is kept for the life of the process; readers see it through one atomic
// pointer, set once before any parse.
std::atomic<const Grammar*> g_grammar{nullptr};

}  // namespace

vt::core::Error InstallGrammar(std::shared_ptr<const Grammar> grammar) {
  if (grammar == nullptr) return vt::core::Error("no grammar to install");
  static auto* keep = new std::shared_ptr<const Grammar>();
  const Grammar* expected = nullptr;
  if (!g_grammar.compare_exchange_strong(expected, grammar.get(), std::memory_order_acq_rel)) {
    return vt::core::Error("a tarquish grammar is already installed");
  }
  *keep = std::move(grammar);
  return {};
}

const Grammar* InstalledGrammar() { return g_grammar.load(std::memory_order_acquire); }

const vt::core::Error& ErrNoGrammar() {
  static const auto* e = new vt::core::Error("no tarquish grammar is installed");
  return *e;
}

}  // namespace morva::tarquish::parser
