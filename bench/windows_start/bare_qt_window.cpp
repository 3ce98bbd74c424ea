// The baseline of the Windows start-up benchmark: a bare Qt Widgets program on
// the same SDK, showing one window with a line of text. What it takes to its
// first drawn window is what Wine, Qt and the DLLs cost any program.
#include <QApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QWidget>

namespace {

// A gradient under a line of text: the bench knows a window as drawn by the
// colours on its place of the screen (Wine draws text there without
// smoothing, in two colours, as flat as a window not painted yet).
class BareWindow final : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QLinearGradient gradient(0, 0, width(), height());
    gradient.setColorAt(0, Qt::darkBlue);
    gradient.setColorAt(1, Qt::darkCyan);
    painter.fillRect(rect(), gradient);
    painter.setPen(Qt::white);
    painter.drawText(rect(), Qt::AlignCenter,
                     QStringLiteral("A bare Qt Widgets window, the start-up benchmark's baseline"));
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  BareWindow window;
  window.setWindowTitle(QStringLiteral("Bare Qt"));
  window.resize(1280, 720);
  window.show();
  return QApplication::exec();
}
