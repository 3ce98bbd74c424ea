#pragma once

// Part of the shared precompiled header: most of the tree reads and writes
// ordered_json, and every file that did compiled the same member functions of
// it again. They are compiled once, in ordered_json_instance.cpp (the library
// zelk_json_instance, which every user of the shared header links).
#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<nlohmann::ordered_map>;
