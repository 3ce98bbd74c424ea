// Converts the world-atlas land topology into the map picture of the
// dashboard: world_map <land-110m.json> <world_land.svg>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>

#include "world_map_convert.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: world_map <land topology json> <output svg>\n");
    return 2;
  }
  try {
    std::ifstream in(argv[1]);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
    const nlohmann::json topology = nlohmann::json::parse(in);
    const std::string svg = zelk::world_map::convertLand(topology);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << svg;
    if (!out) throw std::runtime_error(std::string("cannot write ") + argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "world_map: %s\n", e.what());
    return 1;
  }
  return 0;
}
