#pragma once

#include <cstdint>
#include <functional>

#include <QString>

#include "core/base/shared_result.h"

namespace zelk {

class NodesNotifier;

// What the node dialogs ask of the node holder: a seam, so that tests count
// and refuse calls without a store behind them.
struct NodeStore {
  std::function<SharedResult<int>(const QString& text, const QString& name)> importNodes;
  std::function<SharedResult<>(const QString& link, const QString& name)> addNode;
  std::function<SharedResult<>(std::int64_t id, const QString& link, const QString& name)> updateNode;

  static NodeStore of(NodesNotifier& notifier);
};

}  // namespace zelk
