#pragma once

#include <memory>

#include <QDBusUnixFileDescriptor>

#include "platform/shutdown_delay.h"

namespace zelk {

// A logind "delay" inhibitor for "shutdown" on the system bus: logind waits
// (up to its own limit) until we close the descriptor it handed out, and
// announces the shut-down with PrepareForShutdown(true). Every call goes out
// without waiting on the event loop; without a system bus nothing is held.
class LogindShutdownDelay final : public ShutdownDelay {
  Q_OBJECT

 public:
  explicit LogindShutdownDelay(QObject* parent = nullptr);
  ~LogindShutdownDelay() override;

  void hold() override;
  void release() override;
  bool isHeld() const { return m_inhibitor.isValid(); }

  static constexpr int kCallTimeoutMs = 3000;

 private slots:
  void prepareForShutdown(bool starting);

 private:
  QDBusUnixFileDescriptor m_inhibitor;
  bool m_wanted = false;
  bool m_asking = false;
};

}  // namespace zelk
