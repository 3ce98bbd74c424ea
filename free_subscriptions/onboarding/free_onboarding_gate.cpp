#include "free_subscriptions/onboarding/free_onboarding_gate.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include <QGuiApplication>
#include <QVBoxLayout>

#include "free_subscriptions/onboarding/free_onboarding_dialog.h"

namespace zelk {

namespace {

QString typeName(const std::type_info& type) {
  int status = 0;
  char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  const QString name = QString::fromLatin1(status == 0 && readable ? readable : type.name());
  std::free(readable);
  return name;
}

// The console line of a failed check; it never reaches the user or the connection log.
void reportGateFailure(const QString& type) {
  std::fprintf(stderr, "First-use setup unavailable: %s\n", type.toUtf8().constData());
  std::fflush(stderr);
}

}  // namespace

FreeOnboardingGate::FreeOnboardingGate(FreeOnboardingGateInputs inputs, QWidget* parent)
    : QWidget(parent), m_in(std::move(inputs)) {
  setObjectName(QStringLiteral("freeOnboardingGate"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (m_in.child != nullptr) layout->addWidget(m_in.child);
  m_retry.setSingleShot(true);
  m_retry.setInterval(kRetryMs);
  connect(&m_retry, &QTimer::timeout, this, [this] { schedule(); });
  // The host wakes the refresh scheduler on the same changes; the gate only
  // takes them as a moment to check again.
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState) { schedule(); });
  }
  schedule();
}

FreeOnboardingGate::~FreeOnboardingGate() {
  *m_alive = false;
  m_retry.stop();
}

void FreeOnboardingGate::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  schedule();
}

bool FreeOnboardingGate::onScreen() const { return isVisible(); }

void FreeOnboardingGate::schedule() {
  if (!onScreen() || m_frameScheduled || m_busy || m_handled) return;
  if (!m_in.isPending || !m_in.isPending()) return;
  m_retry.stop();
  m_frameScheduled = true;
  // After the frame that is being drawn now.
  update();
  std::weak_ptr<bool> alive = m_alive;
  QTimer::singleShot(0, this, [this, alive] {
    if (alive.expired()) return;
    m_frameScheduled = false;
    SharedResult<>::run(showIfNeeded());
  });
}

void FreeOnboardingGate::waitForNavigator() {
  m_retry.stop();
  m_retry.start();
}

QCoro::Task<> FreeOnboardingGate::showIfNeeded() {
  if (!onScreen() || m_busy || m_handled) co_return;
  if (!m_in.isPending || !m_in.isPending()) co_return;
  // The navigator is the application's router, the overlay its window.
  if (m_in.navigationRoot == nullptr || window() == nullptr || !window()->isVisible()) {
    waitForNavigator();
    co_return;
  }
  std::weak_ptr<bool> alive = m_alive;
  m_busy = true;
  try {
    SharedResult<bool> checking =
        m_in.hasExistingData ? m_in.hasExistingData() : SharedResult<bool>::completed(false);
    const bool hasData = co_await checking;
    if (alive.expired()) co_return;
    if (!onScreen()) {
      m_busy = false;
      co_return;
    }
    if (hasData) {
      m_handled = true;
      SharedResult<> marking = m_in.markComplete ? m_in.markComplete() : SharedResult<>::completed();
      co_await marking;
      if (alive.expired()) co_return;
      m_busy = false;
      co_return;
    }
    if (window() == nullptr || !window()->isVisible()) {
      waitForNavigator();
      m_busy = false;
      co_return;
    }
    QWidget* context = m_in.child != nullptr ? m_in.child : this;
    SharedResult<std::optional<FreeOnboardingAction>> answering = showFreeOnboarding(context, m_in.translate);
    m_handled = true;
    SharedResult<> marking = m_in.markComplete ? m_in.markComplete() : SharedResult<>::completed();
    co_await marking;
    if (alive.expired()) co_return;
    const std::optional<FreeOnboardingAction> action = co_await answering;
    if (alive.expired()) co_return;
    if (!onScreen()) {
      m_busy = false;
      co_return;
    }
    if (action == FreeOnboardingAction::free || action == FreeOnboardingAction::own) {
      SharedResult<> acting = m_in.openImport ? m_in.openImport(action == FreeOnboardingAction::free)
                                              : SharedResult<>::completed();
      co_await acting;
      if (alive.expired()) co_return;
    }
    m_busy = false;
  } catch (const std::exception& e) {
    reportGateFailure(typeName(typeid(e)));
    if (!alive.expired()) m_busy = false;
  } catch (...) {
    reportGateFailure(QStringLiteral("unknown"));
    if (!alive.expired()) m_busy = false;
  }
}

}  // namespace zelk
