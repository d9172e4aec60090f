#pragma once

// Helpers of schema locations shared by the compiler and the reference validators.

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/schemaregistry/jsonschemavalidator/json_schema.h"

namespace vt::schemaregistry::jsonschemavalidator {

// "a/b" -> {"a", "b"}; "" -> {""}.
std::vector<std::string> SplitPath(std::string_view s);
std::string_view TrimLeadingSlashes(std::string_view s);

// The location of a document's root, compiled under `schema_url` ("" for the schema itself).
LocationPtr RootLocation(const std::string& schema_url);

// The compile work of one copy of a location: the bytes of its segments and identifiers.
int64_t LocationCost(const LocationPtr& loc);

// The location a schema object's identifier gives it ("$id", or "id" in draft 4).
core::Result<LocationPtr> compileId(const boost::json::value& id, const LocationPtr& loc);

}  // namespace vt::schemaregistry::jsonschemavalidator
