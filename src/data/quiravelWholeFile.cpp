#include "quiravelWholeFile.h"
#include "platform/quiravelEnvironmentNumber.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <limits>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

// QUIRAVEL_WRITE_LIMIT: bytes a file may hold before it fails as on a full disk; -1 = none.
qint64 writeLimit()
{
    return environmentInteger("QUIRAVEL_WRITE_LIMIT", 0, std::numeric_limits<qint64>::max(),
                              QStringLiteral("a whole number of bytes, at least 0"), QStringLiteral("no limit"))
        .value_or(-1);
}

QString systemError(int iError)
{
    return QString::fromLocal8Bit(std::strerror(iError));
}

} // namespace

bool commitWholeFile(QSaveFile &file, QString *pError)
{
    QString strError;
    bool bOk = file.isOpen() && file.error() == QFileDevice::NoError;
    // A failed flush is what commit() would let pass.
    if (bOk && !file.flush())
        bOk = false;
    if (bOk) {
        const qint64 iLimit = writeLimit();
        if (iLimit >= 0 && file.size() > iLimit) {
            strError = systemError(ENOSPC) + QStringLiteral(" (QUIRAVEL_WRITE_LIMIT)");
            bOk = false;
        }
    }
#ifdef Q_OS_UNIX
    // Some file systems report a full disk or a lost write only here; commit() ignores it.
    if (bOk && file.handle() >= 0 && ::fsync(file.handle()) != 0) {
        strError = systemError(errno);
        bOk = false;
    }
#endif
    if (!bOk) {
        if (strError.isEmpty())
            strError = file.errorString();
        file.cancelWriting();
        if (pError)
            *pError = strError;
        return false;
    }
    if (!file.commit()) {
        if (pError)
            *pError = file.errorString();
        return false;
    }
    return true;
}

bool writeWholeFile(const QString &strFileName, const QByteArray &data, QString *pError)
{
    QSaveFile file(strFileName);
    file.setDirectWriteFallback(true);
    // Written in place, the old bytes are gone as soon as the file opens: keep them to put back.
    const QFileInfo info(strFileName);
    QByteArray old;
    const bool bInPlace = info.exists() && !QFileInfo(info.absolutePath()).isWritable();
    if (bInPlace) {
        QFile oldFile(strFileName);
        if (oldFile.open(QIODevice::ReadOnly))
            old = oldFile.readAll();
    }
    if (!file.open(QIODevice::WriteOnly)) {
        if (pError)
            *pError = file.errorString();
        return false;
    }
    QString strError;
    bool bWritten = file.write(data) == data.size();
    if (!bWritten) {
        strError = file.errorString();
        file.cancelWriting();
    } else {
        bWritten = commitWholeFile(file, &strError);
    }
    if (!bWritten) {
        if (bInPlace) {
            QFile restore(strFileName);
            if (restore.open(QIODevice::WriteOnly | QIODevice::Truncate))
                restore.write(old);
        }
        if (pError)
            *pError = strError;
    }
    return bWritten;
}
