#pragma once
// The window's font: a face cut at build time out of the system CJK font, holding only the
// glyphs of the app's own texts (Chinese and English catalogue, ASCII), built into the library
// (scripts/subset-ui-font.py). One small face for every text of the forms instead of a Latin face
// plus the 20 MB CJK collection that fontconfig's fallback search picks for the Chinese.
// A character outside it (a message from the service) still falls back to the system's fonts.
#include <QString>

class QWidget;

namespace zel::qt {

// The family name of the built-in face.
QString interfaceFontFamily();

// Registers the built-in faces and makes their family the application's font; false (and the
// system's default font stays) when the build holds none or Qt refuses them. Call after the
// QApplication is made and before the first widget.
bool installInterfaceFont();

// Gives `widget` (a code, a countdown: figures that change in place) a face whose ten digits are
// all one width, so the text does not shift as they change: the built-in face (its digits are
// tabular), or a fixed-pitch system face where the build holds none. One face fewer for
// fontconfig to match than a monospace family of its own.
void useEvenFigures(QWidget* widget);

}  // namespace zel::qt
