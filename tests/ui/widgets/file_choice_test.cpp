#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "tests/ui/widgets/widget_test_support.h"
#include "ui/widgets/file_choice.h"

namespace zelk {
namespace {

// The dialog is open when the call returns (no loop of its own holds the
// caller), and it answers once, whatever ends it.
TEST(FileChoice, ReturnsWithTheDialogOpenAndAnswersOnceWhateverEndsIt) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString existing = folder.filePath(QStringLiteral("policy.json"));
  QFile file(existing);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  const QString fresh = folder.filePath(QStringLiteral("new.json"));

  struct Row {
    const char* what;
    FileChoice::Mode mode;
    std::function<void(QFileDialog&, std::unique_ptr<QWidget>& parent)> end;
    std::optional<QString> answer;
  };
  const Row rows[] = {
      {"cancelled", FileChoice::Mode::Open, [](QFileDialog& d, auto&) { d.reject(); }, std::nullopt},
      {"a file chosen", FileChoice::Mode::Open,
       [&](QFileDialog& d, auto&) {
         d.selectFile(existing);
         static_cast<QDialog&>(d).accept();  // the file dialog's own check runs
       },
       existing},
      {"saved under a new name", FileChoice::Mode::Save,
       [&](QFileDialog& d, auto&) {
         d.selectFile(fresh);
         static_cast<QDialog&>(d).accept();  // the file dialog's own check runs
       },
       fresh},
      {"its window went", FileChoice::Mode::Open, [](QFileDialog&, auto& parent) { parent.reset(); },
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto parent = std::make_unique<QWidget>();
    test::showWindow(*parent);
    const SharedResult<std::optional<QString>> chosen =
        chooseFile(parent.get(),
                   {.mode = row.mode, .suggested = folder.path(), .filter = QStringLiteral("JSON (*.json)")});
    EXPECT_FALSE(chosen.isDone());
    auto* dialog = parent->findChild<QFileDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->isModal());
    row.end(*dialog, parent);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(chosen.isDone());
    EXPECT_EQ(chosen.get(), row.answer);
    // A closed dialog goes with its answer.
    if (parent) {
      EXPECT_EQ(parent->findChild<QFileDialog*>(), nullptr);
    }
  }
}

}  // namespace
}  // namespace zelk
