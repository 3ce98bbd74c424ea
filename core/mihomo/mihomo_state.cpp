/*
 * Holds pure helpers around the proxy core: naming a status, deriving a new state value from an
 * old one, reading the core's log text, and splicing rules into its running list. No function
 * keeps data between calls, so each result follows from the arguments, plus the current language
 * where a message is localized. The two log readers match fixed English phrases in the core's
 * output; if the core words those lines differently, readiness is not seen and failures go
 * unreported.
 */
#include "core/mihomo/mihomo_state.h"

#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include "core/i18n/app_i18n.h"

namespace zelk {

QString mihomoStatusName(MihomoStatus status) {
  switch (status) {
    case MihomoStatus::disconnected: return QStringLiteral("disconnected");
    case MihomoStatus::connecting: return QStringLiteral("connecting");
    case MihomoStatus::connected: return QStringLiteral("connected");
    case MihomoStatus::recovering: return QStringLiteral("recovering");
    case MihomoStatus::disconnecting: return QStringLiteral("disconnecting");
    case MihomoStatus::error: return QStringLiteral("error");
  }
  // Reached only by a value outside the enumerators, which gives a null string.
  return {};
}

QString mihomoStatusText(MihomoStatus status) { return QStringLiteral("MihomoStatus.") + mihomoStatusName(status); }

// An unset optional means "keep the old value", so a Changes cannot empty a field that way; the
// two clear flags do it, and they run last so that they win over a value set in the same call.
MihomoState MihomoState::copyWith(const Changes& c) const {
  MihomoState next = *this;
  if (c.status) next.status = *c.status;
  if (c.errorMessage) next.errorMessage = c.errorMessage;
  if (c.connectedSince) next.connectedSince = c.connectedSince;
  if (c.version) next.version = c.version;
  if (c.tunEnabled) next.tunEnabled = *c.tunEnabled;
  if (c.protectionActive) next.protectionActive = *c.protectionActive;
  if (c.egressFailed) next.egressFailed = *c.egressFailed;
  if (c.clearError) {
    next.errorMessage.reset();
    next.egressFailed = false;
  }
  if (c.clearConnectedSince) next.connectedSince.reset();
  return next;
}

bool coreListenersReady(const QString& configText, const QString& listenerText) {
  if (!listenerText.contains(QLatin1String("RESTful API listening at:"))) return false;
  long long mixedPort = 0;
  // With exceptions off, unparsable text yields a discarded value that is no object, so the port
  // stays 0 and the controller line alone decides.
  const auto doc = nlohmann::json::parse(configText.toStdString(), nullptr, false);
  if (doc.is_object()) {
    auto it = doc.find("mixed-port");
    if (it != doc.end() && it->is_number()) mixedPort = it->get<long long>();
  }
  if (mixedPort == 0) return true;
  return listenerText.contains(QLatin1String("Mixed(http+socks) proxy listening at:"));
}

std::optional<QString> coreListenerStartupError(const QString& output, int mixedPort) {
  const QStringList lines = output.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")));
  // Searches from the newest line back, so the latest failure is the one reported.
  for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
    const QString& line = *it;
    // Our core says "... server error:" / "... listen error:"; a real mihomo
    // reports an entry under `listeners:` as "Listener <name> listen err:".
    static const QRegularExpression listenerFailure(
        QStringLiteral("listen error:|server error:|listen err:"));
    if (!line.contains(listenerFailure)) continue;
    // Failures other than a taken address go back as the raw log line, not localized.
    if (!line.contains(QLatin1String("bind:")) && !line.contains(QLatin1String("address already in use"))) return line;
    static const QRegularExpression address(QStringLiteral("listen (?:tcp|udp) (.+?): (?:bind:|address already)"));
    const auto match = address.match(line);
    const QString part = match.hasMatch() ? QStringLiteral(" ") + match.captured(1) : QString();
    bool portOk = false;
    const int port = match.captured(1).section(QLatin1Char(':'), -1).toInt(&portOk);
    if (mixedPort > 0 && portOk && port == mixedPort) {
      return AppI18n::pickCurrent(
          QStringLiteral("Local proxy port") + part +
              QStringLiteral(" is used by another program. Close it, or change \"Mixed proxy port\" in "
                             "Settings > Network, and retry."),
          QStringLiteral("本地代理端口") + part +
              QStringLiteral("被其他程序占用。请关闭该程序，或在“设置 > 网络”中修改“混合代理端口”后重试。"));
    }
    return AppI18n::pickCurrent(
        QStringLiteral("Local proxy port") + part +
            QStringLiteral(" is already in use. Close the previous Zelk instance or the program using this port and retry."),
        QStringLiteral("本地代理端口") + part + QStringLiteral("被占用。请退出旧版 Zelk 或占用该端口的程序后重试。"));
  }
  return std::nullopt;
}

QStringList mergeProcessRuleOverrides(const QStringList& rules, const QStringList& lines) {
  static const QString selfWindows = QStringLiteral("PROCESS-NAME,mihomo.exe,DIRECT");
  static const QString selfPosix = QStringLiteral("PROCESS-NAME,mihomo,DIRECT");
  static const QString boundary = QStringLiteral("GEOSITE,private,DIRECT");
  const auto at = rules.indexOf(boundary);
  const auto self = rules.indexOf(selfWindows);
  // Checked before anything is built, so a list lacking one of the three exact rules throws
  // instead of being merged halfway.
  if (self < 0 || !rules.contains(selfPosix) || at < 0) throw RuleBoundaryMissing();
  // What stands before the self-rules (the LAN listener's refusals) stays
  // ahead of everything, as the document put it.
  QStringList merged = rules.mid(0, self);
  merged << selfWindows << selfPosix;
  merged += lines;
  // Rules between the self-rules and the boundary are dropped, so merging again replaces the
  // earlier lines: [A, self rules, old, boundary, B] with [X] gives [A, self rules, X, boundary,
  // B].
  merged += rules.mid(at);
  return merged;
}

}  // namespace zelk
