#include "morva/internal/value/value.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "morva/internal/value/coerce.h"
#include "morva/internal/value/json.h"
#include "morva/internal/value/members.h"

namespace morva::value {
namespace {

Value Obj(std::initializer_list<std::pair<std::string_view, Value>> entries) {
  Object o;
  for (const auto& [k, v] : entries) o.insert_or_assign(Bytes(k), v);
  return Value::MakeObject(std::move(o));
}

TEST(ValueTest, CopiesAreIsolatedBothWays) {
  Value original = Obj({{"a", Value::Int(1)}, {"nested", Obj({{"b", Value::Int(2)}})}});
  Value copy = original;
  EXPECT_TRUE(original.shares_container());

  copy.mutable_object().insert_or_assign(Bytes("a"), Value::Int(10));
  EXPECT_EQ(original.object().find("a")->second.int_value(), 1);
  EXPECT_EQ(copy.object().find("a")->second.int_value(), 10);

  original.mutable_object().find("nested")->second.mutable_object().insert_or_assign(
      Bytes("b"), Value::Int(20));
  EXPECT_EQ(copy.object().find("nested")->second.object().find("b")->second.int_value(), 2);
  EXPECT_EQ(original.object().find("nested")->second.object().find("b")->second.int_value(), 20);
}

TEST(ValueTest, FirstWriteCopiesOneLevelAndSoleOwnersWriteInPlace) {
  Value inner = Value::MakeArray({Value::Int(1), Value::Int(2)});
  Value outer = Value::MakeArray({inner});
  Value copy = outer;

  Array& items = copy.mutable_array();  // copies the outer level only
  EXPECT_FALSE(copy.shares_container());
  EXPECT_TRUE(items[0].shares_container());  // held by inner, outer and copy
  EXPECT_EQ(&copy.array()[0].array(), &outer.array()[0].array());

  Value solo = Value::MakeArray({Value::Int(5)});
  const Array* before = &solo.array();
  solo.mutable_array().push_back(Value::Int(6));
  EXPECT_EQ(&solo.array(), before);
  EXPECT_EQ(solo.array().size(), 2u);
}

// Copies counted ahead by a block: each is the value and isolated from the others, for kinds
// with a shared part and kinds without one; once the copier and its copies are gone, the value
// is its holder's alone again (no count is left behind), and when the copies outlive the
// copier, the last of them is the sole owner.
TEST(ValueTest, CopiesMadeInBlocksAreOrdinaryCopies) {
  const std::string long_text(40, 't');
  const std::vector<std::function<Value()>> makers = {
      [] {
        return Obj({{"path", Value::String("/a/b")}, {"n", Value::Int(1)}});
      },
      [] { return Value::MakeArray({Value::Int(1)}); },
      [&] { return Value::String(long_text); },
      [] { return Value::Number("123456789012345678901234567890"); },
      [] { return Value::String("short"); },
      [] { return Value::Int(7); },
  };
  for (const auto& make : makers) {
    Value held = make();
    const std::string want = *EncodeJSON(held);
    SCOPED_TRACE(want);
    {
      ValueCopies copier(held);
      std::vector<Value> copies;
      // More than a block, so that the count is taken again on the way.
      for (uint32_t i = 0; i < ValueCopies::kBlock + 3; ++i) copies.push_back(copier.Copy());
      for (const Value& c : copies) EXPECT_EQ(*EncodeJSON(c), want);
      if (held.is(Kind::kObject)) {
        copies[0].mutable_object().insert_or_assign(Bytes("n"), Value::Int(2));
        EXPECT_EQ(copies[1].object().find("n")->second.int_value(), 1);
        EXPECT_EQ(held.object().find("n")->second.int_value(), 1);
      }
      if (held.is(Kind::kArray)) EXPECT_TRUE(held.shares_container());
    }
    if (held.is(Kind::kObject) || held.is(Kind::kArray)) EXPECT_FALSE(held.shares_container());
    if (held.is(Kind::kString) && held.str().size() > Bytes::kInlineCapacity) {
      EXPECT_TRUE(held.str().SoleOwner());
    }
  }
  Value last;
  {
    ValueCopies copier(Value::MakeArray({Value::Int(1)}));
    for (int i = 0; i < 10; ++i) last = copier.Copy();
  }
  EXPECT_FALSE(last.shares_container());
}

TEST(ValueTest, AssigningAPartOfItselfKeepsThePart) {
  Value v = Value::MakeArray({Obj({{"k", Value::String(std::string(40, 's'))}})});
  v = v.array()[0];
  ASSERT_TRUE(v.is(Kind::kObject));
  EXPECT_EQ(v.object().find("k")->second.str().view(), std::string(40, 's'));

  Value w = Value::MakeArray({Value::MakeArray({Value::Int(7)})});
  w = std::move(w.mutable_array()[0]);
  ASSERT_TRUE(w.is(Kind::kArray));
  EXPECT_EQ(w.array()[0].int_value(), 7);
}

// Members set one at a time, into objects of every form (new, decoded from shared text as a list
// or as a tree, deferred, shared with another holder), past the size at which a list becomes a
// tree: the result reads and encodes as the same members put into a tree, and no other holder of
// the object sees a change.
TEST(ValueTest, MembersSetOneAtATimeKeepOrderAndIsolation) {
  const std::string text = R"({"m":1,"b":{"x":true},"zz":"a string long enough to be shared"})";
  struct Start {
    std::string name;
    std::function<Value()> make;
  };
  const std::vector<Start> starts = {
      {"new", [] { return NewMemberObject(); }},
      {"made as a tree",
       [] {
         return Obj({{"m", Value::Int(1)}});
       }},
      {"decoded as a list", [&] { return *DecodeJSON(Bytes(text)); }},
      {"decoded as a tree", [&] { return *DecodeJSON(std::string_view(text)); }},
      {"deferred", [&] { return DecodeJSON(Bytes(R"({"d":)" + text + "}"))->Find("d")[0]; }},
  };
  // Keys out of order, repeated, sharing eight-byte prefixes, empty, and more than a list holds.
  std::vector<std::string> keys = {"m", "a", "zz", "prefix__2", "prefix__1", "", "m", "b"};
  for (int i = 0; i < 30; ++i) keys.push_back("k" + std::to_string((i * 7) % 30));
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    Value v = start.make();
    const std::string before = *EncodeJSON(v);
    Value other = v;                      // shares the container
    Object want = start.make().object();  // not v's: object() makes v's members a tree
    for (size_t i = 0; i < keys.size(); ++i) {
      Value* at = SetMember(&v, keys[i], Value::Int(static_cast<int64_t>(i)));
      ASSERT_NE(at, nullptr);
      EXPECT_EQ(at->int_value(), static_cast<int64_t>(i));
      want.insert_or_assign(Bytes(keys[i]), Value::Int(static_cast<int64_t>(i)));
      EXPECT_EQ(*EncodeJSON(v), *EncodeJSON(Value::MakeObject(want))) << "after " << keys[i];
      ASSERT_NE(v.Find(keys[i]), nullptr);
      EXPECT_EQ(v.Find(keys[i])->int_value(), static_cast<int64_t>(i));
    }
    EXPECT_EQ(*EncodeJSON(other), before);
    EXPECT_EQ(v.object().size(), want.size());
  }
}

TEST(ValueTest, MutableMembersChangeOnlyTheirOwnCopy) {
  Value v = NewMemberObject();
  SetMember(&v, "inner", NewMemberObject());
  SetMember(MutableMember(&v, "inner"), "a", Value::Int(1));
  EXPECT_EQ(MutableMember(&v, "missing"), nullptr);
  Value copy = v;
  Value* inner = MutableMember(&copy, "inner");
  ASSERT_NE(inner, nullptr);
  SetMember(inner, "b", Value::Int(2));
  *MutableMember(inner, "a") = Value::String("changed");
  EXPECT_EQ(*EncodeJSON(v), R"({"inner":{"a":1}})");
  EXPECT_EQ(*EncodeJSON(copy), R"({"inner":{"a":"changed","b":2}})");
  // Through a tree as well.
  Value tree = Obj({{"t", Obj({{"x", Value::Int(3)}})}});
  Value held = tree;
  *MutableMember(MutableMember(&tree, "t"), "x") = Value::Int(4);
  EXPECT_EQ(*EncodeJSON(tree), R"({"t":{"x":4}})");
  EXPECT_EQ(*EncodeJSON(held), R"({"t":{"x":3}})");
}

TEST(ValueTest, NumberTextKeepsItsDigitsAndReading) {
  struct Case {
    std::string text;
    NumberForm form;
  };
  const Case cases[] = {
      {"228930314431312345", NumberForm::kInteger},
      {"-0", NumberForm::kInteger},
      {"1.0", NumberForm::kFloat},
      {"18446744073709551616", NumberForm::kFloat},
      {"1E400", NumberForm::kOutOfRange},
      {"12345678901234567890123456789.5", NumberForm::kFloat},  // longer than the inline space
      {"twelve", NumberForm::kInvalid},
  };
  for (const Case& c : cases) {
    Value v = Value::Number(c.text);
    Value copy = v;
    EXPECT_EQ(copy.number_text(), c.text);
    EXPECT_EQ(copy.number_form(), c.form) << c.text;
  }
  EXPECT_EQ(Value::Number("228930314431312345").number_int(), 228930314431312345);
  EXPECT_EQ(Value::Number("-0").number_int(), 0);
  EXPECT_EQ(Value::Number("1.0").number_float(), 1.0);
}

TEST(ValueTest, TheNativeIntegerKindTravelsWithTheValueAndChangesNothingElse) {
  const Value native = Value::NativeInt(3);
  const Value wide = Value::Int(3);
  EXPECT_TRUE(native.is(Kind::kInt));
  EXPECT_EQ(native.int_value(), 3);
  EXPECT_EQ(native.int_width(), IntWidth::kNative);
  EXPECT_EQ(wide.int_width(), IntWidth::kInt64);
  EXPECT_EQ(Value::Uint(3).int_width(), IntWidth::kInt64);

  // Every way a value is passed on keeps the hint; a new value in the same place drops it.
  Value copied(native);
  Value assigned;
  assigned = native;
  Value moved_from = native;
  Value moved(std::move(moved_from));
  Value in_array = Value::MakeArray({native});
  Value array_copy = in_array;
  const Value* holders[] = {&copied, &assigned, &moved, &array_copy.array()[0]};
  for (const Value* v : holders) {
    EXPECT_EQ(v->int_width(), IntWidth::kNative);
  }
  assigned = Value::Int(4);
  EXPECT_EQ(assigned.int_width(), IntWidth::kInt64);
  moved = Value::String("x");
  moved = Value::Int(5);
  EXPECT_EQ(moved.int_width(), IntWidth::kInt64);

  EXPECT_TRUE(ICompare(native, wide));
  EXPECT_TRUE(ICompare(native, Value::Uint(3)));
  EXPECT_FALSE(ICompare(native, Value::NativeInt(4)));
  EXPECT_EQ(*IGetInt(native), 3);
  EXPECT_EQ(*EncodeJSON(Value::MakeArray({native, wide})), "[3,3]");
}

TEST(ValueDeathTest, ReadingAContainerOfAnotherKindStops) {
  const Value n = Value::Int(3);
  EXPECT_DEATH((void)n.array(), "array\\(\\) of a value of kind");
  Value s = Value::String("x");
  EXPECT_DEATH((void)s.mutable_object(), "mutable_object");
  EXPECT_DEATH((void)n.str(), "str");
}

// Far deeper than any stack holds when each level costs a frame: destruction, comparison and
// encoding walk it without recursion.
TEST(ValueTest, VeryDeepValuesNeedNoRecursion) {
  constexpr int kDepth = 300'000;
  Value v = Value::Int(1);
  for (int i = 0; i < kDepth; ++i) {
    v = i % 2 == 0 ? Value::MakeArray({std::move(v)}) : Obj({{"k", std::move(v)}});
  }
  Value clone = IClone(v);
  EXPECT_TRUE(ICompare(v, clone));
  auto json = EncodeJSON(v);
  ASSERT_TRUE(json.ok()) << json.error().message();
  EXPECT_EQ(json->size(), size_t{kDepth / 2} * 2 + size_t{kDepth / 2} * 6 + 1);
  DecodeOptions deep;
  deep.max_depth = kDepth;
  auto back = DecodeJSON(*json, deep);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(ICompare(*back, v));
  v = Value();
  clone = Value();
}

}  // namespace
}  // namespace morva::value
