#pragma once

#include <QString>

namespace zelk {

// Makes the UI toolkit's own texts (dialog buttons, text-editing menus) and the
// layout direction follow a language: loads Qt's translations for
// `AppI18n::localeFor(code)` and lays the interface out right to left for
// Arabic. Languages whose toolkit translations are not installed (Latin, and
// any locale the system lacks) show those texts in English. Does nothing
// before the application object exists; the direction needs a GUI application.
void applyToolkitLanguage(const QString& code);

// The locale whose toolkit translations are installed, empty for English.
QString toolkitTranslationLocale();

}  // namespace zelk
