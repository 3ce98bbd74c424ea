#!/usr/bin/env python3
"""Brings the Chinese-keyed translation tables up to date with the texts in use.

Collects every English/Chinese pair
  - quoted in the product design documents ("English" / "中文"), given as the
    folder that holds them (development time only; nothing in the build or the
    tests runs this script),
  - written in the sources as tr("English", "中文"), pick / pickCurrent calls
    with two literal halves,
  - of the feature-help texts in core/help (heading, line break, body),
and adds a row for each Chinese half that no table holds yet to
core/i18n/data/desktop_feature_texts.json. Rows already there keep their
translations; nothing is removed. The English half is kept beside the Chinese
one for translators.

Usage: tools/i18n/update_tables.py --documents <folder> [--repo <root>]
"""

import argparse
import json
import pathlib
import re

TRANSLATED = ["ru", "ko", "ja", "ar", "th", "hi", "es", "la", "de", "it", "pt", "tr", "vi", "id"]
CJK = re.compile(r"[\u3400-\u9fff\u3000-\u303f\uff00-\uffef]")
QUOTED_PAIR = re.compile(r'"([^"\n]*)"\s*/\s*"([^"\n]*)"')
# The help texts are taken from core/help as the program shows them; the
# documents quote their headings and bodies apart.
HELP_SECTION = re.compile(r"^# Part 1\.143:.*?(?=^# Part )", re.S | re.M)

# One C++ string argument: an optional wrapper around adjacent literals.
LITERAL = r'(?:(?:QStringLiteral|QString::fromUtf8|QLatin1String)\(\s*)?((?:u8?"(?:[^"\\\n]|\\.)*"\s*|"(?:[^"\\\n]|\\.)*"\s*)+)\)?'
SOURCE_PAIRS = [
    (re.compile(r"\btr\(\s*" + LITERAL + r"\s*,\s*" + LITERAL + r"\s*\)"), 1, 2),
    (re.compile(r"\bpickCurrent\(\s*" + LITERAL + r"\s*,\s*" + LITERAL + r"\s*\)"), 1, 2),
    (re.compile(r"\bpick\(\s*" + LITERAL + r"\s*,[^,()]*,\s*" + LITERAL + r"\s*\)"), 1, 2),
]
# {QStringLiteral("中文"), QStringLiteral("English")}: a help copy.
HELP_COPY = re.compile(r"\{\s*QStringLiteral\(\s*((?:\"(?:[^\"\\\n]|\\.)*\"\s*)+)\)\s*,\s*QStringLiteral\(\s*((?:\"(?:[^\"\\\n]|\\.)*\"\s*)+)\)\s*\}")
SOURCE_FOLDERS = ["app", "core", "features", "platform", "engine", "free_subscriptions", "device_reporting"]


def cpp_text(literals):
    parts = re.findall(r'"((?:[^"\\\n]|\\.)*)"', literals)
    text = "".join(parts)
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), text)


def is_pair(english, chinese):
    return bool(CJK.search(chinese)) and not CJK.search(english) and english.strip() != ""


def document_pairs(folder):
    pairs = []
    for path in sorted(pathlib.Path(folder).glob("*.md")):
        text = HELP_SECTION.sub("", path.read_text(encoding="utf-8"))
        for match in QUOTED_PAIR.finditer(text):
            english, chinese = match.groups()
            if is_pair(english, chinese):
                pairs.append((chinese, english))
    return pairs


def source_pairs(repo):
    pairs = []
    for folder in SOURCE_FOLDERS:
        for path in sorted((repo / folder).rglob("*")):
            if path.suffix not in (".cpp", ".h") or "/i18n/" in str(path):
                continue
            text = path.read_text(encoding="utf-8")
            for pattern, en_group, zh_group in SOURCE_PAIRS:
                for match in pattern.finditer(text):
                    english, chinese = cpp_text(match.group(en_group)), cpp_text(match.group(zh_group))
                    if is_pair(english, chinese):
                        pairs.append((chinese, english))
            if path.parent.name == "help":
                for match in HELP_COPY.finditer(text):
                    chinese, english = cpp_text(match.group(1)), cpp_text(match.group(2))
                    if is_pair(english, chinese):
                        pairs.append((chinese, english))
    return pairs


def load(path):
    return json.loads(path.read_text(encoding="utf-8"))


def dump(path, rows):
    lines = [json.dumps(row, ensure_ascii=False, separators=(", ", ": ")) for row in rows]
    path.write_text("[\n  " + ",\n  ".join(lines) + "\n]\n", encoding="utf-8")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--documents", required=True)
    parser.add_argument("--repo", default=str(pathlib.Path(__file__).resolve().parents[2]))
    args = parser.parse_args()
    repo = pathlib.Path(args.repo)
    data = repo / "core/i18n/data"

    # Texts another table answers first need no row here.
    known = set()
    for name in ("app_chinese_texts.json", "feature_texts.json", "app_key_texts.json"):
        known.update(row["zh"] for row in load(data / name) if "zh" in row)

    pairs = document_pairs(args.documents) + source_pairs(repo)
    english_of = {}
    for chinese, english in pairs:
        english_of.setdefault(chinese, english)

    # Chinese-keyed rows written before their English half was kept get it now.
    for name in ("app_chinese_texts.json", "feature_texts.json"):
        table = load(data / name)
        for index, row in enumerate(table):
            if "en" not in row and row["zh"] in english_of:
                table[index] = {"zh": row["zh"], "en": english_of[row["zh"]],
                                **{k: v for k, v in row.items() if k != "zh"}}
        dump(data / name, table)

    target = data / "desktop_feature_texts.json"
    rows = load(target)
    present = {row["zh"] for row in rows}
    added = 0
    for chinese, english in pairs:
        if chinese in known or chinese in present:
            continue
        rows.append({"zh": chinese, "en": english})
        present.add(chinese)
        added += 1
    dump(target, rows)
    print(f"{added} rows added, {len(rows)} rows in {target.name}")


if __name__ == "__main__":
    main()
