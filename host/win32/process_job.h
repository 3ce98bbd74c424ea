#pragma once

#include <windows.h>

#include <cstdint>

namespace zelk::host::win32 {

// A kill-on-close job: processes handed to it end when the job handle is
// closed, which Windows also does when the host process ends in any way.
// Created on first use; a failed creation leaves no job, so the next call
// tries again.
class ProcessJob {
 public:
  ProcessJob() = default;
  ~ProcessJob() { close(); }
  ProcessJob(const ProcessJob&) = delete;
  ProcessJob& operator=(const ProcessJob&) = delete;

  // A Windows error code, 0 for success.
  std::uint32_t watch(std::int32_t pid);
  // Ends every process in the job.
  void close();
  bool exists() const { return m_job != nullptr; }

 private:
  HANDLE m_job = nullptr;
};

}  // namespace zelk::host::win32
