// The dashboard's painting, offscreen. Build with optimisation to measure.
#include <QApplication>

#include "app/theme/theme.h"
#include "bench/dashboard_paint/node_picker_bench.h"
#include "bench/goal_line.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  zelk::AppTheme::dark().apply(app);
  const double keystroke = zelk::bench::runNodePickerBench();
  zelk::bench::goalLine("node picker keystroke (slowest)", keystroke, "ms", "<", 16);
  return 0;
}
