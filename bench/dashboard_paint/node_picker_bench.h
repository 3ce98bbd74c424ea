#pragma once

namespace zelk::bench {

// Prints the node picker's figures; answers the slowest keystroke in ms.
double runNodePickerBench();

}  // namespace zelk::bench
