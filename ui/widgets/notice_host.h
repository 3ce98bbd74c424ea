#pragma once

#include <deque>
#include <memory>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "core/base/clock.h"

class QLabel;
class QToolButton;

namespace zelk {

// The main window's notice area: short one-line messages at the bottom of the
// window, one at a time, the rest queued behind it. The widget is the notice
// itself, floating over the window's content and hidden while none is shown.
class NoticeHost : public QWidget {
  Q_OBJECT
 public:
  // How long one notice stays on screen.
  static constexpr Millis kDuration{4000};
  // Notices waiting behind the one on screen; older ones beyond this are dropped.
  static constexpr int kQueueCap = 16;

  enum class Mode {
    queue,    // after the notices already waiting
    replace,  // dismisses the notice on screen and shows this one at once
  };

  // Installs the notice area of `window` (a top-level widget), replacing an
  // earlier one; its timers run on `clock`.
  static NoticeHost* install(QWidget* window, Clock& clock);
  // The notice area of the window that holds `context`; made on first use with
  // the system clock when none was installed. None without a widget.
  static NoticeHost* of(const QObject* context);
  // Shows `text` in the notice area of `context`'s window.
  static void showNotice(const QObject* context, const QString& text, Mode mode = Mode::queue);

  void show(const QString& text, Mode mode = Mode::queue);
  // Removes the notice on screen; the next waiting one follows.
  void dismissCurrent();
  // The text on screen, empty when none.
  QString currentText() const;
  int queuedCount() const { return int(m_queue.size()); }
  // Raises the notice on screen above what was opened since (a modal dialog).
  void keepOnTop();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  NoticeHost(QWidget* window, Clock& clock);
  void showNext();
  void place();

  Clock& m_clock;
  std::unique_ptr<Timer> m_timer;
  std::deque<QString> m_queue;
  QLabel* m_text;
  QToolButton* m_close;
  bool m_showing = false;
};

}  // namespace zelk
