#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QPointer>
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
    QCoreApplication::sendPostedEvents();
    ASSERT_TRUE(chosen.isDone());
    EXPECT_EQ(chosen.get(), row.answer);
    // A closed dialog goes with its answer.
    if (parent) {
      EXPECT_EQ(parent->findChild<QFileDialog*>(), nullptr);
    }
  }
}

// A window deleted with its file dialog open: whoever waits for the answer
// resumes once the window is gone, and its QPointer says so. Resumed inside
// the window's destructor, it would find the pointer still set and touch
// what is half destroyed.
TEST(FileChoice, AWaiterResumedByItsWindowsGoingFindsTheWindowGone) {
  auto parent = std::make_unique<QWidget>();
  test::showWindow(*parent);
  std::optional<bool> foundGone;
  const auto wait = [](QPointer<QWidget> window, std::optional<bool>* found) -> QCoro::Task<> {
    SharedResult<std::optional<QString>> chosen = chooseFile(window.data(), {.mode = FileChoice::Mode::Open});
    const std::optional<QString> path = co_await chosen;
    *found = !path && window.isNull();
  };
  SharedResult<>::run(wait(QPointer<QWidget>(parent.get()), &foundGone));
  ASSERT_NE(parent->findChild<QFileDialog*>(), nullptr);
  parent.reset();
  QCoreApplication::sendPostedEvents();
  ASSERT_TRUE(foundGone.has_value());
  EXPECT_TRUE(*foundGone);
}

}  // namespace
}  // namespace zelk
