#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "platform/proxy_settings_backend.h"
#include "platform/shutdown_delay.h"
#include "platform/system_proxy.h"

namespace zelk {

// The system proxy over the Windows proxy values (or their stand-ins on Linux).
// While our settings are applied, the saved state "ZelkProxySession" holds the
// user's previous settings, so that a crash leaves enough behind for the next
// start to give them back.
class WindowsSystemProxy final : public SystemProxy {
  Q_OBJECT

 public:
  // Whether anything listens on a loopback port; the real one connects to it.
  using ListenerProbe = std::function<QCoro::Task<bool>(int port)>;

  // `port` is the mixed port when the service was made: the port whose stale
  // loopback proxy the start-up repair turns off.
  WindowsSystemProxy(std::shared_ptr<ProxySettingsBackend> settings, int port, ListenerProbe hasListener = {},
                     QObject* parent = nullptr);
  ~WindowsSystemProxy() override;

  SharedResult<> enable(const QString& host, int port) override;
  SharedResult<> disable() override;
  SharedResult<> recoverStaleProxy() override;
  SharedResult<> verifyApplied(bool repair = false) override;
  std::optional<QString> unavailableReason() const override;
  // Where the reason comes from (asked at each call); unset: always available.
  void setAvailability(std::function<std::optional<QString>()> reason) { m_unavailable = std::move(reason); }

  // The last resort when the program ends without its ordered shut-down
  // (its deadline passed, or the event loop was simply left): while our
  // proxy is still applied, the user's settings are given back before
  // returning, with a short local event loop carrying the restore, and the
  // connection log says so. Runs by itself when the application's event
  // loop ends.
  void restoreBeforeExit();
  // Held from a successful enable until the next disable; a shut-down it
  // announces gives the user's settings back before it lets go.
  void setShutdownDelay(std::shared_ptr<ShutdownDelay> delay);
  static constexpr int kExitRestoreLimitMs = 3000;

  int port() const;
  std::optional<QString> appliedServer() const;
  std::optional<QString> appliedBypassList() const;

  // The addresses that bypass our proxy, as written to "ProxyOverride".
  static QString bypassList();

  struct State;

 private:
  // Shared with running operations, which may outlive the service object.
  std::shared_ptr<State> m_state;
  std::function<std::optional<QString>()> m_unavailable;
};

}  // namespace zelk
