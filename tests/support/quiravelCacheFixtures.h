#pragma once

#include "ensemble/quiravelChunkWriter.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>

// Bytes of a cache file built by the given steps.
QByteArray cacheBytes(const std::function<void(quiravelChunkWriter &)> &build);
// Writes bytes to dir/name and returns the path.
QString writeFixture(const QString &sDir, const QString &sName, const QByteArray &bytes);

// Collects warning and critical lines while it lives.
class quiravelMessageCapture
{
public:
    quiravelMessageCapture();
    ~quiravelMessageCapture();
    const QStringList &lines() const;
    bool contains(const QString &sText) const;
    void clear();
};
