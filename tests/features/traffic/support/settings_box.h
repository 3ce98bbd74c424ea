#pragma once

#include <memory>

#include "core/storage/box_store.h"
#include "tests/core/storage/box_fs_helper.h"
#include "tests/support/task_runner.h"

namespace zelk::test {

// The "settings" box of `boxes`, opened in the sandbox's Documents folder.
inline std::shared_ptr<Box> openSettingsBox(BoxStore& boxes) {
  useBoxFolder(boxes);
  return await([](BoxStore& s) -> QCoro::Task<std::shared_ptr<Box>> {
    SharedResult<std::shared_ptr<Box>> opening = s.open("settings");
    std::shared_ptr<Box> box = co_await opening;
    co_return box;
  }(boxes));
}

}  // namespace zelk::test
