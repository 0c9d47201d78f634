/*
 * Builds cache bytes in memory, writes them to files, and captures warnings through Qt's
 * process-wide message handler. The captured lines and the handler to restore are globals shared
 * by the capture objects, so one capture has to end before the next starts.
 */
#include "quiravelCacheFixtures.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

QByteArray cacheBytes(const std::function<void(quiravelChunkWriter &)> &build)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    quiravelChunkWriter writer(&buffer);
    build(writer);
    return bytes;
}

QString writeFixture(const QString &sDir, const QString &sName, const QByteArray &bytes)
{
    // The folder must already exist: QFile creates the file but not its directory.
    const QString sPath = QDir(sDir).filePath(sName);
    QFile file(sPath);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
    return sPath;
}

namespace {
QMutex g_captureMutex;
QStringList g_capturedLines;
QtMessageHandler g_previousHandler = nullptr;

void captureHandler(QtMsgType type, const QMessageLogContext &, const QString &sMessage)
{
    // Nothing is passed on to the previous handler, so debug and info messages vanish while a
    // capture lives.
    if (type == QtWarningMsg || type == QtCriticalMsg) {
        QMutexLocker locker(&g_captureMutex);
        g_capturedLines.append(sMessage);
    }
}
} // namespace

quiravelMessageCapture::quiravelMessageCapture()
{
    // Drops the lines an earlier capture left behind, since the list outlives the object.
    clear();
    g_previousHandler = qInstallMessageHandler(captureHandler);
}

quiravelMessageCapture::~quiravelMessageCapture()
{
    qInstallMessageHandler(g_previousHandler);
}

const QStringList &quiravelMessageCapture::lines() const
{
    return g_capturedLines;
}

bool quiravelMessageCapture::contains(const QString &sText) const
{
    QMutexLocker locker(&g_captureMutex);
    for (const QString &sLine : g_capturedLines)
        if (sLine.contains(sText))
            return true;
    return false;
}

void quiravelMessageCapture::clear()
{
    QMutexLocker locker(&g_captureMutex);
    g_capturedLines.clear();
}
