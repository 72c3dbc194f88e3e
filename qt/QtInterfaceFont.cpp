#include "qt/QtInterfaceFont.h"

#include <QApplication>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QStringList>
#include <QWidget>

#include "platform/Log.h"

namespace zel::qt {

QString interfaceFontFamily() {
    return QStringLiteral("Zeltoken Sans");
}

bool installInterfaceFont() {
    const QStringList faces = {QStringLiteral(":/fonts/ZeltokenSans-Regular.otf"),
                               QStringLiteral(":/fonts/ZeltokenSans-Bold.otf")};
    if (!QFile::exists(faces.front())) {
        return false;  // built without the font (see qt/CMakeLists.txt)
    }
    bool any = false;
    for (const QString& face : faces) {
        if (QFontDatabase::addApplicationFont(face) < 0) {
            logf("interface font: cannot register %s; the system's fonts are used",
                 face.toUtf8().constData());
            continue;
        }
        any = true;
    }
    if (!any) {
        return false;
    }
    QFont font = QApplication::font();
    font.setFamilies({interfaceFontFamily()});
    QApplication::setFont(font);
    return true;
}

void useEvenFigures(QWidget* widget) {
    // The built-in face is the application's font already: the widget keeps its family (a list of
    // two would have Qt look up the fallbacks of another font key).
    if (QApplication::font().families().value(0) == interfaceFontFamily()) {
        return;
    }
    QFont font = widget->font();
    font.setFamilies({QStringLiteral("DejaVu Sans Mono")});
    font.setStyleHint(QFont::Monospace);
    widget->setFont(font);
}

}  // namespace zel::qt
