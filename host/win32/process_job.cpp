#include "host/win32/process_job.h"

namespace zelk::host::win32 {

std::uint32_t ProcessJob::watch(std::int32_t pid) {
  if (m_job == nullptr) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return GetLastError();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      const DWORD error = GetLastError();
      CloseHandle(job);
      return error;
    }
    m_job = job;
  }
  HANDLE process = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return GetLastError();
  const DWORD error = AssignProcessToJobObject(m_job, process) ? 0 : GetLastError();
  CloseHandle(process);
  return error;
}

void ProcessJob::close() {
  if (m_job != nullptr) {
    CloseHandle(m_job);
    m_job = nullptr;
  }
}

}  // namespace zelk::host::win32
