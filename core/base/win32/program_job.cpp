#include "core/base/win32/program_job.h"

#include <windows.h>

#include <mutex>

namespace zelk::win32 {

namespace {

HANDLE createJob(DWORD* error) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) {
    *error = GetLastError();
    return nullptr;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    *error = GetLastError();
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

}  // namespace

std::uint32_t endWithThisProgram(std::uint32_t pid) {
  static std::mutex lock;
  static HANDLE job = nullptr;
  const std::lock_guard<std::mutex> guard(lock);
  DWORD error = 0;
  if (job == nullptr) job = createJob(&error);
  if (job == nullptr) return error;
  HANDLE process = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return GetLastError();
  error = AssignProcessToJobObject(job, process) ? 0 : GetLastError();
  CloseHandle(process);
  return error;
}

}  // namespace zelk::win32
