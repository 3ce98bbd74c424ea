#include "app/placeholders/placeholders.h"

#include <QVBoxLayout>

#include "app/theme/theme.h"
#include "app/widgets/desktop_toolbar.h"
#include "core/base/iso_time.h"
#include "core/i18n/desktop_locale_scope.h"
#include "features/connect/state/outlet_state.h"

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

namespace {
void passThrough(QWidget* host, QWidget* child) {
  auto* layout = new QVBoxLayout(host);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(child);
}
}  // namespace

AutomaticUpdateCheck::AutomaticUpdateCheck(QWidget* child, QWidget* parent) : QWidget(parent) {
  passThrough(this, child);
}

}  // namespace zelk::app
