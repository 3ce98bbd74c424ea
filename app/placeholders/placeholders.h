#pragma once

// Stand-ins for the screens that have not landed yet: each shows "nothing
// there yet". A feature that lands replaces its stand-in and deletes it here.

#include <functional>
#include <optional>

#include <QLabel>
#include <QString>
#include <QWidget>

#include "ui/services/neighbour_services.h"
#include "core/base/clock.h"
#include "core/base/service_container.h"
#include "core/base/shared_result.h"

namespace zelk::app {

// A page whose feature has not landed: its header with the title, nothing else.
QWidget* makePlaceholderPage(const QString& english, const QString& chinese, QWidget* parent = nullptr);

}  // namespace zelk::app
