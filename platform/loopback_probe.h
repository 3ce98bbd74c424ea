#pragma once

#include <qcoro/qcorotask.h>

#include "core/base/clock.h"

namespace zelk {

// Whether something accepts TCP connections on `port` at 127.0.0.1 or, failing
// that, at ::1. Each attempt gives up after `timeout`; a refused, failed or
// timed-out attempt means no listener there.
QCoro::Task<bool> hasLoopbackListener(int port, Clock& clock, Millis timeout = Millis(300));

}  // namespace zelk
