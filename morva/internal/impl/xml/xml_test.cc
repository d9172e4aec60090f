#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/pure/mapping_testing.h"
#include "morva/internal/impl/pure/parse_test_peers.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/impl/xml/convert.h"
#include "morva/internal/impl/xml/processor.h"
#include "morva/internal/impl/xml/tokenizer.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/value/json.h"

namespace morva::impl::xml {
namespace {

using pure::testing::Outcome;
using pure::testing::RunResult;
using value::Value;

// The parse as compact JSON, or "error: " and the message.
std::string Parse(std::string_view doc, bool cast = false) {
  vt::core::Result<Value> v = ParseXML(doc, cast);
  if (!v.ok()) return "error: " + v.error().message();
  return *value::EncodeJSON(*v);
}

std::string Format(const std::string& json, bool indented = false, std::string_view unit = "  ") {
  vt::core::Result<std::string> out = FormatXML(pure::testing::JSON(json), indented, unit);
  if (!out.ok()) return "error: " + out.error().message();
  return *out;
}

// Nine levels of entities, each ten of the one below (10^9 "lol"s if expanded), then root.
std::string BillionLaughs(const std::string& root) {
  std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    doc += " <!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j)
      doc += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    doc += "\">\n";
  }
  return doc + "]>\n" + root;
}

// The document → value convention, its edge cases and the lenient forms the tokenizer accepts.
TEST(XMLParse, Convention) {
  struct Case {
    std::string doc;
    bool cast;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", false, "error: EOF"},
      {"  <!-- only a comment --> <?pi x?> ", false, "error: EOF"},
      {"<root><title>This is a title</title><description tone=\"boring\">This is a "
       "description</description><elements id=\"1\">foo1</elements><elements "
       "id=\"2\">foo2</elements><elements>foo3</elements></root>",
       false,
       R"({"root":{"description":{"#text":"This is a description","-tone":"boring"},)"
       R"("elements":[{"#text":"foo1","-id":"1"},{"#text":"foo2","-id":"2"},"foo3"],)"
       R"("title":"This is a title"}})"},
      {"<root><elements id=\"1\">foo1</elements><elements>x</elements></root>", true,
       R"({"root":{"elements":[{"#text":"foo1","-id":1},"x"]}})"},
      {"<root><title>T</title><number id=99>123</number><bool>True</bool></root>", false,
       R"({"root":{"bool":"True","number":{"#text":"123","-id":"99"},"title":"T"}})"},
      {"<root><title>Tea</title><number id=99>123</number><bool>True</bool></root>", true,
       R"({"root":{"bool":true,"number":{"#text":123,"-id":99},"title":"Tea"}})"},
      {"<r><a>007</a><b>1e3</b><c>yes</c><d>NaN</d><e>-inf</e><f>T</f><g>F</g>"
       "<h>0x1p-2</h><i>1e400</i><j>truE</j></r>",
       true,
       R"({"r":{"a":7,"b":1000,"c":"yes","d":"NaN","e":"-inf","f":true,"g":false,)"
       R"("h":0.25,"i":"1e400","j":"truE"}})"},
      {"<r><e/></r>", false, R"({"r":{"e":""}})"},
      {"<r><e/><e></e></r>", false, R"({"r":{"e":["",""]}})"},
      {"<leaf id=\"1\">123</leaf>", false, R"({"leaf":{"#text":"123","-id":"1"}})"},
      {"<leaf>123</leaf>", false, R"({"leaf":"123"})"},
      // The text before the first child is the one kept beside the children.
      {"<a>before<b>x</b>after</a>", false, R"({"a":{"#text":"before","b":"x"}})"},
      {"<a k=\"v\"><b>x</b>after<c/>last</a>", false,
       R"({"a":{"#text":"last","-k":"v","b":"x","c":""}})"},
      // Unquoted and valueless attributes; a repeated attribute keeps the last value.
      {"<a x=1 checked y='two' x=3/>", false,
       R"({"a":{"-checked":"checked","-x":"3","-y":"two"}})"},
      {"<a href=/p/q>t</a>", false, R"({"a":{"#text":"t","-href":"/p/q"}})"},
      // Namespace prefixes are dropped from elements and attributes.
      {"<s:env xmlns:s=\"u\"><s:body s:id=\"7\">x</s:body></s:env>", false,
       R"({"env":{"-s":"u","body":{"#text":"x","-id":"7"}}})"},
      // Entities: the five, character references, unknown ones kept as written.
      {"<t>&lt;&gt;&amp;&apos;&quot; &#65;&#x42;&#x1F600; &nbsp; &bogus &#xZZ; &#99999999;</t>",
       false, R"({"t":"<>&'\" AB😀 &nbsp; &bogus &#xZZ; &#99999999;"})"},
      {"<t a=\"&amp;lt; &#34;\">&amp;amp;</t>", false, R"({"t":{"#text":"&amp;","-a":"&lt; \""}})"},
      {"<t><![CDATA[<b>&amp;</b>]]></t>", false, R"({"t":"<b>&amp;</b>"})"},
      {"<t>\r\n\t x\r\ny \rz\r\n</t>", false, R"({"t":"x\ny \nz"})"},
      // Trailing content, malformed or not, is never read.
      {"<a>1</a><b><<<", false, R"({"a":"1"})"},
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>é</a>", false, R"({"a":"é"})"},
      // Errors.
      {"<a><b></a>", false,
       "error: reading XML token: XML syntax error on line 1: element <b> "
       "closed by </a>"},
      {"<a>\n<b>", false,
       "error: reading XML token: XML syntax error on line 2: unexpected EOF: "
       "element <b> is not closed"},
      {"<a x=>1</a>", false,
       "error: reading XML token: XML syntax error on line 1: unquoted or "
       "missing attribute value in element"},
      {"<a>\x01</a>", false,
       "error: reading XML token: XML syntax error on line 1: illegal "
       "character code U+0001"},
      {"<a>&#0;</a>", false,
       "error: reading XML token: XML syntax error on line 1: illegal "
       "character code U+0000"},
      {"<a b=\"x", false,
       "error: reading XML token: XML syntax error on line 1: unexpected EOF "
       "in a value of element <a>"},
      {"</a>", false,
       "error: reading XML token: XML syntax error on line 1: unexpected end "
       "element </a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(Parse(c.doc, c.cast), c.want);
  }
  // Other spellings of infinity are floats.
  vt::core::Result<Value> inf = ParseXML("<a>-Infinity</a>", true);
  ASSERT_TRUE(inf.ok());
  const Value* a = inf->Find("a");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->is(value::Kind::kFloat));
  EXPECT_EQ(a->float_value(), -std::numeric_limits<double>::infinity());
}

// Declared charsets are converted to UTF-8 before the document is read; an unknown one, or a
// label carrying converter options, is an error of that document.
TEST(XMLParse, DeclaredCharsets) {
  EXPECT_EQ(Parse("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<a k=\"\xE9\">caf\xE9</a>"),
            R"({"a":{"#text":"café","-k":"é"}})");
  EXPECT_EQ(Parse("<?xml version='1.0' encoding='windows-1252'?><a>\x80 \x93q\x94</a>"),
            R"({"a":"€ “q”"})");
  // One byte of some charsets is several characters: the text may come out far more than four
  // times as long as its bytes.
  const std::string tscii_byte = "\xE0\xAE\xB8\xE0\xAF\x8D\xE0\xAE\xB0\xE0\xAF\x80";
  std::string tscii_text;
  for (int i = 0; i < 100; ++i) tscii_text += tscii_byte;
  EXPECT_EQ(
      Parse("<?xml version=\"1.0\" encoding=\"TSCII\"?><a>" + std::string(100, '\x82') + "</a>"),
      R"({"a":")" + tscii_text + R"("})");
  EXPECT_EQ(Parse("<?xml version=\"1.0\" encoding=\"x-no-such\"?><a/>"),
            "error: reading XML token: XML syntax error on line 1: unsupported encoding "
            "\"x-no-such\" in the XML declaration");
  EXPECT_EQ(Parse("<?xml version=\"1.0\" encoding=\"ASCII//TRANSLIT\"?><a/>"),
            "error: reading XML token: XML syntax error on line 1: unsupported encoding "
            "\"ASCII//TRANSLIT\" in the XML declaration");
  EXPECT_EQ(Parse("<?xml version=\"1.0\" encoding=\"US-ASCII\"?>\n\n<a>\xC3</a>"),
            "error: reading XML token: XML syntax error on line 3: invalid byte sequence for "
            "encoding \"US-ASCII\"");
}

// Hostile documents stay inert: declared entities are never expanded nor fetched, nesting and
// attribute counts are bounded, and each fails or parses within its own size.
TEST(XMLParse, HostileDocumentsStayBounded) {
  const std::string laughs = BillionLaughs("<lolz>&lol9;</lolz>");
  EXPECT_EQ(Parse(laughs), R"({"lolz":"&lol9;"})");

  const std::string xxe =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY xxe SYSTEM \"file:///etc/passwd\"> "
      "<!ENTITY % p SYSTEM \"http://127.0.0.1:1/x.dtd\"> %p; <!-- ]> -->]><r a=\"&xxe;\">&xxe;</r>";
  EXPECT_EQ(Parse(xxe), R"({"r":{"#text":"&xxe;","-a":"&xxe;"}})");

  std::string deep;
  for (size_t i = 0; i < kMaxDepth; ++i) deep += "<d>";
  deep += "x";
  for (size_t i = 0; i < kMaxDepth; ++i) deep += "</d>";
  EXPECT_EQ(Parse(deep).substr(0, 10), R"({"d":{"d":)");
  EXPECT_EQ(Parse("<d>" + deep + "</d>"),
            "error: reading XML token: XML syntax error on line 1: elements nested deeper than "
            "1000");
  // A million unclosed elements fail at the bound, long before the end.
  std::string open(3 << 20, '\0');
  for (size_t i = 0; i < open.size(); i += 3) open.replace(i, 3, "<a>");
  EXPECT_NE(Parse(open).find("nested deeper than 1000"), std::string::npos);

  std::string attrs = "<a";
  for (size_t i = 0; i < kMaxAttributes; ++i) attrs += " a" + std::to_string(i) + "=1";
  EXPECT_EQ(Parse(attrs + "/>").size() > kMaxAttributes * 8, true);
  EXPECT_EQ(Parse(attrs + " z=1/>"),
            "error: reading XML token: XML syntax error on line 1: element <a> has more than "
            "10000 attributes");
}

// The value → document writer: root choice, ordering, forms of each kind, both layouts.
TEST(XMLFormat, Layouts) {
  struct Case {
    std::string json;
    bool indented;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"foo":{"bar":{"baz":"foo bar baz"}}})", true,
       "<foo>\n  <bar>\n    <baz>foo bar baz</baz>\n  </bar>\n</foo>"},
      {R"({"foo":{"bar":{"baz":"foo bar baz"}}})", false,
       "<foo><bar><baz>foo bar baz</baz></bar></foo>"},
      {"{}", true, "<doc/>"},
      {"{}", false, "<doc/>"},
      {R"({"b":"2","a":"1"})", true, "<doc>\n  <a>1</a>\n  <b>2</b>\n</doc>"},
      {R"({"r":{"-id":"7","-a":true,"#text":"t"}})", false, "<r a=\"true\" id=\"7\">t</r>"},
      {R"({"r":{"-id":7,"-x":1.5}})", true, "<r id=\"7\" x=\"1.5\"/>"},
      {R"({"r":{"#text":"t","c":"x","-k":"v"}})", true, "<r k=\"v\">t\n  <c>x</c>\n</r>"},
      {R"({"r":{"n":1000000,"f":0.00001,"g":2.5,"z":null,"e":"","t":false,"l":[]}})", false,
       "<r><e/><f>0.00001</f><g>2.5</g><l/><n>1000000</n><t>false</t><z/></r>"},
      // Numbers read from JSON keep their text.
      {R"({"r":{"f":1e6}})", false, "<r><f>1e6</f></r>"},
      // The prefix alone is no attribute, and no element name either.
      {R"({"r":{"i":["a","b"],"-":"dash"}})", true, "error: invalid element name: \"-\""},
      // One key holding an array: several roots in compact form when all items are objects,
      // else under doc; always under doc when indented.
      {R"({"i":[{"a":"1"},{"b":"2"}]})", false, "<i><a>1</a></i><i><b>2</b></i>"},
      {R"({"i":[{"a":"1"},"x"]})", false, "<doc><i><a>1</a></i><i>x</i></doc>"},
      {R"({"i":[{"a":"1"}]})", true, "<doc>\n  <i>\n    <a>1</a>\n  </i>\n</doc>"},
      {R"({"k":"v"})", true, "<k>v</k>"},
      {R"({"r":{"-bad":{"x":1}}})", false,
       "error: invalid attribute value for: -bad:<map[string]interface {}>"},
      {R"({"r":{"-bad":[1]}})", false, "error: invalid attribute value for: -bad:<[]interface {}>"},
      {R"({"r":{"-bad":null}})", false, "error: invalid attribute value for: -bad:<<nil>>"},
      // Markup characters in text and attribute values are escaped.
      {R"({"r":{"-a":"x\"/><evil a='1","#text":"</r><inj>&amp;"}})", false,
       "<r a=\"x&quot;/&gt;&lt;evil a=&apos;1\">&lt;/r&gt;&lt;inj&gt;&amp;amp;</r>"},
      // Keys that are no XML names are refused, not written as markup.
      {R"({"doc":{"a><injected x=\"1\"/><b":"t"}})", false,
       "error: invalid element name: \"a><injected x=\\\"1\\\"/><b\""},
      {R"({"doc":{"-at tr=\"evil\" z":"v"}})", false,
       "error: invalid attribute name: \"at tr=\\\"evil\\\" z\""},
      {R"({"doc":{"1st":"x"}})", false, "error: invalid element name: \"1st\""},
      {R"({"doc":{"ns:a-b.c_d":"x","-x:y":"1","été":"z"}})", false,
       "<doc x:y=\"1\"><ns:a-b.c_d>x</ns:a-b.c_d><été>z</été></doc>"},
      // Line ends and tabs survive in attribute values, and carriage returns in text.
      {R"({"r":{"-a":"1\n2\t3\r","#text":"x\r\ny"}})", false,
       "<r a=\"1&#xA;2&#x9;3&#xD;\">x&#xD;\ny</r>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Format(c.json, c.indented), c.want);
  }
  // Floats in their shortest form, with an exponent below 1e-4 and from 1e6.
  value::Object floats;
  floats.emplace(value::Bytes("a"), Value::Float(1e6));
  floats.emplace(value::Bytes("b"), Value::Float(1e-5));
  floats.emplace(value::Bytes("c"), Value::Float(123456.5));
  floats.emplace(value::Bytes("d"), Value::Float(0.0001));
  value::Object root;
  root.emplace(value::Bytes("-x"), Value::Float(2.5e-7));
  root.emplace(value::Bytes("f"), Value::MakeObject(std::move(floats)));
  value::Object top;
  top.emplace(value::Bytes("r"), Value::MakeObject(std::move(root)));
  EXPECT_EQ(*FormatXML(Value::MakeObject(std::move(top)), false, ""),
            "<r x=\"2.5e-07\"><f><a>1e+06</a><b>1e-05</b><c>123456.5</c><d>0.0001</d></f></r>");
  EXPECT_EQ(FormatXML(Value::String("x"), true, "  ").error().message(),
            "expected object value, got string (\"x\")");
}

// Peers read what we write: Python's DOM and xmllint parse our output, and the elements,
// attributes and texts they see are the ones we meant, hostile text included.
TEST(XMLFormat, PeersReadOurOutput) {
  const std::string value =
      R"({"root":{"-a":"x\"><evil a='1' b=\"&amp;","-n":12,"#text":"t<&\"' ]]> &lt;",)"
      R"("c":["</c><inj/>","<!-- c -->"],"d":{"-k":"<&>","e":"' OR '1'='1"}}})";
  const char* const kDump = R"(
import json, sys, xml.dom.minidom
def walk(e):
    kids = [walk(c) for c in e.childNodes if c.nodeType == c.ELEMENT_NODE]
    text = "".join(c.data for c in e.childNodes if c.nodeType == c.TEXT_NODE)
    return {"tag": e.tagName, "attrs": dict(e.attributes.items()), "text": text.strip(), "kids": kids}
doc = xml.dom.minidom.parseString(sys.stdin.buffer.read())
print(json.dumps(walk(doc.documentElement), sort_keys=True, separators=(",", ":")))
)";
  const std::string want =
      R"({"attrs":{"a":"x\"><evil a='1' b=\"&amp;","n":"12"},"kids":[)"
      R"({"attrs":{},"kids":[],"tag":"c","text":"</c><inj/>"},)"
      R"({"attrs":{},"kids":[],"tag":"c","text":"<!-- c -->"},)"
      R"({"attrs":{"k":"<&>"},"kids":[{"attrs":{},"kids":[],"tag":"e","text":"' OR '1'='1"}],)"
      R"("tag":"d","text":""}],"tag":"root","text":"t<&\"' ]]> &lt;"})";
  for (bool indented : {false, true}) {
    SCOPED_TRACE(indented);
    std::string out = Format(value, indented, "\t");
    RunResult py = pure::testing::Run({"/usr/bin/python3", "-c", kDump}, out);
    EXPECT_EQ(py.status, 0) << py.err << "\n" << out;
    EXPECT_EQ(py.out, want + "\n") << out;
    RunResult lint = pure::testing::Run({"xmllint", "--noout", "-"}, out);
    EXPECT_EQ(lint.status, 0) << lint.err << "\n" << out;
    // And we read it back to the value we wrote (numbers as their text).
    EXPECT_EQ(Parse(out),
              R"({"root":{"#text":"t<&\"' ]]> &lt;","-a":"x\"><evil a='1' b=\"&amp;","-n":"12",)"
              R"("c":["</c><inj/>","<!-- c -->"],"d":{"-k":"<&>","e":"' OR '1'='1"}}})");
  }
}

// Well-formed documents parse as fast-xml-parser maps them under the same conventions.
TEST(XMLParse, AgreesWithFastXMLParser) {
  const char* const kPeer = R"(
const parser = require("fast-xml-parser");
// This release leaves entities to the caller: the five predefined ones, nothing else.
const ents = { lt: "<", gt: ">", amp: "&", quot: '"', apos: "'" };
const decode = v => v.replace(/&(lt|gt|amp|quot|apos);/g, (m, n) => ents[n]);
const opts = { ignoreAttributes: false, attributeNamePrefix: "-", textNodeName: "#text",
  parseNodeValue: false, parseAttributeValue: false, ignoreNameSpace: true, trimValues: true,
  tagValueProcessor: decode, attrValueProcessor: decode };
let s = ""; process.stdin.on("data", d => s += d);
process.stdin.on("end", () => process.stdout.write(JSON.stringify(parser.parse(s, opts))));
)";
  const std::vector<std::string> docs = {
      "<?xml version=\"1.0\"?><!-- c --><root><title>T</title><description "
      "tone=\"boring\">D</description><elements id=\"1\">foo1</elements><elements "
      "id=\"2\">foo2</elements><elements>foo3</elements></root>",
      "<ns:root><ns:item ns:k=\"v\">x</ns:item><empty/><empty></empty></ns:root>",
      "<r><t>a &lt;b&gt; &amp; &quot;q&quot; &apos;</t><c><![CDATA[<raw> stuff]]></c></r>",
      "<r><a><b><c k=\"1\" j=\"2\"/></b></a><a>2</a><a k='3'>three</a></r>",
      "<r>\n  <x>  padded  </x>\n  <y>\t</y>\n  <?pi ignored?>\n</r>",
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    RunResult node = pure::testing::Run(
        {"env", std::string("NODE_PATH=") + XML_PEERS + "/node_modules", "node", "-e", kPeer}, doc);
    ASSERT_EQ(node.status, 0) << node.err;
    EXPECT_EQ(Parse(doc), *value::EncodeJSON(pure::testing::JSON(node.out)));
  }
}

class XMLMapping : public ::testing::Test {
 protected:
  void SetUp() override { pure::mapping_testing::StartOnce(); }
};

// The methods through the mapping language, as users call them.
TEST_F(XMLMapping, ParseAndFormatMethods) {
  using pure::mapping_testing::Run;
  EXPECT_EQ(Run("root.doc = this.doc.parse_xml(cast: true)",
                R"({"doc":"<root><number id=99>123</number><bool>True</bool></root>"})"),
            R"({"doc":{"root":{"bool":true,"number":{"#text":123,"-id":99}}}})");
  EXPECT_EQ(Run("root = this.doc.parse_xml()", R"({"doc":"<a>007</a>"})"), R"({"a":"007"})");
  EXPECT_EQ(Run("root = this.doc.parse_xml()", R"({"doc":""})"),
            "Error(failed assignment (line 1): failed to parse value as XML: EOF)");
  EXPECT_EQ(Run("root = this.doc.parse_xml()", R"({"doc":5})").substr(0, 6), "Error(");
  EXPECT_EQ(Run("root = this.format_xml()", R"({"foo":{"bar":{"baz":"foo bar baz"}}})"),
            "<foo>\n    <bar>\n        <baz>foo bar baz</baz>\n    </bar>\n</foo>");
  EXPECT_EQ(Run("root.doc = this.format_xml(\"\").string()", R"({"foo":{"bar":"x"}})"),
            R"({"doc":"<foo>\n<bar>x</bar>\n</foo>"})");
  EXPECT_EQ(Run("root = this.format_xml(no_indent: true)", R"({"a":{"-q":"\"'","#text":"<&"}})"),
            "<a q=\"&quot;&apos;\">&lt;&amp;</a>");
  EXPECT_EQ(Run("root = this.v.format_xml()", R"({"v":[1]})").substr(0, 6), "Error(");
}

// The processor: construction, a parsed message, and a failed one left as it was.
// A `to_json` processor, casting or not.
vt::core::Result<component::processor::V1Ptr> ToJSON(const manager::mock::ManagerPtr& mgr,
                                                     bool cast) {
  return NewXMLProcessor(
      pure::testing::Conf(XMLProcessorSpec(), std::string(R"({"operator":"to_json","cast":)") +
                                                  (cast ? "true}" : "false}")),
      mgr);
}

TEST(XMLProcessor, ToJSON) {
  manager::mock::ManagerPtr mgr = manager::mock::NewManager();
  auto bad = NewXMLProcessor(pure::testing::Conf(XMLProcessorSpec(), "{}"), mgr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "operator not recognised: ");
  auto other =
      NewXMLProcessor(pure::testing::Conf(XMLProcessorSpec(), R"({"operator":"from_json"})"), mgr);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "operator not recognised: from_json");
  for (bool cast : {false, true}) {
    auto p = ToJSON(mgr, cast);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(Outcome(*p, {"<a n=\"007\">True</a>", "", "<a><b></a>"}),
              (std::vector<std::string>{
                  cast ? R"({"a":{"#text":true,"-n":7}})" : R"({"a":{"#text":"True","-n":"007"}})",
                  " !EOF",
                  "<a><b></a> !reading XML token: XML syntax error on line 1: element <b> closed "
                  "by </a>"}));
  }
}

// A field of /proc/self/status, in KiB.
size_t StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  }
  ADD_FAILURE() << field << " missing from /proc/self/status";
  return 0;
}

// How far the resident set rose above where it stood while f ran: the kernel's high-water mark
// is reset to the current resident size first.
size_t PeakGrowth(const std::function<void()>& f) {
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    EXPECT_TRUE(reset.good()) << "cannot reset the resident high-water mark";
  }
  const size_t base = StatusKiB("VmRSS");
  f();
  const size_t peak = StatusKiB("VmHWM");
  return (peak > base ? peak - base : 0) << 10;
}

// Entity bombs and external entities go through the processor with a small peak resident set:
// nothing is expanded or fetched, so each costs about its own size where an expansion would
// take hundreds of MiB (the quadratic one) or gigabytes (the billion laughs).
TEST(XMLProcessor, HostileDocumentsKeepAFlatPeak) {
  constexpr size_t kBound = 64 << 20;
  // The measurement sees memory that is really used.
  const size_t touched = PeakGrowth([] {
    auto block = std::make_unique<char[]>(128 << 20);
    std::memset(block.get(), 1, 128 << 20);
    EXPECT_EQ(block[(128 << 20) - 1], 1);
  });
  EXPECT_GE(touched, size_t{120} << 20);

  const std::string laughs = BillionLaughs("<lolz a=\"&lol9;\">&lol9;&lol9;</lolz>");
  std::string refs;
  for (int i = 0; i < 4096; ++i) refs += "&a;";
  const std::string quadratic =
      "<!DOCTYPE r [<!ENTITY a \"" + std::string(64 << 10, 'a') + "\">]><r>" + refs + "</r>";
  const std::string xxe =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY xxe SYSTEM \"file:///etc/passwd\"> "
      "<!ENTITY % p SYSTEM \"http://127.0.0.1:1/x.dtd\"> %p;]><r a=\"&xxe;\">&xxe;&p;</r>";
  struct Case {
    const std::string* doc;
    std::string json;
  };
  const std::vector<Case> cases = {
      {&laughs, R"({"lolz":{"#text":"&lol9;&lol9;","-a":"&lol9;"}})"},
      {&quadratic, R"({"r":")" + refs + R"("})"},
      {&xxe, R"({"r":{"#text":"&xxe;&p;","-a":"&xxe;"}})"},
  };
  manager::mock::ManagerPtr mgr = manager::mock::NewManager();
  for (bool cast : {false, true}) {
    auto p = ToJSON(mgr, cast);
    ASSERT_TRUE(p.ok()) << p.error().message();
    // A first message settles what the processor and the allocator set up once.
    ASSERT_EQ(Outcome(*p, {"<a>1</a>"}).size(), 1u);
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(i);
      std::vector<std::string> out;
      const size_t grew = PeakGrowth([&] { out = Outcome(*p, {*cases[i].doc}); });
      EXPECT_EQ(out, std::vector<std::string>{cases[i].json});
      EXPECT_LT(grew, kBound);
    }
  }
}

}  // namespace
}  // namespace morva::impl::xml
