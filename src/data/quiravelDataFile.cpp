#include "quiravelDataFile.h"

#include "platform/foundation/foundation.h"
#include "platform/quiravelEnvironmentNumber.h"
#include "quiravelDataParallel.h"

#include <QByteArray>
#include <QFile>
#include <QThread>
#include <QThreadPool>
#include <QtDebug>
#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <cstring>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUIRAVEL_SWAP_AVX2 1
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr uint32_t kCache = FLMAKEID('C', 'A', 'C', 'H');
constexpr uint32_t kFrame = FLMAKEID('M', 'Y', 'C', 'H');
constexpr uint32_t kVersion = FLMAKEID('V', 'R', 'S', 'N');
constexpr uint32_t kStart = FLMAKEID('S', 'T', 'I', 'M');
constexpr uint32_t kEnd = FLMAKEID('E', 'T', 'I', 'M');
constexpr uint32_t kTime = FLMAKEID('T', 'I', 'M', 'E');
constexpr uint32_t kChannelName = FLMAKEID('C', 'H', 'N', 'M');
constexpr uint32_t kSize = FLMAKEID('S', 'I', 'Z', 'E');
// Names and versions are short; a longer text chunk means a broken file.
constexpr FLsize kMaxTextBytes = 64 * 1024;
// Arrays are read and converted piece by piece, each piece while it is still in the cache.
constexpr uint64_t kReadPieceBytes = 256 * 1024;
// Large targets are written with streaming stores: they would not stay in the cache anyway,
// and the stores then need not read the target's old contents first.
constexpr uint64_t kStreamBytes = 2 * 1024 * 1024;

uint32_t bigEndian32(const void *p)
{
    const auto *b = static_cast<const unsigned char *>(p);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

// Bytes of the words that a type's elements are made of; 0 for none.
uint64_t wordBytes(int32_t iDataType)
{
    switch (iDataType) {
    case quiravelDataFloat:
    case quiravelDataFloatVector: return 4;
    case quiravelDataDoubleVector:
    case quiravelDataDouble: return 8;
    default: return 0;
    }
}

// One word in machine order; the source may be the target.
void swapWord(unsigned char *pTarget, const unsigned char *pSource, bool bWords8)
{
    if (bWords8) {
        uint64_t w;
        std::memcpy(&w, pSource, 8);
        w = __builtin_bswap64(w);
        std::memcpy(pTarget, &w, 8);
    } else {
        uint32_t w;
        std::memcpy(&w, pSource, 4);
        w = __builtin_bswap32(w);
        std::memcpy(pTarget, &w, 4);
    }
}

} // namespace

int32_t dataTypeOfChunk(uint32_t iTag, uint64_t iBytes, uint32_t iCount)
{
    int32_t iType = quiravelDataNone;
    switch (iTag) {
    case FLMAKEID('F', 'B', 'C', 'A'): iType = quiravelDataFloat; break;
    case FLMAKEID('D', 'V', 'C', 'A'): iType = quiravelDataDoubleVector; break;
    case FLMAKEID('F', 'V', 'C', 'A'): iType = quiravelDataFloatVector; break;
    case FLMAKEID('D', 'B', 'C', 'A'): iType = quiravelDataDouble; break;
    default: return quiravelDataNone;
    }
    if (iCount == 0 || iBytes != uint64_t(iCount) * bytesPerElement(iType))
        return quiravelDataNone;
    return iType;
}

uint32_t bytesPerElement(int32_t iDataType)
{
    switch (iDataType) {
    case quiravelDataFloat: return 4;
    case quiravelDataDoubleVector: return 24;
    case quiravelDataFloatVector: return 12;
    case quiravelDataDouble: return 8;
    default: return 0;
    }
}

#if defined(QUIRAVEL_SWAP_AVX2)
namespace {
__attribute__((target("avx2"))) __m256i swapOrderAvx2(bool bWords8)
{
    return bWords8 ? _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15,
                                      14, 13, 12, 11, 10, 9, 8)
                   : _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4, 11,
                                      10, 9, 8, 15, 14, 13, 12);
}

// 32 bytes at a time where the processor has AVX2 (checked once at run time).
__attribute__((target("avx2"))) uint64_t swapAvx2(unsigned char *p, uint64_t iBytes, bool bWords8)
{
    const __m256i order = swapOrderAvx2(bWords8);
    uint64_t i = 0;
    for (; i + 32 <= iBytes; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + i), _mm256_shuffle_epi8(v, order));
    }
    return i;
}

__attribute__((target("avx2"))) uint64_t swapCopyAvx2(unsigned char *pTarget, const unsigned char *pSource,
                                                      uint64_t iBytes, bool bWords8, bool bStream)
{
    const __m256i order = swapOrderAvx2(bWords8);
    uint64_t i = 0;
    if (bStream) {
        // Plain stores up to a 32-byte boundary of the target (whole words only), then streaming.
        const uint64_t iWordBytes = bWords8 ? 8 : 4;
        const uint64_t iAlign = (32 - (reinterpret_cast<uintptr_t>(pTarget) & 31)) & 31;
        if (iAlign % iWordBytes == 0) {
            // A piece shorter than the way to the boundary ends where it ends.
            const uint64_t iHead = std::min(iAlign, iBytes);
            for (; i < iHead; i += iWordBytes)
                swapWord(pTarget + i, pSource + i, bWords8);
            for (; i + 32 <= iBytes; i += 32) {
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pSource + i));
                _mm256_stream_si256(reinterpret_cast<__m256i *>(pTarget + i), _mm256_shuffle_epi8(v, order));
            }
            _mm_sfence();
            return i;
        }
    }
    for (; i + 32 <= iBytes; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pSource + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(pTarget + i), _mm256_shuffle_epi8(v, order));
    }
    return i;
}
const bool g_bHaveAvx2 = __builtin_cpu_supports("avx2");
} // namespace
#endif

void convertFromBigEndian(void *pBuffer, uint64_t iBytes, int32_t iDataType)
{
    auto *p = static_cast<unsigned char *>(pBuffer);
    const uint64_t iWordBytes = wordBytes(iDataType);
    if (iWordBytes == 0)
        return;
    const bool bWords8 = iWordBytes == 8;
    const uint64_t iEnd = iBytes / iWordBytes * iWordBytes;
    uint64_t i = 0;
#if defined(QUIRAVEL_SWAP_AVX2)
    if (g_bHaveAvx2)
        i = swapAvx2(p, iEnd, bWords8);
#endif
#if defined(__SSE2__)
    // Sixteen bytes at a time: swap the bytes of each 16-bit lane, then the lanes of each
    // 32-bit word, and for 8-byte words the two halves.
    for (; i + 16 <= iEnd; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
        v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
        if (bWords8)
            v = _mm_shuffle_epi32(v, 0xB1);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + i), v);
    }
#endif
    for (; i < iEnd; i += iWordBytes)
        swapWord(p + i, p + i, bWords8);
}

namespace {

void convertCopy(void *pTarget, const void *pSource, uint64_t iBytes, int32_t iDataType, bool bStream)
{
    auto *pOut = static_cast<unsigned char *>(pTarget);
    const auto *pIn = static_cast<const unsigned char *>(pSource);
    const uint64_t iWordBytes = wordBytes(iDataType);
    const uint64_t iEnd = iWordBytes ? iBytes / iWordBytes * iWordBytes : 0;
    uint64_t i = 0;
#if defined(QUIRAVEL_SWAP_AVX2)
    if (g_bHaveAvx2 && iWordBytes)
        i = swapCopyAvx2(pOut, pIn, iEnd, iWordBytes == 8, bStream);
#else
    Q_UNUSED(bStream);
#endif
    // The rest converted in place once copied: one code path for every word order.
    std::memcpy(pOut + i, pIn + i, iBytes - i);
    convertFromBigEndian(pOut + i, iEnd - i, iDataType);
}

} // namespace

void convertCopyFromBigEndian(void *pTarget, const void *pSource, uint64_t iBytes, int32_t iDataType)
{
    convertCopy(pTarget, pSource, iBytes, iDataType, iBytes >= kStreamBytes);
}

void convertStreamFromBigEndian(void *pTarget, const void *pSource, uint64_t iBytes, int32_t iDataType)
{
    convertCopy(pTarget, pSource, iBytes, iDataType, true);
}

int readHelperCount()
{
    // A quarter of the cores, at most three: past that the memory, not the cores, limits a read.
    const int iDefault = std::clamp(QThread::idealThreadCount() / 4, 0, 3);
    return int(environmentInteger("QUIRAVEL_READ_HELPERS", 0, 64, QStringLiteral("a whole number from 0 to 64"),
                                  QStringLiteral("the default, %1").arg(iDefault))
                   .value_or(iDefault));
}

namespace {

// The helpers of every reader together: a reader takes those idle at the time, so however many
// read at once, no more than this many threads help them.
QThreadPool *readHelperPool(int iHelpers)
{
    static QThreadPool *s_pPool = [] {
        auto *pPool = new QThreadPool;
        // Helpers wait idle between reads instead of being started again for each.
        pPool->setExpiryTimeout(-1);
        return pPool;
    }();
    if (s_pPool->maxThreadCount() != iHelpers)
        s_pPool->setMaxThreadCount(iHelpers);
    return s_pPool;
}

} // namespace

quiravelDataFile::quiravelDataFile(const QString &sFileName)
    : m_sFileName(sFileName)
{
}

quiravelDataFile::~quiravelDataFile()
{
    close();
}

bool quiravelDataFile::open()
{
    close();
    m_bInFrame = false;
    m_bInData = false;
    m_sChannelName.clear();
    m_iDataBytes = 0;
    m_iCount = 0;
    m_iElementBytes = 0;
    m_iDataType = quiravelDataNone;
    m_sWalkFault.clear();

    m_pHandle = FLopen(QFile::encodeName(m_sFileName).constData(), "r");
    if (!m_pHandle)
        return false;
    if (!readHeader()) {
        close();
        return false;
    }
    return true;
}

bool quiravelDataFile::readHeader()
{
    FLid iForm = 0;
    FLid iType = 0;
    const int iResult = FLbgnrgroup(m_pHandle, &iForm, &iType);
    if (iResult == FL_UNSUPPORTED)
        qWarning().noquote() << "CACHE FORMAT NOT SUPPORTED (64-bit groups):" << m_sFileName;
    // An empty file is cut short before its header too.
    noteWalkFault(iResult == FL_END ? FL_BADFORMAT : iResult);
    if (iResult != FL_OK)
        return false;

    QString sVersion;
    uint32_t iStart = 0;
    uint32_t iEnd = 0;
    if (iType == kCache) {
        if (!readText(kVersion, sVersion, true) || !readInteger(kStart, iStart) || !readInteger(kEnd, iEnd)) {
            noteWalkFault(FL_BADFORMAT);
            return false;
        }
    }
    if (FLendrgroup(m_pHandle) != FL_OK)
        return false;
    m_sVersion = sVersion;
    m_iStartTime = static_cast<int32_t>(iStart);
    m_iEndTime = static_cast<int32_t>(iEnd);
    m_iTime = m_iStartTime;
    return true;
}

void quiravelDataFile::noteWalkFault(int iResult)
{
    if (iResult == FL_OK || iResult == FL_END || !m_sWalkFault.isEmpty())
        return;
    FLsize iFileSize = 0;
    FLsize iDeclaredEnd = 0;
    if (FLcutshort(m_pHandle, &iFileSize, &iDeclaredEnd))
        m_sWalkFault = QStringLiteral("cut short at byte %1 (the file should go on to byte %2 at least)")
                           .arg(iFileSize)
                           .arg(iDeclaredEnd);
    else if (iResult == FL_UNSUPPORTED)
        m_sWalkFault = QStringLiteral("a 64-bit group, which cannot be read");
    else if (iResult == FL_IOERROR)
        m_sWalkFault = QStringLiteral("a read error");
    else
        m_sWalkFault = QStringLiteral("broken framing (a size beyond its group or an unknown group)");
}

bool quiravelDataFile::readText(uint32_t iTag, QString &sText, bool bEndOnOtherTag, int *pResult)
{
    FLid iChunkTag = 0;
    FLsize iSize = 0;
    const int iResult = FLbgnget(m_pHandle, &iChunkTag, &iSize);
    if (pResult)
        *pResult = iResult;
    if (iResult != FL_OK)
        return false;
    if (iChunkTag != iTag) {
        if (bEndOnOtherTag)
            return FLendget(m_pHandle) == FL_OK;
        return false;
    }
    if (iSize > kMaxTextBytes)
        return false;
    QByteArray baText(static_cast<qsizetype>(iSize) + 1, '\0');
    if (FLget(m_pHandle, baText.data(), iSize) != iSize)
        return false;
    sText = QString::fromUtf8(baText.constData(), static_cast<qsizetype>(qstrnlen(baText.constData(), iSize)));
    return FLendget(m_pHandle) == FL_OK;
}

bool quiravelDataFile::readInteger(uint32_t iTag, uint32_t &iValue)
{
    FLid iChunkTag = 0;
    FLsize iSize = 0;
    const void *pData = FLgetchunk(m_pHandle, &iChunkTag, &iSize);
    if (!pData || iChunkTag != iTag || iSize != 4)
        return false;
    iValue = bigEndian32(pData);
    return true;
}

bool quiravelDataFile::enterFrame()
{
    FLid iForm = 0;
    FLid iType = 0;
    const int iGroup = FLbgnrgroup(m_pHandle, &iForm, &iType);
    noteWalkFault(iGroup);
    if (iGroup != FL_OK || iType != kFrame)
        return false;
    FLid iTag = 0;
    FLsize iSize = 0;
    const int iChunk = FLbgnget(m_pHandle, &iTag, &iSize);
    // A frame group within the file whose contents are broken is damaged; an empty one is not.
    noteWalkFault(iChunk);
    if (iChunk != FL_OK)
        return false;
    if (iTag == kTime) {
        uint32_t iTime = 0;
        if (!readInteger(kTime, iTime)) {
            noteWalkFault(FL_BADFORMAT);
            return false;
        }
        m_iTime = static_cast<int32_t>(iTime);
        return FLendget(m_pHandle) == FL_OK;
    }
    // A frame without a time keeps the previous one; its first chunk stays entered for
    // nextChannel to begin again.
    return true;
}

bool quiravelDataFile::nextFrame()
{
    if (!m_pHandle)
        return false;
    if (m_bInFrame) {
        if (FLendrgroup(m_pHandle) != FL_OK)
            return false;
        m_bInFrame = false;
        m_bInData = false;
    }
    m_bInFrame = enterFrame();
    return m_bInFrame;
}

bool quiravelDataFile::nextChannel()
{
    if (!m_pHandle)
        return false;
    if (m_bInData) {
        if (FLendget(m_pHandle) != FL_OK)
            return false;
        m_bInData = false;
    }
    if (!m_bInFrame) {
        m_bInFrame = enterFrame();
        if (!m_bInFrame)
            return false;
    }
    m_iDataType = quiravelDataNone;
    // The frame's clean end is where no chunk follows; a channel broken off anywhere is damage.
    int iResult = FL_OK;
    if (!readText(kChannelName, m_sChannelName, false, &iResult)) {
        noteWalkFault(iResult);
        return false;
    }
    if (!readInteger(kSize, m_iCount)) {
        noteWalkFault(FL_BADFORMAT);
        return false;
    }
    FLid iTag = 0;
    FLsize iBytes = 0;
    iResult = FLbgnget(m_pHandle, &iTag, &iBytes);
    if (iResult != FL_OK) {
        noteWalkFault(iResult == FL_END ? FL_BADFORMAT : iResult);
        return false;
    }
    m_iDataBytes = iBytes;
    FLsize iOffset = 0;
    FLchunkoffset(m_pHandle, &iOffset);
    m_iChunkOffset = iOffset;
    m_iElementBytes = m_iCount ? static_cast<uint32_t>(qMin<uint64_t>(iBytes / m_iCount, UINT32_MAX)) : 0;
    m_iDataType = dataTypeOfChunk(iTag, iBytes, m_iCount);
    if (m_iDataType == quiravelDataNone) {
        qWarning().noquote() << "DATA CHUNK REJECTED:" << m_sFileName << "channel" << m_sChannelName << "time"
                             << m_iTime << "tag" << QByteArray::number(iTag, 16) << "bytes" << iBytes << "count"
                             << m_iCount;
        return false;
    }
    m_bInData = true;
    return true;
}

bool quiravelDataFile::readData(void *pBuffer, uint64_t iBytes)
{
    if (!m_pHandle || !m_bInData || !pBuffer)
        return false;
    auto *p = static_cast<unsigned char *>(pBuffer);
    const bool bLarge = iBytes >= kStreamBytes && wordBytes(m_iDataType) != 0;
    // Every large read counts, whichever way it goes: beside many of them the cores are busy, and
    // a read for the views then does without helpers.
    static std::atomic<int> s_iLargeReads{0};
    struct Counted
    {
        explicit Counted(bool bCount) : bCounted(bCount), iReads(bCount ? ++s_iLargeReads : 0) {}
        ~Counted()
        {
            if (bCounted)
                --s_iLargeReads;
        }
        const bool bCounted;
        const int iReads;
    } counted(bLarge);
    if (bLarge && !m_bUsedAtOnce)
        return readLarge(p, iBytes, counted.iReads);
    // Read straight into the buffer and converted there, a piece at a time while it is still
    // in the processor's cache.
    for (uint64_t iDone = 0; iDone < iBytes;) {
        const uint64_t iPiece = std::min(kReadPieceBytes, iBytes - iDone);
        if (FLget(m_pHandle, p + iDone, iPiece) != iPiece)
            return false;
        convertFromBigEndian(p + iDone, iPiece, m_iDataType);
        iDone += iPiece;
    }
    return true;
}

bool quiravelDataFile::readLarge(unsigned char *pBuffer, uint64_t iBytes, int iReadsUnderWay)
{
    // A large target is written once, with streaming stores from a piece read into a buffer that
    // stays in the cache: reading into the target and converting it there would carry it
    // through the memory twice. Its pieces are shared with read helpers that are idle, each read
    // at its own place in the file; a helper holds one piece at a time, so one that the system
    // sets aside keeps the reader waiting for that piece at most.
    FLfile *pHandle = m_pHandle;
    const int32_t iDataType = m_iDataType;
    std::atomic<bool> bFailed{false};
    const qsizetype iPieces = static_cast<qsizetype>((iBytes + kReadPieceBytes - 1) / kReadPieceBytes);
    // With more reads under way than helpers the cores are busy already.
    int iHelpers = readHelperCount();
    if (iReadsUnderWay > iHelpers)
        iHelpers = 0;
    quiravelParallelForIdle(iHelpers > 0 ? readHelperPool(iHelpers) : nullptr, iPieces, iHelpers, [&](qsizetype k) {
        thread_local std::unique_ptr<unsigned char[]> t_pPiece;
        if (bFailed.load(std::memory_order_relaxed))
            return;
        if (!t_pPiece)
            t_pPiece.reset(new (std::nothrow) unsigned char[kReadPieceBytes]);
        if (!t_pPiece) {
            // Short of memory: a failed read, as for any other read fault.
            bFailed = true;
            return;
        }
        const uint64_t iBegin = uint64_t(k) * kReadPieceBytes;
        const uint64_t iPiece = std::min(kReadPieceBytes, iBytes - iBegin);
        if (FLgetat(pHandle, iBegin, t_pPiece.get(), iPiece) != iPiece)
            bFailed = true;
        else
            convertStreamFromBigEndian(pBuffer + iBegin, t_pPiece.get(), iPiece, iDataType);
    });
    return !bFailed && FLskip(m_pHandle, iBytes) == iBytes;
}

bool quiravelDataFile::checkChannel(uint64_t iElements) const
{
    if (!m_bInData)
        return false;
    if (m_iDataType != quiravelDataFloat || m_iCount != iElements) {
        qWarning().noquote() << "DATA CHUNK REFUSED:" << m_sFileName << "channel" << m_sChannelName << "time"
                             << m_iTime << "type" << m_iDataType << "count" << m_iCount << "expected 32-bit floats, count"
                             << iElements;
        return false;
    }
    return true;
}

bool quiravelDataFile::readChannel(float *pBuffer, uint64_t iElements)
{
    return checkChannel(iElements) && readData(pBuffer, m_iDataBytes);
}

bool quiravelDataFile::seekChannel(uint64_t iOffset, int32_t iTime, const QString &sChannelName, uint32_t iCount)
{
    m_bInFrame = false;
    m_bInData = false;
    m_iDataType = quiravelDataNone;
    if (!m_pHandle)
        return false;
    FLid iTag = 0;
    FLsize iBytes = 0;
    if (FLseekchunk(m_pHandle, iOffset, &iTag, &iBytes) != FL_OK)
        return false;
    m_iTime = iTime;
    m_sChannelName = sChannelName;
    m_iCount = iCount;
    m_iDataBytes = iBytes;
    m_iChunkOffset = iOffset;
    m_iElementBytes = iCount ? static_cast<uint32_t>(qMin<uint64_t>(iBytes / iCount, UINT32_MAX)) : 0;
    m_iDataType = dataTypeOfChunk(iTag, iBytes, iCount);
    m_bInData = m_iDataType != quiravelDataNone;
    return m_bInData;
}

void quiravelDataFile::present(bool bInFrame, int32_t iTime, const QString &sChannelName, uint32_t iCount)
{
    m_bInFrame = bInFrame;
    m_iTime = iTime;
    m_bInData = bInFrame && !sChannelName.isEmpty();
    m_sChannelName = m_bInData ? sChannelName : QString();
    m_iCount = m_bInData ? iCount : 0;
    m_iDataType = m_bInData ? quiravelDataFloat : quiravelDataNone;
    m_iElementBytes = m_bInData ? bytesPerElement(quiravelDataFloat) : 0;
    m_iDataBytes = uint64_t(m_iCount) * m_iElementBytes;
}

void quiravelDataFile::close()
{
    if (m_pHandle) {
        FLclose(m_pHandle);
        m_pHandle = nullptr;
    }
    m_bInFrame = false;
    m_bInData = false;
}
