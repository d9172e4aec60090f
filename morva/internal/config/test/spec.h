#pragma once

// The schema of a stream configuration's optional "tests" section: unit tests of its own
// processors and mappings. The section is accepted, linted and documented; nothing here runs the
// tests, and the descriptions say what a runner of them would do.

#include "morva/internal/docs/field_spec.h"

namespace morva::config::test {

// The "tests" field: an optional array of test cases. A new spec on every call.
docs::FieldSpec ConfigSpec();

// The fields of one test case, of one input message and of the conditions on one output
// message; new lists on every call.
docs::FieldSpecs caseFields();
docs::FieldSpecs inputFields();
docs::FieldSpecs outputFields();

}  // namespace morva::config::test
