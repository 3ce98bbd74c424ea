#!/usr/bin/env python3
"""Lists the rows that lack a language and fills them in.

  missing_texts.py list <code>          numbered lines "n|中文|English" (line breaks as \\n)
  missing_texts.py fill <code> <file>   reads lines "n|translation" for those same rows

Rows are numbered across the five tables in a fixed order, so a list taken
before translating and the filled lines match as long as the tables did not
change in between; `fill` refuses a file whose numbers do not cover every
listed row exactly once.
"""

import json
import pathlib
import sys

DATA = pathlib.Path(__file__).resolve().parents[2] / "core/i18n/data"
FILES = ["app_chinese_texts.json", "app_key_texts.json", "feature_texts.json",
         "desktop_key_texts.json", "desktop_feature_texts.json"]
ORDER = ["key", "zh", "en", "ru", "ko", "ja", "ar", "th", "hi", "es", "la", "de", "it", "pt", "tr", "vi",
         "id"]


def dump(path, rows):
    lines = [json.dumps(row, ensure_ascii=False, separators=(", ", ": ")) for row in rows]
    path.write_text("[\n  " + ",\n  ".join(lines) + "\n]\n", encoding="utf-8")


def missing(tables, code):
    for name in FILES:
        for index, row in enumerate(tables[name]):
            if code not in row:
                yield name, index, row


def main():
    command, code = sys.argv[1], sys.argv[2]
    if code not in ORDER[3:]:
        sys.exit(f"unknown language {code}")
    tables = {name: json.loads((DATA / name).read_text(encoding="utf-8")) for name in FILES}
    rows = list(missing(tables, code))
    if command == "list":
        for number, (_, _, row) in enumerate(rows, 1):
            print(f"{number}|{row['zh']}|{row.get('en', '')}".replace("\n", "\\n"))
        return
    texts = {}
    for line in pathlib.Path(sys.argv[3]).read_text(encoding="utf-8").splitlines():
        if not line.strip():
            continue
        number, text = line.split("|", 1)
        if int(number) in texts:
            sys.exit(f"row {number} given twice")
        texts[int(number)] = text.replace("\\n", "\n")
    if sorted(texts) != list(range(1, len(rows) + 1)):
        sys.exit(f"expected rows 1..{len(rows)}, got {len(texts)} rows")
    for number, (name, index, row) in enumerate(rows, 1):
        row[code] = texts[number]
        tables[name][index] = {k: row[k] for k in ORDER if k in row}
    for name in FILES:
        dump(DATA / name, tables[name])
    print(f"{len(rows)} rows filled with {code}")


if __name__ == "__main__":
    main()
