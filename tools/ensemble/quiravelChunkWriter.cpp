/*
 * Writes sized chunks and groups to a device, in order. The first failed write clears m_bOk and
 * turns later writes into no-ops, so a caller can emit a whole frame and ask ok() once. Groups may
 * nest: their starts form a stack, and endGroup() closes the innermost one.
 */
#include "quiravelChunkWriter.h"

#include <QIODevice>
#include <QtEndian>
#include <cstring>

QByteArray bigEndianInt32(qint32 iValue)
{
    QByteArray bytes(4, '\0');
    qToBigEndian<qint32>(iValue, bytes.data());
    return bytes;
}

quiravelChunkWriter::quiravelChunkWriter(QIODevice *pDevice)
    : m_pDevice(pDevice)
{
}

void quiravelChunkWriter::write(const void *pData, qint64 iBytes)
{
    // A short write counts as a failure; an empty one is skipped, so an empty chunk is just its
    // tag and a zero size.
    if (m_bOk && iBytes > 0 && m_pDevice->write(static_cast<const char *>(pData), iBytes) != iBytes)
        m_bOk = false;
}

void quiravelChunkWriter::pad()
{
    static const char zeros[4] = {0, 0, 0, 0};
    // Aligns the device position, not the chunk length: at position 13 the rest is 1 and 3 zeros
    // follow.
    const qint64 iRest = m_pDevice->pos() % 4;
    if (iRest)
        write(zeros, 4 - iRest);
}

void quiravelChunkWriter::beginGroup(const char *pType)
{
    m_groupStarts.append(m_pDevice->pos());
    write("FOR4", 4);
    write("\0\0\0\0", 4);
    write(pType, 4);
}

void quiravelChunkWriter::endGroup()
{
    if (m_groupStarts.isEmpty()) {
        m_bOk = false;
        return;
    }
    const qint64 iStart = m_groupStarts.takeLast();
    const qint64 iEnd = m_pDevice->pos();
    // The size leaves out the 8 bytes of "FOR4" and the size itself but counts the type. A header
    // group with version "0.1" spans 48 bytes and stores 40.
    const QByteArray size = bigEndianInt32(static_cast<qint32>(iEnd - iStart - 8));
    if (!m_pDevice->seek(iStart + 4))
        m_bOk = false;
    write(size.constData(), 4);
    // Without going back to the end, the next chunk would overwrite this group's content.
    if (!m_pDevice->seek(iEnd))
        m_bOk = false;
}

void quiravelChunkWriter::chunk(const char *pTag, const void *pData, qint64 iBytes)
{
    write(pTag, 4);
    // The stored size excludes the padding: 5 bytes of data store 5, although pad() may add more.
    const QByteArray size = bigEndianInt32(static_cast<qint32>(iBytes));
    write(size.constData(), 4);
    write(pData, iBytes);
    pad();
}

void quiravelChunkWriter::chunkInt32(const char *pTag, qint32 iValue)
{
    chunk(pTag, bigEndianInt32(iValue));
}

void quiravelChunkWriter::chunkText(const char *pTag, const QByteArray &text)
{
    // "abc" is stored as 4 bytes, and an empty text as a single NUL.
    chunk(pTag, text.constData(), text.size() + 1);
}

void quiravelChunkWriter::chunkFloats(const char *pTag, const float *pValues, qint64 iCount)
{
    // The buffer is a member so that successive channels can reuse its memory.
    m_scratch.resize(iCount * 4);
    char *pOut = m_scratch.data();
    for (qint64 i = 0; i < iCount; ++i)
        qToBigEndian<float>(pValues[i], pOut + 4 * i);
    chunk(pTag, m_scratch.constData(), iCount * 4);
}

void quiravelChunkWriter::raw(const QByteArray &bytes)
{
    // No size or padding is added, but an open group still counts these bytes, as its size comes
    // from device positions.
    write(bytes.constData(), bytes.size());
}

void writeCacheHeader(quiravelChunkWriter &writer, const QByteArray &version, qint32 iStartTime, qint32 iEndTime)
{
    writer.beginGroup("CACH");
    writer.chunkText("VRSN", version);
    writer.chunkInt32("STIM", iStartTime);
    writer.chunkInt32("ETIM", iEndTime);
    writer.endGroup();
}

void writeCacheFrame(quiravelChunkWriter &writer, qint32 iTime, const QList<quiravelFrameChannel> &channels)
{
    writer.beginGroup("MYCH");
    writer.chunkInt32("TIME", iTime);
    for (const quiravelFrameChannel &channel : channels) {
        writer.chunkText("CHNM", channel.name);
        // Counts elements, not bytes: 100 floats give 100 here and a size of 400 on the "FBCA"
        // chunk.
        writer.chunkInt32("SIZE", static_cast<qint32>(channel.count));
        writer.chunkFloats("FBCA", channel.values, channel.count);
    }
    writer.endGroup();
}
