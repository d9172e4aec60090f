#pragma once

// XML documents to structured values and back, by one fixed convention: attributes under their
// name prefixed with "-", an element's text beside attributes or children under "#text",
// repeated elements as arrays; comments, processing instructions and directives are dropped.

#include <string>
#include <string_view>

#include "morva/internal/value/value.h"
#include "pkg/core/result.h"

namespace morva::impl::xml {

inline constexpr char kAttrPrefix[] = "-";
inline constexpr char kTextKey[] = "#text";

// The document's root element as an object of one key. An input without any element fails with
// "EOF"; a tokenizer error is returned after "reading XML token: ". With cast, texts that read as
// floats or as the spellings of booleans become those values (never integers; "nan", "inf" and
// "-inf" stay strings).
vt::core::Result<value::Value> ParseXML(std::string_view doc, bool cast);

// v (which must be an object) as XML: indented with `indent` per level when `indented`, else
// compact. Text and attribute values are escaped, so no value can add markup.
vt::core::Result<std::string> FormatXML(const value::Value& v, bool indented,
                                        std::string_view indent);

}  // namespace morva::impl::xml
