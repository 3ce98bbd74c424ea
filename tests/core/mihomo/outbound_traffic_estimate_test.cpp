/*
 * Feeds hand-made connection lists to the estimate and checks the traffic block it adds to each
 * answer. The estimate keeps the last counters of the connections and running sums per outbound
 * between calls, so the order of the readings matters and one object must see them all. Answers
 * that already have a block, or have no connection list, must come back unchanged.
 */
#include <gtest/gtest.h>

#include "core/mihomo/outbound_traffic_estimate.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;

// The leaf comes first in the chain and the group after it; traffic is booked under that first
// entry. The counts are Json so that a case can pass negative, fractional or text values.
Json estimateConnection(const char* id, const char* leaf, Json upload, Json download) {
  return {{"id", id}, {"chains", {leaf, "Proxy"}}, {"upload", upload}, {"download", download}};
}

Json estimateCounters(std::int64_t up, std::int64_t down) { return {{"upload", up}, {"download", down}}; }

// Each case feeds its readings to one estimate and compares the outbounds of
// the last block.
TEST(OutboundTrafficEstimateTest, CountsTheGrowthOfEachConnectionUnderItsLeaf) {
  struct Case {
    const char* name;
    std::vector<Json> connections;  // one list per reading
    Json outbounds;
  };
  // Growth is added to a sum per leaf. Upload 10 then 15 adds 10 + 5 = 15, while 10 then 4 means a
  // restarted counter and adds 10 + 4 = 14. Unusable counts add nothing: -5 and "9" give 0, and
  // 7.9 is cut to 7, so the downloads make 7 + 1 = 8.
  const Case cases[] = {
      {"a connection's growth, not its totals twice",
       {Json::array({estimateConnection("1", "A", 10, 100)}),
        Json::array({estimateConnection("1", "A", 15, 300)})},
       {{"A", estimateCounters(15, 300)}}},
      {"a closed connection keeps what it had",
       {Json::array({estimateConnection("1", "A", 10, 100)}), Json::array(),
        Json::array({estimateConnection("2", "A", 1, 1)})},
       {{"A", estimateCounters(11, 101)}}},
      {"a counter that went down started again",
       {Json::array({estimateConnection("1", "A", 10, 100)}),
        Json::array({estimateConnection("1", "A", 4, 40)})},
       {{"A", estimateCounters(14, 140)}}},
      {"an id on another leaf is a new connection",
       {Json::array({estimateConnection("1", "A", 10, 100)}),
        Json::array({estimateConnection("1", "B", 12, 120)})},
       {{"A", estimateCounters(10, 100)}, {"B", estimateCounters(12, 120)}}},
      {"negative, fractional and text counts",
       {Json::array({estimateConnection("1", "A", -5, 7.9), estimateConnection("2", "A", "9", 1)})},
       {{"A", estimateCounters(0, 8)}}},
      {"entries without an id or a chain are left out",
       {Json::array({Json{{"chains", {"A"}}, {"upload", 1}, {"download", 1}},
                     Json{{"id", "2"}, {"chains", Json::array()}, {"upload", 1}, {"download", 1}},
                     Json("x")})},
       Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundTrafficEstimate estimate;
    Json answer;
    for (const Json& list : c.connections) {
      // The answer is rebuilt for each reading, so the block checked below comes from the last
      // call and its sums from the estimate's memory.
      answer = Json{{"connections", list}};
      estimate.addBlock(answer);
    }
    ASSERT_TRUE(answer.contains("zelkTraffic"));
    EXPECT_EQ(answer["zelkTraffic"]["version"], 1);
    EXPECT_EQ(answer["zelkTraffic"]["session"], estimate.session().toStdString());
    EXPECT_TRUE(OutboundTrafficEstimate::isEstimatedSession(estimate.session()));
    EXPECT_EQ(answer["zelkTraffic"]["outbounds"], c.outbounds);
  }
}

TEST(OutboundTrafficEstimateTest, LeavesTheCoresOwnBlockAndAnswersWithoutAListAlone) {
  const Json answers[] = {
      Json{{"zelkTraffic", {{"version", 2}}}, {"connections", {estimateConnection("1", "A", 1, 1)}}},
      Json{{"downloadTotal", 5}},
      Json::object(),
      Json::array(),
  };
  // The first answer has a usable connection list as well, so its existing block alone must stop
  // the estimate from writing.
  for (const Json& original : answers) {
    SCOPED_TRACE(original.dump());
    Json answer = original;
    OutboundTrafficEstimate().addBlock(answer);
    EXPECT_EQ(answer, original);
  }
  // Each estimate has its own session id, which lets a reader tell that the sums started again
  // from zero.
  EXPECT_NE(OutboundTrafficEstimate().session(), OutboundTrafficEstimate().session());
  EXPECT_FALSE(OutboundTrafficEstimate::isEstimatedSession(QStringLiteral("core-session")));
}

}  // namespace
}  // namespace zelk
