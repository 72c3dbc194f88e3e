#!/usr/bin/python3
"""Cuts the desktop app's interface font out of a system CJK font.

The window's texts are a few hundred characters (Chinese and English catalogue, ASCII); a face of
only those glyphs opens in a fraction of the time and memory of the 20 MB collection. The
subset keeps the source's copyright and licence records (SIL Open Font License 1.1, which
permits modified versions under another name) and takes a family name of its own, so that it
never stands in for the full system font of the same name.

usage: subset-ui-font.py SOURCE INDEX FAMILY STYLE OUTPUT TEXT_FILE...
  SOURCE     the font file (a .ttc collection or an .otf)
  INDEX      the face in a collection (0 for a single font)
  FAMILY     the subset's family name
  STYLE      its style name (Regular, Bold)
  OUTPUT     the .otf to write
  TEXT_FILE  files whose characters the subset covers, besides printable ASCII and Latin-1
"""
import sys

from fontTools import subset
from fontTools.ttLib import TTFont

# Kept from the source's name table: copyright, trademark, manufacturer, designer, description,
# vendor and designer addresses, licence and its address.
KEPT_NAME_IDS = {0, 7, 8, 9, 10, 11, 12, 13, 14}


def covered_text(paths):
    # Printable ASCII and Latin-1: with Latin-1 fontconfig counts the face a Latin (English)
    # font, and Qt then shares one face between the Latin and the Han runs of a text instead of
    # opening a second one for the Han.
    chars = {chr(c) for c in range(0x20, 0x7F)} | {chr(c) for c in range(0xA0, 0x100)}
    for path in paths:
        with open(path, encoding="utf-8") as f:
            chars.update(ch for ch in f.read() if ord(ch) >= 0xA0)
    return "".join(sorted(chars))


def rename(font, family, style):
    ps_name = (family + "-" + style).replace(" ", "")
    names = font["name"]
    for record in list(names.names):
        if record.nameID not in KEPT_NAME_IDS:
            names.removeNames(nameID=record.nameID)
    for name_id, value in ((1, family), (2, style), (3, ps_name), (4, family + " " + style),
                           (6, ps_name)):
        names.setName(value, name_id, 3, 1, 0x409)
        names.setName(value, name_id, 1, 0, 0)
    if "CFF " in font:
        cff = font["CFF "].cff
        cff.fontNames = [ps_name]
        top = cff.topDictIndex[0]
        top.FullName = family + " " + style
        top.FamilyName = family


def main(argv):
    if len(argv) < 7:
        sys.stderr.write(__doc__)
        return 2
    source, index, family, style, output = argv[1:6]
    options = subset.Options()
    options.font_number = int(index)
    options.layout_features = ["*"]
    options.name_IDs = ["*"]
    options.notdef_outline = True
    options.hinting = False
    font = subset.load_font(source, options, lazy=True)
    subsetter = subset.Subsetter(options)
    subsetter.populate(text=covered_text(argv[6:]))
    subsetter.subset(font)
    rename(font, family, style)
    subset.save_font(font, output, options)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
