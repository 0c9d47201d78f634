/*
 * Turns times into frame numbers, per run and for the whole ensemble, and folds run descriptions
 * into one summary. Per-run counting goes through alignedTime, so the same rounding decides the
 * frame of a time and the count that addSequence tests. The ensemble functions work on the
 * summed-up start, end and step, and get a step of 0 until a run with frames has been added.
 */
#include "quiravelDataEnsemble.h"

#include <QtDebug>
#include <algorithm>

bool hasFrames(const quiravelCacheDescription &description)
{
    // The upper bound keeps the cast to int32_t in addSequence from turning the step negative.
    return description.timePerFrame > 0 && description.timePerFrame <= uint32_t(INT32_MAX);
}

int64_t alignedTime(int64_t iTime, int32_t iStartTime, uint32_t iTimePerFrame)
{
    if (iTimePerFrame == 0 || iTimePerFrame > uint32_t(INT32_MAX))
        return iTime;
    const int64_t iStep = iTimePerFrame;
    // The grid is the run's own: shifted by where its start lies between two multiples of the
    // step. A start on a multiple gives a shift of 0, and so the numbers runs always had.
    const int64_t iPhase = ((int64_t(iStartTime) % iStep) + iStep) % iStep;
    const int64_t iShifted = iTime - iPhase;
    // With start 5 and step 10 the phase is 5: time 27 shifts to 22, drops to 20 and comes back as
    // 25.
    return iShifted - iShifted % iStep + iPhase;
}

int64_t frameOfTime(int64_t iTime, int32_t iStartTime, uint32_t iTimePerFrame)
{
    if (iTimePerFrame == 0 || iTimePerFrame > uint32_t(INT32_MAX))
        return 0;
    const int64_t iStep = iTimePerFrame;
    // Both times lie on the same grid, so the division leaves no remainder; a time before the
    // start can give a negative number.
    return (alignedTime(iTime, iStartTime, iTimePerFrame) - iStartTime) / iStep;
}

int64_t frameCount(const quiravelCacheDescription &description)
{
    if (!hasFrames(description) || description.endTime < description.startTime)
        return 0;
    return frameOfTime(description.endTime, description.startTime, description.timePerFrame) + 1;
}

int32_t ensembleTimeStep(const quiravelDataEnsemble &ensemble)
{
    const bool bFrames = std::any_of(ensemble.sequences.cbegin(), ensemble.sequences.cend(),
                                     [](const quiravelCacheDescription &description) { return hasFrames(description); });
    // Without such a run timePerFrame still holds INT32_MAX, which must not be taken for a step.
    return bFrames ? ensemble.timePerFrame : 0;
}

int32_t quiravelDataEnsemble::addSequence(const quiravelCacheDescription &description, QString *pRefusal)
{
    QString sRefusal;
    const int64_t iFrames = frameCount(description);
    // The highest frame number is tested, not the count: 2048 frames pass, 2049 do not. A run
    // without frames gives -1 and passes.
    if (iFrames - 1 > quiravelMaxFrames) {
        sRefusal = QStringLiteral("SEQUENCE REFUSED: %1 has %2 frames; at most %3 can be indexed")
                       .arg(description.xmlPath)
                       .arg(iFrames)
                       .arg(quiravelMaxFrames + 1);
    } else if (description.channels.size() > quiravelMaxChannels) {
        sRefusal = QStringLiteral("SEQUENCE REFUSED: %1 has %2 channels; at most %3 can be indexed")
                       .arg(description.xmlPath)
                       .arg(description.channels.size())
                       .arg(quiravelMaxChannels);
    }
    if (!sRefusal.isEmpty()) {
        qWarning().noquote() << sRefusal;
        if (pRefusal)
            *pRefusal = sRefusal;
        return -1;
    }

    // Folding starts only after both checks, so a refused run leaves the ensemble unchanged.
    startTime = std::min(startTime, description.startTime);
    endTime = std::max(endTime, description.endTime);
    // A run without frames must not become the ensemble's step.
    if (hasFrames(description))
        timePerFrame = std::min(timePerFrame, static_cast<int32_t>(description.timePerFrame));
    sequences.append(description);
    for (auto it = description.extraValues.cbegin(); it != description.extraValues.cend(); ++it) {
        auto iMin = extraMinimum.find(it.key());
        if (iMin == extraMinimum.end())
            extraMinimum.insert(it.key(), it.value());
        else
            *iMin = std::min(*iMin, it.value());
        auto iMax = extraMaximum.find(it.key());
        if (iMax == extraMaximum.end())
            extraMaximum.insert(it.key(), it.value());
        else
            *iMax = std::max(*iMax, it.value());
    }
    // An equal run added earlier is found first, so its position is returned although the new
    // entry was appended too.
    return static_cast<int32_t>(sequences.indexOf(description));
}

int sequenceFrameForTime(int iTime, int iStep)
{
    // A step of 0 (or less) gives no frames; the quotient of INT_MIN / -1 would not fit.
    if (iStep <= 0)
        return 0;
    // Wide, so that the earliest time over a step of 1 does not wrap below the first frame.
    return int(std::max<int64_t>(0, int64_t(iTime) / iStep - 1));
}

int ensembleFrameTotal(const quiravelDataEnsemble &ensemble)
{
    const int64_t iStep = ensembleTimeStep(ensemble);
    if (iStep <= 0 || ensemble.endTime < ensemble.startTime)
        return 0;
    return int((int64_t(ensemble.endTime) - ensemble.startTime) / iStep + 1);
}

int ensembleFrameNumber(const quiravelDataEnsemble &ensemble, int iTime)
{
    const int iTotal = ensembleFrameTotal(ensemble);
    // Past this point the step is above 0, so the division below is safe from zero.
    if (iTotal == 0)
        return 0;
    const int64_t iOffset = int64_t(iTime) - ensemble.startTime;
    if (iOffset < 0)
        return 1;
    // With start 100, end 195 and step 10 there are 10 frames: time 127 gives 27 / 10 + 1 = 3, and
    // time 500 gives 41, capped to 10.
    return int(std::min<int64_t>(iOffset / ensembleTimeStep(ensemble) + 1, iTotal));
}
