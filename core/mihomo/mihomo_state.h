#pragma once

#include <optional>

#include <QString>
#include <QStringList>

#include "core/base/clock.h"

namespace zelk {

// Where the proxy core is in its lifecycle.
enum class MihomoStatus { disconnected, connecting, connected, recovering, disconnecting, error };

// The bare lower-case name used in log lines ("connected").
QString mihomoStatusName(MihomoStatus status);
// The text form "MihomoStatus.<name>".
QString mihomoStatusText(MihomoStatus status);

// The core state every screen watches. Immutable; changed through copyWith.
struct MihomoState {
  MihomoStatus status = MihomoStatus::disconnected;
  std::optional<QString> errorMessage;
  std::optional<WallTime> connectedSince;
  std::optional<QString> version;
  bool tunEnabled = false;
  bool protectionActive = false;
  bool egressFailed = false;

  struct Changes {
    std::optional<MihomoStatus> status;
    std::optional<QString> errorMessage;
    std::optional<WallTime> connectedSince;
    std::optional<QString> version;
    std::optional<bool> tunEnabled;
    std::optional<bool> protectionActive;
    std::optional<bool> egressFailed;
    // Removes the message and the egress flag, whatever else was given.
    bool clearError = false;
    // Removes connectedSince, whatever else was given.
    bool clearConnectedSince = false;
  };
  MihomoState copyWith(const Changes& changes) const;

  bool operator==(const MihomoState&) const = default;
};

// True when the listener text shows the controller and, when the configuration
// has a non-zero "mixed-port", also the mixed listener.
bool coreListenersReady(const QString& configText, const QString& listenerText);

// The startup error in the core's kept output (lines joined by line feeds), or
// nothing. A failed bind becomes the localized port-in-use text; when the port
// is `mixedPort` (the user's own setting, which the local and the LAN proxy
// share) the text names that setting.
std::optional<QString> coreListenerStartupError(const QString& output, int mixedPort = 0);

// The merge cannot find the rule boundary in the running rules.
class RuleBoundaryMissing : public std::runtime_error {
 public:
  RuleBoundaryMissing() : std::runtime_error("当前 Mihomo 配置缺少进程规则边界") {}
  static QString text() { return QStringLiteral("当前 Mihomo 配置缺少进程规则边界"); }
};

// The running rule list with everything before the boundary rule replaced by
// the two self-rules and `lines`. Throws RuleBoundaryMissing.
QStringList mergeProcessRuleOverrides(const QStringList& rules, const QStringList& lines);

}  // namespace zelk
