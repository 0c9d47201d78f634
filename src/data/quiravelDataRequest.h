#pragma once

#include "quiravelDataEnsemble.h"
#include "quiravelDataIndex.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <cstdint>

// Which volumes a task wants: every combination of its runs, channels and time ranges.
struct quiravelDataRequest
{
    quiravelDataRequest() = default;
    quiravelDataRequest(const QSet<int32_t> &setSequences, const QSet<int32_t> &setChannels,
                        const QSet<QPair<int32_t, int32_t>> &setTimeRanges)
        : sequences(setSequences)
        , channels(setChannels)
        , timeRanges(setTimeRanges)
    {
    }

    // Run positions; empty = every run.
    QSet<int32_t> sequences;
    // Channel positions; empty = every channel of each run.
    QSet<int32_t> channels;
    // Inclusive ranges of cache times; empty = nothing.
    QSet<QPair<int32_t, int32_t>> timeRanges;

    bool operator==(const quiravelDataRequest &other) const
    {
        return sequences == other.sequences && channels == other.channels && timeRanges == other.timeRanges;
    }
};

// Frame number of a time in a run; 0 for a run without frames.
int32_t frameOfDescription(int32_t iTime, const quiravelCacheDescription &description);
// Cache time of an index's frame in its run (the run must exist).
int64_t timeOfIndex(const quiravelDataEnsemble &ensemble, quiravelDataIndex index);
// The run exists and has frames, the channel exists, and the frame's time lies in the run's range.
bool isValidIndex(const quiravelDataEnsemble &ensemble, quiravelDataIndex index);
// The index of a run's channel at a time; a missing channel gives channel -1 (never valid).
quiravelDataIndex indexOfTime(const quiravelDataEnsemble &ensemble, const quiravelCacheDescription &description,
                              const QString &sChannelName, int32_t iTime);

// The valid indices a request covers, each once, run by run, channel by channel, range by range
// (each range in time order); the request becomes what produced them (all sets empty when nothing did).
void expandRequest(const quiravelDataEnsemble &ensemble, quiravelDataRequest &request,
                   QList<quiravelDataIndex> &listIndices);
// One request per run holding valid indices, in ascending run order, with a range (t, t) per time.
QList<quiravelDataRequest> requestsForIndices(const quiravelDataEnsemble &ensemble,
                                              const QList<quiravelDataIndex> &listIndices);

// The cache data files of a run, beside its description: "<base>.mc" and "<base>Frame<n>.mc".
QString oneFileCachePath(const quiravelCacheDescription &description);
QString perFrameCachePath(const quiravelCacheDescription &description, int iFileNumber);
// File numbers of the one-file-per-frame layout that hold the frames (frame 0 is file 1), ascending.
QList<int> perFrameFileNumbers(const QList<int> &listFrames);

// What a task's retrieval reads from one run.
struct quiravelRetrievalRun
{
    int32_t sequence = -1;
    // Channel name in the cache files -> channel position (of equal names the higher position).
    QHash<QString, int32_t> channelPositions;
    // The indices to hand on.
    QSet<quiravelDataIndex> wanted;
    // Their frames, ascending, each once.
    QList<int> frames;
};
// The runs a request reads from, in the order of its expanded run set.
QList<quiravelRetrievalRun> retrievalPlan(const quiravelDataEnsemble &ensemble, const quiravelDataRequest &request);
