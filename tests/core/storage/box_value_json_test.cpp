/*
 * Checks the JSON text that a BoxValue dumps to, in the full form and in the plain one. Each table
 * row holds one value with both expected strings, and a single loop converts it twice and names
 * the row on a mismatch. The strings are compared exactly, so member order and the difference
 * between 1 and 1.0 count as well.
 */
#include <gtest/gtest.h>

#include "core/storage/box_value.h"

namespace zelk {
namespace {

// Both JSON forms of the values where they part: keys that are not text and
// the kinds only the file format knows. Everything plain reads alike in both.
TEST(BoxValueJsonTest, FullAndPlainForms) {
  // Lets a row write a map as bare braces, since the BoxMap parameter gives the nested pairs their
  // type.
  const auto map = [](BoxMap entries) { return BoxValue(std::move(entries)); };
  struct Case {
    const char* name;
    BoxValue value;
    const char* full;
    const char* plain;
  };
  const Case cases[] = {
      {"plain values read alike",
       map({{"i", BoxValue(1)},
            {"d", BoxValue(1.0)},
            {"b", BoxValue(false)},
            {"n", BoxValue()},
            {"l", BoxValue(BoxList{BoxValue("x"), BoxValue::intList({2})})}}),
       R"({"i":1,"d":1.0,"b":false,"n":null,"l":["x",[2]]})",
       R"({"i":1,"d":1.0,"b":false,"n":null,"l":["x",[2]]})"},
      {"non-text keys are named in full and left out in plain",
       map({{BoxValue(7), BoxValue(1)}, {BoxValue(true), BoxValue(2)}, {"k", BoxValue(3)}}),
       R"({"7":1,"true":2,"k":3})", R"({"k":3})"},
      {"the last of equal keys wins at the place of the first",
       map({{"a", BoxValue(1)}, {"b", BoxValue(2)}, {"a", BoxValue(3)}}), R"({"a":3,"b":2})",
       R"({"a":3,"b":2})"},
      {"store-only kinds keep their content in full only, also when nested",
       BoxValue(
           BoxList{BoxValue(BoxDateTime{5, true}), BoxValue(BoxBigInt{"123456789012345678901"}),
                   map({{"r", BoxValue(BoxReferenceList{"other", {BoxKey("k"), BoxKey::integer(4)}})}})}),
       R"([5,"123456789012345678901",{"r":{"box":"other","keys":["k",4]}}])", R"([null,null,{"r":null}])"},
  };
  for (const Case& c : cases) {
    // Without an argument toJson() gives the full form, where key 7 becomes "7". Plain drops that
    // entry, but turns a store-only value into null in its place.
    EXPECT_EQ(c.value.toJson().dump(), c.full) << c.name;
    EXPECT_EQ(c.value.toJson(BoxValue::JsonForm::Plain).dump(), c.plain) << c.name;
  }
}

}  // namespace
}  // namespace zelk
