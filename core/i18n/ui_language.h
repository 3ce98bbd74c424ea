#pragma once

#include <QObject>

#include "core/base/service_container.h"
#include "core/i18n/app_language_provider.h"
#include "core/storage/box.h"

namespace zelk {

// The stored UI language ("locale" setting, "system" following the platform),
// re-read whenever the setting changes.
class UiLanguage : public QObject {
  Q_OBJECT
 public:
  explicit UiLanguage(ServiceContainer& services);

  AppLanguageProvider& provider() { return m_provider; }
  QString language() const { return m_provider.language(); }

 private:
  AppLanguageProvider m_provider;
  BoxWatch m_watch;
};

}  // namespace zelk
