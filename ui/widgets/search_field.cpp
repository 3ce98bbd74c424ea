#include "ui/widgets/search_field.h"

#include <QAction>
#include <QIcon>
#include <QLineEdit>
#include <QPointer>
#include <QToolButton>

#include "core/i18n/desktop_locale_scope.h"

namespace zelk {
namespace {

// The toolkit's own name for the clear button's action.
constexpr char kClearActionName[] = "_q_qlineeditclearaction";

void nameSideAction(QLineEdit* field, QAction* action, const char* english, const char* chinese) {
  const auto retranslate = [field, action = QPointer<QAction>(action), english, chinese] {
    if (!action) return;
    const QString name =
        DesktopI18nContext::tr(field, QString::fromUtf8(english), QString::fromUtf8(chinese));
    action->setText(name);
    action->setToolTip(name);
    for (QObject* shown : action->associatedObjects()) {
      if (auto* button = qobject_cast<QToolButton*>(shown)) button->setAccessibleName(name);
    }
  };
  retranslate();
  // Widgets get the application's language changes; actions do not.
  DesktopLocaleScope::onLanguageChange(field, retranslate);
}

}  // namespace

QAction* addSearchGlyph(QLineEdit* field, const QIcon& icon) {
  QAction* glyph = field->addAction(icon, QLineEdit::LeadingPosition);
  glyph->setObjectName(QStringLiteral("search-glyph"));
  QObject::connect(glyph, &QAction::triggered, field, [field] { field->setFocus(Qt::OtherFocusReason); });
  nameSideAction(field, glyph, "Search", "搜索");
  return glyph;
}

void enableClearButton(QLineEdit* field) {
  field->setClearButtonEnabled(true);
  if (auto* clear = field->findChild<QAction*>(QString::fromLatin1(kClearActionName)))
    nameSideAction(field, clear, "Clear search", "清除搜索");
}

}  // namespace zelk
