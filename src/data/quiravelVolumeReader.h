#pragma once

#include <QString>
#include <cstdint>

// What the data model needs of a file that holds a run's volumes while it reads one: which
// volume the reader stands on (its frame's time, its channel's name) and how to read it into a
// pinned buffer. The chunked cache files (quiravelDataFile) are one kind of file; another kind
// implements this and is read through the same quiravelDataModel::load and readVolume.
class quiravelVolumeReader
{
public:
    virtual ~quiravelVolumeReader() = default;

    virtual const QString &fileName() const = 0;
    // Cache time of the frame the reader stands on.
    virtual int32_t time() const = 0;
    virtual const QString &channelName() const = 0;
    // Whether the current channel is a volume of exactly iVoxels 32-bit floats; anything else
    // is refused with a warning.
    virtual bool checkChannel(uint64_t iVoxels) const = 0;
    // Reads the current channel into pBuffer (iVoxels floats) when checkChannel accepts it.
    virtual bool readChannel(float *pBuffer, uint64_t iVoxels) = 0;
};
