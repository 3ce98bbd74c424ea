#pragma once

#include <QObject>

namespace zelk {

// Holds the system's shut-down back for a moment while our proxy is applied,
// and says when one is coming, so that the user's settings are given back
// before the session goes (a logind delay inhibitor on Linux).
class ShutdownDelay : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~ShutdownDelay() override = default;

  // Both without waiting; holding twice keeps one hold.
  virtual void hold() = 0;
  virtual void release() = 0;

 signals:
  // The system is about to shut down: what was held for must be done now.
  void shutdownComing();
};

}  // namespace zelk
