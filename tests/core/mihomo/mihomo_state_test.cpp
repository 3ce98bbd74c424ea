/*
 * Covers the value-level helpers around the core: copying the state, wording exceptions, deciding
 * from printed output whether the listeners are up or why they failed, merging process rules and
 * formatting traffic. Most checks are plain input and output, with no process started. Tables of
 * named rows carry the variants, and the row name is printed when a check fails. The startup texts
 * also depend on the active language, which is shared by the whole program, so that test sets it
 * before comparing.
 */
#include <gtest/gtest.h>

#include "core/i18n/app_i18n.h"
#include "core/mihomo/mihomo_exceptions.h"
#include "core/mihomo/mihomo_state.h"
#include "core/mihomo/traffic_stats.h"

namespace zelk {
namespace {

// A change set can hold both a new value and the switch that clears the same field, and the switch
// decides. Here "boom" and second 9 are both given, yet the copy has neither. Clearing does not
// fall back to the base either: its second 5 is gone too.
TEST(MihomoStateTest, CopyWithClearSwitchesWinOverGivenValues) {
  MihomoState base;
  base.egressFailed = true;
  base.connectedSince = WallTime(std::chrono::seconds(5));
  MihomoState::Changes c;
  c.status = MihomoStatus::error;
  c.errorMessage = QStringLiteral("boom");
  c.clearError = true;
  c.connectedSince = WallTime(std::chrono::seconds(9));
  c.clearConnectedSince = true;
  const MihomoState next = base.copyWith(c);
  EXPECT_EQ(next.status, MihomoStatus::error);
  EXPECT_FALSE(next.errorMessage.has_value());
  // The change set never mentions this flag; clearError alone resets the true value taken from the
  // base.
  EXPECT_FALSE(next.egressFailed);
  EXPECT_FALSE(next.connectedSince.has_value());
  EXPECT_EQ(mihomoStatusText(MihomoStatus::recovering), QStringLiteral("MihomoStatus.recovering"));
}

TEST(MihomoStateTest, ExceptionTextCarriesTheCause) {
  // The cause is carried as an exception pointer, and its what() text ends up in parentheses after
  // the message.
  const MihomoException e(QStringLiteral("outer"), std::make_exception_ptr(std::runtime_error("inner")));
  EXPECT_EQ(e.text(), QStringLiteral("MihomoException: outer (cause=inner)"));
  // The derived type keeps the base prefix, and without a cause the parentheses are left out
  // altogether.
  EXPECT_EQ(MihomoStartException(QStringLiteral("x")).text(), QStringLiteral("MihomoException: x"));
}

// Readiness combines two inputs: the config says which listeners to expect, the output says which
// have reported. The controller line is required in every row; the mixed line is required only for
// a nonzero "mixed-port". The third row holds 7890 in YAML form, which does not parse as JSON, so
// it counts as zero and the controller line alone is enough.
TEST(MihomoStateTest, ListenersReadyNeedsTheMixedLineOnlyWithAMixedPort) {
  const QString api = QStringLiteral("RESTful API listening at: 127.0.0.1:9090\n");
  const QString both = api + QStringLiteral("Mixed(http+socks) proxy listening at: 127.0.0.1:7890\n");
  struct Row {
    const char* name;
    QString config;
    QString listeners;
    bool ready;
  } rows[] = {
      {"port zero needs only the controller", QStringLiteral(R"({"mixed-port":0})"), api, true},
      {"missing port counts as zero", QStringLiteral("{}"), api, true},
      {"config that is not JSON counts as zero", QStringLiteral("mixed-port: 7890"), api, true},
      {"a mixed port waits for its line", QStringLiteral(R"({"mixed-port":7890})"), api, false},
      {"both lines", QStringLiteral(R"({"mixed-port":7890})"), both, true},
      {"no controller line", QStringLiteral("{}"), QString(), false},
  };
  for (const auto& row : rows) EXPECT_EQ(coreListenersReady(row.config, row.listeners), row.ready) << row.name;
}

// The output is searched for listener errors and the last one found is turned into a text for the
// user. Only an address conflict or bind failure is reworded; other listener errors come back as
// the whole line. Ordinary lines after the error do not hide it, as "later line" in the failed
// bind row shows, and output without such an error gives no value.
TEST(MihomoStateTest, StartupErrorReadsTheNewestErrorLine) {
  AppI18n::setActiveLanguage(QStringLiteral("en"));
  const QString portText = QStringLiteral(
      "Local proxy port 127.0.0.1:7890 is already in use. Close the previous Zelk instance or the program using "
      "this port and retry.");
  const auto mixedText = [](const char* address) {
    return QStringLiteral("Local proxy port ") + QString::fromLatin1(address) +
           QStringLiteral(" is used by another program. Close it, or change \"Mixed proxy port\" in Settings > "
                          "Network, and retry.");
  };
  struct Row {
    const char* name;
    QString output;
    std::optional<QString> error;
    // Rows that leave this out pass 0, which matches no setting. That is why the failed bind row
    // gets the general text for port 7890, while the same port with 7890 given here names the
    // setting.
    int mixedPort = 0;
  } rows[] = {
      {"nothing", QStringLiteral("level=info msg=\"ok\""), std::nullopt},
      {"the user's mixed port names its setting",
       QStringLiteral("Start Mixed(http+socks) server error: listen tcp 127.0.0.1:7890: bind: address already in use"),
       mixedText("127.0.0.1:7890"), 7890},
      {"the LAN listener shares the mixed port",
       QStringLiteral("level=error msg=\"Listener zelk-lan-proxy listen err: listen tcp 192.168.1.5:7890: bind: "
                      "address already in use\""),
       mixedText("192.168.1.5:7890"), 7890},
      {"another port keeps the general text",
       QStringLiteral("server error: listen tcp 127.0.0.1:40001: bind: address already in use"),
       QStringLiteral("Local proxy port 127.0.0.1:40001 is already in use. Close the previous Zelk instance or the "
                      "program using this port and retry."),
       7890},
      {"failed bind",
       QStringLiteral(
           "a\nlevel=error msg=\"Start Mixed(http+socks) server error: listen tcp 127.0.0.1:7890: bind: "
           "address already in use\"\nlater line"),
       portText},
      {"other listener error unchanged",
       QStringLiteral("x\nExternal controller listen error: permission denied\ny"),
       QStringLiteral("External controller listen error: permission denied")},
      {"bind without an address", QStringLiteral("server error: bind: nope"),
       QStringLiteral(
           "Local proxy port is already in use. Close the previous Zelk instance or the program using this "
           "port and retry.")},
      {"a real core's listener wording",
       QStringLiteral("level=error msg=\"Listener zelk-lan-proxy listen err: listen tcp 0.0.0.0:7891: bind: "
                      "address already in use\""),
       QStringLiteral(
           "Local proxy port 0.0.0.0:7891 is already in use. Close the previous Zelk instance or the "
           "program using this port and retry.")},
      {"a real core's listener failing otherwise",
       QStringLiteral("level=error msg=\"Listener zelk-speed-test listen err: permission denied\""),
       QStringLiteral("level=error msg=\"Listener zelk-speed-test listen err: permission denied\"")},
      {"newest decides",
       QStringLiteral("server error: listen tcp 127.0.0.1:7890: bind: in use\nlisten error: something else"),
       QStringLiteral("listen error: something else")},
  };
  for (const auto& row : rows)
    EXPECT_EQ(coreListenerStartupError(row.output, row.mixedPort), row.error) << row.name;
  AppI18n::setActiveLanguage(QStringLiteral("zh"));
  // The bracketed IPv6 address is kept whole although it contains colons itself, and a UDP
  // listener is recognised like a TCP one. The line has no "bind:" part, so "address already in
  // use" is enough.
  EXPECT_EQ(coreListenerStartupError(QStringLiteral("server error: listen udp [::1]:53: address already in use")),
            QStringLiteral("本地代理端口 [::1]:53被占用。请退出旧版 Zelk 或占用该端口的程序后重试。"));
}

// The replaceable part lies between the two mihomo rules and the GEOSITE,private rule. The "old"
// rule there is dropped and the overrides take its place; the rules on both sides keep their
// order.
TEST(MihomoStateTest, MergeReplacesEverythingBeforeTheBoundary) {
  const QStringList rules{"PROCESS-NAME,mihomo.exe,DIRECT", "PROCESS-NAME,mihomo,DIRECT", "PROCESS-NAME,old,DIRECT",
                          "GEOSITE,private,DIRECT", "MATCH,Proxy"};
  EXPECT_EQ(mergeProcessRuleOverrides(rules, {"PROCESS-NAME,new,REJECT"}),
            (QStringList{"PROCESS-NAME,mihomo.exe,DIRECT", "PROCESS-NAME,mihomo,DIRECT", "PROCESS-NAME,new,REJECT",
                         "GEOSITE,private,DIRECT", "MATCH,Proxy"}));
  // The LAN listener's refusals open the list and keep their place.
  const QString refusal =
      QStringLiteral("AND,((IN-NAME,zelk-lan-proxy),(IP-CIDR,127.0.0.0/8,no-resolve)),REJECT");
  // With an empty override list the merge still removes "old", so no overrides means an empty
  // section, not an unchanged one.
  EXPECT_EQ(mergeProcessRuleOverrides(QStringList{refusal} + rules, {}),
            (QStringList{refusal, "PROCESS-NAME,mihomo.exe,DIRECT", "PROCESS-NAME,mihomo,DIRECT",
                         "GEOSITE,private,DIRECT", "MATCH,Proxy"}));
  // Without the GEOSITE,private rule the end of the section is unknown, so the merge throws
  // instead of guessing where to insert.
  EXPECT_THROW(mergeProcessRuleOverrides({"PROCESS-NAME,mihomo.exe,DIRECT", "PROCESS-NAME,mihomo,DIRECT", "MATCH,Proxy"},
                                         {}),
               RuleBoundaryMissing);
  // Here the end is present but the mihomo.exe rule that opens the section is not, which is
  // refused in the same way.
  EXPECT_THROW(mergeProcessRuleOverrides({"PROCESS-NAME,mihomo,DIRECT", "GEOSITE,private,DIRECT"}, {}),
               RuleBoundaryMissing);
}

// Units change at exact powers of 1024, so 1023 stays in bytes. Bytes have no decimals, KB and MB
// have one and GB has two. 1280 / 1024 is exactly 1.25 and must show as 1.3: halves round up,
// where printf-style rounding would give 1.2.
TEST(TrafficStatsTest, ByteTextsAndSamples) {
  struct Row {
    std::int64_t bytes;
    const char* text;
  } rows[] = {{0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KB"},
              {1280, "1.3 KB"},     {1048576, "1.0 MB"},      {1073741824, "1.00 GB"}};
  for (const auto& row : rows) EXPECT_EQ(TrafficStats::formatTotal(row.bytes), QString::fromUtf8(row.text)) << row.bytes;
  EXPECT_EQ(TrafficStats::formatRate(2048), QStringLiteral("2.0 KB/s"));

  // A fractional count is cut, not rounded (5.9 becomes 5), and a missing one reads as 0. A count
  // that is present but is text throws, so a malformed sample is not mistaken for zero traffic.
  const auto s = TrafficStats::fromJson(nlohmann::ordered_json::parse(R"({"up": 5.9, "upTotal": 10})"));
  EXPECT_EQ(s.up, 5);
  EXPECT_EQ(s.down, 0);
  EXPECT_THROW(TrafficStats::fromJson(nlohmann::ordered_json::parse(R"({"up": 1, "downTotal": "x"})")),
               std::exception);
}

}  // namespace
}  // namespace zelk
