#include <optional>

#include <gtest/gtest.h>

#include "features/connections/models/connections_reader.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;
const WallTime kReadAt{std::chrono::seconds(1'800'000'000)};

// The answer as the document path reads it: nothing when it throws.
std::optional<ConnectionsSnapshot> throughDocument(const std::string& text, WallTime now) {
  const Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return ConnectionsSnapshot{};
  try {
    return ConnectionsSnapshot::fromJson(parsed, now);
  } catch (const ConnectionFormatError&) {
    return std::nullopt;
  }
}

std::optional<ConnectionsSnapshot> throughReader(ConnectionsReader& reader, const std::string& text,
                                                 WallTime now) {
  try {
    return reader.read(text, now);
  } catch (const ConnectionFormatError&) {
    return std::nullopt;
  }
}

// Every answer reads as its parsed document does. One reader takes them all in
// turn, at moving times, so that texts and start times it keeps from earlier
// answers must not leak into later ones.
TEST(ConnectionsReaderTest, ReadsEveryAnswerAsTheParsedDocument) {
  const char* answers[] = {
      // whole answers
      R"({"downloadTotal":10.8,"uploadTotal":3,"connections":[1,{"id":"a"},"x",[{"id":"n"}],{"id":"b"}]})",
      R"({"connections":[{"id":"c1","metadata":{"network":"udp","host":"example.org","destinationIP":"2001:db8::1",
          "destinationPort":"443","processPath":" /usr/bin/curl ","process":"curl","pid":"77"},
          "upload":5,"download":6,"start":"2026-01-02T03:04:05.123456789+08:00",
          "chains":["Tokyo 1","Proxy"],"rule":"Match","rulePayload":"x"}]})",
      R"({"connections":[{"id":"c1","start":"2026-01-02T03:04:05.123456789+08:00"},{"id":"c1","start":"garbled"}]})",
      R"({"connections":[{"id":"c2","start":"garbled"},{"id":"c3"},{"id":"c4","start":7}]})",
      R"({"connections":[{"id":"\u00e9\ud83d\ude00","metadata":{"host":"\u202egnp.exe"}}]})",
      // not an answer: empty
      "",
      "[]",
      "5",
      "\"text\"",
      "null",
      "{",
      R"({"connections":[{"id":5}]} trailing)",
      R"({"connections":[{"id":5}], "x": })",
      // members of the wrong kind
      R"({"connections":{}})",
      R"({"connections":"a"})",
      R"({"connections":3})",
      R"({"connections":null})",
      R"({"downloadTotal":"1"})",
      R"({"uploadTotal":[1]})",
      R"({"downloadTotal":null,"uploadTotal":true})",
      R"({"connections":[{"id":5}]})",
      R"({"connections":[{"rule":true}]})",
      R"({"connections":[{"rulePayload":[]}]})",
      R"({"connections":[{"upload":"5"}]})",
      R"({"connections":[{"download":{}}]})",
      R"({"connections":[{"metadata":[]}]})",
      R"({"connections":[{"metadata":7}]})",
      R"({"connections":[{"metadata":null,"chains":null,"id":null}]})",
      R"({"connections":[{"chains":"DIRECT"}]})",
      R"({"connections":[{"chains":{"a":1}}]})",
      R"({"connections":[{"metadata":{"host":1}}]})",
      R"({"connections":[{"metadata":{"network":false}}]})",
      R"({"connections":[{"metadata":{"network":null}}]})",
      R"({"connections":[{"metadata":{"destinationIP":{"a":[1]}}}]})",
      // a repeated key: the last one counts
      R"({"connections":[{"id":5}],"connections":[{"id":"a"}]})",
      R"({"connections":[{"id":"a"}],"connections":7})",
      R"({"connections":[{"id":"a"}],"connections":null})",
      R"({"connections":[{"id":5,"id":"a","metadata":7,"metadata":{"host":"h"},"chains":1,"chains":["x",["y"],"z"]}]})",
      R"({"connections":[{"id":"a","id":5}]})",
      R"({"connections":[{"metadata":{"host":"h","process":"p"},"metadata":null}]})",
      R"({"connections":[{"metadata":{"host":"h"},"metadata":[1]}]})",
      R"({"connections":[{"chains":["x"],"chains":null},{"start":"2026-01-02T03:04:05Z","start":null}]})",
      R"({"downloadTotal":"x","downloadTotal":9})",
      // the text form of any kind of value
      R"({"connections":[{"metadata":{"destinationPort":443}}]})",
      R"({"connections":[{"metadata":{"destinationPort":443.50}}]})",
      R"({"connections":[{"metadata":{"destinationPort":1e3,"process":true}}]})",
      R"({"connections":[{"metadata":{"destinationPort":{"b":[1,{"c":null}],"a":"x"}}}]})",
      R"({"connections":[{"metadata":{"destinationPort":[]}}]})",
      R"({"connections":[{"metadata":{"destinationPort":null}}]})",
      R"({"connections":[{"metadata":{"process":{"n":1},"processPath":[" "]}}]})",
      R"({"connections":[{"metadata":{"process":"  ","process_path":null,"process-path":"/usr/bin/curl"}}]})",
      R"({"connections":[{"metadata":{"processName":"C:\\Program Files\\App\\app.exe"}}]})",
      R"({"connections":[{"metadata":{"process_name":"app","processPath":"","process_path":" "}}]})",
      // the process id
      R"({"connections":[{"metadata":{"processId":"x","pid":12.9}}]})",
      R"({"connections":[{"metadata":{"processId":null,"processID":" 4321 ","pid":3}}]})",
      R"({"connections":[{"metadata":{"processId":[1],"processID":true,"pid":"-8"}}]})",
      R"({"connections":[{"metadata":{"pid":1e30}}]})",
      // counters at the ends of their range
      R"({"connections":[{"upload":1e30,"download":18446744073709551615}],"uploadTotal":-5.7})",
      R"({"connections":[{"upload":-1e30,"download":-9223372036854775808}]})",
      // unknown members of every kind are passed over
      R"({"x":{"connections":[{"id":5}]},"connections":[{"y":[{"id":5}],"metadata":{"z":{"host":1}},"id":"k"}]})",
  };
  ConnectionsReader reader;
  WallTime now = kReadAt;
  for (int round = 0; round < 2; ++round) {
    for (const char* answer : answers) {
      SCOPED_TRACE(answer);
      now += std::chrono::seconds(1);
      const std::optional<ConnectionsSnapshot> expected = throughDocument(answer, now);
      const std::optional<ConnectionsSnapshot> actual = throughReader(reader, answer, now);
      ASSERT_EQ(actual.has_value(), expected.has_value());
      if (expected) {
        EXPECT_EQ(*actual, *expected);
      }
    }
  }
}

// A large answer, read twice with mostly the same connections: the same
// result as the document path both times.
TEST(ConnectionsReaderTest, ASteadyListReadsTheSameAcrossAnswers) {
  const auto answer = [](int first, int count) {
    Json list = Json::array();
    for (int i = first; i < first + count; ++i) {
      list.push_back(
          {{"id", "id-" + std::to_string(i)},
           {"metadata", {{"host", "host" + std::to_string(i % 7)}, {"processPath", "/bin/app"}}},
           {"upload", i},
           {"start", "2026-12-14T10:" + std::to_string(10 + i % 50) + ":0" + std::to_string(i % 10) + "Z"},
           {"chains", {i % 3 == 0 ? "DIRECT" : "Tokyo"}}});
    }
    return Json{{"connections", list}, {"downloadTotal", first}}.dump();
  };
  ConnectionsReader reader;
  // Answers that replace most of the list make the reader forget what it
  // kept; coming back to an earlier list reads it afresh.
  for (int first : {0, 5, 5, 300, 320, 900, 0, 0, 10}) {
    const std::string text = answer(first, 200);
    const ConnectionsSnapshot read = reader.read(text, kReadAt);
    EXPECT_EQ(read, *throughDocument(text, kReadAt));
    EXPECT_EQ(read.connections.size(), 200u);
  }
}

}  // namespace
}  // namespace zelk
