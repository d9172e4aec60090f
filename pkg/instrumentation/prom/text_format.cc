/*
 * Turns gathered metric families into the Prometheus text format. ExpositionText fetches the
 * families from the registry and hands them to WriteTextFormat, which writes the header lines of a
 * family and then its samples through AppendSample. Label values and help text are escaped on the
 * way, and floating-point values go through FormatFloat. Order is taken as given: sorting is the
 * registry's work.
 */
#include "pkg/instrumentation/prom/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace vt::instrumentation::prom {
namespace {

// Backslash and newline are escaped in both uses, since a raw newline would end the line early.
// Quotes are escaped only with `quote` set, for label values; help text is not quoted and keeps
// them.
void AppendEscaped(std::string* out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      *out += "\\\\";
    } else if (c == '\n') {
      *out += "\\n";
    } else if (quote && c == '"') {
      *out += "\\\"";
    } else {
      *out += c;
    }
  }
}

const char* TypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kUntyped:
      break;
  }
  return "untyped";
}

// The extra pair goes last, as in {op="get",le="0.1"}. A null extra_name means there is none, and
// without labels as well the braces are left out altogether.
void AppendLabels(std::string* out, const std::vector<LabelPair>& labels, const char* extra_name,
                  const std::string& extra_value) {
  if (labels.empty() && extra_name == nullptr) return;
  *out += '{';
  bool first = true;
  for (const auto& l : labels) {
    if (!first) *out += ',';
    first = false;
    *out += l.name;
    *out += "=\"";
    AppendEscaped(out, l.value, true);
    *out += '"';
  }
  if (extra_name != nullptr) {
    if (!first) *out += ',';
    *out += extra_name;
    *out += "=\"";
    AppendEscaped(out, extra_value, true);
    *out += '"';
  }
  *out += '}';
}

// `value` arrives as text because counts are written as whole integers while other values go
// through FormatFloat.
void AppendSample(std::string* out, const std::string& name, const char* suffix,
                  const std::vector<LabelPair>& labels, const char* extra_name,
                  const std::string& extra_value, const std::string& value) {
  *out += name;
  *out += suffix;
  AppendLabels(out, labels, extra_name, extra_value);
  *out += ' ';
  *out += value;
  *out += '\n';
}

}  // namespace

// Takes the shortest digits from to_chars and places the decimal point itself. 102.55 becomes
// "1.0255e+02", giving digits "10255" and exponent 2, and is written as "102" + "." + "55".
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Zero is handled apart, which also keeps the sign of a negative zero.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Ample room: the longest shortest-form double, such as -1.7976931348623157e+308, takes 24
  // characters.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // e.g. "-1.024e+06": shortest digits
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  bool neg = sci[0] == '-';
  std::string digits;
  for (size_t i = neg ? 1 : 0; i < e; i++) {
    if (sci[i] != '.') digits += sci[i];
  }
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = std::abs(exp);
    // The exponent has at least two digits, so 1e6 is written as 1e+06 and 1e21 as 1e+21.
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.005 the digits are "5" and the exponent is -3, so two zeros follow the point.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits;
    // No fraction is left, so zeros fill up to the units place: 100 has digits "1" and exponent 2
    // and gets two zeros. 123456 gets none.
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp) + 1);
    out += '.';
    out += digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

std::string WriteTextFormat(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const MetricFamily& f : families) {
    // A family without metrics gets no header lines either.
    if (f.metrics.empty()) continue;
    if (!f.help.empty()) {
      out += "# HELP ";
      out += f.name;
      out += ' ';
      AppendEscaped(&out, f.help, false);
      out += '\n';
    }
    out += "# TYPE ";
    out += f.name;
    out += ' ';
    out += TypeName(f.type);
    out += '\n';
    for (const Metric& m : f.metrics) {
      if (f.type != MetricType::kHistogram) {
        AppendSample(&out, f.name, "", m.labels, nullptr, "", FormatFloat(m.value));
        continue;
      }
      for (const Bucket& b : m.buckets) {
        AppendSample(&out, f.name, "_bucket", m.labels, "le", FormatFloat(b.upper_bound),
                     std::to_string(b.cumulative_count));
      }
      // The +Inf line is written from the total count, so m.buckets is expected to hold finite
      // bounds only; an infinite one would give the line twice.
      AppendSample(&out, f.name, "_bucket", m.labels, "le", "+Inf", std::to_string(m.sample_count));
      AppendSample(&out, f.name, "_sum", m.labels, nullptr, "", FormatFloat(m.sample_sum));
      AppendSample(&out, f.name, "_count", m.labels, nullptr, "", std::to_string(m.sample_count));
    }
  }
  return out;
}

// A failed gather is passed on as the error, with no partial text.
core::Result<std::string> ExpositionText(const Registry& reg) {
  VT_ASSIGN_OR_RETURN(auto families, reg.Gather());
  return WriteTextFormat(families);
}

}  // namespace vt::instrumentation::prom
