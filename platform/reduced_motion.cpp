#include "platform/reduced_motion.h"

#include <QPointer>
#include <QStandardPaths>

#include "core/base/shared_result.h"
#ifdef Q_OS_WIN
#include "platform/win32/client_area_animation.h"
#else
#include "platform/posix/program_run.h"
#endif

namespace zelk {

void ReducedMotion::setReduced(bool reduced) {
  if (reduced == m_reduced) return;
  m_reduced = reduced;
  emit changed();
}

void ReducedMotion::readPlatform() {
  const QPointer<ReducedMotion> self(this);
  const QString program = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
  const auto read = [](QPointer<ReducedMotion> target, QString gsettings) -> QCoro::Task<> {
    try {
      QCoro::Task<std::optional<bool>> asking = platformReducedMotion(std::move(gsettings));
      const std::optional<bool> answer = co_await asking;
      if (target && answer) target->setReduced(*answer);
    } catch (...) {
      // Without an answer animations stay on.
    }
  };
  SharedResult<>::run(read(self, program));
}

std::optional<bool> reducedMotionFromGsettingsOutput(const QByteArray& output) {
  const QByteArray value = output.trimmed();
  if (value == "false") return true;
  if (value == "true") return false;
  return std::nullopt;
}

QCoro::Task<std::optional<bool>> platformReducedMotion(QString gsettingsProgram) {
#ifdef Q_OS_WIN
  Q_UNUSED(gsettingsProgram);
  const std::optional<bool> animated = win32::clientAreaAnimation();
  if (!animated) co_return std::nullopt;
  co_return !*animated;
#else
  if (gsettingsProgram.isEmpty()) co_return std::nullopt;
  const QStringList arguments{QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"),
                              QStringLiteral("enable-animations")};
  QCoro::Task<ProgramRun> running = runProgram(std::move(gsettingsProgram), arguments, Millis(10000));
  const ProgramRun run = co_await running;
  if (!run.succeeded()) co_return std::nullopt;
  co_return reducedMotionFromGsettingsOutput(run.output);
#endif
}

}  // namespace zelk
