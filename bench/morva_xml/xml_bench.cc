// Documents per second of the XML conversions on documents of about 1 KiB, beside libxml2:
//   to_json    XML text -> value (libxml2: xmlReadMemory to a tree, no network, no entities)
//   from_json  value -> compact XML text (libxml2: xmlDocDumpMemory of its tree)
// Outputs are compared first: every document read by libxml2 has the elements and attributes
// our value holds, and our reading of our own output gives back the value. fast-xml-parser's
// figures come from fxp_bench.js on the file written here.
//
//   morva_xml_bench [documents] [file]   (defaults 100000, /tmp/morva_xml_bench.xml)

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "morva/internal/impl/xml/convert.h"
#include "morva/internal/value/json.h"

namespace {

namespace value = morva::value;
using morva::impl::xml::FormatXML;
using morva::impl::xml::ParseXML;

double Seconds(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An order of twenty items with attributes, as a value.
value::Value Order(std::mt19937_64& x, size_t i) {
  value::Object order;
  order.emplace(value::Bytes("-id"), value::Value::String(std::to_string(i)));
  order.emplace(value::Bytes("customer"),
                value::Value::String("user " + std::to_string(x() % 100000) + " & co"));
  order.emplace(value::Bytes("note"), value::Value::String("deliver <before> noon"));
  value::Array items;
  for (int k = 0; k < 20; ++k) {
    value::Object item;
    item.emplace(value::Bytes("-sku"), value::Value::String("sku-" + std::to_string(x() % 9999)));
    item.emplace(value::Bytes("-qty"), value::Value::String(std::to_string(x() % 20 + 1)));
    item.emplace(value::Bytes("#text"), value::Value::String("item " + std::to_string(x() % 999)));
    items.push_back(value::Value::MakeObject(std::move(item)));
  }
  order.emplace(value::Bytes("item"), value::Value::MakeArray(std::move(items)));
  value::Object root;
  root.emplace(value::Bytes("order"), value::Value::MakeObject(std::move(order)));
  return value::Value::MakeObject(std::move(root));
}

size_t CountTree(xmlNode* n) {
  size_t c = 0;
  for (; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    ++c;
    for (xmlAttr* a = n->properties; a; a = a->next) ++c;
    c += CountTree(n->children);
  }
  return c;
}

size_t CountValue(const value::Value& v) {
  size_t c = 0;
  if (v.is(value::Kind::kArray)) {
    for (const value::Value& i : v.array()) c += CountValue(i);
    return c;
  }
  c = 1;  // the element, or the document for the outermost object
  if (v.is(value::Kind::kObject)) {
    for (const auto& [k, child] : v.object()) {
      if (k.view() == "#text") continue;
      c += k.view()[0] == '-' ? 1 : CountValue(child);
    }
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::string file = argc > 2 ? argv[2] : "/tmp/morva_xml_bench.xml";
  std::mt19937_64 x(88172645463325252ull);
  std::vector<value::Value> values;
  std::vector<std::string> docs;
  size_t bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    values.push_back(Order(x, i));
    docs.push_back(*FormatXML(values.back(), false, ""));
    bytes += docs.back().size();
  }
  // Outputs first.
  const int opts = XML_PARSE_NONET | XML_PARSE_NOBLANKS;
  for (size_t i = 0; i < n; ++i) {
    auto back = ParseXML(docs[i], false);
    if (!back.ok() || *value::EncodeJSON(*back) != *value::EncodeJSON(values[i])) {
      std::fprintf(stderr, "document %zu does not read back\n", i);
      return 1;
    }
    xmlDocPtr d =
        xmlReadMemory(docs[i].data(), static_cast<int>(docs[i].size()), nullptr, nullptr, opts);
    const bool same = d && CountTree(xmlDocGetRootElement(d)) == CountValue(*back) - 1;
    xmlFreeDoc(d);
    if (!same) {
      std::fprintf(stderr, "libxml2 reads document %zu differently\n", i);
      return 1;
    }
  }
  {
    std::ofstream out(file, std::ios::binary);
    for (const std::string& d : docs) out << d << '\n';
  }
  size_t sink = 0;
  const double ours_in = Seconds([&] {
    for (const std::string& d : docs) sink += ParseXML(d, false)->is_null();
  });
  const double ours_out = Seconds([&] {
    for (const value::Value& v : values) sink += FormatXML(v, false, "")->size();
  });
  std::vector<xmlDocPtr> trees(n);
  const double lx_in = Seconds([&] {
    for (size_t i = 0; i < n; ++i) {
      trees[i] =
          xmlReadMemory(docs[i].data(), static_cast<int>(docs[i].size()), nullptr, nullptr, opts);
    }
  });
  const double lx_out = Seconds([&] {
    for (xmlDocPtr d : trees) {
      xmlChar* mem = nullptr;
      int size = 0;
      xmlDocDumpMemory(d, &mem, &size);
      sink += static_cast<size_t>(size);
      xmlFree(mem);
    }
  });
  for (xmlDocPtr d : trees) xmlFreeDoc(d);
  std::printf("%zu documents, %.0f bytes each on average (sink %zu)\n", n,
              static_cast<double>(bytes) / static_cast<double>(n), sink % 10);
  std::printf("to_json    ours %10.0f docs/s   libxml2 xmlReadMemory   %10.0f docs/s   (%.2fx)\n",
              n / ours_in, n / lx_in, lx_in / ours_in);
  std::printf("from_json  ours %10.0f docs/s   libxml2 xmlDocDumpMemory %10.0f docs/s   (%.2fx)\n",
              n / ours_out, n / lx_out, lx_out / ours_out);
  return 0;
}
