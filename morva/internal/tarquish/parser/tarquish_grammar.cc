/*
 * Puts the free parsing functions and importer factories of this namespace behind the Grammar
 * interface. A parse failure passes through ToError, so callers get a plain core result without
 * the parser's remaining input. The class holds no fields, so its const methods share no state
 * between calls.
 */
#include "morva/internal/tarquish/parser/tarquish_grammar.h"

#include <utility>

#include "morva/internal/tarquish/parser/importer.h"
#include "morva/internal/tarquish/parser/mapping_parser.h"

namespace morva::tarquish::parser {

namespace {

class TarquishGrammar final : public Grammar {
 public:
  vt::core::Result<mapping::ExecutorPtr> ParseMapping(const Context& ctx,
                                                      std::string_view text) const override {
    // The parser:: qualifier is needed, since the bare name would find this method instead.
    Result<mapping::ExecutorPtr> r = parser::ParseMapping(ctx, text);
    if (!r.ok()) return ToError(std::move(r.Err));
    return std::move(r.Payload);
  }
  vt::core::Result<std::shared_ptr<const field::Expression>> ParseField(
      const Context& ctx, std::string_view text) const override {
    Result<field::ExpressionPtr> r = parser::ParseField(ctx, text);
    if (!r.ok()) return ToError(std::move(r.Err));
    return std::move(r.Payload);
  }
  ImporterPtr NewOSImporter() const override { return newOSImporter(); }
  ImporterPtr NewCustomImporter(ReadFn fn) const override {
    return newCustomImporter(std::move(fn));
  }
};

}  // namespace

std::shared_ptr<const Grammar> NewTarquishGrammar() { return std::make_shared<TarquishGrammar>(); }

}  // namespace morva::tarquish::parser
