#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QWidget>

#include "core/base/shared_result.h"
#include "core/base/state.h"
#include "core/mihomo/mihomo_state.h"
#include "core/mihomo/proxy_listener_settings.h"
#include "features/connect/views/proxy_listener_layout.h"

class QBoxLayout;
class QGridLayout;
class QLabel;
class QToolButton;

namespace zelk {

class AppStorage;
class BoxWatch;
class ProxyListenerState;
class SettingSwitch;
class ServiceContainer;
template <typename T>
class DesktopDropdown;

// The bar at the bottom of the dashboard: the local proxy address, the LAN
// proxy choice, the TUN switch and the system-proxy switch. Listener and
// system-proxy changes go through the connection controller; the TUN switch
// only stores the setting for the next connection.
class ProxyListenerControls final : public QWidget {
  Q_OBJECT
 public:
  // What the bar asks of its surroundings.
  struct Actions {
    // The controller's listener change (refuses while the core starts or
    // stops, checks the binding, stores, re-applies a running connection).
    std::function<SharedResult<>(ProxyListenerSettings)> setProxyListeners;
    std::function<SharedResult<>(bool)> setSystemProxyEnabled;
    // A transient notice on the page.
    std::function<void(const QString&)> notice;
    // Puts text on the clipboard (the system clipboard unless replaced).
    std::function<void(const QString&)> copy;
    // Why the system proxy cannot be set here (the current language), none
    // where it can: the switch is then unavailable with that reason.
    std::function<std::optional<QString>()> systemProxyUnavailable;
  };

  ProxyListenerControls(AppStorage& storage, ProxyListenerState& listeners, State<MihomoState>& core,
                        Actions actions, QWidget* parent = nullptr);
  ~ProxyListenerControls() override;

  // What the bar derives from its holders.
  ProxyListenerSettings settings() const;
  bool isBusy() const;
  QString selected() const;
  bool selectedAvailable() const;
  int port() const;
  QString localAddress() const;

  ProxyListenerPlacement placement() const { return m_placement; }
  QSize minimumSizeHint() const override;

  // Choosing a LAN option (as the drop-down does).
  void chooseLan(const QString& value);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void build();
  void rebuild();
  void retranslate();
  void arrange(bool force);
  ProxyListenerWidths measure() const;
  QString tr2(const char* english, const char* chinese) const;
  SharedResult<> storeTun(bool value);
  std::optional<QString> systemProxyUnavailable() const;
  // Once per run of the program, at the first connection that would have
  // set the system proxy: where it cannot be set, a notice says so.
  void noticeUnavailableSystemProxy();

  AppStorage& m_storage;
  ProxyListenerState& m_listeners;
  State<MihomoState>& m_core;
  Actions m_actions;
  std::unique_ptr<BoxWatch> m_switchWatch;

  QGridLayout* m_grid = nullptr;
  QLabel* m_icon = nullptr;
  QLabel* m_localTitle = nullptr;
  QWidget* m_localField = nullptr;
  QLabel* m_localAddress = nullptr;
  QToolButton* m_copyLocal = nullptr;
  QLabel* m_lanTitle = nullptr;
  QWidget* m_lanField = nullptr;
  DesktopDropdown<QString>* m_dropdown = nullptr;
  QToolButton* m_refresh = nullptr;
  QToolButton* m_copyLan = nullptr;
  QWidget* m_switches = nullptr;
  QBoxLayout* m_switchBox = nullptr;
  QLabel* m_tunLabel = nullptr;
  SettingSwitch* m_tun = nullptr;
  QLabel* m_tunHelp = nullptr;
  QLabel* m_systemLabel = nullptr;
  SettingSwitch* m_system = nullptr;
  QLabel* m_help = nullptr;
  ProxyListenerPlacement m_placement{ProxyListenerArrangement::oneLine, false};
  bool m_arranged = false;
};

}  // namespace zelk
