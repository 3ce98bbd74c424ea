/*
 * Keeps the tooltip current while connected: timer ticks and explicit refreshes share one queue,
 * which merges overlapping updates.
 */
#include "features/tray/tray_tooltip_ticker.h"

namespace zelk {

TrayTooltipTicker::TrayTooltipTicker(ErrorHandler onError, TrayRefreshQueue::Action updateTooltip,
                                     Clock& clock)
    : m_onError(std::move(onError)), m_queue(std::move(updateTooltip)), m_clock(clock) {}

TrayTooltipTicker::~TrayTooltipTicker() { dispose(); }

SharedResult<> TrayTooltipTicker::refresh(bool connected) {
  if (m_disposed) return SharedResult<>::completed();
  if (!connected) m_timer.reset();
  // A running timer is kept, so frequent refreshes do not postpone the next tick.
  if (connected && !m_timer) {
    m_timer = m_clock.createTimer();
    m_timer->start(Millis(1000), true, [this] { tick(); });
  }
  return m_queue.request();
}

void TrayTooltipTicker::tick() {
  SharedResult<> update = m_queue.request();
  // Copied so that the callback does not touch the ticker, which may be gone by then.
  ErrorHandler onError = m_onError;
  update.onDone([update, onError] {
    if (update.isFailed() && onError) onError(update.error());
  });
}

void TrayTooltipTicker::dispose() {
  m_disposed = true;
  m_timer.reset();
  m_queue.dispose();
}

}  // namespace zelk
