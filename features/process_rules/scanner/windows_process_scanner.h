#pragma once

#include <chrono>

#include "features/process_rules/scanner/process_scanner.h"
#include "features/process_rules/scanner/win32/child_program.h"

namespace zelk {

// The Windows scanner: the process query (tasklist when it fails), the
// uninstall entries and Start-menu shortcuts, and icons extracted into
// %LOCALAPPDATA%\Zelk\process_icons_v2, all through the Qt-free layer in
// win32/. Each call runs whole on a worker, because every one of them may
// wait for PowerShell for seconds; the result arrives in a later turn of the
// event loop. It keeps nothing between calls. No run of PowerShell or
// tasklist takes longer than `programLimit`: one that does is ended, and the
// step fails as when the program fails. When the program ends, the scans'
// children are ended too: the toolkit's end waits for every worker of its
// pool, and a hung child would keep the process (and its single-instance
// lock) alive until the child's limit.
class WindowsProcessScanner final : public ProcessScanner {
 public:
  explicit WindowsProcessScanner(std::chrono::milliseconds programLimit = win32::kProgramTimeLimit);

  SharedResult<std::vector<RunningProcess>> scanRunning() override;
  SharedResult<std::vector<InstalledApp>> scanInstalled() override;
  SharedResult<IconMap> iconsForExecutables(QStringList paths) override;

 private:
  std::chrono::milliseconds m_programLimit;
};

}  // namespace zelk
