#pragma once

#include <QObject>
#include <QString>

#include "features/nodes/models/node_group.h"

namespace zelk {

// The strategy as the node-group views show it: an emoji mark that is never
// translated, then the translated name.
QString nodeGroupStrategyLabel(const QObject* context, NodeGroupStrategy strategy);
// The sentence under the strategy drop-down.
QString nodeGroupStrategyDescription(const QObject* context, NodeGroupStrategy strategy);

}  // namespace zelk
