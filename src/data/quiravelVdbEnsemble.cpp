/*
 * Recognises run folders that hold OpenVDB frames and builds for each a cache description like the
 * one a cache's XML file would give. listRunFolder sorts a folder's files, and describeVdbRuns
 * takes all folders together, because its runs must share one voxel transform and one box. It
 * works in stages over a list of candidates: number the frames, read all headers, settle the
 * transform, settle the box, then write descriptions. A candidate that fails a stage gets a
 * refusal text, is skipped by the later ones and ends as a run that is not accepted, with a
 * message.
 */
#include "quiravelVdbEnsemble.h"

#include "data/quiravelDataModel.h"
#include "data/quiravelDataPool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QXmlStreamReader>
#include <numeric>

bool isVdbRun(const quiravelCacheDescription &description)
{
    return description.cacheType == QLatin1String(quiravelVdbCacheType);
}

bool quiravelRunFolder::isVdbRun() const
{
    bool bOk = false;
    const int iNumber = name.toInt(&bOk, 10);
    // The number must be written plainly, so "07" does not count. A single cache description in
    // the folder is enough to make it a cache run, whatever frames lie beside it.
    return bOk && iNumber >= 0 && QString::number(iNumber) == name && !vdbFiles.isEmpty() &&
           cacheDescriptions.isEmpty();
}

bool isCacheDescriptionFile(const QString &sPath)
{
    QFile file(sPath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QXmlStreamReader xml(&file);
    // Only the root element is read, so large files cost little and errors further down go
    // unnoticed. A file that cannot be opened counts as no description.
    return xml.readNextStartElement() && xml.name() == QLatin1String("Autodesk_Cache_File");
}

quiravelRunFolder listRunFolder(const QString &sPath)
{
    quiravelRunFolder folder;
    const QDir dir(sPath);
    folder.path = dir.absolutePath();
    folder.name = dir.dirName();
    const QStringList names =
        dir.entryList({QStringLiteral("*.xml"), QStringLiteral("*.vdb")}, QDir::Files | QDir::Readable, QDir::NoSort);
    // XML names are set aside first because the listing is unsorted: whether the folder has frames
    // is known only after the whole loop.
    QStringList xml;
    for (const QString &sName : names) {
        if (sName.endsWith(QLatin1String(".vdb")))
            folder.vdbFiles.append(sName);
        else
            xml.append(sName);
    }
    // Only a folder with frames needs to know whether its XML files describe caches.
    for (const QString &sName : xml) {
        if (folder.vdbFiles.isEmpty() || isCacheDescriptionFile(dir.filePath(sName)))
            folder.cacheDescriptions.append(sName);
    }
    return folder;
}

const quiravelVdbRun *quiravelVdbRuns::find(const QString &sFolder) const
{
    for (const quiravelVdbRun &run : runs) {
        // Folders are compared as plain text, so the caller must pass the path in the form
        // listRunFolder stored it. The pointer refers into runs and ends with it or with a change
        // to that list.
        if (run.folder == sFolder)
            return &run;
    }
    return nullptr;
}

namespace {

struct Frame
{
    int64_t number = 0;
    QString path;
    quiravelVdbFrameHeader header;
};

// One folder on its way to a run.
struct Candidate
{
    // A non-empty refusal marks the candidate as out; each later stage tests it before using the
    // other fields.
    QString folder;
    QString name;
    QList<Frame> frames; // ascending frame numbers
    // The grid of frame numbers that the file names give, readable or not: a damaged frame
    // is a missing one and moves no other.
    int64_t first = 0, last = 0, step = 0;
    QString refusal;
    quiravelVdbBox box;  // its frames' active voxels
};

QString sizeText(const quiravelVdbBox &box)
{
    const std::array<int64_t, 3> s = box.size();
    return QStringLiteral("%1x%2x%3").arg(s[0]).arg(s[1]).arg(s[2]);
}

// Why a box cannot be the ensemble's; empty when it can.
QString boxRefusal(const quiravelVdbBox &box, int64_t iBudgetBytes)
{
    // The voxel limit is tested first and holds even without a budget; a negative budget means
    // there is no memory limit.
    const uint64_t iVoxels = box.voxels();
    if (iVoxels > quiravelMaxVolumeVoxels)
        return QStringLiteral("the box %1 (%2) has more voxels than a volume can have (%3)")
            .arg(box.text(), sizeText(box))
            .arg(quiravelMaxVolumeVoxels);
    // The product is formed in 128 bits so that it cannot wrap and slip under the budget.
    const unsigned __int128 iBytes = (unsigned __int128)iVoxels * sizeof(float) * quiravelPinnedMinimumSlots;
    if (iBudgetBytes >= 0 && iBytes > (unsigned __int128)iBudgetBytes)
        return QStringLiteral("the box %1 (%2) needs %3 MiB for the %4 volumes the program holds at least, more "
                              "than the memory budget of %5 MiB")
            .arg(box.text(), sizeText(box))
            .arg(uint64_t(iBytes >> 20))
            .arg(quiravelPinnedMinimumSlots)
            .arg(iBudgetBytes >> 20);
    return QString();
}

} // namespace

quiravelVdbRuns describeVdbRuns(const QList<quiravelRunFolder> &folders, const quiravelVdbSettings &settings,
                                const quiravelVdbRamps &ramps, const quiravelRunTable &table, int64_t iBudgetBytes)
{
    // The result holds one run per folder, in the order of the folders, refused ones included.
    quiravelVdbRuns result;
    QList<Candidate> candidates;
    QStringList paths;
    for (const quiravelRunFolder &folder : folders) {
        Candidate c;
        c.folder = folder.path;
        c.name = folder.name;
        // The map keeps the numbers sorted, which gives the first and last number directly and the
        // frames in ascending order.
        QMap<int64_t, QString> byNumber;
        for (const QString &sName : folder.vdbFiles) {
            const QString sPath = QDir(folder.path).filePath(sName);
            const int64_t iNumber = vdbFrameNumber(sName);
            if (iNumber < 0) {
                result.messages.append(QStringLiteral("VDB FRAME SKIPPED: %1: its name holds no frame number").arg(sPath));
                continue;
            }
            const auto it = byNumber.constFind(iNumber);
            if (it != byNumber.cend()) {
                // Two files with one number leave open which is the frame, so the whole folder is
                // refused. It then adds no frames and no paths to the header reading.
                c.refusal = QStringLiteral("%1 and %2 are both frame %3").arg(it.value(), sName).arg(iNumber);
                break;
            }
            byNumber.insert(iNumber, sName);
        }
        if (c.refusal.isEmpty() && !byNumber.isEmpty()) {
            c.first = byNumber.firstKey();
            c.last = byNumber.lastKey();
            for (auto it = byNumber.cbegin(); it != byNumber.cend(); ++it)
                c.step = std::gcd(c.step, it.key() - c.first);
            if (c.step == 0)
                c.step = 1;
            for (auto it = byNumber.cbegin(); it != byNumber.cend(); ++it) {
                c.frames.append({it.key(), QDir(folder.path).filePath(it.value()), {}});
                // The paths of all candidates go into one flat list, in exactly the order in which
                // the headers are handed back out below.
                paths.append(c.frames.last().path);
            }
        }
        candidates.append(c);
    }

    // Every header at once: the walk's cost is the files', spread over the cores.
    const QList<quiravelVdbFrameHeader> headers = readVdbFrameHeaders(paths, settings.gridName);
    qsizetype iHeader = 0;
    for (Candidate &c : candidates) {
        QList<Frame> readable;
        for (Frame &frame : c.frames) {
            // One header is taken for each frame before any test; skipping the increment for an
            // unreadable one would give all later frames a wrong header.
            frame.header = headers.at(iHeader++);
            if (!frame.header.ok()) {
                result.messages.append(QStringLiteral("VDB FRAME SKIPPED: %1: %2").arg(frame.path, frame.header.error));
                continue;
            }
            if (frame.header.empty)
                result.messages.append(QStringLiteral("VDB FRAME EMPTY: %1: grid \"%2\" has no active voxel; the frame "
                                                      "reads as its background")
                                           .arg(frame.path, frame.header.gridName));
            readable.append(frame);
        }
        // Only the list shrinks; first, last and step keep the values from the file names.
        c.frames = readable;
        if (c.refusal.isEmpty() && c.frames.isEmpty())
            c.refusal = QStringLiteral("it holds no readable frame");
    }

    // One transform for all: the one most runs have (of equal counts the first in the walk),
    // so that a single odd run does not refuse the others. A run whose frames differ from it, or
    // among themselves, would be compared voxel by voxel at other places.
    QList<const Frame *> shapes; // a frame of each transform found, in walk order
    QList<int> shapeRuns;
    for (const Candidate &c : candidates) {
        if (!c.refusal.isEmpty())
            continue;
        qsizetype k = 0;
        // A run is counted by the transform of its first readable frame; its other frames are
        // compared in the next loop.
        while (k < shapes.size() && !sameVdbTransform(shapes[k]->header.transform, c.frames.first().header.transform))
            ++k;
        if (k == shapes.size()) {
            shapes.append(&c.frames.first());
            shapeRuns.append(0);
        }
        ++shapeRuns[k];
    }
    // Stays null only when every candidate is already refused, and then the loop that uses it
    // skips them all.
    const Frame *pReference = nullptr;
    int iMost = 0;
    for (qsizetype k = 0; k < shapes.size(); ++k) {
        // The strict comparison keeps the earlier transform on a tie: counts of 2, 3 and 3 pick
        // the second.
        if (shapeRuns[k] > iMost) {
            iMost = shapeRuns[k];
            pReference = shapes[k];
        }
    }
    int iRuns = 0;
    for (int n : shapeRuns)
        iRuns += n;
    for (Candidate &c : candidates) {
        if (!c.refusal.isEmpty())
            continue;
        for (const Frame &frame : c.frames) {
            // Every frame is checked, the first included, so this catches both a run that differs
            // as a whole and one that changes partway.
            if (!sameVdbTransform(frame.header.transform, pReference->header.transform)) {
                c.refusal = QStringLiteral("%1 has %2, but %3 of %4 runs have %5, as %6 has")
                                .arg(frame.path, describeVdbTransform(frame.header.transform))
                                .arg(iMost)
                                .arg(iRuns)
                                .arg(describeVdbTransform(pReference->header.transform), pReference->path);
                break;
            }
        }
        if (!c.refusal.isEmpty())
            continue;
        // Times are stored in 32 bits. At 250 per frame, frame 8589934 still fits with 2147483500,
        // while 8589935 gives 2147483750 and is refused. As last is the highest number, the casts
        // of start and end time below rely on this test.
        if (c.last * settings.timePerFrame > INT32_MAX) {
            c.refusal = QStringLiteral("frame %1 at %2 per frame has a time beyond %3")
                            .arg(c.last)
                            .arg(settings.timePerFrame)
                            .arg(INT32_MAX);
            continue;
        }
        for (const Frame &frame : c.frames)
            c.box = c.box.united(frame.header.activeBox);
    }

    // One box for all: the settings' or the union of the accepted runs' voxels, within the budget.
    QString sAllRefused;
    if (!settings.box.isEmpty()) {
        result.box = settings.box;
        const QString sWhy = boxRefusal(result.box, iBudgetBytes);
        // A fixed box is the same for every run, so if it is too large no run can be accepted.
        if (!sWhy.isEmpty())
            sAllRefused = QStringLiteral("the settings' VdbBox: ") + sWhy;
    } else {
        for (Candidate &c : candidates) {
            if (!c.refusal.isEmpty())
                continue;
            // The box grows run by run. A run that would push it over a limit is refused alone and
            // the box stays as it was, so a later, smaller run can still join; the order of the
            // folders decides who gets in.
            const quiravelVdbBox united = result.box.united(c.box);
            const QString sWhy = boxRefusal(united, iBudgetBytes);
            if (sWhy.isEmpty())
                result.box = united;
            else
                c.refusal = QStringLiteral("its frames' active voxels span %1; with them %2").arg(c.box.text(), sWhy);
        }
        bool bAny = false;
        for (const Candidate &c : candidates)
            bAny = bAny || c.refusal.isEmpty();
        // This message is only for runs that passed everything else; if each was refused for its
        // own reason, those reasons are enough.
        if (bAny && result.box.isEmpty())
            sAllRefused = QStringLiteral("no frame has an active voxel and the settings give no VdbBox");
    }
    if (!sAllRefused.isEmpty()) {
        result.messages.append(QStringLiteral("VDB RUNS REFUSED: ") + sAllRefused);
        result.box = quiravelVdbBox();
    }

    bool bTableMissingSaid = false;
    const std::array<int64_t, 3> size = result.box.size();
    for (const Candidate &c : candidates) {
        quiravelVdbRun run;
        run.folder = c.folder;
        // A run with its own refusal is named here even when all are refused; the others are
        // covered by the common message. Either way the entry stays, with its folder but no
        // description.
        if (!c.refusal.isEmpty() || !sAllRefused.isEmpty()) {
            if (!c.refusal.isEmpty())
                result.messages.append(QStringLiteral("VDB RUN REFUSED: %1: %2").arg(c.folder, c.refusal));
            result.runs.append(run);
            continue;
        }
        run.accepted = true;
        quiravelCacheDescription &d = run.description;
        const int64_t iFirst = c.first, iStep = c.step;
        // Such a run has no XML file, so the path of its first readable frame takes that place.
        d.xmlPath = c.frames.first().path;
        const QString sStem = vdbFrameStem(QFileInfo(d.xmlPath).fileName());
        // Unique within a load: two runs of one base name would be taken for one run.
        d.baseName = (sStem.isEmpty() ? QStringLiteral("frames") : sStem) + QLatin1Char('_') + c.name;
        d.cacheType = QString::fromLatin1(quiravelVdbCacheType);
        d.cacheFormat = QStringLiteral("vdb");
        d.startTime = int32_t(iFirst * settings.timePerFrame);
        d.endTime = int32_t(c.last * settings.timePerFrame);
        // One frame of the description is one step of the file numbers: numbers 10, 20 and 40 at
        // 250 give a start time of 2500 and 2500 per frame.
        d.timePerFrame = uint32_t(iStep * settings.timePerFrame);
        d.resolutionW = uint32_t(size[0]);
        d.resolutionH = uint32_t(size[1]);
        d.resolutionD = uint32_t(size[2]);
        d.originX = result.box.min[0];
        d.originY = result.box.min[1];
        d.originZ = result.box.min[2];
        d.densityScale = settings.densityScale;
        d.opacityInputBias = settings.opacityInputBias;
        d.colorRamp = ramps.colorRamp;
        d.incandescenceRamp = ramps.incandescenceRamp;
        d.opacityRamp = ramps.opacityRamp;
        quiravelCacheChannel channel;
        // The reader passes the channel name on as the name of the grid to read, so it must be the
        // configured grid name.
        channel.ChannelName = settings.gridName;
        channel.ChannelType = QStringLiteral("FloatArray");
        channel.ChannelInterpretation = settings.gridName;
        channel.SamplingType = QStringLiteral("Regular");
        channel.SamplingRate = int32_t(d.timePerFrame);
        channel.StartTime = d.startTime;
        channel.EndTime = d.endTime;
        d.channels.append(channel);
        for (const Frame &frame : c.frames) {
            d.dataFiles.append(frame.path);
            // Frames are stored as indexes on the run's grid, so a gap stays a gap: 10, 20 and 40
            // become 0, 1 and 3. quiravelVdbDataFile turns index 3 back into 3 x 2500 + 2500 =
            // 10000, which is 40 x 250.
            d.dataFileFrames.append(int32_t((frame.number - iFirst) / iStep));
        }
        bool bOk = false;
        const int iRun = c.name.toInt(&bOk, 10);
        // Missing parameters do not refuse a run; it is kept without extra values. The missing
        // table is told once, a missing row for each run it concerns.
        if (!table.exists) {
            if (!bTableMissingSaid)
                result.messages.append(QStringLiteral("RUN TABLE MISSING: %1: the runs written as OpenVDB frames have no "
                                                      "parameters")
                                           .arg(table.path));
            bTableMissingSaid = true;
        } else if (!table.hasRun(iRun)) {
            result.messages.append(QStringLiteral("RUN TABLE: %1: no row for run %2").arg(table.path).arg(iRun));
        } else {
            d.extraValues = table.rows.value(iRun);
        }
        result.runs.append(run);
    }
    // The table's own problems go in front of the messages about runs, and are left out when there
    // is no run to which they could matter.
    if (table.exists && !result.runs.isEmpty())
        result.messages = table.problems + result.messages;
    return result;
}
