#include "platform/elevation/tun_privilege.h"
#include "platform/elevation/windows_privilege.h"

namespace zelk {

std::unique_ptr<TunPrivilege> systemTunPrivilege(TunPrivilegeInputs inputs) {
  return std::make_unique<WindowsPrivilege>(
      WindowsPrivilege::system(*inputs.launcher, std::move(inputs.exitForRelaunch)));
}

}  // namespace zelk
