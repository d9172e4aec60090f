#pragma once

// What the bodies of the data built-ins (encoding, parsing, regular expressions, object and array
// methods) share: their registration into a Bodies table and a few small helpers.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "morva/internal/tarquish/query/catalogue.h"
#include "morva/internal/tarquish/query/registry.h"

namespace morva::tarquish::query {

// Each adds the bodies of one family under their entry names.
void AddEncodingBodies(Bodies& b);   // encode, decode, encrypt_aes, decrypt_aes, hash
void AddParsingBodies(Bodies& b);    // parse_csv, parse_json, parse_yaml, format_*, parse_url
void AddURLBody(Bodies& b);          // parse_url
void AddRegexpBodies(Bodies& b);     // re_*
void AddStructureBodies(Bodies& b);  // inspection and transformation of objects and arrays
void AddSortingBodies(Bodies& b);    // sort, sort_by, merge, assign, unique
void AddJSONSchemaBody(Bodies& b);   // json_schema

// A stable merge sort by less that stays within items whatever less answers.
void MergeSortValues(value::Array& items,
                     const std::function<bool(const value::Value&, const value::Value&)>& less);

inline void AddSimpleMethod(Bodies& b, std::string name, simpleMethodConstructor ctor) {
  b.simpleMethods.emplace(std::move(name),
                          std::make_shared<const simpleMethodConstructor>(std::move(ctor)));
}

// "<prefix><cause>", keeping cause reachable.
inline Error WrapWith(std::string prefix, const Error& cause) {
  std::string text = prefix + cause.message();
  return Error::Wrap(std::move(text), cause);
}

}  // namespace morva::tarquish::query
