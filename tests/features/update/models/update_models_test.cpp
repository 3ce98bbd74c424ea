#include <gtest/gtest.h>

#include "core/base/iso_time.h"
#include "features/update/models/update_models.h"

namespace zelk {
namespace {

using Json = nlohmann::ordered_json;

UpdateInfo read(const char* json) {
  return UpdateInfo::fromJson(Json::parse(json), QStringLiteral("1.0.454"), PackageFormat::linuxTarGz);
}

TEST(UpdateInfoTest, EmptyReplyTakesTheRunningVersionAndNothingElse) {
  const UpdateInfo info = read("{}");
  EXPECT_FALSE(info.hasUpdate);
  EXPECT_EQ(info.latestVersion, "1.0.454");
  EXPECT_EQ(info.currentVersion, "1.0.454");
  EXPECT_FALSE(info.forceUpdate);
  EXPECT_TRUE(info.downloadUrl.isEmpty());
  EXPECT_EQ(info.sizeBytes, 0);
  EXPECT_TRUE(info.sha256.isEmpty());
  EXPECT_TRUE(info.releaseNotes.isEmpty());
  EXPECT_FALSE(info.releasedAt);
  EXPECT_EQ(info.format, PackageFormat::linuxTarGz);
}

TEST(UpdateInfoTest, ReadsEveryKeyAndTheFirstPresentSize) {
  const UpdateInfo full = read(
      R"({"has_update":true,"latest_version":"1.0.500","force_update":true,"download_url":"https://x/p",
          "size_bytes":null,"file_size":2048,"size":9,"sha256":" AbC","release_notes":"a\nb",
          "released_at":"2026-12-01T10:00:00Z","min_supported_version":"1.0.0","current_version":"9"})");
  EXPECT_TRUE(full.hasUpdate);
  EXPECT_EQ(full.latestVersion, "1.0.500");
  EXPECT_EQ(full.currentVersion, "1.0.454") << "never from the reply";
  EXPECT_TRUE(full.forceUpdate);
  EXPECT_EQ(full.downloadUrl, "https://x/p");
  EXPECT_EQ(full.sizeBytes, 2048);
  EXPECT_EQ(full.sha256, " AbC") << "kept as sent";
  EXPECT_EQ(full.releaseNotes, "a\nb");
  EXPECT_EQ(full.releasedAt, parseIsoTime(QStringLiteral("2026-12-01T10:00:00Z")));

  struct Case {
    const char* json;
    std::int64_t size;
  };
  const Case sizes[] = {{R"({"size_bytes":0,"size":5})", 0},
                        {R"({"size":1234.9})", 1234},
                        {R"({"size_bytes":9223372036854775807})", 9223372036854775807LL}};
  for (const Case& c : sizes) EXPECT_EQ(read(c.json).sizeBytes, c.size) << c.json;

  for (const char* at : {R"({"released_at":12})", R"({"released_at":"soon"})"})
    EXPECT_FALSE(read(at).releasedAt) << at;
}

TEST(UpdateInfoTest, WrongKindsAndImpossibleSizesFailTheCheck) {
  for (const char* json :
       {R"({"has_update":"true"})", R"({"min_supported_version":1})", R"({"latest_version":5})",
        R"({"download_url":[]})", R"({"size_bytes":"5"})", R"({"sha256":{}})", R"({"force_update":1})",
        R"({"size":-1})", R"({"file_size":-0.5e3})", R"({"size_bytes":9223372036854775808})",
        R"({"size":1e30})", "[]"}) {
    EXPECT_THROW(read(json), UpdateTypeError) << json;
  }
}

TEST(UpdateInfoTest, SizeLabelsAndProgressFractions) {
  const std::pair<std::int64_t, const char*> labels[] = {
      {0, "0 B"},       {1023, "1023 B"},       {1024, "1.0 KB"},
      {1536, "1.5 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}};
  for (const auto& [size, label] : labels) {
    UpdateInfo info;
    info.sizeBytes = size;
    EXPECT_EQ(info.sizeLabel(), QString::fromLatin1(label));
  }
  EXPECT_EQ((UpdateProgress{UpdatePhase::downloading, 5000, 0, 0, {}}).fraction(), 0);
  EXPECT_EQ((UpdateProgress{UpdatePhase::downloading, 7, 5, 0, {}}).fraction(), 1);
  EXPECT_DOUBLE_EQ((UpdateProgress{UpdatePhase::downloading, 1, 4, 0, {}}).fraction(), 0.25);
  EXPECT_EQ(packageFormatKey(PackageFormat::linuxTarGz), "tar.gz");
  EXPECT_EQ(packageFormatLabel(PackageFormat::windowsExe), "EXE");
}

}  // namespace
}  // namespace zelk
