/*
 * Checks that a promotion list comes back equal after going through its JSON and box forms, and
 * that a foreign value in the cache makes the list parser throw.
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
  // An empty list has to stay a list, because parseList rejects other shapes.
  EXPECT_TRUE(promotionCacheToBox(nlohmann::ordered_json::array()).isList());
  EXPECT_THROW(Promotion::parseList(promotionCacheFromBox(BoxValue(std::int64_t{3}))), PromotionFormatError)
      << "someone else's value under the key is no list";
}

}  // namespace
}  // namespace zelk
