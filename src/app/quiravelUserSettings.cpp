/*
 * Stores the recent project list and the last 3D mode as values in an INI file. The functions that
 * read or write open a QSettings object for a single statement; its destruction at the end of that
 * statement writes pending changes.
 */
#include "app/quiravelUserSettings.h"

std::unique_ptr<QSettings> quiravelUserSettings()
{
    const QString strFile = qEnvironmentVariable("QUIRAVEL_SETTINGS");
    // A variable that is set but empty counts as not set.
    if (!strFile.isEmpty())
        return std::make_unique<QSettings>(strFile, QSettings::IniFormat);
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("quiravel"),
                                       QStringLiteral("quiravel"));
}

namespace {

const char *const kRecentKey = "recentProjects";
const char *const kRenderModeKey = "renderMode";

} // namespace

QStringList withRecentProject(QStringList list, const QString &strPath, int iMax)
{
    // Removing before prepending avoids duplicates: A, B, C with C added and iMax 2 gives C, A. A
    // negative iMax acts as 0 and empties the list.
    list.removeAll(strPath);
    list.prepend(strPath);
    while (list.size() > qMax(iMax, 0))
        list.removeLast();
    return list;
}

QStringList recentProjects()
{
    QStringList list = quiravelUserSettings()->value(QLatin1String(kRecentKey)).toStringList();
    list.removeAll(QString());
    return list;
}

void addRecentProject(const QString &strPath)
{
    quiravelUserSettings()->setValue(QLatin1String(kRecentKey), withRecentProject(recentProjects(), strPath));
}

void removeRecentProject(const QString &strPath)
{
    QStringList list = recentProjects();
    list.removeAll(strPath);
    quiravelUserSettings()->setValue(QLatin1String(kRecentKey), list);
}

void clearRecentProjects()
{
    quiravelUserSettings()->remove(QLatin1String(kRecentKey));
}

QString rememberedRenderMode()
{
    const QString strMode = quiravelUserSettings()->value(QLatin1String(kRenderModeKey)).toString();
    // The comparison is exact, so "OpenGL" reads as no choice. rememberRenderMode stores its text
    // unchecked; the filter is here.
    return strMode == QLatin1String("cuda") || strMode == QLatin1String("opengl") ? strMode : QString();
}

void rememberRenderMode(const QString &strMode)
{
    quiravelUserSettings()->setValue(QLatin1String(kRenderModeKey), strMode);
}
