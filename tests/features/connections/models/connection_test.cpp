/*
 * Small JSON texts and hand-filled connections go in, and the checks fix what comes out: which
 * missing or odd members fall back to a default, which ones make the whole reading throw, and what
 * is derived from the chains and the target afterwards. Most cases sit in tables whose loops name
 * the running case in a trace, so a failure points at its row. Every reading gets the same fixed
 * time, which makes the fallback for an unreadable start a value that can be compared exactly.
 */
#include <limits>

#include <gtest/gtest.h>

#include "features/connections/models/connection.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;
// Handed to each reading as its time; a start equal to it shows that the fallback was taken.
const WallTime kNow{std::chrono::seconds(1'800'000'000)};
// Stands for "nothing to show" in the outbound, the target host and the target IP alike.
const QString kNoChainDash = QStringLiteral("\u2014");

// The text must be valid JSON: parse throws its own error on malformed text, which is not the
// ConnectionFormatError the tests below look for.
Connection read(const char* text) { return Connection::fromJson(Json::parse(text), kNow); }

TEST(ConnectionTest, ReadsTheCoreAnswerTolerantly) {
  struct Case {
    const char* name;
    const char* json;
    std::function<void(const Connection&)> check;
  } cases[] = {
      {"no metadata gives defaults", R"({"id":"a"})",
       [](const Connection& c) {
         // Without metadata the network still reads as "tcp", while the other texts stay empty.
         EXPECT_EQ(c.network, "tcp");
         EXPECT_EQ(c.host, "");
         EXPECT_EQ(c.pid, 0);
         EXPECT_EQ(c.process, "");
         EXPECT_EQ(c.processPath, "");
         EXPECT_EQ(c.start, kNow);
         EXPECT_TRUE(c.chains.isEmpty());
       }},
      {"a Windows path as process becomes the path and its last part the name",
       R"({"metadata":{"process":"C:\\Program Files\\App\\app.exe"}})",
       [](const Connection& c) {
         // JSON turns each doubled backslash of the raw literal into one, so this compares against
         // single backslashes. The name is what follows the last of them.
         EXPECT_EQ(c.processPath, "C:\\Program Files\\App\\app.exe");
         EXPECT_EQ(c.process, "app.exe");
       }},
      {"path aliases and a blank name", R"({"metadata":{"process":"  ","process-path":"/usr/bin/curl"}})",
       [](const Connection& c) {
         // A process of blanks does not count as a name, so the name is taken from the end of the
         // path.
         EXPECT_EQ(c.processPath, "/usr/bin/curl");
         EXPECT_EQ(c.process, "curl");
       }},
      {"processID text with blanks", R"({"metadata":{"processID":" 4321 "}})",
       [](const Connection& c) { EXPECT_EQ(c.pid, 4321); }},
      {"pid number with a fraction", R"({"metadata":{"processId":"x","pid":12.9}})",
       [](const Connection& c) { EXPECT_EQ(c.pid, 12); }},
      {"destination port of any kind", R"({"metadata":{"destinationPort":443}})",
       [](const Connection& c) { EXPECT_EQ(c.destinationPort, "443"); }},
      {"chains keep their texts", R"({"chains":["Tokyo 1",7,null,"Proxy"]})",
       [](const Connection& c) {
         // Entries that are not text are dropped one by one, whereas chains that are not a list at
         // all fail the reading. The first text left is the outbound.
         EXPECT_EQ(c.chains, QStringList({"Tokyo 1", "Proxy"}));
         EXPECT_EQ(c.outbound(), "Tokyo 1");
         EXPECT_TRUE(c.isProxied());
       }},
      {"a garbled start is the time of parsing", R"({"start":"2024-13-45T99:00:00Z"})",
       [](const Connection& c) { EXPECT_EQ(c.start, kNow); }},
      {"a start with nanoseconds and a zone", R"({"start":"2026-01-02T03:04:05.123456789+08:00"})",
       [](const Connection& c) { EXPECT_EQ(c.start.time_since_epoch().count() % 1'000'000, 123456); }},
      {"counters beyond 2^63, negative and fractional", R"({"upload":1e30,"download":18446744073709551615})",
       [](const Connection& c) {
         // 1e30 and 2^64-1 both stop at 2^63-1. A bare cast of the second to a signed 64-bit
         // number would give -1.
         EXPECT_EQ(c.upload, std::numeric_limits<std::int64_t>::max());
         EXPECT_EQ(c.download, std::numeric_limits<std::int64_t>::max());
       }},
      {"negative and fractional counters truncate", R"({"upload":-5.7,"download":2.9})",
       [](const Connection& c) {
         // Truncation goes towards zero: -5.7 gives -5, where rounding down would give -6.
         EXPECT_EQ(c.upload, -5);
         EXPECT_EQ(c.download, 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(read(c.json));
  }
}

TEST(ConnectionTest, MembersOfTheWrongKindFailTheWholeReading) {
  const char* wrong[] = {
      R"({"id":5})",
      R"({"rule":true})",
      R"({"rulePayload":[]})",
      R"({"upload":"5"})",
      R"({"download":{}})",
      R"({"metadata":[]})",
      R"({"chains":"DIRECT"})",
      R"({"metadata":{"host":1}})",
      R"({"metadata":{"network":false}})",
      R"({"metadata":{"destinationIP":2}})",
  };
  for (const char* text : wrong) {
    SCOPED_TRACE(text);
    EXPECT_THROW(read(text), ConnectionFormatError);
  }
  // A top-level list throws here too, so a caller that wants an empty snapshot for it has to test
  // the kind before calling fromJson.
  for (const char* text : {R"({"connections":{}})", R"({"downloadTotal":"1"})", R"([])"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ConnectionsSnapshot::fromJson(Json::parse(text), kNow), ConnectionFormatError);
  }
}

TEST(ConnectionTest, DerivedValuesAndFilters) {
  struct Case {
    const char* name;
    QStringList chains;
    QString outbound;
    // At most one of these is true in a row, and none when the outbound is the dash, whether the
    // chains are empty or start with a dash themselves.
    bool rejected, proxied, direct;
  } cases[] = {
      {"node then group", {"HK 01", "Proxy"}, "HK 01", false, true, false},
      {"no chain", {}, kNoChainDash, false, false, false},
      {"direct in lower case", {"direct"}, "direct", false, false, true},
      {"reject", {"REJECT"}, "REJECT", true, false, false},
      {"reject-drop counts as proxied", {"REJECT-DROP"}, "REJECT-DROP", false, true, false},
      {"reject in mixed case", {"ReJeCt"}, "ReJeCt", true, false, false},
      {"blanks are not trimmed", {" DIRECT"}, " DIRECT", false, true, false},
      {"a dotless i upper-cases to DIRECT",
       {QStringLiteral("d\u0131rect")},
       QStringLiteral("d\u0131rect"),
       false,
       false,
       true},
      {"a dash as the first chain entry", {kNoChainDash}, kNoChainDash, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn;
    // Only the chains are set, so the flags and filters below follow from them alone.
    conn.chains = c.chains;
    EXPECT_EQ(conn.outbound(), c.outbound);
    EXPECT_EQ(conn.isRejected(), c.rejected);
    EXPECT_EQ(conn.isProxied(), c.proxied);
    EXPECT_TRUE(matches(ConnectionFilter::all, conn));
    EXPECT_EQ(matches(ConnectionFilter::proxy, conn), c.proxied);
    EXPECT_EQ(matches(ConnectionFilter::direct, conn), c.direct);
    EXPECT_EQ(matches(ConnectionFilter::reject, conn), c.rejected);
  }

  // The target is filled step by step, and the order matters: the checks without a port must run
  // before destinationPort is set.
  Connection target;
  EXPECT_EQ(target.targetHost(), kNoChainDash);
  EXPECT_EQ(target.targetIp(), kNoChainDash);
  target.host = "example.org";
  target.destinationIP = "2001:db8::1";
  EXPECT_EQ(target.targetHost(), "example.org");
  EXPECT_EQ(target.targetIp(), "2001:db8::1");
  target.destinationPort = "443";
  EXPECT_EQ(target.targetHost(), "example.org:443");
  // Brackets keep the colons of an IPv6 address apart from the one before the port; the IPv4
  // address below gets none.
  EXPECT_EQ(target.targetIp(), "[2001:db8::1]:443");
  target.destinationIP = "203.0.113.9";
  EXPECT_EQ(target.targetIp(), "203.0.113.9:443");
}

TEST(ConnectionTest, SnapshotSkipsNonObjectsAndCopies) {
  const ConnectionsSnapshot snapshot = ConnectionsSnapshot::fromJson(
      Json::parse(R"({"downloadTotal":10.8,"uploadTotal":3,"connections":[1,{"id":"a"},"x",{"id":"b"}]})"),
      kNow);
  // Stops the test on a wrong count, because the lines below index the list. The 1 and the "x" are
  // skipped, leaving "a" and "b".
  ASSERT_EQ(snapshot.connections.size(), 2u);
  EXPECT_EQ(snapshot.connections[1].id, "b");
  EXPECT_EQ(snapshot.downloadTotal, 10);
  EXPECT_EQ(snapshot.uploadTotal, 3);
  const ConnectionsSnapshot empty = ConnectionsSnapshot::fromJson(Json::object(), kNow);
  EXPECT_TRUE(empty.connections.empty());
  const ConnectionsSnapshot copy = snapshot.copyWithConnections({});
  EXPECT_EQ(copy.downloadTotal, 10);
  EXPECT_TRUE(copy.connections.empty());

  const Connection c = snapshot.connections[0].copyWithProcess({.iconPath = QStringLiteral("/i.png")});
  EXPECT_EQ(c.iconPath, "/i.png");
  EXPECT_EQ(c.id, "a");
  // The second copy names only the process, and the icon path set by the first one survives: a
  // field left out keeps its value.
  EXPECT_EQ(c.copyWithProcess({.process = QStringLiteral("x.exe")}).iconPath, "/i.png");
}

}  // namespace
}  // namespace zelk
