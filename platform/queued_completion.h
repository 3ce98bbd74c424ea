#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include "core/base/shared_result.h"

namespace zelk {

// Completes `result` from the event loop rather than inline. For signals of a
// socket or process that the awaiting coroutine owns: resuming inside the
// signal would let the coroutine destroy the object that is still emitting.
template <typename T>
void completeQueued(SharedResult<T> result, T value) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [result, value]() mutable { result.complete(value); },
      Qt::QueuedConnection);
}

}  // namespace zelk
