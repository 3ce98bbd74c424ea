#include <gtest/gtest.h>

#include "core/api/platform_words.h"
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
  const nlohmann::ordered_json expected{
      {"platform", kPlatformKey}, {"device_id", "dev-1"},   {"install_id", "dev-1"},
      {"device_name", "pc"},      {"model", kPlatformKey},  {"os_version", "Linux 6.1"},
      {"arch", "x86_64"},         {"app_version", "0.0.0"}, {"build_number", ""}};
  EXPECT_EQ(record.dump(), expected.dump());
}

TEST(DeviceInfoServiceTest, DeviceIdFailureFailsTheBuild) {
  DeviceInfoService service(
      [] { return SharedResult<QString>::failed(std::make_exception_ptr(std::runtime_error("locked"))); });
  EXPECT_THROW(test::await(service.buildPayload()), std::runtime_error);
}

TEST(DeviceInfoServiceTest, ArchitectureFromVersionText) {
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
  BoxMap map{{BoxValue("next_at_ms"), BoxValue("soon")},
             {BoxValue("failures"), BoxValue(std::int64_t{2})},
             {BoxValue(std::int64_t{7}), BoxValue(true)}};
  const nlohmann::json read = deviceScheduleFromBox(BoxValue(map));
  EXPECT_EQ(read.dump(), R"({"failures":2,"next_at_ms":"soon"})");
  EXPECT_TRUE(deviceScheduleFromBox(BoxValue(QByteArray("x"))).is_null());
}

}  // namespace
}  // namespace zelk
