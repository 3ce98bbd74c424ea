#pragma once

#include <initializer_list>
#include <utility>

#include <QString>

namespace zelk {

// A figure with its unit ("5.00 GB", "1.2 MB/s") set into a sentence. In a
// sentence that reads right to left the bidirectional algorithm takes the
// number for right-to-left too and shows the unit before it ("GB 5.00");
// a left-to-right mark on each side makes the figure one left-to-right run
// and leaves the punctuation around it to the sentence. Left-to-right
// sentences get the figure unchanged.
inline QString figureInSentence(const QString& figure, bool rightToLeftSentence) {
  if (!rightToLeftSentence) return figure;
  return QChar(0x200E) + figure + QChar(0x200E);
}

// `sentence` with each placeholder replaced by its figure, marked as above
// when the sentence reads right to left (decided by its own first strong
// character, placeholders left out).
inline QString withFigures(QString sentence,
                           std::initializer_list<std::pair<QString, QString>> placeholderFigures) {
  QString bare = sentence;
  for (const auto& entry : placeholderFigures) bare.remove(entry.first);
  const bool rightToLeft = bare.isRightToLeft();
  for (const auto& [placeholder, figure] : placeholderFigures)
    sentence.replace(placeholder, figureInSentence(figure, rightToLeft));
  return sentence;
}

}  // namespace zelk
