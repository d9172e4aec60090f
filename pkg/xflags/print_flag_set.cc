/*
 * Turns the flags' typed values into log attributes, masks the redacted ones, and sends them all
 * as one nested group in a single record.
 */
#include "pkg/xflags/print_flag_set.h"

namespace vt::xflags {

void PrintFlagSet(const logging::Logger& logger, const FlagSet& set,
                  const std::set<std::string>& redacted, int64_t num_vcpu) {
  std::vector<logging::Attr> attrs;
  for (const Flag* f : set.All()) {
    // The name is checked before the value is read, so a redacted value never reaches the
    // attributes.
    if (redacted.count(f->name()) != 0) {
      attrs.push_back(logging::StringAttr(f->name(), "REDACTED"));
      continue;
    }
    switch (f->type()) {
      case Flag::Type::kString:
        attrs.push_back(logging::StringAttr(f->name(), f->string_value()));
        break;
      case Flag::Type::kBool:
        attrs.push_back(logging::BoolAttr(f->name(), f->bool_value()));
        break;
      case Flag::Type::kInt:
        attrs.push_back(logging::Int64Attr(f->name(), f->int_value()));
        break;
      case Flag::Type::kDuration:
        // Logged as a bare count of the duration's own ticks, with no unit.
        attrs.push_back(logging::Int64Attr(f->name(), f->duration_value().count()));
        break;
    }
  }
  // Goes into the same vector as the flags, so it ends up inside the "flags" group as its last
  // entry.
  attrs.push_back(logging::Int64Attr("runtime.NumVCPU()", num_vcpu));
  std::vector<logging::Attr> line;
  line.push_back(logging::GroupAttr("flags", std::move(attrs)));
  logger.LogAttrs(core::Context(), logging::LevelInfo, "parsed flags", std::move(line));
}

}  // namespace vt::xflags
