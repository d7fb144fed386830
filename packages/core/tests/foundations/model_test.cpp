/*
 * Pins two ways of comparing values: the partial order on PropertyValue, which can have no answer,
 * and the total order on IndexableValue, which also ranks different variants. Equality and the
 * independence of a copied node's properties are checked beside them.
 */
#include "model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tandrel {
namespace {

struct CmpCase {
  const char* name;
  PropertyValue a, b;
  // nullopt means the pair has no order, which is not the same as Equal.
  std::optional<Ordering> expected;
};

TEST(PropertyValueTest, PartialOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Strings and bytes compare as unsigned bytes from the left, so {FF} beats {01 00} although it
  // is shorter; a signed comparison would read FF as -1 and reverse the result.
  const CmpCase cases[] = {
      {"int vs float", PropertyValue::Int(1), PropertyValue::Float(1.0), std::nullopt},
      {"nan vs nan", PropertyValue::Float(nan), PropertyValue::Float(nan), std::nullopt},
      {"prefix string", PropertyValue::String("ab"), PropertyValue::String("abc"), Ordering::Less},
      {"bool", PropertyValue::Bool(true), PropertyValue::Bool(false), Ordering::Greater},
      {"signed ints", PropertyValue::Int(-5), PropertyValue::Int(3), Ordering::Less},
      {"zero signs", PropertyValue::Float(0.0), PropertyValue::Float(-0.0), Ordering::Equal},
      {"bytes unsigned", PropertyValue::Bytes({0xFF}), PropertyValue::Bytes({0x01, 0x00}), Ordering::Greater},
      {"utf8 bytewise", PropertyValue::String("\xC3\xA9"), PropertyValue::String("z"), Ordering::Greater},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(partial_cmp_value(c.a, c.b), c.expected);
  }
}

TEST(PropertyValueTest, EqualityNeedsTheSameVariant) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(PropertyValue::Int(1), PropertyValue::Float(1.0));
  EXPECT_NE(PropertyValue::Float(nan), PropertyValue::Float(nan));
  EXPECT_EQ(PropertyValue::Float(0.0), PropertyValue::Float(-0.0));
  EXPECT_EQ(PropertyValue::String("a"), PropertyValue::String("a"));
}

TEST(IndexableValueTest, TotalOrderAcrossVariants) {
  // The variant decides before the value does: booleans sort below integers, and integers below
  // strings, whatever they hold.
  EXPECT_LT(IndexableValue::Bool(true), IndexableValue::Int(-5));
  EXPECT_LT(IndexableValue::Int(7), IndexableValue::String(""));
  EXPECT_LT(IndexableValue::Bool(false), IndexableValue::Bool(true));
  EXPECT_LT(IndexableValue::String("ab"), IndexableValue::String("abc"));
  EXPECT_LT(IndexableValue::String("z"), IndexableValue::String("\xC3\xA9"));
  // Floats and byte strings have no indexable form, so the conversion comes back empty.
  EXPECT_FALSE(IndexableValue::from_property(PropertyValue::Float(1.0)));
  EXPECT_FALSE(IndexableValue::from_property(PropertyValue::Bytes({})));
}

TEST(NodeTest, CopiesAreDeep) {
  Node a;
  a.id = 1;
  a.properties["k"] = PropertyValue::Int(1);
  Node b = a;
  b.properties["k"] = PropertyValue::Int(2);
  EXPECT_EQ(a.properties.at("k"), PropertyValue::Int(1));
}

}  // namespace
}  // namespace tandrel
