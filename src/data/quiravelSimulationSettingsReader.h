#pragma once

#include <QDomDocument>
#include <QHash>
#include <QList>
#include <QString>

class quiravelSimulationSettings;
struct quiravelVdbSettings;

// Reads a project settings file; values come from its last "GlobalSettings" element.
class quiravelSimulationSettingsReader
{
public:
    // A new record the caller owns, or null when the file cannot be opened.
    quiravelSimulationSettings *read(const QString &strPath);

private:
    QString value(const QString &strName) const;

    QDomDocument m_document;
};

// Parsing rules of the settings values, shared with tests.
int settingsInteger(const QString &strText);
bool settingsFlag(const QString &strText);
QStringList settingsList(const QString &strText);
// Run 0's description file: the last "*.xml" the file system lists, or the bare folder path.
QString findCacheDescriptionPath(const QString &strProjectPath);
// The run numbers below samples that have a folder in the project, ascending. Taken from one
// listing of the project folder, so that the cost follows the folders that exist, not samples.
QList<int> runFolderNumbers(const QString &strProjectPath, int iSamples);
// The "Vdb..." entries from their texts by element name (vdbSettingsKeys); a missing or empty
// entry keeps its default, one that does not read keeps it too and adds a line naming it to
// problems.
quiravelVdbSettings parseVdbSettings(const QHash<QString, QString> &texts, QStringList &problems);
QStringList vdbSettingsKeys();
