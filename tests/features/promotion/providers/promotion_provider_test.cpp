/*
 * Checks the two conversions between the promotion cache's JSON and the storage box's values. One
 * test sends a list through both directions and parses it again; the other feeds hand-made box
 * values to promotionCacheFromBox and compares the JSON text. The conversion does not judge shape,
 * so numbers and maps pass through it, and parseList is the step that refuses what is no list.
 */
#include <gtest/gtest.h>

#include "core/storage/box_value.h"
#include "features/promotion/providers/promotion_provider.h"

namespace zelk {
namespace {

TEST(PromotionProviderTest, CachedListSurvivesTheBoxForm) {
  const QList<Promotion> list{
      {QStringLiteral("年度"), QStringLiteral("d"), QStringLiteral("https://a.example")},
      {QStringLiteral("T"), QString(), QStringLiteral("https://b.example")}};
  nlohmann::ordered_json stored = nlohmann::ordered_json::array();
  for (const Promotion& p : list) stored.push_back(p.toJson());
  const BoxValue boxed = promotionCacheToBox(stored);
  EXPECT_EQ(Promotion::parseList(promotionCacheFromBox(boxed)), list);
  // An empty list has no element to show its kind, yet must box as a list so that it reads back as
  // one.
  EXPECT_TRUE(promotionCacheToBox(nlohmann::ordered_json::array()).isList());
  EXPECT_THROW(Promotion::parseList(promotionCacheFromBox(BoxValue(std::int64_t{3}))), PromotionFormatError)
      << "someone else's value under the key is no list";
}

// The cache is read back as the JSON the repository parses; what a foreign
// writer may have left there reads the same way as it always has.
TEST(PromotionProviderTest, StoredShapesReadAsJson) {
  // Lets a braced list of entries be written in place as a BoxValue, also inside another map.
  const auto map = [](BoxMap entries) { return BoxValue(std::move(entries)); };
  struct Case {
    const char* name;
    BoxValue stored;
    const char* json;
  };
  // Kinds without a JSON form become null but keep their key, while entries under non-text keys
  // disappear, as JSON keys are text. Bytes read unsigned: \xff gives 255 and not -1.
  const Case cases[] = {
      {"nested maps and lists keep their shape",
       BoxValue(
           BoxList{map({{"name", "a"},
                        {"tags", BoxValue::textList({"x", "y"})},
                        {"inner", map({{"n", BoxValue(1)}, {"list", BoxValue(BoxList{BoxValue(2)})}})}})}),
       R"([{"inner":{"list":[2],"n":1},"name":"a","tags":["x","y"]}])"},
      {"integers stay integers and doubles doubles",
       map({{"i", BoxValue(2)},
            {"d", BoxValue(2.0)},
            {"l", BoxValue::doubleList({1.5})},
            {"k", BoxValue::intList({-1})}}),
       R"({"d":2.0,"i":2,"k":[-1],"l":[1.5]})"},
      {"booleans and null",
       map({{"b", BoxValue(true)}, {"n", BoxValue()}, {"bl", BoxValue::boolList({true, false})}}),
       R"({"b":true,"bl":[true,false],"n":null})"},
      {"bytes become numbers", BoxValue(QByteArray("\x01\xff", 2)), "[1,255]"},
      {"entries under non-text keys are left out",
       map({{BoxValue(7), BoxValue("seven")}, {"url", BoxValue("u")}, {BoxValue(true), BoxValue("t")}}),
       R"({"url":"u"})"},
      {"the last of two equal keys wins", map({{"url", BoxValue("a")}, {"url", BoxValue("b")}}),
       R"({"url":"b"})"},
      {"times, big integers and references read as null",
       map({{"t", BoxValue(BoxDateTime{5, true})},
            {"big", BoxValue(BoxBigInt{"12345678901234567890"})},
            {"refs", BoxValue(BoxReferenceList{"other", {BoxKey("k")}})}}),
       R"({"big":null,"refs":null,"t":null})"},
      {"an integer at the top stays one", BoxValue(3), "3"},
      {"a map at the top stays one", map({{"url", BoxValue("u")}}), R"({"url":"u"})"},
      {"a time at the top reads as null", BoxValue(BoxDateTime{5, std::nullopt}), "null"},
  };
  // Comparing text tells 2 from 2.0, which compare equal as JSON numbers; keys appear sorted.
  for (const Case& c : cases) EXPECT_EQ(promotionCacheFromBox(c.stored).dump(), c.json) << c.name;
}

}  // namespace
}  // namespace zelk
