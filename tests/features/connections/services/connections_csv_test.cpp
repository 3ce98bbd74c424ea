#include <QFile>

#include <gtest/gtest.h>

#include "features/connections/services/connections_csv.h"
#include "tests/support/test_env.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;

TEST(ConnectionsCsvTest, MatchesTheGoldenFileByteForByte) {
  const WallTime now{std::chrono::seconds(1'800'000'100)};
  const Json answer = Json::parse(R"({"connections": [
    {"id": "1", "upload": 10, "download": 2048, "start": "2027-01-15T08:00:00.500Z", "chains": ["Tokyo \"A\""],
     "rule": "DomainSuffix", "metadata": {"network": "tcp", "host": "video.test", "destinationIP": "1.2.3.4",
     "destinationPort": "443", "process": "say \"hi\".exe", "processId": 321}},
    {"id": "2", "upload": 0, "download": 0, "start": "2027-01-15T08:01:00Z", "chains": [], "rule": "",
     "metadata": {"network": "udp", "destinationIP": "2001:db8::1", "destinationPort": "53"}},
    {"id": "3", "upload": 1, "download": 1, "start": "2027-01-15T09:00:00Z", "chains": ["REJECT"], "rule": "Match",
     "metadata": {"host": "a,b.test"}}
  ]})");
  const QString csv = connectionsCsv(ConnectionsSnapshot::fromJson(answer, now), now);
  QFile golden(test::sourceDir() + QStringLiteral("/tests/features/connections/services/data/connections.csv"));
  ASSERT_TRUE(golden.open(QIODevice::ReadOnly));
  EXPECT_EQ(csv.toUtf8().toStdString(), golden.readAll().toStdString());
}

TEST(ConnectionsCsvTest, AnEmptySnapshotIsTheHeaderAlone) {
  EXPECT_EQ(connectionsCsv({}, WallTime{}),
            QStringLiteral("Process,PID,Target,Target IP,Rule,Outbound,Network,Download,Upload,Duration\n"));
}

}  // namespace
}  // namespace zelk
