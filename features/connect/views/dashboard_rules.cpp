#include "features/connect/views/dashboard_rules.h"

#include <algorithm>
#include <cmath>

#include "ui/theme/text_scale.h"
#include "ui/theme/theme.h"
#include "core/i18n/app_i18n.h"
#include "features/connect/views/view_text.h"

namespace zelk {

HeroButtonModel heroButtonModel(MihomoStatus status, bool checking, bool protection, const QObject* context) {
  const auto tr = [context](const char* en, const char* zh) { return viewText(context, en, zh); };
  const bool connecting = status == MihomoStatus::connecting;
  const bool disconnecting = status == MihomoStatus::disconnecting;
  HeroButtonModel model;
  model.busy = checking || connecting || disconnecting;
  model.enabled = !model.busy;
  const bool red = status != MihomoStatus::recovering && (status == MihomoStatus::connected || protection);
  model.tone = red ? HeroTone::red : HeroTone::blue;
  if (checking) {
    model.label = tr("Checking", "检测中");
    model.action = HeroAction::none;
  } else if (status == MihomoStatus::recovering) {
    model.label = tr("Reconnect", "重新连接");
    model.action = HeroAction::reconnect;
  } else if (status == MihomoStatus::connected || protection) {
    model.label = tr("Disconnect", "断开连接");
    model.action = model.enabled ? HeroAction::disconnect : HeroAction::none;
  } else if (connecting) {
    model.label = tr("Connecting", "连接中");
    model.action = HeroAction::none;
  } else if (disconnecting) {
    model.label = tr("Disconnecting", "断开中");
    model.action = HeroAction::none;
  } else {
    model.label = tr("Connect", "一键连接");
    model.action = HeroAction::connect;
  }
  return model;
}

bool speedTestRunEnabled(MihomoStatus status, bool running) {
  return status == MihomoStatus::connected && !running;
}

MetricText rateValue(std::int64_t bytesPerSecond) {
  // A negative rate is a counter that went backwards: nothing moved.
  const std::int64_t rate = std::max<std::int64_t>(bytesPerSecond, 0);
  if (rate < 1024) return {QString::number(rate), QStringLiteral("B/s")};
  if (rate < 1024 * 1024) return {QString::number(double(rate) / 1024.0, 'f', 1), QStringLiteral("KB/s")};
  return {QString::number(double(rate) / (1024.0 * 1024.0), 'f', 1), QStringLiteral("MB/s")};
}

QString latencyValue(std::int64_t latencyMs) {
  return latencyMs < 1 ? QStringLiteral("\u2014") : QString::number(latencyMs);
}

LatencyClass latencyClass(std::int64_t latencyMs) {
  if (latencyMs < 1) return LatencyClass::untested;
  if (latencyMs < 100) return LatencyClass::fast;
  if (latencyMs < 300) return LatencyClass::medium;
  return LatencyClass::slow;
}

QColor latencyColor(LatencyClass latency) {
  switch (latency) {
    case LatencyClass::untested:
      return AppTheme::shared().colors.disabled;
    case LatencyClass::fast:
      return QColor(0x22, 0xC5, 0x5E);
    case LatencyClass::medium:
      return QColor(0xF5, 0x9E, 0x0B);
    case LatencyClass::slow:
      return QColor(0xEF, 0x44, 0x44);
  }
  return {};
}

QString monthTotalValue(std::int64_t bytes) {
  const double gib = double(std::max<std::int64_t>(bytes, 0)) / 1073741824.0;
  return QString::number(std::llround(gib));
}

bool statsStripVisible(int mapAreaHeight) { return mapAreaHeight >= 150; }
bool trafficChartCompact(int mapAreaHeight) { return mapAreaHeight < 190; }
bool speedTestCardCompact(int cardHeight) { return cardHeight < 70; }

int outletCardHeight(qreal textScale) { return scaledTextSize(12, textScale) > 15 ? 128 : 104; }

bool outletButtonsCompact(int cardWidth, qreal textScale) {
  const qreal section = qreal(cardWidth - 34) * 4.0 / 7.0;
  return section < 55 * scaledTextSize(12, textScale);
}

QList<LanguageOption> languageOptions(const QString& pageLanguage, const QObject* context) {
  QList<LanguageOption> options{{QStringLiteral("system"), viewText(context, "System default", "跟随系统")}};
  for (const AppLanguage& language : AppI18n::languages()) {
    const bool nativeOnly = pageLanguage == QStringLiteral("zh") || pageLanguage == language.code;
    options.append({language.code, nativeOnly
                                       ? language.nativeName
                                       : language.nativeName + QStringLiteral(" / ") + language.englishName});
  }
  return options;
}

}  // namespace zelk
