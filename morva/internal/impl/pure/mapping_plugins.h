#pragma once

// The functions and methods the component library adds to the mapping language. Each routine
// registers its group in the global mapping environment, in the documented order; a failure must
// end the program's start-up.

#include <functional>
#include <vector>

#include "pkg/core/error.h"

namespace morva::impl::pure {

// int64 … uint8, float64, float32, abs, pow, sin, cos, tan and pi.
vt::core::Error RegisterNumberMethods();
// squash, with, concat and zip, then parse_form_url_encoded.
vt::core::Error RegisterObjectMethods();
// The timestamp methods: rounding, zones, periods, durations, parsing, formatting, Unix numbers.
vt::core::Error RegisterTimestampMethods();
// compress and decompress, then counter.
vt::core::Error RegisterCompressionAndCounter();

// Every group of the component library, in start-up order, for StartupSteps::plugins: the pure
// groups above, then the environment and file functions, the fake-data, identifier and slug
// plug-ins, the JSON path method, the MessagePack methods, and parse_xml and format_xml.
std::vector<std::function<vt::core::Error()>> MappingPluginSteps();

}  // namespace morva::impl::pure
