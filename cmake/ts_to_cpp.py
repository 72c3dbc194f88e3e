#!/usr/bin/env python3
"""Writes the English catalogue of a Qt translation file (.ts) as a C++ table, so that the
command line, which links no Qt, shows the same texts as the desktop app.

usage: ts_to_cpp.py INPUT.ts OUTPUT.cpp

Only finished translations are written: a message marked unfinished, vanished or obsolete, or
one with an empty translation, is left out, so it counts as untranslated.
"""
import sys
import xml.etree.ElementTree as ET


def literal(text: str) -> str:
    """A C++ string literal of the UTF-8 bytes of `text` (octal escapes outside printable ASCII,
    which never run into the next character)."""
    out = []
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch in '"\\' or byte < 0x20 or byte >= 0x7F or ch == "?":
            out.append("\\%03o" % byte)
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def main() -> int:
    source, target = sys.argv[1], sys.argv[2]
    rows = []
    for context in ET.parse(source).getroot().iter("context"):
        name = context.findtext("name") or ""
        for message in context.iter("message"):
            translation = message.find("translation")
            if translation is None or translation.get("type") in ("unfinished", "vanished", "obsolete"):
                continue
            english = translation.text or ""
            if not english:
                continue
            rows.append((name, message.findtext("source") or "", english))
    lines = [
        "// Generated from " + source.rsplit("/", 1)[-1] + " by cmake/ts_to_cpp.py; do not edit.",
        '#include "platform/Locale.h"',
        "",
        "namespace zel::i18n::detail {",
        "",
        "extern const CatalogueEntry kEnglishCatalogue[] = {",
    ]
    for name, src, english in rows:
        lines.append("    {%s, %s, %s}," % (literal(name), literal(src), literal(english)))
    if not rows:
        lines.append("    {nullptr, nullptr, nullptr},")
    lines += [
        "};",
        "extern const std::size_t kEnglishCatalogueSize = %d;" % len(rows),
        "",
        "}  // namespace zel::i18n::detail",
        "",
    ]
    with open(target, "w", encoding="utf-8") as out:
        out.write("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
