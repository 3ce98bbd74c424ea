#include "features/tray/floating_window_controller.h"

#include "core/base/error_text.h"
#include "core/diagnostics/connection_log.h"
#include "core/i18n/app_i18n.h"
#include "engine/channel_names.h"
#include "engine/method_channel.h"
#include "features/tray/floating_traffic_model.h"

namespace zelk {

namespace {

bool floatingStoredSwitch(const std::function<bool()>& read) {
  try {
    return read ? read() : false;
  } catch (...) {
    return false;
  }
}

}  // namespace

FloatingWindowController::FloatingWindowController(FloatingWindowSources sources, Clock& clock,
                                                   QObject* parent)
    : app::FloatingWindowController(parent), m_sources(std::move(sources)), m_clock(clock) {
  m_state = floatingStoredSwitch(m_sources.storedEnabled);
  if (m_sources.messenger != nullptr) {
    m_channel = std::make_shared<engine::MethodChannel>(*m_sources.messenger,
                                                        std::string(engine::kFloatingTrafficChannel));
    QPointer<FloatingWindowController> self(this);
    m_channel->setMethodCallHandler(
        [self](const engine::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
          std::shared_ptr<engine::MethodResult> reply(result.release());
          if (self.isNull() || self->m_disposed) {
            reply->success();
            return;
          }
          self->onHostCall(QString::fromStdString(call.method), [reply](std::exception_ptr error) {
            if (error) {
              reply->error("floating_window", errorText(error).toStdString());
            } else {
              reply->success();
            }
          });
        });
  }
  if (m_sources.coreState != nullptr) {
    connect(m_sources.coreState, &StateNotifier::changed, this, [this] { refresh(); });
  }
  if (m_state) _startTimer();
  m_firstSend = m_clock.createTimer();
  m_firstSend->start(Millis(0), false, [this] { refresh(); });
}

FloatingWindowController::~FloatingWindowController() { shutdown(); }

void FloatingWindowController::_startTimer() {
  m_timer = m_clock.createTimer();
  m_timer->start(Millis(1000), true, [this] { refresh(); });
}

SharedResult<> FloatingWindowController::refresh() {
  if (m_disposed) return SharedResult<>::completed();
  SharedResult<> next = SharedResult<>::run(sendAfter(QPointer<FloatingWindowController>(this), m_chain));
  m_chain = next;
  return next;
}

QCoro::Task<> FloatingWindowController::sendAfter(QPointer<FloatingWindowController> self,
                                                  SharedResult<> previous) {
  co_await previous;
  if (self.isNull() || self->m_disposed || !self->m_channel) co_return;
  try {
    const FloatingWindowSources& sources = self->m_sources;
    const std::optional<MihomoState> core =
        sources.coreState != nullptr ? std::optional(sources.coreState->value()) : std::nullopt;
    const MihomoStatus status = core ? core->status : MihomoStatus::disconnected;
    const bool enabled = self->m_state;
    // With the switch off the history is never read: nothing is drawn.
    const TrafficHistory history = enabled && sources.history ? sources.history() : TrafficHistory::empty();
    const QString closeLabel =
        AppI18n::pickCurrent(QStringLiteral("Close floating window"), QStringLiteral("关闭悬浮窗"));
    std::shared_ptr<engine::MethodChannel> channel = self->m_channel;
    SharedResult<engine::ChannelValue> sent = channel->invokeMethod(
        "update", floatingTrafficModel(closeLabel, enabled, history, self->m_clock.now(), status));
    co_await sent;
  } catch (...) {
    ConnectionLog::instance().record(LogLevel::Warning, QStringLiteral("floating window"),
                                     errorText(std::current_exception()));
  }
}

SharedResult<> FloatingWindowController::setEnabled(bool enabled) {
  return SharedResult<>::run(setEnabledTask(QPointer<FloatingWindowController>(this), enabled));
}

QCoro::Task<> FloatingWindowController::setEnabledTask(QPointer<FloatingWindowController> self,
                                                       bool enabled) {
  if (self.isNull() || self->m_disposed) co_return;
  SharedResult<> stored =
      self->m_sources.storeEnabled ? self->m_sources.storeEnabled(enabled) : SharedResult<>::completed();
  co_await stored;
  if (self.isNull() || self->m_disposed) co_return;
  const bool changed = self->m_state != enabled;
  self->m_state = enabled;
  self->m_timer.reset();
  if (enabled) self->_startTimer();
  if (changed) emit self->stateChanged(enabled);
  if (self.isNull()) co_return;
  SharedResult<> sent = self->refresh();
  co_await sent;
}

void FloatingWindowController::onHostCall(const QString& method,
                                          std::function<void(std::exception_ptr)> answer) {
  SharedResult<> work = SharedResult<>::completed();
  try {
    if (method == QLatin1String("showMain")) {
      if (m_sources.showMainWindow) work = m_sources.showMainWindow();
    } else if (method == QLatin1String("close")) {
      work = setEnabled(false);
    }
  } catch (...) {
    work = SharedResult<>::failed(std::current_exception());
  }
  work.onDone([work, answer] { answer(work.error()); });
}

void FloatingWindowController::shutdown() {
  if (m_disposed) return;
  m_disposed = true;
  m_timer.reset();
  m_firstSend.reset();
  if (!m_channel) return;
  m_channel->setMethodCallHandler({});
  // The host hears "dispose" after every send queued before; its failure is
  // of no consequence.
  std::shared_ptr<engine::MethodChannel> channel = m_channel;
  m_chain.onDone([channel] { channel->invokeMethod("dispose"); });
}

}  // namespace zelk
