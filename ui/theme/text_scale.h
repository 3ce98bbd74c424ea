#pragma once

#include <QtGlobal>

namespace zelk {

// The user's text scale: the factor every text size is multiplied by. Views
// that size themselves by their text read it here (1.0 until the setting lands).
inline qreal appTextScale() { return 1.0; }
// The size a text of `points` takes at the user's text scale.
inline qreal scaledTextSize(qreal points, qreal scale = appTextScale()) { return points * scale; }

}  // namespace zelk
