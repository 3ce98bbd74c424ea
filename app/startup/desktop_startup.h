#pragma once

#include <functional>
#include <optional>

#include <QPointer>
#include <QWidget>

#include "app/startup/app_startup.h"

class QLabel;
class QPushButton;
class QStackedLayout;

namespace zelk {

// The first view of the program: it runs the initializer, shows "Starting
// Zelk…" meanwhile (in a window that stays hidden during a normal start),
// the failure view with "Retry" when the initializer fails, and the
// application view once it succeeded.
class DesktopStartup : public QWidget {
  Q_OBJECT
 public:
  using Initializer = std::function<SharedResult<DesktopStartupResult>()>;
  using FailureAction = std::function<SharedResult<>()>;

  DesktopStartup(Initializer initializer, FailureAction onFailure, Clock& clock, QWidget* parent = nullptr);

  bool isFailed() const { return m_failed; }
  bool hasResult() const { return !m_applicationView.isNull(); }
  ApplicationView* applicationView() const { return m_applicationView; }
  QPushButton* retryButton() const { return m_retry; }
  // Offered when the start failed on a box file that cannot be read.
  QPushButton* moveAsideButton() const { return m_moveAside; }
  // That file; empty when the start did not fail on one.
  const QString& unreadableBox() const { return m_unreadableBox; }
  QLabel* statusText() const { return m_status; }
  // How many initializing runs have started.
  int runs() const { return m_runs; }

 public slots:
  // Starts an initializing run ("Retry" calls it too).
  void startInitializing();
  // Sets the unreadable box file aside and starts again with an empty box.
  void moveAsideAndRetry();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  static QCoro::Task<> initializingRun(QPointer<DesktopStartup> self, Initializer initializer);
  void rebuild();
  // After the next drawn frame: the next turn of the event loop.
  void afterNextFrame(std::function<void()> action);

  Initializer m_initializer;
  FailureAction m_onFailure;
  Clock* m_clock;
  bool m_failed = false;
  int m_runs = 0;
  QStackedLayout* m_stack;
  QWidget* m_startupPage;
  QWidget* m_spinner;
  QLabel* m_status;
  QPushButton* m_retry;
  QPushButton* m_moveAside;
  QString m_unreadableBox;
  QPointer<ApplicationView> m_applicationView;
};

}  // namespace zelk
