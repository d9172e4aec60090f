#pragma once

#include "pkg/core/error.h"

namespace morva::impl::lang {

// slug, then fake and snowflake_id, then ulid, in the global mapping environment.
vt::core::Error RegisterLangPlugins();

}  // namespace morva::impl::lang
