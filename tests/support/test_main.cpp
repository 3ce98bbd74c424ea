// Test main: offscreen platform, one private HOME/XDG sandbox per test.
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QtGlobal>

#include <gtest/gtest.h>

#ifdef ZELK_TEST_GUI
#include <QApplication>
#else
#include <QCoreApplication>
#endif

namespace {

// Points HOME, the XDG folders and TMPDIR into fresh folders under `root`.
void enterSandbox(const QString& root) {
  const auto make = [&](const char* var, const QString& sub) {
    QDir().mkpath(root + sub);
    qputenv(var, QFile::encodeName(root + sub));
  };
  make("HOME", QStringLiteral("/home"));
  make("XDG_DATA_HOME", QStringLiteral("/home/.local/share"));
  make("XDG_CONFIG_HOME", QStringLiteral("/home/.config"));
  make("XDG_CACHE_HOME", QStringLiteral("/home/.cache"));
  make("XDG_STATE_HOME", QStringLiteral("/home/.local/state"));
  make("XDG_RUNTIME_DIR", QStringLiteral("/runtime"));
  QFile::setPermissions(root + QStringLiteral("/runtime"),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  make("TMPDIR", QStringLiteral("/tmp"));
  qputenv("ZELK_TEST_SANDBOX", QFile::encodeName(root));
}

// Each test starts in a sandbox of its own, so that a test binary run whole
// (not one test per process, as ctest does) gives every test the empty
// folders it expects.
class SandboxPerTest final : public ::testing::EmptyTestEventListener {
 public:
  explicit SandboxPerTest(QString root) : m_root(std::move(root)) {}
  void OnTestStart(const ::testing::TestInfo&) override {
    enterSandbox(m_root + QStringLiteral("/test-") + QString::number(++m_tests));
#ifdef ZELK_TEST_GUI
    // A test that showed an Arabic view turned the whole application.
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
#endif
  }

 private:
  QString m_root;
  int m_tests = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

  QTemporaryDir sandbox(QDir::tempPath() + QStringLiteral("/zelk-test-XXXXXX"));
  if (!sandbox.isValid()) return 2;
  // Set before the application exists, which reads some of it once.
  enterSandbox(sandbox.path() + QStringLiteral("/test-0"));

#ifdef ZELK_TEST_GUI
  QApplication app(argc, argv);
#else
  QCoreApplication app(argc, argv);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new SandboxPerTest(sandbox.path()));
  const int status = RUN_ALL_TESTS();
  // Work a test left queued on the event loop (the process-wide log's file
  // writes, objects handed to deleteLater) runs before the application and its
  // event queue go away, so it is neither lost nor reported as leaked, and a
  // resumption that touches a disposed test object shows up here.
  for (int i = 0; i < 8; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  return status;
}
