#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <QDir>
#include <QString>

#include <gtest/gtest.h>

#include "core/storage/box.h"
#include "core/storage/box_store.h"
#include "core/storage/box_value.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"

namespace zelk::e2e {

// The folder the program keeps its boxes in under the test's HOME.
inline QString seededBoxFolder() { return test::sandboxRoot() + QStringLiteral("/home/Documents"); }

// Writes `entries` into the box `name` in `folder` before the program starts.
inline void seedBoxIn(const QString& folder, const QString& name,
                      std::vector<std::pair<BoxKey, BoxValue>> entries) {
  QDir().mkpath(folder);
  BoxStore store;
  store.setFolder(folder);
  SharedResult<std::shared_ptr<Box>> opening = store.open(name);
  ASSERT_TRUE(test::settle(opening));
  std::shared_ptr<Box> box = opening.get();
  SharedResult<> writing = box->putMany(std::move(entries));
  ASSERT_TRUE(test::settle(writing));
  writing.get();
  box.reset();
  SharedResult<> closing = store.closeAll();
  ASSERT_TRUE(test::settle(closing));
}

// Writes `entries` into the box `name` before the program starts.
inline void seedBox(const QString& name, std::vector<std::pair<BoxKey, BoxValue>> entries) {
  seedBoxIn(seededBoxFolder(), name, std::move(entries));
}

}  // namespace zelk::e2e
