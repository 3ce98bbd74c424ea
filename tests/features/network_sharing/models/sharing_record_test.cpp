#include <gtest/gtest.h>

#include "core/text/format_error.h"
#include "features/network_sharing/models/sharing_record.h"

namespace zelk {
namespace {

TEST(SharingRecord, IsWrittenWithItsMembersInOrder) {
  const SharingSettings settings{true, false, QStringLiteral("10.0.0.0/8"), {"b", "a"}};
  EXPECT_EQ(encodeSharingRecord(QStringLiteral("dev"), settings, true),
            QStringLiteral(R"({"deviceId":"dev","enabled":true,"allowLan":false,"lanNetworks":"10.0.0.0/8",)"
                           R"("servers":["b","a"],"serviceMode":true})"));
  EXPECT_EQ(
      decodeSharingRecord(encodeSharingRecord(QStringLiteral("dev"), settings, false), QStringLiteral("dev")),
      settings);
}

TEST(SharingRecord, ReadsOnlyWhatCountsForThisDevice) {
  const SharingSettings defaults;
  struct Case {
    const char* name;
    std::optional<QString> text;
    SharingSettings expected;
  } cases[] = {
      {"no record", std::nullopt, defaults},
      {"another device", R"({"deviceId":"other","enabled":true,"servers":["a"]})", defaults},
      {"no device id", R"({"enabled":true,"servers":["a"]})", defaults},
      {"only true counts",
       R"({"deviceId":"dev","enabled":"true","allowLan":1,"servers":["a","a","b"]})",
       {false, false, {}, {"a", "b"}}},
      {"serviceMode is not read back",
       R"({"deviceId":"dev","enabled":true,"serviceMode":true})",
       {true, false, {}, {}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeSharingRecord(c.text, QStringLiteral("dev")), c.expected) << c.name;
  }
}

TEST(SharingRecord, RefusesMalformedRecords) {
  const char* cases[] = {
      "not json",
      R"(["dev"])",
      R"("dev")",
      R"({"deviceId":"dev","servers":[1,2]})",
      R"({"deviceId":"dev","servers":"a"})",
      R"({"deviceId":"dev","lanNetworks":5})",
  };
  for (const char* text : cases) {
    EXPECT_THROW(decodeSharingRecord(QString::fromUtf8(text), QStringLiteral("dev")), FormatError) << text;
  }
}

}  // namespace
}  // namespace zelk
