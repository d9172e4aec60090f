#pragma once

#include <string>
#include <string_view>

#include "morva/internal/value/value.h"
#include "pkg/core/result.h"

namespace morva::impl::lang {

// One value of the named generator (matched lower-cased); the empty name gives a random text.
// An unknown name fails with "invalid faker function: <name as given>".
vt::core::Result<value::Value> FakeValue(std::string_view name);

}  // namespace morva::impl::lang
