/*
 * ConnectionsReader, which takes the answer as text, is held to the result of parsing that text
 * into a JSON document and building the snapshot from it. Two helpers bring both ways to the same
 * form, an optional that is empty when the format error was thrown, and the tests compare the two.
 * Expected snapshots are therefore not written out: a change in ConnectionsSnapshot::fromJson
 * moves the expectations with it. The first three tests pass runs of answers through one reader,
 * so that what it keeps between reads comes into play; the last one gives each answer a new
 * reader.
 */
#include <optional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "features/connections/models/connections_reader.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;
// The starting time. Tests that go through expectReadsAsDocuments move on from it second by
// second, the others read at exactly this time.
const WallTime kReadAt{std::chrono::seconds(1'800'000'000)};

// The answer as the document path reads it: nothing when it throws.
std::optional<ConnectionsSnapshot> throughDocument(const std::string& text, WallTime now) {
  // The last argument turns parse exceptions off, so malformed text comes back as a discarded
  // value.
  const Json parsed = Json::parse(text, nullptr, false);
  // Malformed text and a top-level value other than an object count as an empty snapshot, not as a
  // failure. The test must come before fromJson, which throws on a list such as [].
  if (parsed.is_discarded() || !parsed.is_object()) return ConnectionsSnapshot{};
  try {
    return ConnectionsSnapshot::fromJson(parsed, now);
  } catch (const ConnectionFormatError&) {
    // An empty optional means a failed reading and so stays distinct from an empty snapshot. Other
    // exceptions are not caught and fail the test.
    return std::nullopt;
  }
}

// The reader comes in by reference, so its state passes on to the next answer even after a read
// that threw.
std::optional<ConnectionsSnapshot> throughReader(ConnectionsReader& reader, const std::string& text,
                                                 WallTime now) {
  try {
    return reader.read(text, now);
  } catch (const ConnectionFormatError&) {
    return std::nullopt;
  }
}

// Each answer, read a second later than the one before, reads as its parsed
// document does.
void expectReadsAsDocuments(ConnectionsReader& reader, WallTime& now, std::span<const char* const> answers) {
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    // The time moves before both readings and is the same for the two. A start that fell back to
    // the time of an earlier answer would then be at least a second off and show up as a
    // difference.
    now += std::chrono::seconds(1);
    const std::optional<ConnectionsSnapshot> expected = throughDocument(answer, now);
    const std::optional<ConnectionsSnapshot> actual = throughReader(reader, answer, now);
    // On a mismatch this returns from the helper only; the caller goes on. It also guards the
    // dereference of actual below.
    ASSERT_EQ(actual.has_value(), expected.has_value());
    // When both are empty, both readings failed, and that counts as agreement.
    if (expected) {
      EXPECT_EQ(*actual, *expected);
    }
  }
}

// Every answer reads as its parsed document does. One reader takes them all in
// turn, at moving times, so that texts and start times it keeps from earlier
// answers must not leak into later ones.
TEST(ConnectionsReaderTest, ReadsEveryAnswerAsTheParsedDocument) {
  // The order inside a text matters for several rows. In the one ending in "trailing", the id 5
  // comes before the point where the text stops being JSON, yet the result is an empty snapshot
  // and not a format error. Likewise {"id":5} in a first "connections" does no harm when a second
  // "connections" replaces it. So a wrong kind may only be reported once the rest of the text is
  // known.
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
  // The second round meets each answer with whatever the reader kept from the first. The time is
  // passed by reference and runs on, so no two reads share one.
  for (int round = 0; round < 2; ++round) expectReadsAsDocuments(reader, now, answers);
}

// A large answer, read twice with mostly the same connections: the same
// result as the document path both times.
TEST(ConnectionsReaderTest, ASteadyListReadsTheSameAcrossAnswers) {
  // Builds the text of an answer with the ids first to first + count - 1. Each connection depends
  // on i alone, so an id that turns up in two answers has the same members in both.
  const auto answer = [](int first, int count) {
    Json list = Json::array();
    for (int i = first; i < first + count; ++i) {
      // For i = 57 this gives host1, the start 10:17:07 and the chain DIRECT. Adding 10 to i % 50
      // keeps the minutes at two digits, from 10 to 59, so every start is a readable time.
      list.push_back(
          {{"id", "id-" + std::to_string(i)},
           {"metadata", {{"host", "host" + std::to_string(i % 7)}, {"processPath", "/bin/app"}}},
           {"upload", i},
           {"start", "2026-12-14T10:" + std::to_string(10 + i % 50) + ":0" + std::to_string(i % 10) + "Z"},
           {"chains", {i % 3 == 0 ? "DIRECT" : "Tokyo"}}});
    }
    // The total follows first, so it changes even where most of the list does not.
    return Json{{"connections", list}, {"downloadTotal", first}}.dump();
  };
  ConnectionsReader reader;
  // Answers that replace most of the list make the reader forget what it
  // kept; coming back to an earlier list reads it afresh.
  for (int first : {0, 5, 5, 300, 320, 900, 0, 0, 10}) {
    // With 200 connections each, going from 0 to 5 keeps 195 ids and 5 to 5 keeps all of them; 5
    // to 300 keeps none, and 300 to 320 keeps 180.
    const std::string text = answer(first, 200);
    // The time can stand still here because every connection carries a readable start, so the
    // fallback is not needed.
    const ConnectionsSnapshot read = reader.read(text, kReadAt);
    // The optional is dereferenced unchecked, which relies on the generated text having members of
    // the right kinds only.
    EXPECT_EQ(read, *throughDocument(text, kReadAt));
    // Equality alone would also hold if both ways came out empty; the count rules that out.
    EXPECT_EQ(read.connections.size(), 200u);
  }
}

// A connection known from the last answer is taken again only when nothing
// but its counters moved. Each case is a run of answers read by one reader at
// moving times; every answer must read as its parsed document does.
TEST(ConnectionsReaderTest, AConnectionKnownFromTheLastAnswerReadsAsItsDocument) {
  struct Case {
    const char* name;
    // The order is part of the case: each answer is read with what the reader kept from the ones
    // before it.
    std::vector<const char*> answers;
  };
  // Each run changes something that a shortcut by id could miss. An id may occur twice in one
  // answer, so it does not identify a connection by itself. 443 and 443.0 are equal as numbers but
  // written differently, and the port is kept as text. The chains ["x",1,"y"] drop the 1 and must
  // equal ["x","y"], while ["x"] beside them must not pick up the longer route. A start that turns
  // from a date into "nope" must give the time of that read, not the earlier date.
  const Case cases[] = {
      {"a member other than the counters changes under the same id",
       {R"({"connections":[{"id":"a","metadata":{"host":"one.test","process":"app"},"upload":1,"chains":["DIRECT"]}]})",
        R"({"connections":[{"id":"a","metadata":{"host":"two.test","process":"app"},"upload":2,"chains":["DIRECT"]}]})",
        R"({"connections":[{"id":"a","metadata":{"host":"two.test","process":"app"},"upload":3,"chains":["REJECT"]}]})",
        R"({"connections":[{"id":"a","metadata":{"host":"two.test"},"upload":4,"chains":["REJECT"]}]})",
        R"({"connections":[{"id":"a","metadata":{"host":"two.test"},"upload":5,"chains":["REJECT","x"]}]})",
        R"({"connections":[{"id":"a","metadata":{"host":"two.test"},"upload":6,"chains":"REJECT"}]})"}},
      {"an id disappears and comes back with other members",
       {R"({"connections":[{"id":"a","rule":"Match","download":9},{"id":"b","rule":"Geo"}]})",
        R"({"connections":[{"id":"b","rule":"Geo"}]})",
        R"({"connections":[{"id":"b","rule":"Geo"},{"id":"a","rule":"Domain","download":1}]})"}},
      {"counters go down, turn faulty and come back",
       {R"({"connections":[{"id":"a","upload":500,"download":70}]})",
        R"({"connections":[{"id":"a","upload":20,"download":-3}]})",
        R"({"connections":[{"id":"a","upload":"20","download":1}]})",
        R"({"connections":[{"id":"a","upload":1e30,"download":4.9}]})",
        R"({"connections":[{"id":"a","upload":"x","upload":6,"download":null}]})",
        R"({"connections":[{"id":"a","upload":7}]})"}},
      {"a missing or unreadable start stands in with each read's time",
       {R"({"connections":[{"id":"a"},{"id":"b","start":"garbled"},{"id":"c","start":"2026-01-02T03:04:05Z"}]})",
        R"({"connections":[{"id":"a"},{"id":"b","start":"garbled"},{"id":"c","start":"2026-01-02T03:04:05Z"}]})",
        R"({"connections":[{"id":"a","start":"2026-01-02T03:04:05Z"},{"id":"b"},{"id":"c","start":"nope"}]})"}},
      {"values whose kinds differ but whose numbers are equal",
       {R"({"connections":[{"id":"a","metadata":{"destinationPort":443,"pid":0.0}}]})",
        R"({"connections":[{"id":"a","metadata":{"destinationPort":443.0,"pid":-0.0}}]})",
        R"({"connections":[{"id":"a","metadata":{"destinationPort":"443","pid":"0"}}]})",
        R"({"connections":[{"id":"a","metadata":{"destinationPort":{"p":[443]},"pid":true}}]})",
        R"({"connections":[{"id":"a","metadata":{"destinationPort":{"p":[444]},"pid":true}}]})"}},
      {"neighbours whose routes share their first links",
       {R"({"connections":[{"id":"a","chains":["x","y"]},{"id":"b","chains":["x"]},{"id":"c","chains":["x","y"]},
           {"id":"d","chains":["x","y","z"]},{"id":"e","chains":[]},{"id":"f","chains":["x",1,"y"]},
           {"id":"g","chains":["x","y"]},{"id":"h"},{"id":"i","chains":["y","x"]},{"id":"j","chains":[2]}]})",
        R"({"connections":[{"id":"a","chains":["x"]},{"id":"b","chains":["x","y"]}]})"}},
      {"one id twice in an answer with different members",
       {R"({"connections":[{"id":"a","rule":"x"},{"id":"a","rule":"y"}]})",
        R"({"connections":[{"id":"a","rule":"y"},{"id":"a","rule":"x"},{"id":"a","rule":"x"}]})"}},
      {"members repeated, moved or written with escapes",
       {R"({"connections":[{"id":"a","rule":"x","metadata":{"host":"h"}}]})",
        R"({"connections":[{"rule":"x","metadata":{"host":"h"},"id":"a"}]})",
        R"({"connections":[{"id":"\u0061","rule":"y","rule":"x","metadata":{"host":"h","x":[1]}}]})",
        R"({"connections":[{"id":"a","rule":"x","metadata":{"host":"h"},"metadata":{"host":"i"}}]})",
        R"({"connections":[{"id":5,"rule":"x"},{"id":null,"rule":"y"},{"rule":"z"}]})",
        R"({"connections":[{"id":5,"rule":"x"},{"id":null,"rule":"y"},{"rule":"z"}]})"}},
  };
  for (const Case& c : cases) {
    // The helper adds a trace of its own, so a failure shows both the case and the answer within
    // its run.
    SCOPED_TRACE(c.name);
    // A new reader for each case, since the cases reuse ids such as "a" and would otherwise start
    // from the state left by the previous one.
    ConnectionsReader reader;
    WallTime now = kReadAt;
    expectReadsAsDocuments(reader, now, c.answers);
  }
}

// Answers at the edges of what JSON parsers agree on: each reads as its parsed
// document does, whether it is read, turned down or fails.
TEST(ConnectionsReaderTest, AnswersAtTheEdgesOfJsonReadAsTheParsedDocument) {
  // One balanced value, 3000 lists deep. A reader that gave up at a smaller depth would differ
  // from the document path.
  const std::string deep = std::string(3000, '[') + std::string(3000, ']');
  // The nesting sits in destinationPort because that member accepts any kind and turns it into
  // text, so the deep value has to be used and not just passed over.
  const std::string deepAnswer =
      R"({"connections":[{"id":"a","metadata":{"destinationPort":)" + deep + "}}]}";
  // These are std::string and not const char* because the last entry ends in 64 zero bytes, which
  // a C string would cut off. The entries without a raw literal have their C++ escapes resolved
  // first, so "tab\there" puts a bare tab inside a JSON string, which JSON forbids. Among the
  // numbers, 18446744073709551616 is 2^64, one past the largest unsigned 64-bit value,
  // 9223372036854775808 is 2^63, one past the largest signed one, and 1E400 is beyond a double.
  const std::string answers[] = {
      R"({"connections":[{"id":"a","metadata":{"destinationPort":-0,"pid":-0}}]})",
      R"({"connections":[{"id":"a","metadata":{"destinationPort":1E400}}]})",
      R"({"connections":[{"id":"a","upload":18446744073709551616,"metadata":{"destinationPort":123456789012345678901234}}]})",
      R"({"connections":[{"id":"a","metadata":{"destinationPort":9223372036854775808}}]})",
      R"({"connections":[{"id":"\ud800"}]})",
      R"({"connections":[{"id":"\udc00x"}]})",
      R"({"connections":[{"id":"\ud83d\u0041"}]})",
      R"({"connections":[{"id":"a\u0000b","metadata":{"destinationPort":{"k":"\u0000"}}}]})",
      "\xEF\xBB\xBF{\"connections\":[{\"id\":\"bom\"}]}",
      "{\"connections\":[{\"id\":\"\xC3\x28\"}]}",
      "{\"connections\":[{\"id\":\"tab\there\"}]}",
      " \n\t\r{\"connections\":[]} \n",
      "{\"connections\":[]}\f",
      deepAnswer,
      "{\"connections\":[{\"id\":\"a\"}]}" + std::string(64, '\0'),
  };
  for (const std::string& answer : answers) {
    // Cut to 120 characters because the deep answer alone runs to more than 6000.
    SCOPED_TRACE(answer.substr(0, 120));
    // Nothing is carried over between these answers, so a difference comes from the text itself.
    ConnectionsReader reader;
    const std::optional<ConnectionsSnapshot> expected = throughDocument(answer, kReadAt);
    // Both ways get the same time, so the connections without a start fall back to equal values.
    const std::optional<ConnectionsSnapshot> actual = throughReader(reader, answer, kReadAt);
    // Here the check sits in the test body, so a mismatch ends the whole test and the remaining
    // answers are not tried.
    ASSERT_EQ(actual.has_value(), expected.has_value());
    if (expected) {
      EXPECT_EQ(*actual, *expected);
    }
  }
}

}  // namespace
}  // namespace zelk
