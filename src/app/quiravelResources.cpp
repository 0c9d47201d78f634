#include "app/quiravelResources.h"

#include <QFont>
#include <QString>

// Q_INIT_RESOURCE declares the initialiser in the enclosing namespace: keep it global.
static void initQuiravelResourceData()
{
    Q_INIT_RESOURCE(quiravel);
}

void quiravelInitResources()
{
    static const bool done = (initQuiravelResourceData(), true);
    Q_UNUSED(done);
}

void quiravelInstallFontSubstitutions()
{
    const QString available = QStringLiteral("DejaVu Sans");
    QFont::insertSubstitution(QStringLiteral("MS Shell"), available);
    QFont::insertSubstitution(QStringLiteral("MS Shell Dlg 2"), available);
}
