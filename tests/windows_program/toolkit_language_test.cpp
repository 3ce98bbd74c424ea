// The toolkit's own texts in the user's language on Windows: Qt's
// translations ship in the package's translations folder, and the program
// finds them through Qt's prefix as it finds Debian's on Linux. For Zelk.exe,
// beside Qt's DLLs, that prefix is the package folder; for this program, whose
// Qt DLLs lie in the package folder beside the tests folder, it is the tree,
// whose translations folder links to the package's.
#include "core/i18n/toolkit_language.h"

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

#include <memory>

#include "tests/host/win32/headless_desktop_case.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

// A dialog's buttons and a text field's own menu, in Chinese and back.
TEST(ToolkitLanguage, DialogButtonsAndATextFieldsMenuSpeakChineseFromThePackagesTranslations) {
  if (host::win32::ranOnHeadlessDesktop()) return;
  int argc = 1;
  char name[] = "adapter_tests";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  const auto texts = [] {
    QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QLineEdit field;
    const std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    // The menu's entry without its shortcut ("\tCtrl+Z").
    return QStringList{buttons.button(QDialogButtonBox::Cancel)->text(),
                       menu->actions().value(0)->text().section(QLatin1Char('\t'), 0, 0)};
  };

  applyToolkitLanguage(QStringLiteral("zh"));
  EXPECT_EQ(toolkitTranslationLocale(), QStringLiteral("zh_CN"))
      << "no Qt translation in " << QLibraryInfo::path(QLibraryInfo::TranslationsPath).toStdString();
  EXPECT_EQ(texts(), (QStringList{QStringLiteral("取消"), QStringLiteral("撤消(&U)")}));

  applyToolkitLanguage(QStringLiteral("en"));
  EXPECT_EQ(texts(), (QStringList{QStringLiteral("Cancel"), QStringLiteral("&Undo")}));
}

}  // namespace
}  // namespace zelk
