#include "host/win32/power_request_keeper.h"

namespace zelk::host::win32 {

std::uint32_t PowerRequestKeeper::setNeeded(bool needed) {
  if (!needed) {
    if (m_request != nullptr) {
      PowerClearRequest(m_request, PowerRequestExecutionRequired);
      PowerClearRequest(m_request, PowerRequestSystemRequired);
      CloseHandle(m_request);
      m_request = nullptr;
    }
    return 0;
  }
  if (m_request != nullptr) return 0;
  wchar_t reason[] = L"Zelk proxy or network sharing is active";
  REASON_CONTEXT context{};
  context.Version = POWER_REQUEST_CONTEXT_VERSION;
  context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
  context.Reason.SimpleReasonString = reason;
  HANDLE request = PowerCreateRequest(&context);
  if (request == INVALID_HANDLE_VALUE || request == nullptr) return GetLastError();
  if (!PowerSetRequest(request, PowerRequestSystemRequired)) {
    const DWORD error = GetLastError();
    CloseHandle(request);
    return error;
  }
  if (!PowerSetRequest(request, PowerRequestExecutionRequired)) {
    const DWORD error = GetLastError();
    PowerClearRequest(request, PowerRequestSystemRequired);
    CloseHandle(request);
    return error;
  }
  m_request = request;
  return 0;
}

}  // namespace zelk::host::win32
