// Stands in for the new release's program after a self-update. The release's
// "Zelk" is a script that starts this with the path it was started as and its
// own arguments. It records them, tells the old copy it is up when asked to
// confirm, takes the single-instance lock as a restart does (waiting while
// the old copy runs), records whether the old
// copy (its process id in the file named by ZELK_E2E_DRIVER_PID_FILE) had
// ended by then, and ends. The record goes to ZELK_E2E_STAND_IN_RECORD.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <QString>

#include "host/posix/runtime_folder.h"
#include "host/posix/single_instance_guard.h"

namespace {

// Gone, or ended and not yet collected by its parent.
bool processEnded(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace

int main(int argc, char** argv) {
  const char* recordPath = std::getenv("ZELK_E2E_STAND_IN_RECORD");
  if (recordPath == nullptr || argc < 2) return 2;
  std::ofstream record(recordPath, std::ios::app);
  record << "started-as " << argv[1] << "\n";
  const std::vector<std::string> arguments(argv + 2, argv + argc);
  for (const std::string& argument : arguments) record << "argument " << argument << "\n";
  record.flush();

  const bool waitOnly =
      std::find(arguments.begin(), arguments.end(), "--wait-for-restart") != arguments.end();
  // As the real program: it says it is up before the old copy may end.
  if (std::find(arguments.begin(), arguments.end(), "--confirm-update") != arguments.end()) {
    const int answer = zelk::host::posix::SingleInstanceGuard::send(zelk::host::posix::privateRuntimeFolder(),
                                                                    "updateStarted", zelk::Millis(2000));
    record << "confirmed " << answer << "\n";
    record.flush();
  }
  zelk::host::posix::SingleInstanceGuard guard(zelk::host::posix::privateRuntimeFolder());
  const auto outcome = guard.acquire(waitOnly);
  const bool acquired = outcome == zelk::host::posix::SingleInstanceGuard::Outcome::Acquired;
  std::string driverPid;
  if (const char* pidFile = std::getenv("ZELK_E2E_DRIVER_PID_FILE")) std::ifstream(pidFile) >> driverPid;
  record << "lock " << (acquired ? "acquired" : "refused") << "\n";
  record << "driver "
         << (driverPid.empty()         ? "unknown"
             : processEnded(driverPid) ? "ended"
                                       : "running")
         << "\n";
  record << "done\n";
  record.flush();
  guard.release();
  return 0;
}
