#pragma once

#include <functional>

#include <QObject>
#include <QString>

namespace zelk {

// The language of a view subtree. A scope is a property on one object (a
// widget, usually); every object below it reads the nearest scope up the
// parent chain, and the active language when there is none.
class DesktopLocaleScope {
 public:
  // Makes `scope` carry `language` (normalized). When the subtree's language
  // really changes, every object below it that is not inside a nearer scope
  // receives QEvent::LanguageChange, so widgets retranslate in changeEvent().
  static void set(QObject* scope, const QString& language);
  // Removes the scope from `scope`; its subtree then follows the outer one.
  static void clear(QObject* scope);
  // The language of the nearest scope at or above `context`.
  static QString of(const QObject* context);
  // Whether `object` itself carries a scope.
  static bool isScope(const QObject* object);
  // Calls `retranslate` whenever the language of `view` changes; for views
  // that do not handle QEvent::LanguageChange themselves. It stops with `view`.
  static void onLanguageChange(QObject* view, std::function<void()> retranslate);
};

// Lookups in the language of the view they are called for.
class DesktopI18nContext {
 public:
  static QString tr(const QObject* context, const QString& english, const QString& chinese);
  static QString trKey(const QObject* context, const QString& key);
};

}  // namespace zelk
