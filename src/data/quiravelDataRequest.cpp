/*
 * Translates between times, frames and indices of an ensemble of runs, and turns a request into
 * what has to be read from the cache files. expandRequest() is the centre: it walks the requested
 * runs, channels and time ranges, lists each valid index once and cuts the request down to the
 * parts that gave one. retrievalPlan() groups that list by run, and requestsForIndices() goes the
 * other way, from indices to requests. The functions keep no state; the ensemble is passed in and
 * only read.
 */
#include "quiravelDataRequest.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <algorithm>

int32_t frameOfDescription(int32_t iTime, const quiravelCacheDescription &description)
{
    return static_cast<int32_t>(frameOfTime(iTime, description.startTime, description.timePerFrame));
}

int64_t timeOfIndex(const quiravelDataEnsemble &ensemble, quiravelDataIndex index)
{
    const quiravelCacheDescription &description = ensemble.sequences.at(index.getSequence());
    if (!hasFrames(description))
        return description.startTime;
    // The product is formed in 64 bits, so a large frame number does not overflow. A run starting
    // at 100 with a step of 40 has frame 3 at 3 * 40 + 100 = 220.
    return int64_t(index.getFrame()) * description.timePerFrame + description.startTime;
}

bool isValidIndex(const quiravelDataEnsemble &ensemble, quiravelDataIndex index)
{
    const int iSequence = index.getSequence();
    if (iSequence < 0 || iSequence >= ensemble.sequences.size())
        return false;
    const quiravelCacheDescription &description = ensemble.sequences.at(iSequence);
    const int iChannel = index.getChannel();
    if (!hasFrames(description) || iChannel < 0 || iChannel >= description.channels.size())
        return false;
    // The sequence must have been checked by now, since timeOfIndex() looks it up unchecked. The
    // frame is judged by its time: with start 100, step 40 and end 200, frame 2 at 180 is valid
    // and frame 3 at 220 is not.
    const int64_t iTime = timeOfIndex(ensemble, index);
    return iTime >= description.startTime && iTime <= description.endTime;
}

// Nothing is validated here: a description or channel name without a match passes -1 on to the
// index, and the time may lie outside the run. Among equal descriptions or channel names the first
// one counts.
quiravelDataIndex indexOfTime(const quiravelDataEnsemble &ensemble, const quiravelCacheDescription &description,
                              const QString &sChannelName, int32_t iTime)
{
    const int iSequence = static_cast<int>(ensemble.sequences.indexOf(description));
    int iChannel = -1;
    for (int c = 0; c < description.channels.size(); ++c) {
        if (description.channels.at(c).ChannelName == sChannelName) {
            iChannel = c;
            break;
        }
    }
    return quiravelDataIndex(iSequence, iChannel, frameOfDescription(iTime, description));
}

namespace {

// The requested positions inside [0, iCount), or all of them in order when none is requested.
QList<int32_t> positions(const QSet<int32_t> &setRequested, int iCount)
{
    QList<int32_t> list;
    if (setRequested.isEmpty()) {
        for (int i = 0; i < iCount; ++i)
            list.append(i);
        return list;
    }
    // A set whose positions are all out of range gives an empty list, not every position. The set
    // has no fixed order, so neither has the result.
    for (int32_t i : setRequested) {
        if (i >= 0 && i < iCount)
            list.append(i);
    }
    return list;
}

} // namespace

void expandRequest(const quiravelDataEnsemble &ensemble, quiravelDataRequest &request,
                   QList<quiravelDataIndex> &listIndices)
{
    // Collected apart from the request, whose ranges are still being iterated; the request is
    // replaced once the loops are done.
    quiravelDataRequest normalised;
    // No time range means nothing is wanted, whereas an empty set of sequences or channels means
    // all of them.
    if (request.timeRanges.isEmpty()) {
        request = normalised;
        return;
    }
    QSet<quiravelDataIndex> setSeen;
    for (int32_t iSequence : positions(request.sequences, ensemble.sequences.size())) {
        const quiravelCacheDescription &description = ensemble.sequences.at(iSequence);
        if (!hasFrames(description))
            continue;
        const int64_t iStep = description.timePerFrame;
        bool bSequenceProduced = false;
        for (int32_t iChannel : positions(request.channels, description.channels.size())) {
            bool bChannelProduced = false;
            for (const QPair<int32_t, int32_t> &range : request.timeRanges) {
                if (range.first > range.second)
                    continue;
                // Times more than two steps outside the run's range give no valid frame, so a
                // huge range costs no more than the run's own frames.
                int64_t iFirst = range.first;
                const int64_t iFloor = int64_t(description.startTime) - 2 * iStep;
                // Skips ahead by whole steps, rounded up, so the sampled times stay those of an
                // unshortened walk. With start 100 and step 40 the floor is 20; a range from -1000
                // skips (1020 + 39) / 40 = 26 steps and begins at 40.
                if (iFirst < iFloor)
                    iFirst += (iFloor - iFirst + iStep - 1) / iStep * iStep;
                const int64_t iLast = std::min<int64_t>(range.second, int64_t(description.endTime) + 2 * iStep);
                bool bRangeProduced = false;
                for (int64_t t = iFirst; t <= iLast; t += iStep) {
                    const int64_t iFrame = frameOfTime(t, description.startTime, description.timePerFrame);
                    if (iFrame < 0 || iFrame > quiravelMaxFrames)
                        continue;
                    const quiravelDataIndex index(iSequence, iChannel, static_cast<int>(iFrame));
                    if (!isValidIndex(ensemble, index))
                        continue;
                    // Set before the duplicate test, so a range whose frames an overlapping range
                    // already listed still stays in the request.
                    bRangeProduced = true;
                    if (!setSeen.contains(index)) {
                        setSeen.insert(index);
                        listIndices.append(index);
                    }
                }
                if (bRangeProduced) {
                    // The range is kept as it was given, not clipped to the run, because other
                    // runs may cover a different part of it.
                    normalised.timeRanges.insert(range);
                    bChannelProduced = true;
                }
            }
            if (bChannelProduced) {
                normalised.channels.insert(iChannel);
                bSequenceProduced = true;
            }
        }
        if (bSequenceProduced)
            normalised.sequences.insert(iSequence);
    }
    request = normalised;
}

QList<quiravelDataRequest> requestsForIndices(const quiravelDataEnsemble &ensemble,
                                              const QList<quiravelDataIndex> &listIndices)
{
    // One request per run, in ascending sequence order. Each covers its channels combined with its
    // times: channel 0 at frame 1 and channel 1 at frame 2 together also ask for channel 0 at
    // frame 2 and channel 1 at frame 1.
    QMap<int32_t, quiravelDataRequest> requests;
    for (const quiravelDataIndex &index : listIndices) {
        if (!isValidIndex(ensemble, index))
            continue;
        quiravelDataRequest &request = requests[index.getSequence()];
        request.sequences.insert(index.getSequence());
        request.channels.insert(index.getChannel());
        const int32_t iTime = static_cast<int32_t>(timeOfIndex(ensemble, index));
        request.timeRanges.insert(qMakePair(iTime, iTime));
    }
    return requests.values();
}

QString oneFileCachePath(const quiravelCacheDescription &description)
{
    return QFileInfo(description.xmlPath).dir().filePath(QStringLiteral("%1.%2").arg(description.baseName, "mc"));
}

QString perFrameCachePath(const quiravelCacheDescription &description, int iFileNumber)
{
    return QFileInfo(description.xmlPath)
        .dir()
        .filePath(QStringLiteral("%1Frame%2.%3").arg(description.baseName).arg(iFileNumber).arg("mc"));
}

// Frames count from 0 and files from 1; negative frames are dropped and repeats merged, so 2, 0,
// 2, -1 gives 1, 3.
QList<int> perFrameFileNumbers(const QList<int> &listFrames)
{
    QList<int> listNumbers;
    for (int iFrame : listFrames) {
        if (iFrame >= 0)
            listNumbers.append(iFrame + 1);
    }
    std::sort(listNumbers.begin(), listNumbers.end());
    listNumbers.erase(std::unique(listNumbers.begin(), listNumbers.end()), listNumbers.end());
    return listNumbers;
}

QList<quiravelRetrievalRun> retrievalPlan(const quiravelDataEnsemble &ensemble, const quiravelDataRequest &request)
{
    quiravelDataRequest normalised = request;
    QList<quiravelDataIndex> listIndices;
    expandRequest(ensemble, normalised, listIndices);
    QHash<int32_t, quiravelRetrievalRun> byRun;
    for (const quiravelDataIndex &index : listIndices) {
        quiravelRetrievalRun &run = byRun[index.getSequence()];
        run.sequence = index.getSequence();
        run.wanted.insert(index);
        run.frames.append(index.getFrame());
    }
    QList<int32_t> listChannels(normalised.channels.cbegin(), normalised.channels.cend());
    std::sort(listChannels.begin(), listChannels.end());

    QList<quiravelRetrievalRun> plan;
    for (int32_t iSequence : normalised.sequences) {
        auto it = byRun.find(iSequence);
        if (it == byRun.end())
            continue;
        quiravelRetrievalRun run = it.value();
        const quiravelCacheDescription &description = ensemble.sequences.at(iSequence);
        for (int32_t iChannel : listChannels) {
            // The channels were gathered over all runs of the request, so one of them may lie
            // beyond what this run has.
            if (iChannel < description.channels.size())
                run.channelPositions.insert(description.channels.at(iChannel).ChannelName, iChannel);
        }
        // A frame is listed once per channel, so frame 5 in two channels appears twice;
        // std::unique drops neighbouring repeats and needs the sort first.
        std::sort(run.frames.begin(), run.frames.end());
        run.frames.erase(std::unique(run.frames.begin(), run.frames.end()), run.frames.end());
        plan.append(run);
    }
    return plan;
}
