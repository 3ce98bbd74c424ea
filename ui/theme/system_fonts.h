#pragma once

namespace zelk {

// The system's fonts changed (Windows says so with WM_FONTCHANGE after a font
// is installed or removed): Qt forgets the families and font engines it
// found, finds the system's fonts again on its next lookup (the
// application's own fonts, the icon font among them, come back with them),
// and every widget measures and draws its text again.
void reloadSystemFonts();

}  // namespace zelk
