#include "morva/internal/message/part.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "morva/internal/value/coerce.h"

namespace morva::message {
namespace {

using value::Kind;
using value::Object;

Value Obj(std::initializer_list<std::pair<std::string_view, Value>> entries) {
  Object o;
  for (const auto& [k, v] : entries) o.insert_or_assign(Bytes(k), v);
  return Value::MakeObject(std::move(o));
}

const Value& Field(const Value& obj, std::string_view key) {
  return obj.object().find(key)->second;
}

const vt::core::ContextKey<int> kProbe;

TEST(PartTest, BytesAreKeptAsGivenAndParsedLazily) {
  const Bytes raw(std::string("{ \"a\" : 1 }   ") + std::string(20, ' '));
  Part p(raw);
  const uint64_t parses = ContentParseCount();
  EXPECT_TRUE(p.AsBytes().SharesBufferWith(raw));  // passed through without a parse
  EXPECT_EQ(ContentParseCount(), parses);

  auto v = p.AsStructured();
  ASSERT_TRUE(v.ok());
  const Value& a = Field(**v, "a");
  ASSERT_TRUE(a.is(Kind::kNumber));
  EXPECT_EQ(a.number_text(), "1");
  EXPECT_TRUE(p.AsBytes().SharesBufferWith(raw));  // the very bytes, whitespace included
  auto again = p.AsStructured();
  EXPECT_EQ(*again, *v);
  EXPECT_EQ(ContentParseCount(), parses + 1);
}

TEST(PartTest, StructuredValuesAreSerialisedOnceUntilChanged) {
  Part p;
  p.SetStructured(Obj({{"b", Value::Int(2)}, {"a", Value::String("<x> & more text")}}));
  const Bytes first = p.AsBytes();
  EXPECT_EQ(first.view(), R"({"a":"<x> & more text","b":2})");
  EXPECT_TRUE(p.AsBytes().SharesBufferWith(first));  // cached

  auto mut = p.AsStructuredMut();
  ASSERT_TRUE(mut.ok());
  (*mut)->mutable_object().insert_or_assign(Bytes("c"), Value::Bool(true));
  EXPECT_EQ(p.AsBytes().view(), R"({"a":"<x> & more text","b":2,"c":true})");
}

TEST(PartTest, NullContent) {
  Part p;
  p.SetStructured(Value());
  EXPECT_EQ(p.AsBytes().view(), "null");
  EXPECT_FALSE(p.IsEmpty());
  auto v = p.AsStructured();
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE((*v)->is_null());
  const uint64_t parses = ContentParseCount();
  EXPECT_TRUE(p.AsStructured().ok());
  EXPECT_EQ(ContentParseCount(), parses + 1);  // JSON null is parsed again at every call

  auto mut = p.AsStructuredMut();
  ASSERT_TRUE(mut.ok());
  EXPECT_TRUE((*mut)->is_null());
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_TRUE(p.AsBytes().empty());
  EXPECT_EQ(p.AsStructured().error().message(), "target message part does not exist");
}

TEST(PartTest, ParseOutcomes) {
  const std::pair<std::string, std::string> cases[] = {
      {"{}{}", "message contains multiple valid documents"},
      {"{}x", "invalid character 'x' looking for beginning of value at offset 2"},
      {"{}  \n", ""},
      {"", "target message part does not exist"},
      {"[1,", "unexpected end of JSON input"},
  };
  for (const auto& [in, want] : cases) {
    Part p{Bytes(in)};
    auto v = p.AsStructured();
    EXPECT_EQ(v.ok() ? "" : v.error().message(), want) << in;
    EXPECT_EQ(p.AsBytes().view(), in);  // a failed parse leaves the bytes
    auto mut = p.AsStructuredMut();
    EXPECT_EQ(mut.ok(), want.empty());
    if (!want.empty()) {
      EXPECT_EQ(p.AsBytes().view(), in);
    }
  }
  EXPECT_TRUE(Part().IsEmpty());
  EXPECT_TRUE(Part(Bytes("")).IsEmpty());
}

TEST(PartTest, ContentThatCannotBeEncodedIsNoticed) {
  Part p;
  p.SetStructured(Value::MakeArray({Value::Float(std::nan(""))}));
  EXPECT_TRUE(p.AsBytes().empty());
  auto checked = p.AsBytesChecked();
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message(), "unsupported value: NaN");
  EXPECT_FALSE(p.IsEmpty());              // the value is still there
  EXPECT_FALSE(p.AsBytesChecked().ok());  // nothing was cached
  EXPECT_TRUE(p.AsBytesView().empty());
  EXPECT_FALSE(p.AsBytesChecked().ok());  // still nothing cached
}

// The bytes in place are the bytes AsBytes gives, in the message's own buffer: a long shared
// payload is not copied, a value is serialised once and kept, an empty message gives nothing.
TEST(PartTest, BytesInPlaceAreTheMessagesOwn) {
  const Bytes shared(std::string(200, 'x'));
  Part raw(shared);
  std::string_view view = raw.AsBytesView();
  EXPECT_EQ(view.data(), shared.data());
  EXPECT_EQ(view, shared.view());

  Part doc;
  doc.SetStructured(Value::MakeArray({Value::Int(1), Value::String("a")}));
  std::string_view first = doc.AsBytesView();
  EXPECT_EQ(first, R"([1,"a"])");
  EXPECT_EQ(doc.AsBytesView().data(), first.data());
  EXPECT_EQ(doc.AsBytes().view(), first);

  EXPECT_TRUE(Part().AsBytesView().empty());
}

TEST(PartTest, ShallowCopiesAreIsolatedBothWays) {
  Part source(Bytes(R"({"a":{"b":1}})"));
  source.MetaSetMut("k", Value::String("source"));
  Part copy = source.ShallowCopy();

  copy.MetaSetMut("k", Value::String("copy"));
  copy.MetaSetMut("only_copy", Value::Int(1));
  EXPECT_EQ(source.MetaGetStr("k"), "source");
  EXPECT_EQ(source.MetaGet("only_copy"), nullptr);

  // Unlike a shared map, the source's later writes do not show through the copy either.
  source.MetaSetMut("k", Value::String("source again"));
  source.MetaDelete("only_copy");
  EXPECT_EQ(copy.MetaGetStr("k"), "copy");
  EXPECT_EQ(copy.MetaGetStr("only_copy"), "1");

  auto mut = copy.AsStructuredMut();
  ASSERT_TRUE(mut.ok());
  Value& b = (*mut)->mutable_object().find("a")->second;
  b.mutable_object().insert_or_assign(Bytes("b"), Value::Int(2));
  auto mut2 = copy.AsStructuredMut();
  EXPECT_EQ(*mut2, *mut);  // the same, now private, value
  EXPECT_EQ(source.AsBytes().view(), R"({"a":{"b":1}})");
  EXPECT_EQ(Field(Field(**source.AsStructured(), "a"), "b").number_text(), "1");
  EXPECT_EQ(copy.AsBytes().view(), R"({"a":{"b":2}})");

  // And the other way round: a write to the source's value leaves the copy as it was.
  Part second = source.ShallowCopy();
  (*source.AsStructuredMut())->mutable_object().erase("a");
  EXPECT_EQ(second.AsBytes().view(), R"({"a":{"b":1}})");
}

// Messages stamped from a prototype are what ShallowCopy and SetBytes make of it: the
// prototype's metadata, error and context with bytes of their own, each message's metadata its
// own to change, whatever the prototype held as content.
TEST(PartTest, StampedMessagesAreCopiesOfThePrototypeWithTheirOwnBytes) {
  Part proto(Bytes(R"({"content":"of the prototype"})"));
  proto.MetaSetMut("path", Value::String("/data/in.txt"));
  proto.MetaSetMut("mod_time_unix", Value::Int(-62135596800));
  proto.ErrorSet(vt::core::Error("kept"));
  Part with_ctx =
      proto.WithContext(vt::core::WithValue(vt::core::Context::Background(), kProbe, 7));
  std::vector<Part> made;
  {
    PartStamp stamp(with_ctx);
    // Past a block of copies counted ahead (value::ValueCopies), and an empty token.
    for (int i = 0; i < 300; ++i) made.push_back(stamp.Make(Bytes(std::to_string(i))));
    made.push_back(stamp.Make(Bytes()));
  }
  for (int i = 0; i < 300; ++i) {
    const Part& p = made[static_cast<size_t>(i)];
    EXPECT_EQ(p.AsBytes().view(), std::to_string(i));
    EXPECT_FALSE(p.SameMessage(proto));
    EXPECT_EQ(p.MetaGetStr("path"), "/data/in.txt");
    ASSERT_NE(p.MetaGet("mod_time_unix"), nullptr);
    EXPECT_EQ(p.MetaGet("mod_time_unix")->kind(), Kind::kInt);
    EXPECT_EQ(p.MetaGet("mod_time_unix")->int_value(), -62135596800);
    EXPECT_EQ(p.ErrorGet().message(), "kept");
    ASSERT_NE(p.GetContext().Value(kProbe), nullptr);
    EXPECT_EQ(*p.GetContext().Value(kProbe), 7);
  }
  EXPECT_TRUE(made.back().IsEmpty());
  EXPECT_TRUE(made.back().AsStructured().error().SameAs(ErrMessagePartNotExist()));

  made[0].MetaSetMut("path", Value::String("changed"));
  made[1].MetaDelete("mod_time_unix");
  EXPECT_EQ(made[2].MetaGetStr("path"), "/data/in.txt");
  EXPECT_EQ(made[2].MetaGetStr("mod_time_unix"), "-62135596800");
  EXPECT_EQ(made[1].MetaGetStr("path"), "/data/in.txt");
  EXPECT_EQ(proto.MetaGetStr("path"), "/data/in.txt");
  EXPECT_EQ(proto.MetaGetStr("mod_time_unix"), "-62135596800");
  proto.MetaSetMut("path", Value::String("prototype changed"));
  EXPECT_EQ(made[3].MetaGetStr("path"), "/data/in.txt");
}

// A snapshot makes the message as it stood, in whatever form it held its content, however the
// message (or a message made from it) changes later.
TEST(PartTest, SnapshotsMakeTheMessageAsItStood) {
  struct Case {
    const char* name;
    std::function<Part()> make;
    const char* bytes;
    bool only_bytes;
  };
  const std::vector<Case> cases = {
      {"bytes alone", [] { return Part(Bytes(R"({"a":{"b":1}})")); }, R"({"a":{"b":1}})", true},
      {"a value alone",
       [] {
         Part p;
         p.SetStructured(Obj({{"a", Obj({{"b", Value::Int(1)}})}}));
         return p;
       },
       R"({"a":{"b":1}})", false},
      {"bytes and their parse",
       [] {
         Part p(Bytes(R"({"a":{"b":1}})"));
         EXPECT_TRUE(p.AsStructured().ok());
         return p;
       },
       R"({"a":{"b":1}})", false},
      {"empty", [] { return Part(); }, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = vt::core::WithCancel(vt::core::Context());
    Part source = c.make().WithContext(ctx);
    source.MetaSetMut("k", Value::String("as read"));
    source.ErrorSet(vt::core::Error("failed before"));
    const PartSnapshot snap = source.Snapshot();

    // The message changes in every way after the snapshot.
    if (!source.IsEmpty()) {
      auto mut = source.AsStructuredMut();
      ASSERT_TRUE(mut.ok());
      (*mut)->mutable_object().find("a")->second.mutable_object().insert_or_assign(Bytes("b"),
                                                                                   Value::Int(2));
    }
    source.MetaSetMut("k", Value::String("changed"));
    source.MetaSetMut("added", Value::Int(1));
    source.ErrorSet(vt::core::Error());

    for (int made = 0; made < 2; ++made) {
      Part again = snap.Make();
      EXPECT_FALSE(again.SameMessage(source));
      EXPECT_EQ(again.IsEmpty(), std::string_view(c.bytes).empty());
      EXPECT_EQ(again.HoldsOnlyBytes(), c.only_bytes);
      EXPECT_EQ(again.AsBytes().view(), c.bytes);
      EXPECT_EQ(again.MetaGetStr("k"), "as read");
      EXPECT_EQ(again.MetaGet("added"), nullptr);
      EXPECT_EQ(again.ErrorGet().message(), "failed before");
      EXPECT_FALSE(again.GetContext().IsDone());
      // A message made from the snapshot is a message of its own: changing it leaves the next
      // one as the snapshot holds it.
      again.SetBytes(Bytes("changed"));
      again.MetaDelete("k");
    }
    // With the context the message had.
    cancel();
    EXPECT_TRUE(snap.Make().GetContext().IsDone());
  }
}

TEST(PartTest, DeepCopiesOwnTheirBytes) {
  const Bytes raw(std::string(R"({"list":[1,{"x":[2,3]}],"pad":")") + std::string(40, 'p') + "\"}");
  Part source(raw);
  source.ErrorSet(vt::core::Error("failed before"));
  Part deep = source.DeepCopy();
  EXPECT_EQ(deep.AsBytes().view(), raw.view());
  EXPECT_FALSE(deep.AsBytes().SharesBufferWith(raw));
  EXPECT_EQ(deep.ErrorGet().message(), "failed before");

  auto mut = deep.AsStructuredMut();
  ASSERT_TRUE(mut.ok());
  Value& list = (*mut)->mutable_object().find("list")->second;
  Value& inner = list.mutable_array()[1].mutable_object().find("x")->second;
  inner.mutable_array()[0] = Value::Int(20);
  EXPECT_EQ(source.AsBytes().view(), raw.view());
  auto v = source.AsStructured();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Field(Field(**v, "list").array()[1], "x").array()[0].number_text(), "2");
}

TEST(PartTest, HandlesShareOneMessage) {
  Part p(Bytes("x"));
  Part other = p.WithContext(vt::core::WithValue(vt::core::Context(), kProbe, 1));
  other.ErrorSet(vt::core::Error("boom"));
  EXPECT_EQ(p.ErrorGet().message(), "boom");
  EXPECT_TRUE(p.SameMessage(other));
  EXPECT_EQ(p.GetContext().Value(kProbe), nullptr);
  EXPECT_EQ(*other.GetContext().Value(kProbe), 1);
  p.ErrorSet({});
  EXPECT_FALSE(other.ErrorGet());
  other.SetBytes(Bytes("y"));
  EXPECT_EQ(p.AsBytes().view(), "y");
}

TEST(PartTest, MetadataAsText) {
  Part p;
  p.MetaSetMut("big", Value::Float(1e21));
  p.MetaSetMut("million", Value::Float(1000000.0));
  p.MetaSetMut("yes", Value::Bool(true));
  p.MetaSetMut("obj", Obj({{"z", Value::Int(1)}, {"a", Value::String("<&>")}}));
  p.MetaSetMut("num", Value::Number("1.50"));
  p.MetaSetMut("nan", Value::MakeArray({Value::Float(std::nan(""))}));
  const std::pair<std::string, std::string> cases[] = {
      {"missing", ""},
      {"big", "1e+21"},
      {"million", "1e+06"},
      {"yes", "true"},
      {"obj", R"({"a":"<&>","z":1})"},  // unlike IToString, which escapes <, > and &
      {"num", "1.50"},
      {"nan", ""},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(p.MetaGetStr(key), want) << key;
  EXPECT_EQ(value::IToString(*p.MetaGet("obj")), R"({"a":"\u003c\u0026\u003e","z":1})");
}

TEST(PartTest, MetadataWalks) {
  Part p;
  for (const char* k : {"a", "b", "c"}) p.MetaSetMut(k, Value::String(k));
  std::vector<std::string> seen;
  vt::core::Error err = p.MetaIterStr([&](std::string_view k, const std::string& v) {
    seen.push_back(std::string(k) + "=" + v);
    return seen.size() == 2 ? vt::core::Error("stop here") : vt::core::Error();
  });
  EXPECT_EQ(err.message(), "stop here");
  EXPECT_EQ(seen, (std::vector<std::string>{"a=a", "b=b"}));

  // The walk may delete keys of the part it walks.
  seen.clear();
  EXPECT_FALSE(p.MetaIterMut([&](std::string_view k, const Value&) {
    seen.emplace_back(k);
    p.MetaDelete(k);
    p.MetaDelete("c");
    return vt::core::Error();
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(p.MetaGet("a"), nullptr);
  EXPECT_EQ(p.MetaGet("c"), nullptr);
  // Every key deleted leaves an empty map: no metadata, as on a part that never had any.
  EXPECT_FALSE(p.HasMetadata());

  Part bare;
  bare.MetaDelete("nothing");
  int calls = 0;
  EXPECT_FALSE(bare.MetaIterMut([&](std::string_view, const Value&) {
    ++calls;
    return vt::core::Error();
  }));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(bare.MetaGetMut("nothing"), nullptr);
  EXPECT_FALSE(bare.HasMetadata());
  bare.MetaSetMut("k", Value::Int(1));
  EXPECT_TRUE(bare.HasMetadata());

  p.MetaSetMut("list", Value::MakeArray());
  Part copy = p.ShallowCopy();
  copy.MetaGetMut("list")->mutable_array().push_back(Value::Int(1));
  EXPECT_TRUE(p.MetaGet("list")->array().empty());
  EXPECT_EQ(copy.MetaGet("list")->array().size(), 1u);
}

}  // namespace
}  // namespace morva::message
