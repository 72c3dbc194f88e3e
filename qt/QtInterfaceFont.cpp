#include "qt/QtInterfaceFont.h"

#include <QApplication>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QStringList>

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

}  // namespace zel::qt
