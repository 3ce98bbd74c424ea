#include "features/nodes/views/free_onboarding_host.h"

#include <QGuiApplication>
#include <QVBoxLayout>

namespace zelk {

FreeOnboardingHost::FreeOnboardingHost(FreeOnboardingHostInputs inputs, QObject* navigationRoot,
                                       QWidget* child, QWidget* parent)
    : QWidget(parent), m_in(std::move(inputs)), m_child(child) {
  setObjectName(QStringLiteral("freeOnboardingHost"));
  m_gate.child = child;
  m_gate.navigationRoot = navigationRoot;
  const auto readMark = m_in.readMark;
  m_gate.isPending = [readMark] { return readMark && readMark() == QStringLiteral("pending"); };
  const auto writeMark = m_in.writeMark;
  m_gate.markComplete = [writeMark] {
    return writeMark ? writeMark(QStringLiteral("complete")) : SharedResult<>::completed();
  };
  m_gate.hasExistingData = m_in.hasExistingData;
  const auto openImport = m_in.openImport;
  QPointer<QWidget> context(child);
  m_gate.openImport = [openImport, context](bool free) {
    // Nothing to open over once the page content is gone or hidden.
    if (!context || !context->isVisible() || !openImport) return SharedResult<>::completed();
    return openImport(context, free);
  };
  m_gate.translate = m_in.translate;
  m_gate.firstOption = true;
  m_gate.secondOption = false;
  m_gate.onLifecycleChange = m_in.setSchedulerActive;

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  QWidget* gate = m_in.views != nullptr ? m_in.views->makeGate(m_gate, this) : child;
  layout->addWidget(gate != nullptr ? gate : child);
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    const auto setActive = m_in.setSchedulerActive;
    connect(app, &QGuiApplication::applicationStateChanged, this, [setActive](Qt::ApplicationState) {
      if (setActive) setActive(true);
    });
  }
}

}  // namespace zelk
