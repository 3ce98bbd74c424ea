#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelk::test::win32 {

// One case's use of the PowerShell stand-in (powershell_stand_in.h): the
// stand-in at the system folder's PowerShell and tasklist paths of the prefix
// (where the program looks for them), a folder of the case's own holding the programs it
// names, its log, and the environment that tells it all this. At the end the
// environment is cleared, every process the stand-in started is ended and
// the folder goes.
class PowerShellStandIn {
 public:
  struct Start {
    unsigned long processId = 0;
    std::string path;   // UTF-8
    std::string asked;  // what it was asked, powershell_stand_in.h
  };

  PowerShellStandIn();
  ~PowerShellStandIn();
  PowerShellStandIn(const PowerShellStandIn&) = delete;
  PowerShellStandIn& operator=(const PowerShellStandIn&) = delete;

  // PowerShell's: "" (answer), "hang", "empty", "fail" or "linger".
  void setMode(const std::wstring& mode);
  // tasklist's: "" (answer) or "hang".
  void setTaskListMode(const std::wstring& mode);
  void setAdministrator(bool administrator);

  // The programs it reports, which exist (UTF-8).
  std::string cyrillicPath() const;
  std::string accentedPath() const;
  // The case's own folder (UTF-8).
  std::string folder() const;

  // Its starts so far, in order.
  std::vector<Start> starts() const;
  // Polls the log (a real child's progress) up to a limit for a start that
  // was asked `asked`.
  bool waitForStart(const std::string& asked, unsigned long limitMs = 60'000) const;
  // Ends every process the stand-in started that still runs.
  void endStarted() const;
  // A copy of the stand-in as `folder`\`name` (ping.exe answers as a
  // planted program), removed by removePlanted or at the end.
  void plant(const std::wstring& folder, const std::wstring& name);
  void removePlanted();

  // The stand-in program beside the test program.
  static std::wstring program();
  static bool hasEnded(const Start& start);

 private:
  std::wstring m_folder;
  std::wstring m_log;
  std::optional<std::wstring> m_localAppData;
  std::vector<std::wstring> m_planted;
};

}  // namespace zelk::test::win32
