// The records of the number methods.

#include "morva/internal/tarquish/query/catalogue.h"

namespace morva::tarquish::query::catalogue {

namespace {

constexpr std::string_view kIntegerOrFloat =
    " If the resulting value fits within a 64-bit integer then that is returned, otherwise a new "
    "floating point number is returned.";

// A number method: its text in the description, its examples in the category.
MethodSpec NumberMethod(std::string name, std::string description,
                        std::vector<ExampleSpec> examples) {
  return NewMethodSpec(std::move(name), std::move(description))
      .InCategory(MethodCategoryNumbers, "", std::move(examples));
}

}  // namespace

Error RegisterNumberMethods(Registrar& r) {
  VT_RETURN_IF_ERROR(r.SimpleMethod(NumberMethod(
      "ceil",
      "Returns the least integer value greater than or equal to a number." +
          std::string(kIntegerOrFloat),
      {NewExampleSpec(
          "root.new_value = this.value.ceil()", "",
          {"{\"value\":5.3}", "{\"new_value\":6}", "{\"value\":-5.9}", "{\"new_value\":-5}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(
      NumberMethod("floor",
                   "Returns the greatest integer value less than or equal to the target number." +
                       std::string(kIntegerOrFloat),
                   {NewExampleSpec("root.new_value = this.value.floor()", "",
                                   {"{\"value\":5.7}", "{\"new_value\":5}"})})));
  VT_RETURN_IF_ERROR(
      r.SimpleMethod(NumberMethod("log", "Returns the natural logarithm of a number.",
                                  {NewExampleSpec("root.new_value = this.value.log().round()", "",
                                                  {"{\"value\":1}", "{\"new_value\":0}",
                                                   "{\"value\":2.7183}", "{\"new_value\":1}"})})));
  VT_RETURN_IF_ERROR(
      r.SimpleMethod(NumberMethod("log10", "Returns the decimal logarithm of a number.",
                                  {NewExampleSpec("root.new_value = this.value.log10()", "",
                                                  {"{\"value\":100}", "{\"new_value\":2}",
                                                   "{\"value\":1000}", "{\"new_value\":3}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(NumberMethod(
      "max",
      "Returns the largest numerical value found within an array. All values must be numerical "
      "and the array must not be empty, otherwise an error is returned.",
      {NewExampleSpec("root.biggest = this.values.max()", "",
                      {"{\"values\":[0,3,2.5,7,5]}", "{\"biggest\":7}"}),
       NewExampleSpec(
           "root.new_value = [0,this.value].max()", "",
           {"{\"value\":-1}", "{\"new_value\":0}", "{\"value\":7}", "{\"new_value\":7}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(NumberMethod(
      "min",
      "Returns the smallest numerical value found within an array. All values must be numerical "
      "and the array must not be empty, otherwise an error is returned.",
      {NewExampleSpec("root.smallest = this.values.min()", "",
                      {"{\"values\":[0,3,-2.5,7,5]}", "{\"smallest\":-2.5}"}),
       NewExampleSpec(
           "root.new_value = [10,this.value].min()", "",
           {"{\"value\":2}", "{\"new_value\":2}", "{\"value\":23}", "{\"new_value\":10}"})})));
  VT_RETURN_IF_ERROR(r.SimpleMethod(NumberMethod(
      "round",
      "Rounds numbers to the nearest integer, rounding half away from zero." +
          std::string(kIntegerOrFloat),
      {NewExampleSpec(
          "root.new_value = this.value.round()", "",
          {"{\"value\":5.3}", "{\"new_value\":5}", "{\"value\":5.9}", "{\"new_value\":6}"})})));
  return {};
}

}  // namespace morva::tarquish::query::catalogue
