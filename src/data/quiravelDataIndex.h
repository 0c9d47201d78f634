#pragma once

#include <QDataStream>
#include <QHashFunctions>
#include <QMetaType>
#include <cstdint>

// One volume (frame of a channel of a run) packed into one signed 32-bit word:
// bits 0-11 frame, 12-15 channel, 16-31 sequence, each sign-extended on read.
class quiravelDataIndex
{
public:
    constexpr quiravelDataIndex() = default;
    constexpr quiravelDataIndex(int iSequence, int iChannel, int iFrame)
        : m_iValue(static_cast<int32_t>(
              (static_cast<uint32_t>(iSequence) << 16) |
              ((static_cast<uint32_t>(iChannel) & 0xFu) << 12) |
              (static_cast<uint32_t>(iFrame) & 0xFFFu)))
    {
    }

    static constexpr quiravelDataIndex fromValue(int32_t iValue)
    {
        quiravelDataIndex index;
        index.m_iValue = iValue;
        return index;
    }

    constexpr int32_t value() const { return m_iValue; }

    // Shift the field to the top, then arithmetic-shift back down to sign-extend.
    constexpr int getFrame() const
    {
        return static_cast<int32_t>(static_cast<uint32_t>(m_iValue) << 20) >> 20;
    }
    constexpr int getChannel() const
    {
        return static_cast<int32_t>(static_cast<uint32_t>(m_iValue) << 16) >> 28;
    }
    constexpr int getSequence() const { return m_iValue >> 16; }

    constexpr bool operator==(const quiravelDataIndex &other) const { return m_iValue == other.m_iValue; }
    constexpr bool operator!=(const quiravelDataIndex &other) const { return m_iValue != other.m_iValue; }
    constexpr bool operator<(const quiravelDataIndex &other) const { return m_iValue < other.m_iValue; }

private:
    int32_t m_iValue = -1;
};

inline size_t qHash(const quiravelDataIndex &index, size_t seed = 0) noexcept
{
    // The hash of its packed integer. Not the integer itself: QHash picks buckets by the low bits,
    // which hold only the frame, so the indices of all runs at one frame would share a bucket.
    return qHash(static_cast<uint32_t>(index.value()), seed);
}

inline QDataStream &operator<<(QDataStream &stream, const quiravelDataIndex &index)
{
    return stream << static_cast<qint32>(index.value());
}

inline QDataStream &operator>>(QDataStream &stream, quiravelDataIndex &index)
{
    qint32 iValue = -1;
    stream >> iValue;
    index = quiravelDataIndex::fromValue(iValue);
    return stream;
}

Q_DECLARE_METATYPE(quiravelDataIndex)
