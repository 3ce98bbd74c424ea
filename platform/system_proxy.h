#pragma once

#include <optional>

#include <QObject>
#include <QString>

#include "core/base/shared_result.h"

namespace zelk {

// Points the system's proxy settings at the local proxy core and gives the
// user's own settings back. Calls are serialised by their callers.
class SystemProxy : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~SystemProxy() override = default;

  virtual SharedResult<> enable(const QString& host, int port) = 0;
  // Never fails for lack of a saved state.
  virtual SharedResult<> disable() = 0;
  // Start-up repair of settings a previous run left behind.
  virtual SharedResult<> recoverStaleProxy() = 0;
  // Fails with ConnectionHealthException when the settings of the last enable
  // no longer hold; with `repair` they are written once more first.
  virtual SharedResult<> verifyApplied(bool repair = false) = 0;
  // Why the system proxy cannot be set on this system, in the current
  // language; none where it can. The connection then runs with the local
  // proxy alone.
  virtual std::optional<QString> unavailableReason() const { return std::nullopt; }
};

}  // namespace zelk
