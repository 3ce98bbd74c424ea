#pragma once

#include <optional>

#include <QWidget>

#include "core/base/shared_result.h"

namespace zelk {

// The question before unsaved policy edits go: a small window-modal dialog
// over `context`'s window. Yes, no, or nothing when it is closed unanswered.
// The focus starts on "No, keep editing".
SharedResult<std::optional<bool>> askDiscardPolicyChanges(QWidget* context);

}  // namespace zelk
