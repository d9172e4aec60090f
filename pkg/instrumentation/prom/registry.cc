/*
 * Keeps the set of registered collectors and turns them into sorted metric families on request.
 * Register checks the descriptors of a collector against the naming rules and against what earlier
 * registrations recorded, and Gather later runs the collectors and groups their samples by name.
 * The mutex guards the collector list, the family shapes and the descriptor ids, but it is not
 * held while collectors produce samples. The validators and the sanitizers share the same
 * character tests and UTF-8 decoder, so sanitized text passes the matching check.
 */
#include "pkg/instrumentation/prom/registry.h"

#include <algorithm>

#include "pkg/core/sprintf.h"

namespace vt::instrumentation::prom {
namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t UTF8SeqLen(std::string_view s, size_t i) {
  // The lead byte fixes the length. 0xC0 and 0xC1 could only start overlong two-byte forms, and
  // bytes above 0xF4 would pass U+10FFFF, so neither is accepted.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is invalid; this check also keeps the loop below
  // within bounds.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects values that a shorter form could encode, values above U+10FFFF and surrogates. For
  // example, ED A0 80 decodes to 0xD800 and is refused.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// Builds the identity of a series from its name and labels. The bytes 0xFF and 0xFE never occur in
// valid UTF-8, so after CheckDesc has passed, two different label sets cannot run together into
// the same id.
std::string DescID(const Desc& d) {
  std::string id = d.fq_name;
  for (const auto& l : d.const_labels) {
    id += '\xff';
    id += l.name;
    id += '\xfe';
    id += l.value;
  }
  return id;
}

core::Error CheckDesc(const Desc& d) {
  if (!ValidMetricName(d.fq_name)) {
    return core::Error(core::Sprintf("%q is not a valid metric name", d.fq_name));
  }
  for (size_t i = 0; i < d.const_labels.size(); i++) {
    const auto& l = d.const_labels[i];
    // Names starting with "__" are reserved, and "le" is taken on histograms because the text
    // writer adds it to bucket lines.
    if (!ValidLabelName(l.name) || l.name.rfind("__", 0) == 0 ||
        (l.name == "le" && d.type == MetricType::kHistogram)) {
      return core::Error(
          core::Sprintf("%q is not a valid label name for metric %q", l.name, d.fq_name));
    }
    // Only neighbours are compared, so this relies on const_labels being ordered by name.
    if (i > 0 && d.const_labels[i - 1].name == l.name) {
      return core::Error(core::Sprintf("duplicate label name %q for metric %q", l.name, d.fq_name));
    }
    if (!ValidUTF8(l.value)) {
      return core::Error(core::Sprintf("label value %q is not valid UTF-8", l.value));
    }
  }
  return {};
}

}  // namespace

bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    if (!(IsNameStart(c) || c == ':' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    if (!(IsNameStart(c) || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = UTF8SeqLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Works on bytes, so a character of several bytes gives several underscores. An empty name becomes
// "_", and "9lives" becomes "_9lives".
static std::string SanitizeName(std::string_view name, bool allow_colon) {
  std::string out;
  out.reserve(name.size() + 1);
  if (name.empty() || IsDigit(name[0])) out += '_';
  for (char c : name) {
    out += (IsNameStart(c) || IsDigit(c) || (allow_colon && c == ':')) ? c : '_';
  }
  return out;
}

std::string SanitizeMetricName(std::string_view name) { return SanitizeName(name, true); }
std::string SanitizeLabelName(std::string_view name) { return SanitizeName(name, false); }

std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = UTF8SeqLen(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so valid text right after a bad byte is kept. An invalid run
      // such as ED A0 80 gives three replacement characters.
      i++;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Works in two passes: the first checks all descriptors without changing anything, the second
// records them. An error therefore leaves the registry as it was. `c` must not be null.
core::Error Registry::Register(std::shared_ptr<Collector> c) {
  std::vector<Desc> descs = c->Describe();
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> new_ids;
  for (const Desc& d : descs) {
    VT_RETURN_IF_ERROR(CheckDesc(d));
    std::vector<std::string> label_names;
    for (const auto& l : d.const_labels) label_names.push_back(l.name);
    auto it = shapes_.find(d.fq_name);
    if (it != shapes_.end() && (it->second.type != d.type || it->second.help != d.help ||
                                it->second.label_names != label_names)) {
      return core::Error(core::Sprintf(
          "a previously registered descriptor with the same fully-qualified name as %q has a "
          "different type, help text or label names",
          d.fq_name));
    }
    std::string id = DescID(d);
    // new_ids catches a collector that describes the same series twice, which desc_ids_ cannot
    // show yet.
    if (desc_ids_.count(id) || std::find(new_ids.begin(), new_ids.end(), id) != new_ids.end()) {
      return core::Error(
          core::Sprintf("duplicate metrics collector registration attempted for %q", d.fq_name));
    }
    new_ids.push_back(std::move(id));
  }
  for (const Desc& d : descs) {
    std::vector<std::string> label_names;
    for (const auto& l : d.const_labels) label_names.push_back(l.name);
    // emplace leaves an existing shape in place; the first pass has already found it equal.
    shapes_.emplace(d.fq_name, FamilyShape{d.type, d.help, std::move(label_names)});
  }
  for (auto& id : new_ids) desc_ids_.insert(std::move(id));
  collectors_.push_back(std::move(c));
  return {};
}

// Finds the collector by pointer, not by content. Its shape stays in shapes_, so a later collector
// of that name must still match type, help and label names.
bool Registry::Unregister(const std::shared_ptr<Collector>& c) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find(collectors_.begin(), collectors_.end(), c);
  if (it == collectors_.end()) return false;
  // Describe must return what it returned at registration, or the old ids stay behind and block a
  // new registration. It runs under mu_ here and so must not call back into the registry.
  for (const Desc& d : c->Describe()) desc_ids_.erase(DescID(d));
  collectors_.erase(it);
  return true;
}

core::Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copying the pointers lets Collect run without the lock and keeps each collector alive
    // meanwhile. One that is unregistered after this point still appears in this result.
    collectors = collectors_;
  }
  std::vector<std::pair<Desc, Metric>> samples;
  for (const auto& c : collectors) c->Collect(&samples);

  // The ordered map yields the families sorted by name.
  std::map<std::string, MetricFamily> by_name;
  for (auto& [desc, metric] : samples) {
    auto [it, inserted] = by_name.try_emplace(desc.fq_name);
    MetricFamily& f = it->second;
    if (inserted) {
      f.name = desc.fq_name;
      f.help = desc.help;
      f.type = desc.type;
    } else if (f.type != desc.type) {
      // One clash of types fails the whole gather, not just this family.
      return core::Error(core::Sprintf("collected metric %q with inconsistent type", desc.fq_name));
    }
    f.metrics.push_back(std::move(metric));
  }
  std::vector<MetricFamily> out;
  out.reserve(by_name.size());
  for (auto& [name, f] : by_name) {
    // Compares values by position without looking at label names, which works because registration
    // holds a family to one list of names. If one list is a prefix of the other, the shorter comes
    // first.
    std::sort(f.metrics.begin(), f.metrics.end(), [](const Metric& a, const Metric& b) {
      size_t n = std::min(a.labels.size(), b.labels.size());
      for (size_t i = 0; i < n; i++) {
        if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
      }
      return a.labels.size() < b.labels.size();
    });
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace vt::instrumentation::prom
