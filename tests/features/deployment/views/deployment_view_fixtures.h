#pragma once

#include <memory>

#include <QVBoxLayout>
#include <QWidget>

#include "core/i18n/desktop_locale_scope.h"
#include "features/deployment/services/deployment_service.h"
#include "features/deployment/views/deployment_screen.h"
#include "tests/support/language_direction.h"
#include "tests/ui/widgets/widget_test_support.h"

namespace zelk::deploymenttest {

// A shown window in `language` (right to left for Arabic) holding the page.
inline DeploymentScreen* showDeploymentPage(std::unique_ptr<QWidget>& window, DeploymentService& service,
                                            const QString& language, DeploymentScreenActions actions,
                                            QSize size) {
  window = std::make_unique<QWidget>();
  DesktopLocaleScope::set(window.get(), language);
  test::setLanguageDirection(*window, language);
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  auto* screen = new DeploymentScreen(service, std::move(actions), window.get());
  layout->addWidget(screen);
  test::showWindow(*window, size);
  return screen;
}

}  // namespace zelk::deploymenttest
