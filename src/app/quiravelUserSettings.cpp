#include "app/quiravelUserSettings.h"

std::unique_ptr<QSettings> quiravelUserSettings()
{
    const QString strFile = qEnvironmentVariable("QUIRAVEL_SETTINGS");
    if (!strFile.isEmpty())
        return std::make_unique<QSettings>(strFile, QSettings::IniFormat);
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("quiravel"),
                                       QStringLiteral("quiravel"));
}
