#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace zelk {

// The host's guard around the core: UDP protection for TUN, or a block of all
// traffic outside the core while the kill switch is on. The Windows host
// client implements it; elsewhere the null guard stands in.
class TunGuardClient {
 public:
  virtual ~TunGuardClient() = default;
  virtual QCoro::Task<> protectAll(QString corePath, QString device) = 0;
  virtual QCoro::Task<> enable(QString corePath, QString device) = 0;
  virtual QCoro::Task<> disable() = 0;
  virtual QCoro::Task<bool> isTunReady(QString device) = 0;
  // The core's network-administration right where the core runs as the user
  // (Linux): a root-made copy of the core holds it while a connection needs
  // it. Nothing to grant or take back where the program has the rights itself.
  virtual QCoro::Task<> grantCore(QString corePath) {
    Q_UNUSED(corePath);
    co_return;
  }
  virtual QCoro::Task<> revokeCore() { co_return; }
};

// No host guard on this platform: every call succeeds and TUN counts as ready.
class NullTunGuard final : public TunGuardClient {
 public:
  QCoro::Task<> protectAll(QString, QString) override { co_return; }
  QCoro::Task<> enable(QString, QString) override { co_return; }
  QCoro::Task<> disable() override { co_return; }
  QCoro::Task<bool> isTunReady(QString) override { co_return true; }
};

}  // namespace zelk
