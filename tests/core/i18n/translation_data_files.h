#pragma once

#include <QDir>
#include <QStringList>

namespace zelk::test {

// Every translation data file that the checks cover: the lookup tables of
// core/i18n and the onboarding table that the free-subscription package
// installs in front of them.
inline QStringList translationDataFiles() {
  const QDir dir(QStringLiteral(ZELK_SOURCE_DIR "/core/i18n/data"));
  QStringList files;
  for (const QString& name : dir.entryList({QStringLiteral("*.json")}, QDir::Files))
    files << dir.filePath(name);
  files << QStringLiteral(ZELK_SOURCE_DIR "/free_subscriptions/data/onboarding_texts.json");
  return files;
}

}  // namespace zelk::test
