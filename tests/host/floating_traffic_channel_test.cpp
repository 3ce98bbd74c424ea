#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "host/floating_traffic_channel.h"

namespace zelk::host {
namespace {

using engine::ChannelMap;
using engine::ChannelValue;
using engine::MethodReply;

TEST(FloatingTrafficModel, ReadsEachFieldOnlyInItsKind) {
  const FloatingTrafficModel full = FloatingTrafficModel::fromMap(ChannelMap{
      {"enabled", true},
      {"connected", true},
      {"upload", "↑ 1.2 MB/s"},
      {"download", "↓ 80 KB/s"},
      {"closeLabel", "关闭悬浮窗"},
      {"hasTraffic", true},
      {"fillBoundary", 0.25},
      {"uploadFraction", 0.75},
  });
  EXPECT_TRUE(full.enabled);
  EXPECT_TRUE(full.connected);
  EXPECT_EQ(full.upload, "↑ 1.2 MB/s");
  EXPECT_EQ(full.download, "↓ 80 KB/s");
  EXPECT_EQ(full.closeLabel, "关闭悬浮窗");
  EXPECT_TRUE(full.hasTraffic);
  EXPECT_DOUBLE_EQ(full.split(), 8 + 108 * 0.25);

  // Wrong kinds fall back: bools to false, the boundary to 0.5 (also an
  // integer), a missing text to the empty line.
  const FloatingTrafficModel wrong = FloatingTrafficModel::fromMap(ChannelMap{
      {"enabled", std::int32_t{1}},
      {"connected", "true"},
      {"upload", std::int32_t{5}},
      {"fillBoundary", std::int32_t{0}},
  });
  EXPECT_FALSE(wrong.enabled);
  EXPECT_FALSE(wrong.connected);
  EXPECT_EQ(wrong.upload, "");
  EXPECT_EQ(wrong.download, "");
  EXPECT_EQ(wrong.closeLabel, "");
  EXPECT_DOUBLE_EQ(wrong.fillBoundary, 0.5);
}

TEST(FloatingTrafficModel, SplitIsClampedAndFinite) {
  struct Case {
    const char* name;
    double boundary;
    double split;
  };
  const Case cases[] = {
      {"top", 0.0, 8},
      {"bottom", 1.0, 116},
      {"below range", -3.0, 8},
      {"above range", 7.0, 116},
      {"not a number", std::nan(""), 62},
      {"infinite", std::numeric_limits<double>::infinity(), 62},
  };
  for (const auto& c : cases) {
    FloatingTrafficModel model;
    model.fillBoundary = c.boundary;
    EXPECT_DOUBLE_EQ(model.split(), c.split) << c.name;
  }
}

class FakeView final : public FloatingTrafficView {
 public:
  bool update(const FloatingTrafficModel& model) override {
    models.push_back(model);
    return canCreate;
  }
  void dispose() override { ++disposed; }
  std::vector<FloatingTrafficModel> models;
  bool canCreate = true;
  int disposed = 0;
};

MethodReply call(FakeView& view, std::string method, ChannelValue arguments) {
  std::optional<MethodReply> reply;
  handleFloatingTrafficCall(
      view, {method, std::move(arguments)},
      std::make_unique<engine::MethodResult>(method, [&](MethodReply r) { reply = r; }));
  return reply.value_or(MethodReply::notImplemented());
}

TEST(FloatingTrafficChannel, UpdateDisposeAndErrors) {
  FakeView view;
  EXPECT_EQ(call(view, "update", ChannelMap{{"enabled", true}}).kind, MethodReply::Kind::Success);
  ASSERT_EQ(view.models.size(), 1u);
  EXPECT_TRUE(view.models[0].enabled);

  const MethodReply notAMap = call(view, "update", ChannelValue(true));
  EXPECT_EQ(notAMap.code, "floating_arguments");
  EXPECT_EQ(notAMap.message, "Missing traffic model");
  EXPECT_EQ(view.models.size(), 1u) << "nothing changes";

  view.canCreate = false;
  const MethodReply failed = call(view, "update", ChannelMap{{"enabled", true}});
  EXPECT_EQ(failed.code, "floating_create");
  EXPECT_EQ(failed.message, "Unable to create floating window");

  const MethodReply disposed = call(view, "dispose", ChannelValue());
  EXPECT_EQ(disposed.kind, MethodReply::Kind::Success);
  EXPECT_EQ(view.disposed, 1);
  EXPECT_EQ(call(view, "showMain", ChannelValue()).kind, MethodReply::Kind::NotImplemented);
}

}  // namespace
}  // namespace zelk::host
