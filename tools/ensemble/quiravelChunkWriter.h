#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

class QIODevice;

// Writes the chunked cache container: "FOR4" groups (32-bit big-endian size, 4-byte type)
// holding chunks (4-byte tag, 32-bit big-endian size, data, zero padding to 4 bytes).
// Group sizes are patched when the group ends, so the device must be seekable.
class quiravelChunkWriter
{
public:
    explicit quiravelChunkWriter(QIODevice *pDevice);

    void beginGroup(const char *pType);
    void endGroup();
    void chunk(const char *pTag, const void *pData, qint64 iBytes);
    void chunk(const char *pTag, const QByteArray &data) { chunk(pTag, data.constData(), data.size()); }
    void chunkInt32(const char *pTag, qint32 iValue);
    // The text with its NUL byte.
    void chunkText(const char *pTag, const QByteArray &text);
    // Floats in big-endian order.
    void chunkFloats(const char *pTag, const float *pValues, qint64 iCount);
    // Bytes as they are, for framing that this writer would not produce.
    void raw(const QByteArray &bytes);

    bool ok() const { return m_bOk; }

private:
    void write(const void *pData, qint64 iBytes);
    void pad();

    QIODevice *m_pDevice;
    QList<qint64> m_groupStarts;
    QByteArray m_scratch;
    bool m_bOk = true;
};

QByteArray bigEndianInt32(qint32 iValue);

// One channel of one frame.
struct quiravelFrameChannel
{
    QByteArray name;
    const float *values = nullptr;
    qint64 count = 0;
};

// The header group "CACH": version text, start and end time.
void writeCacheHeader(quiravelChunkWriter &writer, const QByteArray &version, qint32 iStartTime, qint32 iEndTime);
// One frame group "MYCH": its time, then per channel its name, element count and float data.
void writeCacheFrame(quiravelChunkWriter &writer, qint32 iTime, const QList<quiravelFrameChannel> &channels);
