#pragma once

#include <ostream>

#include <QString>

// How GoogleTest shows a QString in a failure: as quoted UTF-8 text. In one
// header so that test files compiled together define it once.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
