#pragma once

#include "data/quiravelCacheDescription.h"
#include "data/quiravelDataFile.h"
#include "data/quiravelVdbReader.h"

#include <QList>
#include <QStringList>
#include <memory>

// One OpenVDB frame file of a run, walked as the data model walks a cache file: one frame at
// the frame's time holding one channel (the description's), whose read densifies the grid into
// the ensemble's box. Troubles are logged once per file, naming it and the reason.
class quiravelVdbDataFile : public quiravelDataFile
{
    Q_OBJECT

public:
    // sPath must be one of the description's data files.
    quiravelVdbDataFile(const QString &sPath, const quiravelCacheDescription &description);
    ~quiravelVdbDataFile() override;

    // Whether the file is one of the run's frames and can be opened; reads no voxels.
    bool open() override;
    bool nextFrame() override;
    bool nextChannel() override;
    bool readChannel(float *pBuffer, uint64_t iElements) override;
    void close() override;

private:
    quiravelCacheDescription m_description;
    quiravelVdbBox m_box;
    int32_t m_iFrameTime = 0;
    bool m_bFrameKnown = false;
    bool m_bOpen = false;
    // 0 before the frame, 1 in it, 2 in its channel, 3 past the frame, 4 in it past its channel.
    int m_iStep = 0;
};

// The data files that hold the frames of a run's description, ascending, each once.
QStringList runFramePaths(const quiravelCacheDescription &description, const QList<int> &listFrames);
// The reader of one of a run's data files: an OpenVDB frame for such runs, else a cache file.
std::unique_ptr<quiravelDataFile> createRunDataFile(const quiravelCacheDescription &description, const QString &sPath);
