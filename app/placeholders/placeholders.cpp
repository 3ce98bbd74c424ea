#include "app/placeholders/placeholders.h"

#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "ui/widgets/desktop_toolbar.h"
#include "core/base/iso_time.h"
#include "core/i18n/desktop_locale_scope.h"

namespace zelk::app {

QWidget* makePlaceholderPage(const QString& english, const QString& chinese, QWidget* parent) {
  auto* page = new QWidget(parent);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* toolbar =
      new DesktopToolbar(DesktopI18nContext::tr(parent, english, chinese), std::nullopt, {}, page);
  toolbar->setObjectName(QStringLiteral("pageToolbar"));
  column->addWidget(toolbar);
  column->addStretch(1);
  page->setProperty("pageTitleEnglish", english);
  page->setProperty("pageTitleChinese", chinese);
  return page;
}

}  // namespace zelk::app
