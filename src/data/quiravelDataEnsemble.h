#pragma once

#include "quiravelCacheDescription.h"

#include <QHash>
#include <QList>
#include <QString>
#include <climits>
#include <cstdint>

// The highest frame number and the number of channels that a data index can address (12 and 4
// signed bits): frames 0 to 2047.
constexpr int64_t quiravelMaxFrames = 2047;
constexpr int quiravelMaxChannels = 8;

// A run has frames only with a time per frame above 0 that is usable as a signed step.
bool hasFrames(const quiravelCacheDescription &description);
// The time on the run's frame grid (start + k x step) that a time falls on, truncating toward
// zero as the remainder of a division does; the time itself for a run without frames.
int64_t alignedTime(int64_t iTime, int32_t iStartTime, uint32_t iTimePerFrame);
// Frame number of a time, counted from the run's start: (alignedTime - start) / step, so that a
// frame's own time gives it back. For a start on a multiple of the step this is
// (time - time mod step - start) / step, the remainder with the sign of the time. 0 for a run
// without frames.
int64_t frameOfTime(int64_t iTime, int32_t iStartTime, uint32_t iTimePerFrame);
// Frames from the start time to the end time (0 for a run without frames).
int64_t frameCount(const quiravelCacheDescription &description);

struct quiravelDataEnsemble;
// The ensemble's smallest time per frame; 0 while no run has frames.
int32_t ensembleTimeStep(const quiravelDataEnsemble &ensemble);
// Image-sequence frame of a volume time: max(0, time / step - 1); 0 for a step that gives no
// frames.
int sequenceFrameForTime(int iTime, int iStep);
// The ensemble's frames as the window counts them for its users: frame 1 at the start time, one
// per time step; a time between two frames counts as the earlier one, and times outside the
// range as the first or last frame. 0 while no run has frames.
int ensembleFrameNumber(const quiravelDataEnsemble &ensemble, int iTime);
// The number of the last frame (0 while no run has frames).
int ensembleFrameTotal(const quiravelDataEnsemble &ensemble);

// The summary of every run added so far.
struct quiravelDataEnsemble
{
    int32_t startTime = INT32_MAX;
    int32_t endTime = INT32_MIN;
    // Smallest time per frame of the runs that have frames.
    int32_t timePerFrame = INT32_MAX;
    QList<quiravelCacheDescription> sequences;
    QHash<QString, double> extraMinimum;
    QHash<QString, double> extraMaximum;

    // Folds the description in and returns the position of the first run with its base name;
    // -1, with a warning (also put into pRefusal) and nothing folded, for a run that data
    // indices cannot address.
    int32_t addSequence(const quiravelCacheDescription &description, QString *pRefusal = nullptr);
};
