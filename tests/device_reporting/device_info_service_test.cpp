/*
 * Covers the two jobs around a device report: building the record that is sent, and turning the
 * stored schedule into JSON for the scheduler. DeviceInfoService joins a device id that arrives
 * asynchronously with facts from a plain callback, so the tests look at order, fall-backs, failure
 * and lifetime. The schedule tests pass box values through deviceScheduleFromBox, first checking
 * the JSON itself and then what DeviceReportScheduler makes of it at start.
 */
#include <gtest/gtest.h>

#include "core/api/platform_words.h"
#include "core/base/fake_clock.h"
#include "core/diagnostics/diagnostics.h"
#include "core/storage/box_value.h"
#include "device_reporting/device_info_service.h"
#include "device_reporting/device_report_providers.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

TEST(DeviceInfoServiceTest, RecordMembersInOrderWithFallbacks) {
  DeviceInfoService service([] { return SharedResult<QString>::completed(QStringLiteral("dev-1")); },
                            [] {
                              DeviceFacts f;
                              f.hostName = QStringLiteral("pc");
                              f.osVersion = QStringLiteral("Linux 6.1");
                              f.runtimeVersion = QStringLiteral("x86_64-little_endian-lp64 x86_64");
                              return f;  // no model, no version: their fall-backs
                            });
  const nlohmann::ordered_json record = test::await(service.buildPayload());
  // One id fills both device_id and install_id, and arch is derived from the runtime version text.
  // The missing model becomes the platform key and the missing version "0.0.0", while a missing
  // build number stays empty.
  const nlohmann::ordered_json expected{
      {"platform", kPlatformKey}, {"device_id", "dev-1"},   {"install_id", "dev-1"},
      {"device_name", "pc"},      {"model", kPlatformKey},  {"os_version", "Linux 6.1"},
      {"arch", "x86_64"},         {"app_version", "0.0.0"}, {"build_number", ""}};
  // Comparing the dumped text checks the order of the members as well as their values.
  EXPECT_EQ(record.dump(), expected.dump());
}

TEST(DeviceInfoServiceTest, RunningSystemFactsCarryTheBuildNumber) {
  const DeviceFacts facts = DeviceFacts::current();
  // Checked on its own because two empty strings would also pass the comparison below.
  EXPECT_FALSE(facts.buildNumber.isEmpty());
  EXPECT_EQ(facts.buildNumber, applicationBuildNumber());
}

TEST(DeviceInfoServiceTest, DeviceIdFailureFailsTheBuild) {
  DeviceInfoService service(
      [] { return SharedResult<QString>::failed(std::make_exception_ptr(std::runtime_error("locked"))); });
  // The id's own exception reaches the caller with its type kept; no record with a substitute id
  // is built.
  EXPECT_THROW(test::await(service.buildPayload()), std::runtime_error);
}

TEST(DeviceInfoServiceTest, ABuildOutlivingItsServiceStillCompletes) {
  SharedResult<QString> id;
  // The lambda holds a copy of `id` that shares its state with the one here, so completing `id`
  // below wakes the build.
  auto service = std::make_unique<DeviceInfoService>([id] { return id; },
                                                     [] {
                                                       DeviceFacts f;
                                                       f.hostName = QStringLiteral("pc");
                                                       return f;
                                                     });
  // The build starts now and stops at the pending id. Whatever it uses after that wait must belong
  // to the build itself, because the service and its callbacks are gone by then.
  const SharedResult<nlohmann::ordered_json> building =
      SharedResult<nlohmann::ordered_json>::run(service->buildPayload());
  service.reset();  // the services are disposed while the id is still being read
  id.complete(QStringLiteral("dev-1"));
  // No events are drained first: completing the id must resume the build and finish it within that
  // call.
  ASSERT_TRUE(building.isDone());
  EXPECT_EQ(building.get()["device_name"], "pc");
  EXPECT_EQ(building.get()["device_id"], "dev-1");
}

TEST(DeviceInfoServiceTest, ArchitectureFromVersionText) {
  // Matching ignores case and finds the name inside longer text; "x64" counts as x86_64, and a
  // text with no known name gives "unknown" rather than a guess.
  const std::pair<const char*, const char*> rows[] = {
      {"3.2.0 (stable) on \"windows_arm64\"", "arm64"},
      {"linux AARCH64", "arm64"},
      {"on \"windows_x64\"", "x86_64"},
      {"x86_64-little_endian", "x86_64"},
      {"riscv64", "unknown"},
  };
  for (const auto& [text, arch] : rows) {
    EXPECT_EQ(DeviceInfoService::archFrom(QString::fromLatin1(text)), QString::fromLatin1(arch)) << text;
  }
}

TEST(DeviceInfoServiceTest, StoredScheduleKindsSurviveTheReading) {
  // A text under next_at_ms is kept as text, since judging its type is left to the scheduler. The
  // entry under the integer key 7 is dropped, as JSON member names are strings.
  BoxMap map{{BoxValue("next_at_ms"), BoxValue("soon")},
             {BoxValue("failures"), BoxValue(std::int64_t{2})},
             {BoxValue(std::int64_t{7}), BoxValue(true)}};
  const nlohmann::json read = deviceScheduleFromBox(BoxValue(map));
  // nlohmann::json sorts its members, so "failures" comes first although the map was filled the
  // other way round.
  EXPECT_EQ(read.dump(), R"({"failures":2,"next_at_ms":"soon"})");
  EXPECT_TRUE(deviceScheduleFromBox(BoxValue(QByteArray("x"))).is_null());
}

// What the scheduler makes of each stored shape: only integer members of a map
// count, whatever else the stored value holds.
TEST(DeviceInfoServiceTest, StoredScheduleShapesAsTheSchedulerReadsThem) {
  using namespace std::chrono_literals;
  FakeClock clock;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  const std::int64_t inAnHour = now + 3'600'000;
  const BoxValue due(inAnHour);
  const auto schedule = [](BoxMap entries) { return BoxValue(std::move(entries)); };
  struct Case {
    const char* name;
    BoxValue stored;
    Millis dueIn;  // 0: the start-up default (the random draw is 0)
    int failures;
  };
  // Each member is judged alone: with a big integer as failures the due time still counts (1 h, 0
  // failures), and with a date as due time the failures still count (0 ms, 3 failures).
  const Case cases[] = {
      {"integer members are read", schedule({{"next_at_ms", due}, {"failures", BoxValue(2)}}), 1h, 2},
      {"doubles are no integers",
       schedule({{"next_at_ms", BoxValue(static_cast<double>(inAnHour))}, {"failures", BoxValue(2.0)}}), 0ms,
       0},
      {"booleans, texts and null are ignored",
       schedule({{"next_at_ms", BoxValue("soon")}, {"failures", BoxValue(true)}, {"x", BoxValue()}}), 0ms, 0},
      {"a stored time is no integer",
       schedule({{"next_at_ms", BoxValue(BoxDateTime{inAnHour, true})}, {"failures", BoxValue(3)}}), 0ms, 3},
      {"a big integer is ignored", schedule({{"next_at_ms", due}, {"failures", BoxValue(BoxBigInt{"4"})}}),
       1h, 0},
      {"nested maps and lists are ignored",
       schedule({{"next_at_ms", schedule({{"next_at_ms", due}})}, {"failures", BoxValue::intList({2})}}), 0ms,
       0},
      {"entries under non-text keys are skipped",
       schedule({{BoxValue(7), BoxValue(5)}, {BoxValue(true), due}, {"failures", BoxValue(1)}}), 0ms, 1},
      {"the last of two equal keys wins",
       schedule({{"failures", BoxValue(1)}, {"next_at_ms", due}, {"failures", BoxValue(4)}}), 1h, 4},
      {"a list at the top is no schedule", BoxValue(BoxList{schedule({{"next_at_ms", due}})}), 0ms, 0},
      {"bytes at the top are no schedule", BoxValue(QByteArray("x")), 0ms, 0},
      {"an integer at the top is no schedule", due, 0ms, 0},
  };
  for (const Case& c : cases) {
    // The random draw of 0 puts the start-up default at exactly now, so a difference of 0 ms means
    // that the stored time was not used.
    DeviceReportScheduler scheduler(
        []() -> QCoro::Task<> { co_return; },
        [&] { return std::optional<nlohmann::json>(deviceScheduleFromBox(c.stored)); },
        [](const nlohmann::ordered_json&) { return SharedResult<>::completed(); }, clock, [] { return 0.0; });
    scheduler.start();
    ASSERT_TRUE(scheduler.dueTime()) << c.name;
    // The clock is not moved after start, so no report has gone out and the due time is still the
    // one chosen by start.
    EXPECT_EQ(*scheduler.dueTime() - clock.now(), c.dueIn) << c.name;
    EXPECT_EQ(scheduler.failures(), c.failures) << c.name;
  }
}

}  // namespace
}  // namespace zelk
