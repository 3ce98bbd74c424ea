#pragma once

#include <utility>

#include <QFuture>
#include <QMetaObject>
#include <QObject>

namespace zelk {

// Hands a worker's value to `deliver` on `context`'s thread, in a later turn of
// its event loop: never before this call returns, whether the worker ended
// before the call or after it, so callers meet one order only. (A continuation
// with a context runs at once, on the calling thread, when the future is
// already finished.) `context` must outlive the worker; the application does.
template <typename T, typename Deliver>
void deliverOnEventLoop(QFuture<T> future, QObject* context, Deliver deliver) {
  future.then([context, deliver = std::move(deliver)](const T& value) mutable {
    QMetaObject::invokeMethod(
        context, [deliver, value]() mutable { deliver(value); }, Qt::QueuedConnection);
  });
}

}  // namespace zelk
