/*
 * Reads or deletes the files named in kStoredFiles in one folder, giving tests maps they can
 * compare.
 */
#include "quiravelStoredResultsTestSupport.h"

#include <QDir>
#include <QFile>

std::map<std::string, QByteArray> storedFiles(const QString &strDirectory)
{
    std::map<std::string, QByteArray> contents;
    for (const char *pName : kStoredFiles) {
        QFile file(QDir(strDirectory).filePath(QString::fromLatin1(pName)));
        // An absent file gets no entry, an empty one an empty entry.
        if (file.open(QIODevice::ReadOnly))
            contents[pName] = file.readAll();
    }
    return contents;
}

void removeStoredFiles(const QString &strDirectory)
{
    for (const char *pName : kStoredFiles)
        QFile::remove(QDir(strDirectory).filePath(QString::fromLatin1(pName)));
}
