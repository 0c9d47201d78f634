#pragma once

#include <QByteArray>
#include <QString>

class QSaveFile;

// Files that are replaced whole: written under a temporary name and renamed over the old one
// only once every byte is known to be on disk, so that a full disk, a crash or a cancel leaves
// the old file (or none) and never a short one.

// Commits a QSaveFile whose content has been written: flushes and syncs it first, because
// QSaveFile::commit() ignores a failed final flush and would rename the short file over the old
// one. On any failure the writing is cancelled, so the old file stays, and *pError holds the
// real reason (read before the cancel replaces it). The test seam QUIRAVEL_WRITE_LIMIT (bytes)
// makes every file larger than that fail here as on a full disk.
bool commitWholeFile(QSaveFile &file, QString *pError = nullptr);

// Writes the file whole or not at all; a folder that takes no new files still lets an existing
// file be rewritten in place (then a failure puts the old bytes back where it can). False with
// the reason in *pError when nothing was written.
bool writeWholeFile(const QString &strFileName, const QByteArray &data, QString *pError = nullptr);
