#include "core/i18n/desktop_locale_scope.h"

#include <QCoreApplication>
#include <QEvent>
#include <QVariant>

#include "core/i18n/app_i18n.h"
#include "core/i18n/desktop_i18n.h"

namespace zelk {
namespace {

constexpr const char* kScopeProperty = "zelkLocaleScope";

void notifySubtree(QObject* object) {
  QEvent event(QEvent::LanguageChange);
  QCoreApplication::sendEvent(object, &event);
  // A copy: a receiver may rebuild its children while handling the event.
  const QObjectList children = object->children();
  for (QObject* child : children) {
    // A nearer scope decides for its own subtree.
    if (child == nullptr || DesktopLocaleScope::isScope(child)) continue;
    notifySubtree(child);
  }
}

// Lives as a child of the view it watches, so it goes away with it. Children
// receive the view's LanguageChange too; this one ignores its own copy.
class LanguageChangeWatch : public QObject {
 public:
  LanguageChangeWatch(QObject* view, std::function<void()> retranslate)
      : QObject(view), m_retranslate(std::move(retranslate)) {
    view->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parent() && event->type() == QEvent::LanguageChange && m_retranslate) m_retranslate();
    return false;
  }

 private:
  std::function<void()> m_retranslate;
};

}  // namespace

void DesktopLocaleScope::onLanguageChange(QObject* view, std::function<void()> retranslate) {
  if (view != nullptr) new LanguageChangeWatch(view, std::move(retranslate));
}

void DesktopLocaleScope::set(QObject* scope, const QString& language) {
  if (scope == nullptr) return;
  const QString before = of(scope);
  scope->setProperty(kScopeProperty, AppI18n::normalize(language));
  if (of(scope) != before) notifySubtree(scope);
}

void DesktopLocaleScope::clear(QObject* scope) {
  if (scope == nullptr || !isScope(scope)) return;
  const QString before = of(scope);
  scope->setProperty(kScopeProperty, QVariant());
  if (of(scope) != before) notifySubtree(scope);
}

QString DesktopLocaleScope::of(const QObject* context) {
  for (const QObject* object = context; object != nullptr; object = object->parent()) {
    const QVariant value = object->property(kScopeProperty);
    if (value.isValid()) return value.toString();
  }
  return AppI18n::activeLanguage();
}

bool DesktopLocaleScope::isScope(const QObject* object) {
  return object != nullptr && object->property(kScopeProperty).isValid();
}

QString DesktopI18nContext::tr(const QObject* context, const QString& english, const QString& chinese) {
  return AppI18n::pick(english, DesktopLocaleScope::of(context), chinese);
}

QString DesktopI18nContext::trKey(const QObject* context, const QString& key) {
  return DesktopI18n::key(key, DesktopLocaleScope::of(context));
}

}  // namespace zelk
