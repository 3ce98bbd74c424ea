#pragma once

#include <optional>

#include <QString>

#include <gtest/gtest.h>

#include "tests/e2e/ui_driver.h"

namespace zelk::e2e {

// Answers the file dialog just opened with `path`, typed into its file name
// field as a user would, and Return.
inline void chooseFile(UiDriver& ui, const QString& path) {
  std::optional<Control> field;
  ASSERT_TRUE(pollUntil([&] {
    for (const Control& c : ui.findAll({.role = QStringLiteral("text")})) {
      if (ui.info(c).name.startsWith(QStringLiteral("File name"))) field = c;
    }
    return field.has_value();
  })) << ui.dump().toStdString();
  ASSERT_TRUE(ui.click(*field));
  ui.key({QStringLiteral("ctrl+a")});
  ui.x().type(path);
  ui.key({QStringLiteral("Return")});
}

}  // namespace zelk::e2e
