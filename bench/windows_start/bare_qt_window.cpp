// The baseline of the Windows start-up benchmark: a bare Qt Widgets program on
// the same SDK, showing one window with a line of text. What it takes to its
// first drawn window is what Wine, Qt and the DLLs cost any program.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QLabel window(QStringLiteral("A bare Qt Widgets window, the start-up benchmark's baseline"));
  window.setWindowTitle(QStringLiteral("Bare Qt"));
  window.setAlignment(Qt::AlignCenter);
  window.resize(1280, 720);
  window.show();
  return QApplication::exec();
}
