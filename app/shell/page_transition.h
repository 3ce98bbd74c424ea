#pragma once

namespace zelk {

// How long a page change takes: the old page fades out in the first half,
// the new one fades in during the second, so two pages never show together.
inline constexpr int kPageTransitionMs = 220;

// The opacity of a page: `pageAnimation` runs 0..1 while the page comes in,
// `coveringAnimation` 0..1 while another page covers it.
double desktopSequentialPageTransition(double pageAnimation, double coveringAnimation);

}  // namespace zelk
