#include "engine/method_result.h"

#include <cstdio>

#ifdef QT_CORE_LIB
#include <QtGlobal>
#endif

namespace zelk::engine {

MethodResult::MethodResult(std::string method, Sink sink)
    : m_method(std::move(method)), m_sink(std::move(sink)) {}

MethodResult::~MethodResult() {
  if (!m_answered) answer(MethodReply::notImplemented());
}

void MethodResult::success(ChannelValue value) { answer(MethodReply::success(std::move(value))); }

void MethodResult::error(std::string code, std::string message, std::optional<ChannelValue> details) {
  answer(MethodReply::error(std::move(code), std::move(message), std::move(details)));
}

void MethodResult::notImplemented() { answer(MethodReply::notImplemented()); }

void MethodResult::answer(MethodReply reply) {
  if (m_answered) {
    // A programming error of the handler; the caller already has its answer.
#ifdef QT_CORE_LIB
    qWarning("method \"%s\" was answered more than once; the later answer is ignored", m_method.c_str());
#else
    std::fprintf(stderr, "method \"%s\" was answered more than once; the later answer is ignored\n",
                 m_method.c_str());
#endif
    return;
  }
  m_answered = true;
  if (m_sink) m_sink(std::move(reply));
}

}  // namespace zelk::engine
