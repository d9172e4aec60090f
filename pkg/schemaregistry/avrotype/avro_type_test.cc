/*
 * Pins down what the Avro parser accepts, the names it resolves, the exact text of its errors and
 * the canonical JSON its nodes write. Most tests are tables of documents run through one of two
 * helpers, ParseError for the error text and Canonical for the output, and each helper call starts
 * with an empty SchemaCollection. Tests that look names up keep one collection across several
 * documents instead, because parsing is what fills it. The nodes read through dynamic_cast belong
 * to the parse result, so that result has to stay in scope while they are inspected.
 */
#include "pkg/schemaregistry/avrotype/avro_type.h"

#include <gtest/gtest.h>

#include <string>

namespace vt::schemaregistry::avrotype {
namespace {

// An empty string stands for success, so a caller that expects a failure must also check that the
// text is not empty. The collection is local, hence a type defined in one document can't satisfy a
// reference in the next.
std::string ParseError(std::string_view doc) {
  SchemaCollection c;
  auto r = ParseSchemaBytes(doc, c);
  return r.ok() ? "" : r.error().message();
}

// The split is made at the last dot and the rest is kept as it stands: "com..Order" gives local
// name "Order" and namespace "com.", with its trailing dot. "com.acme." gives an empty local name
// and is still accepted, while a wholly empty text is refused.
TEST(AvroTypeTest, NamesSplitAtTheLastDotAndAcceptEmptySegments) {
  struct Case {
    std::string text;
    std::string local, ns, err;
  };
  const Case cases[] = {
      {"Order", "Order", "", ""},
      {"com.acme.Order", "Order", "com.acme", ""},
      {".Order", "Order", "", ""},
      {"com..Order", "Order", "com.", ""},
      {"com.acme.", "", "com.acme", ""},
      {"", "", "", "avro names cannot be empty"},
      {"com.1acme.Order", "", "",
       "avro names must start with [A-Za-z_] and subsequently contain only [A-Za-z0-9_]"},
      {"Or-der", "", "",
       "avro names must start with [A-Za-z_] and subsequently contain only [A-Za-z0-9_]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto n = ParseName(c.text);
    // An empty err marks a case that must parse; a filled one must match the whole message, and
    // local and ns are then ignored.
    if (!c.err.empty()) {
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(n->Local, c.local);
    EXPECT_EQ(n->Namespace, c.ns);
  }
  // The name's own namespace wins, then the given one, then the enclosing one.
  EXPECT_EQ(DeriveName("a.B", "x", "y")->FullyQualifiedName(), "a.B");
  EXPECT_EQ(DeriveName("B", "x", "y")->FullyQualifiedName(), "x.B");
  EXPECT_EQ(DeriveName("B", "", "y")->FullyQualifiedName(), "y.B");
  EXPECT_EQ(DeriveName("B", "", "")->FullyQualifiedName(), "B");
}

// A JSON string, array and object are each parsed into the same collection, which none of them
// needs for lookups since they use primitive names alone.
TEST(AvroTypeTest, DocumentsOfEachJSONKind) {
  SchemaCollection c;
  auto i = ParseSchemaBytes(R"("int")", c);
  ASSERT_TRUE(i.ok());
  // The cast doubles as the check of the node's class: it gives null for any other kind of schema.
  auto* p = dynamic_cast<PrimitiveSchema*>(i->get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->RawString, "int");
  EXPECT_EQ(p->Type(), "int");

  auto u = ParseSchemaBytes(R"(["null","string"])", c);
  ASSERT_TRUE(u.ok());
  auto* un = dynamic_cast<UnionSchema*>(u->get());
  ASSERT_NE(un, nullptr);
  ASSERT_EQ(un->Schemas.size(), 2u);
  EXPECT_EQ(un->Schemas[0]->Type(), "null");
  EXPECT_EQ(un->Schemas[1]->Type(), "string");

  // The object form of a primitive is still a PrimitiveSchema, and the logical type is an
  // attribute beside its type.
  auto lt = ParseSchemaBytes(R"({"type":"string","logicalType":"uuid"})", c);
  ASSERT_TRUE(lt.ok());
  EXPECT_EQ(dynamic_cast<PrimitiveSchema*>(lt->get())->LogicalType, "uuid");
}

// One document covers a nested definition, a later use of it by short name, and a use of the outer
// record inside its own fields. That last one can resolve only if the outer name is known before
// its fields are parsed.
TEST(AvroTypeTest, RecordsFillInTheirNamespaceAndAreFoundByNameAndAlias) {
  SchemaCollection c;
  auto r = ParseSchemaBytes(R"({"type":"record","name":"com.acme.Order","aliases":["Old"],
      "fields":[{"name":"item","type":{"type":"record","name":"Item","fields":[]}},
                {"name":"again","type":"Item"},
                {"name":"next","type":["null","Order"]}]})",
                            c);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto* rec = dynamic_cast<RecordSchema*>(r->get());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Namespace, "com.acme");
  // The document gives no "namespace" key. The parser adds the one taken from the dotted name to
  // the raw JSON, and the canonical form relies on finding it there.
  ASSERT_NE(rec->RawSchema->if_contains("namespace"), nullptr);
  EXPECT_EQ(rec->RawSchema->at("namespace").as_string(), "com.acme");
  EXPECT_EQ(rec->Fields[0].DerivedName.FullyQualifiedName(), "com.acme.item");

  // The second use of Item is a RefSchema and not another copy of the record. Its name is resolved
  // to com.acme.Item, while rawName keeps the spelling of the document.
  auto* ref = dynamic_cast<RefSchema*>(rec->Fields[1].Schema.get());
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->Name, (Name{"Item", "com.acme"}));
  EXPECT_EQ(ref->rawName, "Item");
  EXPECT_TRUE(ref->isRawValueAString);
  // The reference points at the very node that the first field defined, so the two compare equal
  // by address.
  EXPECT_EQ(ref->Schema, rec->Fields[0].Schema.get());

  EXPECT_EQ(*c.Get("com.acme.Order"), rec);
  // Aliases take the declared namespace (none here), not the one of a dotted name.
  EXPECT_EQ(*c.Get("Old"), rec);
  // This goes into the same collection, which already holds com.acme.Order; a second definition of
  // that name is accepted. With the namespace declared, the alias is now filed as com.acme.Old.
  auto declared = ParseSchemaBytes(
      R"({"type":"record","name":"Order","namespace":"com.acme","aliases":["Old"],"fields":[]})",
      c);
  ASSERT_TRUE(declared.ok());
  EXPECT_EQ(*c.Get("com.acme.Old"), declared->get());
  // Lookup needs the full name: a short name is not searched for in the namespaces present.
  EXPECT_EQ(c.Get("Order").error().message(), "failed to find schema Order");
}

// Messages are compared in full because callers may see them, so a change of wording in the parser
// has to be made here as well. The reference case shows that the message carries the resolved
// name, com.acme.Item, and not the "Item" of the document.
TEST(AvroTypeTest, SchemaFaultsGiveTheirErrors) {
  struct Case {
    std::string doc, err;
  };
  // Here an empty err does not mean success, unlike in the name test: the document must still
  // fail, and only the exact text is left unchecked in the loop.
  const Case cases[] = {
      {"", "cannot compile avro schema with empty bytes"},
      {"5", "avro schema needs to be a JSON string, a JSON object, or a JSON array"},
      {"null", "avro schema needs to be a JSON string, a JSON object, or a JSON array"},
      {"true", "boolean schema not supported yet"},
      {"{", ""},  // a JSON reader error, checked by prefix below
      {R"({"type":["null","int"]})", "TODO: support union type"},
      {R"({"type":5})", "invalid type 5"},
      {R"({"name":"x"})", "invalid type <nil>"},
      {R"({"type":"record","name":"R"})", "record schema must have fields"},
      {R"({"type":"record","fields":[]})", "record schema must have a name"},
      {R"({"type":"record","name":"","fields":[]})", "non-empty name for record must be provided"},
      {R"({"type":"record","name":"R","namespace":"","fields":[]})",
       "record schema cannot have empty namespace"},
      {R"({"type":"record","name":5,"fields":[]})", ""},
      {R"({"type":"record","name":"R","fields":[{"type":"int"}]})", "field name cannot be empty"},
      {R"({"type":"record","name":"R","fields":[{"name":"a.b","type":"int"}]})",
       "invalid field name"},
      {R"({"type":"record","name":"R","fields":[{"name":"a"}]})", "field must have a type"},
      {R"({"type":"record","name":"com.acme.R","fields":[{"name":"a","type":"Item"}]})",
       "failed to find schema com.acme.Item"},
      {R"({"type":"enum","symbols":["A"]})", "enum schema must have a name"},
      {R"({"type":"enum","name":"E"})", "enum schema must have symbols"},
      {R"({"type":"enum","name":"E","symbols":[]})", "enum symbols must have at least one symbol"},
      {R"({"type":"enum","name":"E","symbols":["1A"]})",
       "enum symbols must match regex [A-Za-z_][A-Za-z0-9_]*"},
      {R"({"type":"enum","name":"","symbols":["A"]})", "avro names cannot be empty"},
      {R"({"type":"fixed","size":4})", "fixed schema missing name"},
      {R"({"type":"fixed","name":"","size":4})", "fixed schema empty name"},
      {R"({"type":"fixed","name":"F","size":-1})", "fixed size cannot be negative"},
      {R"({"type":"fixed","name":"F","size":2.5})", ""},
      {R"({"type":"array"})", "array schema must contain the items property"},
      {R"({"type":"array","items":null})", "array schema must contain the items property"},
      {R"({"type":"map"})", "map cannot have empty values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    std::string err = ParseError(c.doc);
    EXPECT_FALSE(err.empty());
    if (!c.err.empty()) {
      EXPECT_EQ(err, c.err);
    }
  }
  // rfind with position 0 finds the text only at the very start, so this is a prefix test. What
  // follows the prefix is detail from the JSON reader and is not fixed here.
  EXPECT_EQ(ParseError("{").rfind("failed to parse avro schema into JSON. Error: ", 0), 0u);
  EXPECT_EQ(ParseError(R"({"type":"record","name":5,"fields":[]})")
                .rfind("error decoding avro record schema ", 0),
            0u);
  EXPECT_EQ(ParseError(R"({"type":"fixed","name":"F","size":2.5})")
                .rfind("error decoding avro fixed schema ", 0),
            0u);
  // The same record without the empty namespace key is accepted, and a field may name its own
  // record.
  EXPECT_EQ(ParseError(R"({"type":"record","name":"R","fields":[{"name":"self","type":"R"}]})"),
            "");
  // Duplicate enum symbols and any default are accepted; a union with no members too.
  EXPECT_EQ(ParseError(R"({"type":"enum","name":"E","symbols":["A","A"],"default":"Z"})"), "");
  // A union without members parses, but its validator refuses any branch index, so no payload can
  // match it.
  EXPECT_EQ(ParseError("[]"), "");
  // Nesting is bounded.
  EXPECT_NE(ParseError(std::string(5000, '[') + std::string(5000, ']')), "");
}

// Enum aliases become names that can be looked up. Those of a fixed are resolved and stored on the
// node for the canonical form, but the collection does not find them.
TEST(AvroTypeTest, EnumAliasesAreFoundFixedAliasesAreOnlyKept) {
  SchemaCollection c;
  ASSERT_TRUE(
      ParseSchemaBytes(
          R"({"type":"enum","name":"E","namespace":"n","aliases":["F"],"symbols":["A"]})", c)
          .ok());
  EXPECT_TRUE(c.Get("n.F").ok());
  auto fx = ParseSchemaBytes(R"({"type":"fixed","name":"n.X","aliases":["Y"],"size":4})", c);
  ASSERT_TRUE(fx.ok());
  // The dotted name n.X puts the alias Y into namespace n, yet the lookup of n.Y fails; the checks
  // below show that the resolved alias is still on the node.
  EXPECT_FALSE(c.Get("n.Y").ok());
  ASSERT_EQ(dynamic_cast<FixedSchema*>(fx->get())->DerivedAliases.size(), 1u);
  EXPECT_EQ(dynamic_cast<FixedSchema*>(fx->get())->DerivedAliases[0].FullyQualifiedName(), "n.Y");
}

// Parses a document and returns its canonical text, or an empty string after recording a failure.
std::string Canonical(std::string_view doc) {
  SchemaCollection c;
  auto r = ParseSchemaBytes(doc, c);
  EXPECT_TRUE(r.ok()) << r.error().message();
  // The ASSERT macros need a function returning void, so the failure is recorded with EXPECT and
  // the early return keeps the next lines from using a missing node.
  if (!r.ok()) return "";
  std::string b;
  core::Error e = (*r)->Sanitize(b);
  EXPECT_FALSE(e) << e.message();
  return b;
}

// Each case fixes the output byte for byte, key order and spacing included. A lone {"type":"int"}
// shrinks to "int" as array items but stays an object as map values, since the two nodes write
// their contents by different routes.
TEST(AvroCanonicalFormTest, KeysInRankOrderWithResolvedNames) {
  struct Case {
    std::string doc, want;
  };
  const Case cases[] = {
      {R"({"fields":[],"name":"R","type":"record","namespace":"n"})",
       R"({"type":"record","name":"R","namespace":"n","fields":[]})"},
      {R"({"type":"record","name":"com.acme.Order","fields":[]})",
       R"({"type":"record","name":"Order","namespace":"com.acme","fields":[]})"},
      {R"({"type":"record","name":"R","fields":[{"default":1,"type":"int","name":"a"}]})",
       R"({"type":"record","name":"R","fields":[{"name":"a","type":"int","default":1}]})"},
      {R"({"type":"long"})", R"("long")"},
      {R"({"logicalType":"timestamp-millis","type":"long"})",
       R"({"type":"long","logicalType":"timestamp-millis"})"},
      {R"(["null",{"type":"record","name":"R","fields":[]}])",
       R"(["null",{"type":"record","name":"R","fields":[]}])"},
      {R"({"type":"record","name":"R","namespace":"com.acme","fields":[
           {"name":"i","type":{"type":"record","name":"Item","fields":[]}},
           {"name":"j","type":{"type":"Item","doc":"again"}}]})",
       R"({"type":"record","name":"R","namespace":"com.acme","fields":[{"name":"i","type":{"type":"record","name":"Item","namespace":"com.acme","fields":[]}},{"name":"j","type":{"type":"com.acme.Item"}}]})"},
      // Equal ranks fall back to the key text; values escape <, > and &.
      {R"({"type":"enum","name":"E","zeta":1,"alpha":"<&>","symbols":["A"]})",
       R"({"type":"enum","name":"E","symbols":["A"],"alpha":"\u003c\u0026\u003e","zeta":1})"},
      {R"({"type":"fixed","name":"n.F","aliases":["G"],"size":16})",
       R"({"type":"fixed","name":"F","namespace":"n","size":16,"aliases":["n.G"]})"},
      {R"({"values":{"type":"int"},"type":"map"})", R"({"type":"map","values":{"type":"int"}})"},
      {R"({"type":"array","items":{"type":"int"}})", R"({"type":"array","items":"int"})"},
      {R"({"type":"record","name":"R","fields":[{"name":"x","type":"double","default":1e-7}]})",
       R"({"type":"record","name":"R","fields":[{"name":"x","type":"double","default":1e-7}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    // The expected text is compared as a string, not as parsed JSON, because key order is part of
    // what is tested.
    EXPECT_EQ(Canonical(c.doc), c.want);
  }
}

}  // namespace
}  // namespace vt::schemaregistry::avrotype
