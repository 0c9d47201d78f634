#pragma once

#include <QObject>
#include <QString>
#include <cstdint>

struct FLfile;

// Element types of a channel's data chunk.
enum quiravelDataType : int32_t {
    quiravelDataNone = 0,
    quiravelDataFloat = 1,         // "FBCA": one 32-bit float
    quiravelDataDoubleVector = 2,  // "DVCA": three 64-bit floats
    quiravelDataFloatVector = 3,   // "FVCA": three 32-bit floats
    quiravelDataDouble = 4,        // "DBCA": one 64-bit float
};

// Type code of a data chunk with this tag, byte size and element count; 0 when the tag is
// unknown, the count is 0 or the size is not exactly count elements.
int32_t dataTypeOfChunk(uint32_t iTag, uint64_t iBytes, uint32_t iCount);
// Bytes per element of a type code; 0 for none.
uint32_t bytesPerElement(int32_t iDataType);
// Turns big-endian elements into the machine's order, in place (whole words only).
void convertFromBigEndian(void *pBuffer, uint64_t iBytes, int32_t iDataType);
// The same from a source into a separate buffer: whole words converted, bytes of a last partial
// word and of type 0 copied as they are.
void convertCopyFromBigEndian(void *pTarget, const void *pSource, uint64_t iBytes, int32_t iDataType);
// The same written past the processor's cache (streaming stores) whatever the size: for a
// target that is not read again soon.
void convertStreamFromBigEndian(void *pTarget, const void *pSource, uint64_t iBytes, int32_t iDataType);
// Threads that may help to read one large array while they are idle: QUIRAVEL_READ_HELPERS, else
// a quarter of the cores, at most three; 0 reads on the calling thread alone.
int readHelperCount();

// Walks one cache data file frame group by frame group and channel by channel, and reads
// a channel's array into a buffer that the caller provides. Readers of other file kinds derive
// from it and present their volumes as frames of 32-bit float channels. A channel of a cache
// file met in a walk can be entered again later straight from its chunk's offset (seekChannel).
class quiravelDataFile : public QObject
{
    Q_OBJECT

public:
    explicit quiravelDataFile(const QString &sFileName);
    ~quiravelDataFile() override;

    // Opens the file and reads its header; stands before the first frame afterwards.
    virtual bool open();
    // Leaves the current frame group, if any, and enters the next one, reading its time.
    virtual bool nextFrame();
    // Ends the current data chunk, enters a frame first if none is open, and reads the next
    // channel's name, element count and data chunk header. Fails at the end of a frame.
    virtual bool nextChannel();
    // Reads iBytes of the current data chunk into pBuffer and converts them to machine order;
    // never more than the chunk holds. The buffer must hold iBytes.
    bool readData(void *pBuffer, uint64_t iBytes);
    // Whether the current channel is a 32-bit float channel of exactly iElements values;
    // anything else is refused with a warning.
    bool checkChannel(uint64_t iElements) const;
    // Reads the current channel into a buffer of iElements floats when checkChannel accepts it.
    virtual bool readChannel(float *pBuffer, uint64_t iElements);
    // Enters the data chunk whose header lies at iOffset (chunkOffset of an earlier walk) as the
    // current channel, with the frame time, name and element count that walk found. False when
    // no data chunk of that count is there any more (the file changed). A walk does not go on
    // from there: open the file again for that. Cache files only.
    bool seekChannel(uint64_t iOffset, int32_t iTime, const QString &sChannelName, uint32_t iCount);
    virtual void close();
    // Why open failed on a file that is there, or why the walk stopped before the clean end of
    // the file (nextFrame) or of a frame (nextChannel), e.g. "cut short at byte N"; empty when
    // neither happened. Open clears it.
    const QString &walkFault() const { return m_sWalkFault; }
    void clearWalkFault() { m_sWalkFault.clear(); }
    // Whether the caller computes on each array as soon as it has it, with every core busy (the
    // analysis): readData then reads it on the calling thread straight into the buffer, which so
    // comes out of the processor's cache. Otherwise (the default) an array of 2 MiB or more is
    // written once, past the cache, and idle read helpers (readHelperCount) share its pieces, for
    // the least wait on it.
    void setUsedAtOnce(bool bUsedAtOnce) { m_bUsedAtOnce = bUsedAtOnce; }

    const QString &fileName() const { return m_sFileName; }
    bool isOpen() const { return m_pHandle != nullptr; }
    bool inFrame() const { return m_bInFrame; }
    bool inData() const { return m_bInData; }
    const QString &version() const { return m_sVersion; }
    int32_t startTime() const { return m_iStartTime; }
    int32_t endTime() const { return m_iEndTime; }
    int32_t time() const { return m_iTime; }
    const QString &channelName() const { return m_sChannelName; }
    // File offset of the current data chunk's header (cache files).
    uint64_t chunkOffset() const { return m_iChunkOffset; }
    uint64_t dataBytes() const { return m_iDataBytes; }
    uint32_t count() const { return m_iCount; }
    uint32_t elementBytes() const { return m_iElementBytes; }
    int32_t dataType() const { return m_iDataType; }

protected:
    // Stands on a frame at iTime (bInFrame) and, with a name, in one of its channels of iCount
    // 32-bit floats; without one, outside any channel.
    void present(bool bInFrame, int32_t iTime, const QString &sChannelName = QString(), uint32_t iCount = 0);

private:
    // readData of an array large enough for streaming stores, for a caller that does not use it
    // at once; iReadsUnderWay large reads are under way, this one included.
    bool readLarge(unsigned char *pBuffer, uint64_t iBytes, int iReadsUnderWay);
    bool readHeader();
    bool enterFrame();
    // Notes why a walk stops at a result other than FL_OK and FL_END.
    void noteWalkFault(int iResult);
    bool readText(uint32_t iTag, QString &sText, bool bEndOnOtherTag, int *pResult = nullptr);
    bool readInteger(uint32_t iTag, uint32_t &iValue);

    QString m_sFileName;
    FLfile *m_pHandle = nullptr;
    QString m_sWalkFault;
    bool m_bInFrame = false;
    bool m_bInData = false;
    QString m_sVersion;
    int32_t m_iStartTime = 0;
    int32_t m_iEndTime = 0;
    int32_t m_iTime = 0;
    QString m_sChannelName;
    uint64_t m_iDataBytes = 0;
    uint64_t m_iChunkOffset = 0;
    bool m_bUsedAtOnce = false;
    uint32_t m_iCount = 0;
    uint32_t m_iElementBytes = 0;
    int32_t m_iDataType = 0;
};
