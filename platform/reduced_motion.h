#pragma once

#include <optional>

#include <QByteArray>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

namespace zelk {

// Whether the desktop asks applications to keep motion to a minimum. Views
// that animate ask it before each transition; animations stay on until the
// platform's answer is known.
class ReducedMotion : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  bool reduced() const { return m_reduced; }
  void setReduced(bool reduced);
  // Asks the platform once and takes its answer when it comes; an answer the
  // platform cannot give leaves animations on.
  void readPlatform();

 signals:
  void changed();

 private:
  bool m_reduced = false;
};

// GNOME's org.gnome.desktop.interface enable-animations as `gsettings get`
// prints it: "false" asks for reduced motion, "true" does not; anything else
// tells nothing.
std::optional<bool> reducedMotionFromGsettingsOutput(const QByteArray& output);

// The platform's answer: on Linux `gsettings` (the program's path; none found
// tells nothing), on Windows the client-area animation setting.
QCoro::Task<std::optional<bool>> platformReducedMotion(QString gsettingsProgram);

}  // namespace zelk
