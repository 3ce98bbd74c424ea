#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/method_channel.h"
#include "host/activation_gate.h"

namespace zelk::host {

// The host's half of "zelk/window_activation". Requests from outside (a second
// start, the installer) arrive before the application may listen; "ready"
// closes that gap by answering whether an activation came in meanwhile.
class WindowActivation {
 public:
  // Installs the "ready" handler on `channel`, or forgets the channel (null).
  void attach(engine::MethodChannel* channel);

  void handleCall(const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result);

  // A second start asks to bring the window forward: forwarded as "activate"
  // once the application is ready, otherwise remembered. Always 1.
  int activate();
  // The installer asks for a shut-down: forwarded as "shutdownForUpdate" once
  // the application is ready (1), otherwise refused (0) and not remembered.
  int shutdownForUpdate();
  // The copy a self-update started says it is up: forwarded as
  // "updateStarted" once the application is ready (1), otherwise 0.
  int updateStarted();

  // The program is asked to end (a signal, the session's end): forwarded as
  // "shutdown" with `reason` once the application is ready, so that it runs
  // its ordered shut-down and destroys the window. When the application cannot
  // take it (no handler, an error) `endNow` runs instead. Only the first
  // request counts.
  void shutdown(const std::string& reason, std::function<void()> endNow);

  bool isReady() const { return m_gate.isReady(); }

 private:
  engine::MethodChannel* m_channel = nullptr;
  ActivationGate m_gate;
  std::optional<std::string> m_shutdownReason;
  bool m_shutdownSent = false;
  std::function<void()> m_endNow;

  void sendShutdown();
};

}  // namespace zelk::host
