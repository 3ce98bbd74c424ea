#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/wfp_udp_guard.h"

namespace zelk::host {
namespace {

std::string narrowForLog(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Records every call in order and fails the n-th fallible call on request.
class RecordingWfpApi final : public WfpApi {
 public:
  std::vector<std::string> calls;
  std::set<WfpHandle> openEngines;
  std::set<WfpHandle> liveAppIds;
  std::set<WfpHandle> transactions;
  std::map<WfpHandle, std::vector<std::string>> committedFilters;  // per engine
  std::map<std::u16string, std::uint32_t> adapters = {{u"zelk-tun", 7}};
  int fallibleCalls = 0;
  int failAt = 0;  // 0: never
  static constexpr std::uint32_t kFailure = 0x80320009;

  std::uint32_t interfaceIndex(const std::u16string& alias, std::uint32_t& index) override {
    calls.push_back("interfaceIndex " + narrowForLog(alias));
    if (fails()) return kFailure;
    const auto found = adapters.find(alias);
    if (found == adapters.end()) return 1168;  // ERROR_NOT_FOUND
    index = found->second;
    return 0;
  }
  std::uint32_t unicastAddresses(GuardLayer layer, std::uint32_t,
                                 std::vector<GuardAddress>& addresses) override {
    calls.push_back(layer == GuardLayer::ConnectV4 ? "addresses v4" : "addresses v6");
    if (fails()) return kFailure;
    if (layer == GuardLayer::ConnectV4) addresses = {{false, 0x0A070002, {}}};
    return 0;
  }
  std::uint32_t openEngine(WfpHandle& engine) override {
    calls.push_back("open");
    if (fails()) return kFailure;
    engine = ++m_next;
    openEngines.insert(engine);
    return 0;
  }
  void closeEngine(WfpHandle engine) override {
    calls.push_back("close " + std::to_string(engine));
    EXPECT_EQ(openEngines.erase(engine), 1u) << "closing an engine that is not open";
    EXPECT_EQ(transactions.count(engine), 0u) << "closing inside a transaction";
    m_pending.erase(engine);
  }
  std::uint32_t appId(const std::u16string& path, WfpHandle& id) override {
    calls.push_back("appId " + narrowForLog(path));
    EXPECT_FALSE(openEngines.empty()) << "the platform is asked only after an engine opened";
    if (fails()) return kFailure;
    id = ++m_next;
    liveAppIds.insert(id);
    return 0;
  }
  void freeAppId(WfpHandle id) override {
    calls.push_back("freeAppId");
    EXPECT_EQ(liveAppIds.erase(id), 1u);
  }
  std::uint32_t beginTransaction(WfpHandle engine) override {
    calls.push_back("begin");
    if (fails()) return kFailure;
    transactions.insert(engine);
    return 0;
  }
  std::uint32_t commitTransaction(WfpHandle engine) override {
    calls.push_back("commit");
    if (fails()) return kFailure;
    transactions.erase(engine);
    committedFilters[engine] = m_pending[engine];
    return 0;
  }
  void abortTransaction(WfpHandle engine) override {
    calls.push_back("abort");
    EXPECT_EQ(transactions.erase(engine), 1u);
    m_pending.erase(engine);
  }
  std::uint32_t newSublayerKey(WfpGuid& key) override {
    calls.push_back("sublayerKey");
    if (fails()) return kFailure;
    key.bytes[0] = static_cast<std::uint8_t>(++m_next);
    return 0;
  }
  std::uint32_t addSublayer(WfpHandle engine, const WfpGuid&) override {
    calls.push_back("addSublayer");
    EXPECT_EQ(transactions.count(engine), 1u) << "added outside the transaction";
    return fails() ? kFailure : 0;
  }
  std::uint32_t addFilter(WfpHandle engine, const WfpGuid&, GuardLayer layer, const GuardFilter& filter,
                          const WfpAppIds& apps) override {
    calls.push_back("filter");
    EXPECT_EQ(transactions.count(engine), 1u) << "added outside the transaction";
    if (const auto* app = std::get_if<GuardAppCondition>(&filter.condition)) {
      const WfpHandle id = app->app == GuardApp::Core ? apps.core : apps.sharingHelper;
      EXPECT_EQ(liveAppIds.count(id), 1u) << "a filter names an id that is not alive";
    }
    if (fails()) return kFailure;
    m_pending[engine].push_back((layer == GuardLayer::ConnectV4 ? "v4 " : "v6 ") +
                                describeGuardFilter(filter));
    return 0;
  }
  bool isTunReady(const std::u16string& alias) override { return alias == u"zelk-tun"; }

  // The filters in force: those of the one open engine.
  std::vector<std::string> activeFilters() const {
    if (openEngines.size() != 1) return {};
    const auto found = committedFilters.find(*openEngines.begin());
    return found == committedFilters.end() ? std::vector<std::string>{} : found->second;
  }
  std::vector<std::string> callsWithoutFilters() const {
    std::vector<std::string> result;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(result),
                 [](const std::string& call) { return call != "filter"; });
    return result;
  }

 private:
  bool fails() { return ++fallibleCalls == failAt; }
  WfpHandle m_next = 0;
  std::map<WfpHandle, std::vector<std::string>> m_pending;
};

bool hasFilter(const std::vector<std::string>& filters, const std::string& line) {
  return std::find(filters.begin(), filters.end(), line) != filters.end();
}

TEST(WfpUdpGuard, OpensTheEngineFirstAndSwapsSetsOnlyAfterTheCommit) {
  RecordingWfpApi api;
  WfpUdpGuard guard(api);
  ASSERT_EQ(guard.enable(u"C:\\core.exe", u"zelk-tun", false), 0u);
  const std::vector<std::string> first = {"interfaceIndex zelk-tun",
                                          "open",
                                          "appId C:\\core.exe",
                                          "begin",
                                          "sublayerKey",
                                          "addSublayer",
                                          "addresses v4",
                                          "addresses v6",
                                          "commit",
                                          "freeAppId"};
  EXPECT_EQ(api.callsWithoutFilters(), first);
  const std::vector<std::string> filters = api.activeFilters();
  EXPECT_EQ(filters.size(), 11u + 7u);
  EXPECT_EQ(filters.front(), "v4 permit 13 app core");
  EXPECT_TRUE(hasFilter(filters, "v4 permit 12 local 10.7.0.2"));
  EXPECT_EQ(filters.back(), "v6 block 1 protocol 17");

  api.calls.clear();
  ASSERT_EQ(guard.enable(u"C:\\core.exe", u"", true), 0u);
  const std::vector<std::string> second = {
      "open", "appId C:\\core.exe", "begin", "sublayerKey", "addSublayer", "commit", "freeAppId", "close 1"};
  EXPECT_EQ(api.callsWithoutFilters(), second) << "the old session closes only after the new one committed";
  EXPECT_EQ(api.activeFilters().back(), "v6 block 1");

  guard.disable();
  EXPECT_TRUE(api.openEngines.empty());
  EXPECT_FALSE(guard.isOn());
  EXPECT_EQ(guard.corePath(), u"C:\\core.exe") << "the parameters stay";
  EXPECT_TRUE(guard.blockAll());
}

TEST(WfpUdpGuard, ArgumentsAndAdapterLookup) {
  struct Case {
    const char* name;
    std::u16string alias;
    bool blockAll;
    std::uint32_t code;
    bool tunPermits;
  };
  const Case cases[] = {
      {"known adapter", u"zelk-tun", false, 0, true},
      {"unknown adapter fails with the lookup's code", u"missing", false, 1168, false},
      {"no adapter without blocking everything", u"", false, kGuardInvalidParameter, false},
      {"unknown adapter is ignored when blocking everything", u"missing", true, 0, false},
      {"no adapter when blocking everything", u"", true, 0, false},
  };
  for (const Case& c : cases) {
    RecordingWfpApi api;
    WfpUdpGuard guard(api);
    EXPECT_EQ(guard.enable(u"core.exe", c.alias, c.blockAll), c.code) << c.name;
    EXPECT_EQ(guard.isOn(), c.code == 0) << c.name;
    EXPECT_EQ(hasFilter(api.activeFilters(), "v4 permit 12 interface 7"), c.tunPermits) << c.name;
    if (c.code != 0) {
      EXPECT_TRUE(api.openEngines.empty()) << c.name;
      EXPECT_TRUE(guard.corePath().empty()) << c.name << ": nothing stored";
    }
  }
}

// Fails each fallible call of a rebuild in turn: the new session closes, the
// application ids are freed, and the old set and parameters stay in force.
TEST(WfpUdpGuard, AFailureAtAnyStepKeepsTheOldSet) {
  int runs = 0;
  for (int n = 1;; ++n) {
    RecordingWfpApi api;
    WfpUdpGuard guard(api);
    ASSERT_EQ(guard.setSharingHelper(u"C:\\zelk-share.exe"), 0u);
    ASSERT_EQ(guard.enable(u"C:\\old-core.exe", u"zelk-tun", false), 0u);
    const std::vector<std::string> oldFilters = api.activeFilters();
    const WfpHandle oldEngine = *api.openEngines.begin();
    api.failAt = api.fallibleCalls + n;
    const std::uint32_t code = guard.enable(u"C:\\new-core.exe", u"", true);
    if (api.fallibleCalls < api.failAt) {
      EXPECT_EQ(code, 0u) << "no failure injected after " << n - 1 << " steps";
      break;
    }
    ++runs;
    EXPECT_EQ(code, RecordingWfpApi::kFailure) << "step " << n;
    EXPECT_EQ(api.openEngines, std::set<WfpHandle>{oldEngine})
        << "step " << n << ": only the old engine stays open";
    EXPECT_TRUE(api.liveAppIds.empty()) << "step " << n;
    EXPECT_TRUE(api.transactions.empty()) << "step " << n;
    EXPECT_EQ(api.activeFilters(), oldFilters) << "step " << n;
    EXPECT_EQ(guard.corePath(), u"C:\\old-core.exe") << "step " << n;
    EXPECT_EQ(guard.alias(), u"zelk-tun") << "step " << n;
    EXPECT_FALSE(guard.blockAll()) << "step " << n;
  }
  // open, two ids, begin, key, sublayer, 10 + 7 filters, commit.
  EXPECT_EQ(runs, 24);
}

TEST(WfpUdpGuard, FailureWhileOffLeavesNothingOpen) {
  for (int n = 1; n <= 3; ++n) {
    RecordingWfpApi api;
    api.failAt = n;  // the lookup, the open, the core's id
    WfpUdpGuard guard(api);
    EXPECT_EQ(guard.enable(u"core.exe", u"zelk-tun", false), RecordingWfpApi::kFailure) << n;
    EXPECT_TRUE(api.openEngines.empty()) << n;
    EXPECT_TRUE(api.liveAppIds.empty()) << n;
    EXPECT_FALSE(guard.isOn()) << n;
  }
}

TEST(WfpUdpGuard, SharingHelperRebuildsAnActiveSetOrWaitsForTheNext) {
  const std::string helperPermit = "v4 permit 13 app sharing-helper";
  RecordingWfpApi api;
  WfpUdpGuard guard(api);

  EXPECT_EQ(guard.setSharingHelper(u"C:\\zelk-share.exe"), 0u);
  EXPECT_TRUE(api.calls.empty()) << "while off only the path is kept";
  ASSERT_EQ(guard.enable(u"core.exe", u"zelk-tun", false), 0u);
  EXPECT_TRUE(hasFilter(api.activeFilters(), helperPermit));

  api.calls.clear();
  EXPECT_EQ(guard.setSharingHelper(u"C:\\zelk-share.exe"), 0u);
  EXPECT_TRUE(api.calls.empty()) << "the same path changes nothing";

  EXPECT_EQ(guard.setSharingHelper(u""), 0u) << "off rebuilds without the helper";
  EXPECT_FALSE(hasFilter(api.activeFilters(), helperPermit));
  EXPECT_EQ(api.openEngines.size(), 1u);

  // On again, but the rebuild fails at the helper's id: the old path comes back.
  api.failAt = api.fallibleCalls + 4;  // lookup, open, core id, helper id
  EXPECT_EQ(guard.setSharingHelper(u"C:\\other\\zelk-share.exe"), RecordingWfpApi::kFailure);
  EXPECT_EQ(guard.sharingHelperPath(), u"");
  EXPECT_FALSE(hasFilter(api.activeFilters(), helperPermit));
  EXPECT_TRUE(api.liveAppIds.empty());

  guard.disable();
  EXPECT_EQ(guard.setSharingHelper(u"C:\\zelk-share.exe"), 0u);
  EXPECT_FALSE(guard.isOn()) << "a helper does not turn the guard on";
  EXPECT_EQ(guard.sharingHelperPath(), u"C:\\zelk-share.exe");
}

TEST(WfpUdpGuard, DestructionClosesAnOpenSession) {
  RecordingWfpApi api;
  {
    WfpUdpGuard guard(api);
    ASSERT_EQ(guard.enable(u"core.exe", u"zelk-tun", false), 0u);
  }
  EXPECT_TRUE(api.openEngines.empty());
}

}  // namespace
}  // namespace zelk::host
