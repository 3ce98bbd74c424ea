#pragma once

#include <QPointer>
#include <QWidget>

#include "core/base/service_container.h"

namespace zelk {

class DesktopShell;
class Router;

// The root view of the running application: the UI language, the free
// catalog kept alive, and the routed shell inside the onboarding host.
class TarnoApp : public QWidget {
  Q_OBJECT
 public:
  explicit TarnoApp(ServiceContainer& services, QWidget* parent = nullptr);

  DesktopShell* shell() const { return m_shell; }
  QString language() const { return m_language; }

 private:
  void applyLanguage(const QString& language);

  DesktopShell* m_shell = nullptr;
  QString m_language;
};

}  // namespace zelk
