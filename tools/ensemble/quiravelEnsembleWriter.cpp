/*
 * Writes a synthetic ensemble of fluid simulation runs as a project folder with one numbered
 * subfolder per run. Command line options fill a quiravelEnsembleSpec, and writeEnsemble checks
 * it, writes the project-wide files and then hands the runs to a thread pool. For each frame a run
 * turns its parameters into a few Gaussian blobs, and those same blobs feed both the voxel volumes
 * and the camera images, so the two agree. The parameters depend on nothing but the seed and the
 * run number, so they can be computed again wherever they are needed without sharing state between
 * threads. The folder times are set last, because writing into a folder would change them.
 */
#include "quiravelEnsembleWriter.h"

#include "quiravelChunkWriter.h"
#include "quiravelVdbWriter.h"

#include <QAtomicInt>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSaveFile>
#include <QThreadPool>
#include <QXmlStreamWriter>
#include <QtConcurrent>
#include <cmath>
#include <functional>
#include <gif_lib.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Angle between neighbouring rotation cameras. The folder list, the image renderer and the project
// settings all use this value, so the number in a folder name times this step is the angle drawn.
constexpr int kRotationDegrees = 90;
// Prefix of each "extra" entry in a cache description, as in "fluidShape1.resolutionW=64".
const char *const kNode = "fluidShape1";

// Steps the state by a fixed odd constant and returns a scrambled copy of it. The caller's state
// changes with each call, so the order of calls decides which value goes where. The unsigned
// arithmetic wraps on overflow, which the mixing relies on.
quint64 splitMix(quint64 &state)
{
    quint64 z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53. The result can be
// 0 but never reaches 1.
double uniform(quint64 &state) { return double(splitMix(state) >> 11) / double(1ull << 53); }

// Leaves iValue untouched when the text is not an integer, does not fit an int or lies below the
// minimum, so a default in the target survives a failed parse.
bool parseInt(const QString &sText, int iMinimum, int &iValue)
{
    bool bOk = false;
    const int v = sText.toInt(&bOk);
    if (!bOk || v < iMinimum)
        return false;
    iValue = v;
    return true;
}

// Camera folders of a run when image sequences are written.
QStringList cameraFolders()
{
    QStringList folders{QStringLiteral("perspective"), QStringLiteral("vc_front"), QStringLiteral("vc_side"),
                        QStringLiteral("vc_top")};
    // With a step of 90 degrees this adds rotation_0 to rotation_3; a fourth step would be 360
    // degrees and show the first view again.
    for (int s = 0; s * kRotationDegrees < 360; ++s)
        folders.append(QStringLiteral("rotation_%1").arg(s));
    return folders;
}

// An XML file with one root element whose content the callback writes; replaced only when complete.
bool writeXmlFile(const QString &sPath, const QString &sRoot, const std::function<void(QXmlStreamWriter &)> &content)
{
    QSaveFile file(sPath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QXmlStreamWriter xml(&file);
    xml.setAutoFormatting(true);
    xml.writeStartDocument();
    xml.writeStartElement(sRoot);
    content(xml);
    xml.writeEndElement();
    xml.writeEndDocument();
    // The commit is what moves the finished file to its final name. After a write error it is
    // skipped, and QSaveFile then drops its temporary file and leaves an existing target as it
    // was.
    return !xml.hasError() && file.commit();
}

// The run table, the cache descriptions and the project settings all take their keys from here, so
// the names match. Any index other than 0 gives the second key.
QString sampledValueExtraKey(int i) { return i == 0 ? QStringLiteral("viscosity") : QStringLiteral("buoyancy"); }

// The volumes and images of a run without a cache: one OpenVDB file per frame holding a grid per
// channel, named by the frame's number (its time over the time per frame).
bool writeVdbRun(const quiravelEnsembleSpec &spec, int iRun, const QString &sRunDir, QString &sError)
{
    // These are the same values that writeRunTableFile puts into this run's row, since both
    // compute them from the seed and run number.
    const quiravelRunParameters parameters = runParameters(spec.seed, iRun);
    // The cast comes first so that the whole product is computed in 64 bits.
    const qint64 iVoxels = qint64(spec.width) * spec.height * spec.depth;
    // One buffer per channel, each detached before its address is kept.
    QVector<QVector<float>> volumes;
    // The grids hold raw addresses into the volumes. Growing the outer vector moves the inner
    // vectors but not their heap blocks, so the addresses stay valid. Copying volumes later would
    // make the next data() call detach to a new block, and the grids would go on pointing at the
    // old one.
    QList<quiravelVdbGridVoxels> grids;
    for (int c = 0; c < spec.channels; ++c) {
        volumes.append(QVector<float>(iVoxels));
        grids.append({vdbGridName(c), volumes[c].data()});
    }
    // The longest side of the volume spans one unit: 64 x 128 x 64 voxels give a voxel size of
    // 1/128.
    const double dVoxelSize = 1.0 / std::max({spec.width, spec.height, spec.depth});
    const QStringList cameras = spec.images ? cameraFolders() : QStringList();
    // Twice the longest side, held between 64 and 256 pixels: a side of 20 gives 64, 100 gives 200
    // and 200 gives 256.
    const int iImageSize = qBound(64, 2 * std::max({spec.width, spec.height, spec.depth}), 256);
    QVector<QList<QByteArray>> images(cameras.size());
    for (int f = 0; f < spec.frames; ++f) {
        // A missing frame leaves a gap in the file numbers and is also left out of the animations,
        // while the frames after it keep their own time and progress.
        if (spec.missingFrames.contains(f))
            continue;
        // Runs from 0 at the first frame to 1 at the last; with 5 frames, frame 1 is at 0.25. A
        // single frame stays at 0, which avoids dividing by zero.
        const double dProgress = spec.frames > 1 ? double(f) / double(spec.frames - 1) : 0.0;
        const QList<quiravelBlob> blobs = runBlobs(parameters, dProgress);
        for (int c = 0; c < spec.channels; ++c)
            synthesizeVolume(blobs, c, spec.width, spec.height, spec.depth, volumes[c].data());
        // With a start time of 500 and 250 per frame, frame 3 gets (500 + 750) / 250 = 5. The
        // division leaves no remainder because writeEnsemble accepts only a start time that is a
        // multiple of the step for this format.
        const qint64 iNumber = (qint64(spec.startTime) + qint64(f) * spec.timePerFrame) / spec.timePerFrame;
        // The file is named after channel 0 but holds the grids of all channels, for example
        // density.0005.vdb.
        if (!writeVdbFrameFile(QDir(sRunDir).filePath(vdbFrameFileName(0, iNumber)), grids, spec.width, spec.height,
                               spec.depth, dVoxelSize, sError))
            return false;
        for (qsizetype k = 0; k < cameras.size(); ++k)
            images[k].append(renderBlobImage(blobs, cameras[k], kRotationDegrees, iImageSize));
    }
    for (qsizetype k = 0; k < cameras.size(); ++k) {
        const QString sFolder = QDir(sRunDir).filePath(QStringLiteral("images/") + cameras[k]);
        if (!QDir().mkpath(sFolder) ||
            !writeAnimationGif(QDir(sFolder).filePath(QStringLiteral("animation.gif")), images[k], iImageSize,
                               iImageSize, 8)) {
            sError = QStringLiteral("cannot write the images of run %1").arg(iRun);
            return false;
        }
    }
    return true;
}

// The runs' parameters where a cache description would hold them, as it writes them.
bool writeRunTableFile(const QString &sPath, const quiravelEnsembleSpec &spec)
{
    QByteArray text = QStringLiteral("run,%1,%2\n").arg(sampledValueExtraKey(0), sampledValueExtraKey(1)).toUtf8();
    for (int r = 0; r < spec.runs; ++r) {
        const quiravelRunParameters parameters = runParameters(spec.seed, r);
        text += QStringLiteral("%1,%2,%3\n")
                    .arg(r)
                    .arg(QString::number(parameters.viscosity, 'g', 9), QString::number(parameters.buoyancy, 'g', 9))
                    .toUtf8();
    }
    QSaveFile file(sPath);
    // The chain stops at the first failure, so a short write is never committed over an existing
    // table.
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
}

// Runs on a pool thread. It reads the shared spec, writes only below its own run folder and
// reports through the sError of its own task, so it needs no lock. It stops at the first failure
// and leaves behind what it has already written.
bool writeRun(const quiravelEnsembleSpec &spec, int iRun, QString &sError)
{
    const QString sRunDir = QDir(spec.outDir).filePath(QString::number(iRun));
    if (!QDir().mkpath(sRunDir)) {
        sError = QStringLiteral("cannot create %1").arg(sRunDir);
        return false;
    }
    const quiravelRunParameters parameters = runParameters(spec.seed, iRun);
    const QString sBase = runBaseName(iRun);
    // Time of the last frame itself, not one step past it: 10 frames from 0 at 250 per frame end
    // at 2250.
    const qint32 iEndTime = spec.startTime + (spec.frames - 1) * spec.timePerFrame;

    if (spec.format == quiravelEnsembleFormat::Vdb)
        return writeVdbRun(spec, iRun, sRunDir, sError);

    quiravelRunDescription description;
    description.baseName = sBase;
    description.cacheType =
        spec.layout == quiravelCacheLayout::OneFile ? QStringLiteral("OneFile") : QStringLiteral("OneFilePerFrame");
    description.startTime = spec.startTime;
    description.endTime = iEndTime;
    description.timePerFrame = static_cast<quint32>(spec.timePerFrame);
    description.width = spec.width;
    description.height = spec.height;
    description.depth = spec.depth;
    // A claim changes only the size in the description; the voxel data below still has the size
    // from the spec. When several claims name the same run, the last one wins.
    for (const quiravelEnsembleSpec::DescribedSize &claim : spec.describedSizes) {
        if (claim.run == iRun) {
            description.width = claim.width;
            description.height = claim.height;
            description.depth = claim.depth;
        }
    }
    // The cache channels below take their names from this list, so it has to be filled first. That
    // keeps the names in the description and in the cache data identical.
    for (int c = 0; c < spec.channels; ++c)
        description.channelNames.append(channelName(sBase, c));
    description.extras = {{sampledValueExtraKey(0), parameters.viscosity}, {sampledValueExtraKey(1), parameters.buoyancy}};
    if (!writeCacheDescriptionFile(QDir(sRunDir).filePath(sBase + QStringLiteral(".xml")), description)) {
        sError = QStringLiteral("cannot write the description of run %1").arg(iRun);
        return false;
    }

    const qint64 iVoxels = qint64(spec.width) * spec.height * spec.depth;
    // One buffer per channel, each detached before its address is kept.
    QVector<QVector<float>> volumes;
    QList<quiravelFrameChannel> channels;
    for (int c = 0; c < spec.channels; ++c) {
        volumes.append(QVector<float>(iVoxels));
        channels.append({description.channelNames[c].toUtf8(), volumes[c].data(), iVoxels});
    }

    // The file object and its writer exist for both layouts, but the file is opened only for the
    // single-file layout, so the other one creates no stray file. The file is declared before the
    // writer that points to it and therefore outlives it.
    QFile oneFile(QDir(sRunDir).filePath(oneFileCacheName(sBase)));
    quiravelChunkWriter oneWriter(&oneFile);
    if (spec.layout == quiravelCacheLayout::OneFile) {
        if (!oneFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            sError = QStringLiteral("cannot write %1").arg(oneFile.fileName());
            return false;
        }
        // The header of the single file covers the whole time range, while a file per frame below
        // gets the same time as start and end.
        writeCacheHeader(oneWriter, "0.1", spec.startTime, iEndTime);
    }

    const QStringList cameras = spec.images ? cameraFolders() : QStringList();
    const int iImageSize = qBound(64, 2 * std::max({spec.width, spec.height, spec.depth}), 256);
    QVector<QList<QByteArray>> images(cameras.size());

    for (int f = 0; f < spec.frames; ++f) {
        if (spec.missingFrames.contains(f))
            continue;
        const double dProgress = spec.frames > 1 ? double(f) / double(spec.frames - 1) : 0.0;
        const QList<quiravelBlob> blobs = runBlobs(parameters, dProgress);
        for (int c = 0; c < spec.channels; ++c)
            synthesizeVolume(blobs, c, spec.width, spec.height, spec.depth, volumes[c].data());
        const qint32 iTime = spec.startTime + f * spec.timePerFrame;
        if (spec.layout == quiravelCacheLayout::OneFile) {
            writeCacheFrame(oneWriter, iTime, channels);
        } else {
            // File numbers count from 1 and follow the frame index, not the number of files
            // written. If frame 2 is missing, the files are Frame1, Frame2, Frame4 and so on.
            QFile frameFile(QDir(sRunDir).filePath(perFrameCacheName(sBase, f + 1)));
            if (!frameFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                sError = QStringLiteral("cannot write %1").arg(frameFile.fileName());
                return false;
            }
            quiravelChunkWriter frameWriter(&frameFile);
            writeCacheHeader(frameWriter, "0.1", iTime, iTime);
            writeCacheFrame(frameWriter, iTime, channels);
            if (!frameWriter.ok()) {
                sError = QStringLiteral("cannot write %1").arg(frameFile.fileName());
                return false;
            }
        }
        for (qsizetype k = 0; k < cameras.size(); ++k)
            images[k].append(renderBlobImage(blobs, cameras[k], kRotationDegrees, iImageSize));
    }
    if (spec.layout == quiravelCacheLayout::OneFile) {
        // Closing flushes what is still buffered, so a write that fails only at this point, such
        // as on a full disk, still shows in error(). Checking before the close would miss it.
        oneFile.close();
        if (!oneWriter.ok() || oneFile.error() != QFileDevice::NoError) {
            sError = QStringLiteral("cannot write %1").arg(oneFile.fileName());
            return false;
        }
    }

    for (qsizetype k = 0; k < cameras.size(); ++k) {
        // Each camera gets its own folder with one animation.gif, shown at 8 hundredths of a
        // second per frame. The images were collected during the frame loop, so they are in frame
        // order.
        const QString sFolder = QDir(sRunDir).filePath(QStringLiteral("images/") + cameras[k]);
        if (!QDir().mkpath(sFolder) ||
            !writeAnimationGif(QDir(sFolder).filePath(QStringLiteral("animation.gif")), images[k], iImageSize,
                               iImageSize, 8)) {
            sError = QStringLiteral("cannot write the images of run %1").arg(iRun);
            return false;
        }
    }
    return true;
}

} // namespace

QString runBaseName(int iRun) { return QStringLiteral("fluidRun%1").arg(iRun); }
QString oneFileCacheName(const QString &sBaseName) { return sBaseName + QStringLiteral(".mc"); }
// Run 0 and file number 1 give fluidRun0Frame1.mc; the number is not padded.
QString perFrameCacheName(const QString &sBaseName, int iFileNumber)
{
    return QStringLiteral("%1Frame%2.mc").arg(sBaseName).arg(iFileNumber);
}
// Channel 0 of run 2 is fluidRun2_density, and from index 3 on the suffix is the number, as in
// fluidRun2_channel3. The underscore matters: the description takes the part after the last one as
// the channel's interpretation, and vdbGridName cuts it off.
QString channelName(const QString &sBaseName, int iChannel)
{
    static const char *const names[] = {"density", "temperature", "fuel"};
    const QString sSuffix = iChannel < 3 ? QString::fromLatin1(names[iChannel]) : QStringLiteral("channel%1").arg(iChannel);
    return sBaseName + QLatin1Char('_') + sSuffix;
}

QString vdbGridName(int iChannel)
{
    // The suffix of the channel's cache name: "density", "temperature", ...
    return channelName(QString(), iChannel).mid(1);
}

QString vdbFrameFileName(int iChannel, qint64 iFrameNumber)
{
    // Pads the number with zeros to four digits: 5 becomes density.0005.vdb, while 12345 keeps its
    // five digits.
    return QStringLiteral("%1.%2.vdb").arg(vdbGridName(iChannel)).arg(iFrameNumber, 4, 10, QLatin1Char('0'));
}

// The same seed and run give the same result on every call, which lets the run writers and the run
// table compute it independently. The draws come from one sequence, so adding, removing or
// reordering one changes the values drawn after it.
quiravelRunParameters runParameters(quint32 iSeed, int iRun)
{
    // The seed fills the upper 32 bits and the run number is spread by a multiplication, so
    // neighbouring runs start from different states.
    quint64 state = (quint64(iSeed) << 32) ^ (quint64(iRun) * 0x100000001B3ull) ^ 0x5DEECE66Dull;
    quiravelRunParameters p;
    // Runs take the three groups in turn: 0, 1, 2, 0 and so on.
    p.group = iRun % 3;
    // Each group has its own band with gaps in between: about 0.05 to 0.28, 0.38 to 0.62 and 0.72
    // to 0.95. All of them lie inside the range 0 to 1 that the project settings state.
    p.viscosity = (p.group + 0.15 + 0.7 * uniform(state)) / 3.0;
    // Lies from 0.5 up to 2, the range written to the project settings; the two have to change
    // together.
    p.buoyancy = 0.5 + 1.5 * uniform(state);
    // Group 0 drifts by -0.22 to -0.28, group 1 not at all and group 2 by 0.22 to 0.28. The middle
    // group still draws its number, so the jitter values come from the same place in the sequence
    // for all groups.
    p.drift = (p.group - 1) * (0.22 + 0.06 * uniform(state));
    for (double &j : p.jitter)
        j = uniform(state) * 2.0 - 1.0;
    return p;
}

// Gives one large blob and two small ones circling it, in coordinates where the volume spans 0 to
// 1 on each axis. The time t is the progress of the run from 0 to 1, not a cache time.
QList<quiravelBlob> runBlobs(const quiravelRunParameters &p, double t)
{
    // All runs start from one source and change slowly, so that states of one group at
    // different times stay closer to each other than the groups are (the clustering radius is
    // the median of all distances). A little past the middle the outer groups break away
    // sideways from one frame to the next and then drift on slowly: a break spread over
    // several frames would leave in-between states that chain the groups together again.
    const double tSplit = 0.55;
    // Jumps from 0 to 0.85 at t = 0.55 and then climbs to 1 at the end. With a drift of 0.25 the
    // sideways position goes from 0.5 straight to about 0.71 and ends at 0.75.
    const double split = t < tSplit ? 0.0 : 0.85 + 0.15 * (t - tSplit) / (1.0 - tSplit);
    // Buoyancy is centred on 1.25 and divided by half its range, so the last term lies between
    // -0.04 and 0.04 times t. At the end of a run the height is between 0.48 and 0.56.
    const double rise = 0.4 + 0.12 * t + 0.04 * (p.buoyancy - 1.25) / 0.75 * t;
    const double side = 0.5 + p.drift * split;
    // The radius starts at 0.09 in all runs and grows more slowly with higher viscosity: by the
    // end to about 0.125 for a viscosity of 0.05 and 0.112 for 0.95. It has to stay above zero
    // because the volumes and images divide by it.
    const double growth = 0.09 + 0.03 * t * (1.2 - 0.5 * p.viscosity);
    const double swirl = 4.0 * t + p.jitter[0];
    QList<quiravelBlob> blobs;
    blobs.append({side + 0.01 * p.jitter[1], rise, 0.5 + 0.01 * p.jitter[2], growth, 1.0});
    // The two small blobs sit half a turn apart, in the plane of x and z and slightly below the
    // large one. Their orbit widens from 0.05 to 0.08 during the run.
    for (int k = 0; k < 2; ++k) {
        const double angle = swirl + k * M_PI;
        const double orbit = 0.05 + 0.03 * t;
        blobs.append({side + orbit * std::cos(angle), rise - 0.04, 0.5 + orbit * std::sin(angle),
                      0.6 * growth, 0.35 + 0.05 * p.jitter[3]});
    }
    return blobs;
}

// Overwrites the whole buffer, which must hold width x height x depth floats. x varies fastest,
// then y, then z. Cost stays low because the exponentials are computed once per axis position
// instead of once per voxel.
void synthesizeVolume(const QList<quiravelBlob> &blobs, int iChannel, int iWidth, int iHeight, int iDepth,
                      float *pVoxels)
{
    // Gaussian blobs are separable: one table per axis and blob, then products.
    const qsizetype n = blobs.size();
    QVector<float> ax(n * iWidth), ay(n * iHeight), az(n * iDepth);
    auto axis = [](QVector<float> &table, qsizetype b, int iSize, double centre, double radius, double amplitude) {
        for (int i = 0; i < iSize; ++i) {
            // Samples at voxel centres: a side of 4 voxels gives 0.125, 0.375, 0.625 and 0.875.
            // Each axis is scaled by its own size, so in a 64 x 128 x 64 volume a blob covers
            // twice as many voxels in height as in width.
            const double d = ((i + 0.5) / iSize - centre) / radius;
            table[b * iSize + i] = static_cast<float>(amplitude * std::exp(-d * d));
        }
    };
    for (qsizetype b = 0; b < n; ++b) {
        // The amplitude goes into the x table alone; with it in the other tables too, the product
        // would contain it more than once.
        axis(ax, b, iWidth, blobs[b].x, blobs[b].radius, blobs[b].amplitude);
        axis(ay, b, iHeight, blobs[b].y, blobs[b].radius, 1.0);
        axis(az, b, iDepth, blobs[b].z, blobs[b].radius, 1.0);
    }
    QVector<float> row(iWidth);
    for (int z = 0; z < iDepth; ++z) {
        for (int y = 0; y < iHeight; ++y) {
            std::fill(row.begin(), row.end(), 0.0f);
            for (qsizetype b = 0; b < n; ++b) {
                const float w = ay[b * iHeight + y] * az[b * iDepth + z];
                // The x factors are at most the blob's amplitude, so a row this faint adds next to
                // nothing and its inner loop can be skipped.
                if (w < 1e-6f)
                    continue;
                const float *pX = ax.constData() + b * iWidth;
                for (int x = 0; x < iWidth; ++x)
                    row[x] += w * pX[x];
            }
            // For a width of 4 and a height of 3, the row y = 2 of slice z = 1 starts at (1 * 3 +
            // 2) * 4 = 20.
            float *pOut = pVoxels + (qint64(z) * iHeight + y) * iWidth;
            for (int x = 0; x < iWidth; ++x) {
                // Overlapping blobs can add up to more than 1, so the sum is capped before the
                // channels are derived from it.
                const float v = std::min(row[x], 1.0f);
                // The channels are variations of one field: for v = 0.5, channel 0 holds 0.5,
                // channel 1 holds 0.25, channel 2 holds 0.25 and channel 3 about 0.17. Channel 0
                // is handled first, so the division never sees a zero.
                pOut[x] = iChannel == 0 ? v : iChannel == 1 ? v * v : v / float(iChannel);
            }
        }
    }
}

bool writeCacheDescriptionFile(const QString &sPath, const quiravelRunDescription &d)
{
    return writeXmlFile(sPath, QStringLiteral("Autodesk_Cache_File"), [&](QXmlStreamWriter &xml) {
        xml.writeEmptyElement(QStringLiteral("cacheType"));
        xml.writeAttribute(QStringLiteral("Type"), d.cacheType);
        xml.writeAttribute(QStringLiteral("Format"), QStringLiteral("mcc"));
        xml.writeEmptyElement(QStringLiteral("time"));
        // Start and end are joined by a plain hyphen, as in "0-2250", so a negative start would be
        // ambiguous; writeEnsemble refuses one.
        xml.writeAttribute(QStringLiteral("Range"), QStringLiteral("%1-%2").arg(d.startTime).arg(d.endTime));
        xml.writeEmptyElement(QStringLiteral("cacheTimePerFrame"));
        xml.writeAttribute(QStringLiteral("TimePerFrame"), QString::number(d.timePerFrame));
        xml.writeEmptyElement(QStringLiteral("cacheVersion"));
        xml.writeAttribute(QStringLiteral("Version"), QStringLiteral("2.0"));

        const QString sNode = QString::fromLatin1(kNode);
        auto extra = [&](const QString &sEntry) { xml.writeTextElement(QStringLiteral("extra"), sEntry); };
        auto value = [&](const QString &sKey, double dValue) {
            extra(QStringLiteral("%1.%2=%3").arg(sNode, sKey, QString::number(dValue, 'g', 9)));
        };
        // Plain integers: large claims must read back as they were written.
        auto integer = [&](const QString &sKey, qint64 iValue) {
            // The number format of value() keeps nine significant digits and would turn
            // 12345678901 into 1.23456789e+10.
            extra(QStringLiteral("%1.%2=%3").arg(sNode, sKey).arg(iValue));
        };
        integer(QStringLiteral("resolutionW"), d.width);
        integer(QStringLiteral("resolutionH"), d.height);
        integer(QStringLiteral("resolutionD"), d.depth);
        value(QStringLiteral("densityScale"), 1.0);
        value(QStringLiteral("opacityInputBias"), 0.0);
        value(QStringLiteral("colorInputBias"), 0.0);
        value(QStringLiteral("incandescenceInputBias"), 0.0);
        value(QStringLiteral("temperatureScale"), 1.0);
        value(QStringLiteral("fuelScale"), 1.0);
        value(QStringLiteral("transparencyR"), 0.25);
        value(QStringLiteral("transparencyG"), 0.25);
        value(QStringLiteral("transparencyB"), 0.25);
        for (const auto &e : d.extras)
            value(e.first, e.second);

        // Builds entries such as "fluidShape1.opacity[1].opacity_Position=0.15". The ramp name
        // fills both places marked %2, and the index tells which entries belong to the same ramp
        // point.
        auto ramp = [&](const QString &sRamp, int i, const QString &sSub, double dValue) {
            extra(QStringLiteral("%1.%2[%3].%2_%4=%5").arg(sNode, sRamp).arg(i).arg(sSub, QString::number(dValue, 'g', 9)));
        };
        // Opacity rises smoothly; incandescence goes from black through red and orange to pale yellow.
        const double opacity[][2] = {{0.0, 0.0}, {0.15, 0.05}, {1.0, 0.9}};
        // The count has to match the rows of the table above, each of which is a position and its
        // opacity.
        for (int i = 0; i < 3; ++i) {
            ramp(QStringLiteral("opacity"), i, QStringLiteral("Position"), opacity[i][0]);
            ramp(QStringLiteral("opacity"), i, QStringLiteral("FloatValue"), opacity[i][1]);
            ramp(QStringLiteral("opacity"), i, QStringLiteral("Interp"), 1);
        }
        // Each row is a position followed by red, green and blue, from 0 to 1.
        const double fire[][4] = {{0.0, 0, 0, 0}, {0.3, 0.8, 0.1, 0.0}, {0.6, 1.0, 0.55, 0.05}, {1.0, 1.0, 0.95, 0.6}};
        for (int i = 0; i < 4; ++i) {
            ramp(QStringLiteral("incandescence"), i, QStringLiteral("Position"), fire[i][0]);
            ramp(QStringLiteral("incandescence"), i, QStringLiteral("ColorR"), fire[i][1]);
            ramp(QStringLiteral("incandescence"), i, QStringLiteral("ColorG"), fire[i][2]);
            ramp(QStringLiteral("incandescence"), i, QStringLiteral("ColorB"), fire[i][3]);
            ramp(QStringLiteral("incandescence"), i, QStringLiteral("Interp"), 2);
        }
        ramp(QStringLiteral("color"), 0, QStringLiteral("Position"), 0.0);
        ramp(QStringLiteral("color"), 0, QStringLiteral("ColorR"), 0.5);
        ramp(QStringLiteral("color"), 0, QStringLiteral("ColorG"), 0.5);
        ramp(QStringLiteral("color"), 0, QStringLiteral("ColorB"), 0.5);
        ramp(QStringLiteral("color"), 0, QStringLiteral("Interp"), 1);

        xml.writeStartElement(QStringLiteral("Channels"));
        for (int c = 0; c < d.channelNames.size(); ++c) {
            xml.writeEmptyElement(QStringLiteral("channel%1").arg(c));
            xml.writeAttribute(QStringLiteral("ChannelName"), d.channelNames[c]);
            xml.writeAttribute(QStringLiteral("ChannelType"), QStringLiteral("FloatArray"));
            // Takes the text after the last underscore, so fluidRun0_density is described as
            // density.
            xml.writeAttribute(QStringLiteral("ChannelInterpretation"), d.channelNames[c].section(QLatin1Char('_'), -1));
            xml.writeAttribute(QStringLiteral("SamplingType"), QStringLiteral("Regular"));
            xml.writeAttribute(QStringLiteral("SamplingRate"), QString::number(d.timePerFrame));
            xml.writeAttribute(QStringLiteral("StartTime"), QString::number(d.startTime));
            xml.writeAttribute(QStringLiteral("EndTime"), QString::number(d.endTime));
        }
        xml.writeEndElement();
    });
}

bool writeProjectSettingsFile(const QString &sPath, const quiravelProjectSettings &s)
{
    return writeXmlFile(sPath, QStringLiteral("QuiravelProject"), [&](QXmlStreamWriter &xml) {
        xml.writeStartElement(QStringLiteral("GlobalSettings"));
        auto flag = [](bool b) { return b ? QStringLiteral("1") : QStringLiteral("0"); };
        xml.writeTextElement(QStringLiteral("Samples"), QString::number(s.samples));
        xml.writeTextElement(QStringLiteral("NumberOfFrames"), QString::number(s.frames));
        xml.writeTextElement(QStringLiteral("ImageView"), flag(s.imageView));
        xml.writeTextElement(QStringLiteral("PerspectiveCamera"), flag(s.perspectiveCamera));
        xml.writeTextElement(QStringLiteral("ViewCubeCamera"), flag(s.viewCubeCamera));
        xml.writeTextElement(QStringLiteral("CustomCamera"), s.customCamera);
        xml.writeTextElement(QStringLiteral("RotationCamera"), QString::number(s.rotationCamera));
        // Joins the sampled values with semicolons, so an entry must not contain one itself;
        // commas separate the fields inside an entry.
        xml.writeTextElement(QStringLiteral("SampledValuesNameRange"), s.sampledValues.join(QLatin1Char(';')));
        // The first part of each pair becomes an element name and must therefore be valid as one
        // in XML. The elements follow the fixed ones in list order.
        for (const auto &entry : s.entries)
            xml.writeTextElement(entry.first, entry.second);
        xml.writeEndElement();
    });
}

// Returns iSize * iSize bytes, one palette index per pixel, with the top row first. Camera names
// are matched as text: vc_front and any unknown name take the default view from the front, without
// rotation.
QByteArray renderBlobImage(const QList<quiravelBlob> &blobs, const QString &sCamera, int iRotationDegrees, int iSize)
{
    // Orthographic projection of each blob's centre around the cube's middle; the image of a
    // Gaussian blob is a Gaussian of the same radius.
    double azimuth = 0.0, elevation = 0.0;
    int iAxes = 0; // 0: x right, y up; 1: z right, y up; 2: x right, z down
    if (sCamera == QLatin1String("perspective")) {
        azimuth = 35.0;
        elevation = 25.0;
    } else if (sCamera == QLatin1String("vc_side")) {
        iAxes = 1;
    } else if (sCamera == QLatin1String("vc_top")) {
        iAxes = 2;
    } else if (sCamera.startsWith(QLatin1String("rotation_"))) {
        // Skips the nine characters of "rotation_" and scales the rest: rotation_2 with a step of
        // 90 is drawn at 180 degrees.
        azimuth = sCamera.mid(9).toInt() * iRotationDegrees;
    }
    const double a = azimuth * M_PI / 180.0, e = elevation * M_PI / 180.0;
    // A blob as seen in the image: centre and radius as fractions of the image size, with v
    // growing downwards like the pixel rows.
    struct Spot { double u, v, r, amp; };
    QList<Spot> spots;
    for (const quiravelBlob &b : blobs) {
        // Moves the origin to the middle of the cube so that the rotations turn around it.
        double x = b.x - 0.5, y = b.y - 0.5, z = b.z - 0.5;
        // Turns around the vertical axis first and then tilts the result. zr keeps its value from
        // before the tilt, which has no effect here: depth is used only by the side and top views,
        // and both have zero angles.
        const double xr = x * std::cos(a) + z * std::sin(a);
        const double zr = -x * std::sin(a) + z * std::cos(a);
        const double yr = y * std::cos(e) - zr * std::sin(e);
        x = xr;
        y = yr;
        z = zr;
        // Upward axes are subtracted from 0.5 because rows count downwards. The top view adds z
        // instead, so z grows towards the bottom of the image.
        if (iAxes == 1)
            spots.append({z + 0.5, 0.5 - y, b.radius, b.amplitude});
        else if (iAxes == 2)
            spots.append({x + 0.5, z + 0.5, b.radius, b.amplitude});
        else
            spots.append({x + 0.5, 0.5 - y, b.radius, b.amplitude});
    }
    QByteArray pixels(iSize * iSize, '\0');
    for (int row = 0; row < iSize; ++row) {
        for (int col = 0; col < iSize; ++col) {
            const double u = (col + 0.5) / iSize, v = (row + 0.5) / iSize;
            double sum = 0.0;
            for (const Spot &s : spots) {
                const double du = (u - s.u) / s.r, dv = (v - s.v) / s.r;
                sum += s.amp * std::exp(-(du * du + dv * dv));
            }
            // A sum of 1.6 or more gives the brightest index, and 0.8 gives 128. Values above 127
            // may turn negative as char, but writeAnimationGif reads the bytes as unsigned pixels,
            // which restores them.
            pixels[row * iSize + col] = static_cast<char>(std::lround(255.0 * std::min(1.0, sum / 1.6)));
        }
    }
    return pixels;
}

// Every frame must be exactly iWidth * iHeight bytes of palette indices. An empty list fails
// before the file is touched; a later failure still closes the file but leaves a partial one
// behind.
bool writeAnimationGif(const QString &sPath, const QList<QByteArray> &frames, int iWidth, int iHeight,
                       int iDelayCentiseconds)
{
    if (frames.isEmpty())
        return false;
    // Fire palette: black, red, orange, yellow, white.
    GifColorType colors[256];
    for (int i = 0; i < 256; ++i) {
        const double t = i / 255.0;
        // The channels fill up one after another over a third of the range each: index 0 is black,
        // 85 full red, 170 yellow and 255 white.
        colors[i].Red = static_cast<GifByteType>(255.0 * std::min(1.0, 3.0 * t));
        colors[i].Green = static_cast<GifByteType>(255.0 * std::clamp(3.0 * t - 1.0, 0.0, 1.0));
        colors[i].Blue = static_cast<GifByteType>(255.0 * std::clamp(3.0 * t - 2.0, 0.0, 1.0));
    }
    int iError = 0;
    // The false argument lets the library overwrite an existing file.
    GifFileType *pGif = EGifOpenFileName(QFile::encodeName(sPath).constData(), false, &iError);
    if (!pGif)
        return false;
    // The library wants a colour count that is a power of two. It copies the map when the screen
    // is described, so this map stays ours and is freed at the end.
    ColorMapObject *pMap = GifMakeMapObject(256, colors);
    bool bOk = pMap && EGifPutScreenDesc(pGif, iWidth, iHeight, 8, 0, pMap) == GIF_OK;
    EGifSetGifVersion(pGif, true);
    if (bOk) {
        GifByteType loop[3] = {1, 0, 0}; // repeat for ever
        // The loop extension is a leader, an 11-byte identifier, a 3-byte data block and a
        // trailer, in that order. It belongs before the first image.
        bOk = EGifPutExtensionLeader(pGif, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
              EGifPutExtensionBlock(pGif, 11, "NETSCAPE2.0") == GIF_OK &&
              EGifPutExtensionBlock(pGif, 3, loop) == GIF_OK && EGifPutExtensionTrailer(pGif) == GIF_OK;
    }
    for (const QByteArray &frame : frames) {
        if (!bOk || frame.size() != iWidth * iHeight) {
            bOk = false;
            break;
        }
        GraphicsControlBlock control;
        // Each frame covers the whole screen with opaque pixels, so nothing has to be erased
        // between frames.
        control.DisposalMode = DISPOSE_DO_NOT;
        control.UserInputFlag = false;
        control.DelayTime = iDelayCentiseconds;
        control.TransparentColor = NO_TRANSPARENT_COLOR;
        GifByteType extension[4];
        EGifGCBToExtension(&control, extension);
        // The control block applies to the image that follows it, so it must be written before the
        // image descriptor. The descriptor passes no colour map, which makes the frame use the
        // global palette.
        bOk = EGifPutExtension(pGif, GRAPHICS_EXT_FUNC_CODE, 4, extension) == GIF_OK &&
              EGifPutImageDesc(pGif, 0, 0, iWidth, iHeight, false, nullptr) == GIF_OK;
        for (int row = 0; bOk && row < iHeight; ++row) {
            // The cast drops const because the library's parameter is not const.
            bOk = EGifPutLine(pGif, reinterpret_cast<GifPixelType *>(const_cast<char *>(frame.constData())) + row * iWidth,
                              iWidth) == GIF_OK;
        }
    }
    // Runs after a failure too, since this call writes the end of the file and releases pGif. Its
    // result counts, because an error may show up only when the file is finished.
    const bool bClosed = EGifCloseFile(pGif, &iError) == GIF_OK;
    GifFreeMapObject(pMap);
    return bOk && bClosed;
}

// Sets the access time along with the modification time, and works on folders as well as files.
bool setModificationTime(const QString &sPath, const QDateTime &time)
{
    const qint64 iMs = time.toMSecsSinceEpoch();
    struct timespec times[2];
    // Splits the milliseconds into whole seconds and the rest in nanoseconds: 12345 ms become 12 s
    // and 345000000 ns.
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(iMs / 1000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((iMs % 1000) * 1000000);
    return ::utimensat(AT_FDCWD, QFile::encodeName(sPath).constData(), times, 0) == 0;
}

// Options that are not given keep the value already in the spec. A repeated option overrides the
// earlier one, except for missing frames and described sizes, which add up. After a failure the
// spec may be partly filled.
bool parseEnsembleArguments(const QStringList &arguments, quiravelEnsembleSpec &spec, QString &sError)
{
    // Tests that n values follow position i: with four arguments and i = 2, one value fits and two
    // do not.
    auto need = [&](int i, int n) {
        if (i + n < arguments.size())
            return true;
        sError = QStringLiteral("%1 needs %2 value(s)").arg(arguments[i]).arg(n);
        return false;
    };
    for (int i = 1; i < arguments.size(); ++i) {
        // Refers to the option itself and keeps doing so when i moves on to its values, so error
        // messages name the right option.
        const QString &a = arguments[i];
        auto bad = [&](const QString &sValue) {
            sError = QStringLiteral("bad value for %1: %2").arg(a, sValue);
            return false;
        };
        if (a == QLatin1String("--out")) {
            if (!need(i, 1))
                return false;
            spec.outDir = arguments[++i];
        } else if (a == QLatin1String("--runs") || a == QLatin1String("--frames") || a == QLatin1String("--channels")) {
            if (!need(i, 1))
                return false;
            // The three options differ only in the field they fill, so one reference selects it
            // and they share the check for at least 1.
            int &iField = a == QLatin1String("--runs") ? spec.runs : a == QLatin1String("--frames") ? spec.frames : spec.channels;
            if (!parseInt(arguments[++i], 1, iField))
                return bad(arguments[i]);
        } else if (a == QLatin1String("--size")) {
            if (!need(i, 3))
                return false;
            if (!parseInt(arguments[i + 1], 1, spec.width) || !parseInt(arguments[i + 2], 1, spec.height) ||
                !parseInt(arguments[i + 3], 1, spec.depth))
                return bad(arguments.mid(i + 1, 3).join(QLatin1Char(' ')));
            i += 3;
        } else if (a == QLatin1String("--layout")) {
            if (!need(i, 1))
                return false;
            const QString &v = arguments[++i];
            if (v == QLatin1String("onefile"))
                spec.layout = quiravelCacheLayout::OneFile;
            else if (v == QLatin1String("perframe"))
                spec.layout = quiravelCacheLayout::OneFilePerFrame;
            else
                return bad(v);
        } else if (a == QLatin1String("--format")) {
            if (!need(i, 1))
                return false;
            const QString &v = arguments[++i];
            if (v == QLatin1String("cache"))
                spec.format = quiravelEnsembleFormat::Cache;
            else if (v == QLatin1String("vdb"))
                spec.format = quiravelEnsembleFormat::Vdb;
            else
                return bad(v);
        } else if (a == QLatin1String("--images")) {
            spec.images = true;
        } else if (a == QLatin1String("--transfer-function")) {
            spec.transferFunction = true;
        } else if (parseFrameFaultArgument(arguments, i, spec, sError)) {
            // A true result says that the option was recognised, not that its value was good; the
            // error text tells the two apart. sError therefore has to be empty when parsing
            // starts.
            if (!sError.isEmpty())
                return false;
        } else if (a == QLatin1String("--seed")) {
            if (!need(i, 1))
                return false;
            bool bOk = false;
            // Fails for negative numbers and for anything above 4294967295.
            spec.seed = arguments[++i].toUInt(&bOk);
            if (!bOk)
                return bad(arguments[i]);
        } else if (a == QLatin1String("--described-size")) {
            // Broken projects: RUN W H D, any integers (0, negative or huge claims included).
            if (!need(i, 4))
                return false;
            quiravelEnsembleSpec::DescribedSize claim;
            bool bRun = false, bW = false, bH = false, bD = false;
            // The sizes are read as 64-bit values so that claims beyond the int range survive. A
            // run number past the last run is accepted and matches no run when writing.
            claim.run = arguments[i + 1].toInt(&bRun);
            claim.width = arguments[i + 2].toLongLong(&bW);
            claim.height = arguments[i + 3].toLongLong(&bH);
            claim.depth = arguments[i + 4].toLongLong(&bD);
            if (!(bRun && bW && bH && bD) || claim.run < 0)
                return bad(arguments.mid(i + 1, 4).join(QLatin1Char(' ')));
            spec.describedSizes.append(claim);
            i += 4;
        } else {
            sError = QStringLiteral("unknown argument %1").arg(a);
            return false;
        }
    }
    // Checks that concern the options together come after the loop, so the order of options on the
    // command line does not matter.
    if (spec.outDir.isEmpty()) {
        sError = QStringLiteral("--out DIR is required");
        return false;
    }
    if (spec.format == quiravelEnsembleFormat::Vdb && !spec.describedSizes.isEmpty()) {
        sError = QStringLiteral("--described-size needs cache descriptions (--format cache)");
        return false;
    }
    return true;
}

// Returns false, with i and sError untouched, when the option is not one of its three. Otherwise
// it returns true even for a bad or absent value and reports that in sError. On a value it leaves
// i there, so the caller's loop steps to the next option.
bool parseFrameFaultArgument(const QStringList &arguments, int &i, quiravelEnsembleSpec &spec, QString &sError)
{
    const QString &a = arguments[i];
    if (a != QLatin1String("--start-time") && a != QLatin1String("--time-per-frame") &&
        a != QLatin1String("--missing-frame"))
        return false;
    if (i + 1 >= arguments.size()) {
        sError = QStringLiteral("%1 needs 1 value(s)").arg(a);
        return true;
    }
    const QString &v = arguments[++i];
    bool bOk = false;
    const int iValue = v.toInt(&bOk);
    // A description's time range "-250-1000" reads as 0 to 250: the runs would lose their frames.
    if (a == QLatin1String("--start-time") && bOk && iValue >= 0)
        spec.startTime = iValue;
    else if (a == QLatin1String("--time-per-frame") && bOk && iValue >= 1)
        spec.timePerFrame = iValue;
    else if (a == QLatin1String("--missing-frame") && bOk && iValue >= 0)
        spec.missingFrames.append(iValue);
    else
        sError = QStringLiteral("bad value for %1: %2").arg(a, v);
    return true;
}

// Checks the whole spec before creating anything, then writes the shared files, the runs and the
// folder times in that order. sError must come in empty, because the runs' outcome is read from
// it.
bool writeEnsemble(const quiravelEnsembleSpec &spec, QString &sError)
{
    if (spec.runs < 1 || spec.frames < 1 || spec.channels < 1 || spec.width < 1 || spec.height < 1 || spec.depth < 1 ||
        spec.timePerFrame < 1) {
        sError = QStringLiteral("runs, frames, channels, sizes and the time step must be positive");
        return false;
    }
    // A voxel takes four bytes, so this keeps the data of a channel within a signed 32-bit byte
    // count: a cube with a side of 812 passes and one of 813 does not.
    if (qint64(spec.width) * spec.height * spec.depth > INT32_MAX / 4) {
        sError = QStringLiteral("volume too large for one chunk");
        return false;
    }
    if (spec.startTime < 0) {
        sError = QStringLiteral("the start time must be at least 0: a description's time range cannot start below 0");
        return false;
    }
    // Frame files are named by time / time per frame, which must be a whole number from 0 on.
    if (spec.format == quiravelEnsembleFormat::Vdb && spec.startTime % spec.timePerFrame != 0) {
        sError = QStringLiteral("OpenVDB frames need a start time that is a multiple of the time per frame, from 0 on");
        return false;
    }
    if (!QDir().mkpath(spec.outDir)) {
        sError = QStringLiteral("cannot create %1").arg(spec.outDir);
        return false;
    }

    quiravelProjectSettings settings;
    settings.samples = spec.runs;
    settings.frames = spec.frames;
    settings.imageView = spec.images;
    settings.perspectiveCamera = spec.images;
    settings.viewCubeCamera = spec.images;
    settings.rotationCamera = spec.images ? kRotationDegrees : 0;
    // Each entry is a display name, the smallest and largest value and the key under which a run
    // stores it. The ranges have to cover what runParameters can produce.
    settings.sampledValues = {QStringLiteral("Viscosity,0,1,") + sampledValueExtraKey(0),
                              QStringLiteral("Buoyancy,0.5,2,") + sampledValueExtraKey(1)};
    // The box holds the first and last voxel index, both included, so 64 voxels per axis give "0 0
    // 0 63 63 63".
    if (spec.format == quiravelEnsembleFormat::Vdb) {
        // What a cache description gives: the time step, the box of every volume and its render values.
        settings.entries = {{QStringLiteral("VdbGrid"), vdbGridName(0)},
                            {QStringLiteral("VdbTimePerFrame"), QString::number(spec.timePerFrame)},
                            {QStringLiteral("VdbBox"), QStringLiteral("0 0 0 %1 %2 %3")
                                                           .arg(spec.width - 1)
                                                           .arg(spec.height - 1)
                                                           .arg(spec.depth - 1)},
                            {QStringLiteral("VdbDensityScale"), QStringLiteral("1")},
                            {QStringLiteral("VdbOpacityInputBias"), QStringLiteral("0")}};
        if (!writeRunTableFile(QDir(spec.outDir).filePath(QStringLiteral("runs.csv")), spec)) {
            sError = QStringLiteral("cannot write the run table");
            return false;
        }
    }
    if (!writeProjectSettingsFile(QDir(spec.outDir).filePath(QStringLiteral("project.xml")), settings)) {
        sError = QStringLiteral("cannot write the project settings");
        return false;
    }

    if (spec.transferFunction &&
        !writeTransferFunctionFile(QDir(spec.outDir).filePath(QStringLiteral("quiravel.settings")), sampleColorStops(),
                                   sampleOpacityPoints())) {
        sError = QStringLiteral("cannot write the transfer function");
        return false;
    }

    // blockingMap works on a sequence, so the run numbers are laid out as a list.
    QList<int> runs;
    for (int r = 0; r < spec.runs; ++r)
        runs.append(r);
    // Guards sError, which all tasks share. Each task collects its error in its own string, so the
    // lock is not held while files are written.
    QMutex errorMutex;
    QThreadPool pool;
    // At most eight runs are in work at once, and each holds its own buffers for all channels: two
    // channels of 256 x 256 x 256 floats take 128 MiB per run.
    pool.setMaxThreadCount(std::min(8, std::max(1, QThread::idealThreadCount())));
    // Returns only when all runs are done, which keeps the captured references valid and lets
    // sError be read afterwards without the lock. A failed run does not stop the others; the error
    // kept is the first to arrive, not that of the lowest run number.
    QtConcurrent::blockingMap(&pool, runs, [&](int r) {
        QString sRunError;
        if (!writeRun(spec, r, sRunError)) {
            QMutexLocker locker(&errorMutex);
            if (sError.isEmpty())
                sError = sRunError;
        }
    });
    if (!sError.isEmpty())
        return false;

    // Newest first is the load order: run 0 gets the latest time.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Must come after the runs, since creating files in a folder renews its time. All times count
    // back from one moment, one minute per run, so run 3 is exactly 180 seconds older than run 0.
    for (int r = 0; r < spec.runs; ++r) {
        if (!setModificationTime(QDir(spec.outDir).filePath(QString::number(r)), now.addSecs(-60 * r))) {
            sError = QStringLiteral("cannot set the time of run folder %1").arg(r);
            return false;
        }
    }
    return true;
}

// Writes a binary list of colour stops followed by a list of opacity points, each led by its
// count. Nothing marks the fields, so their types and order are the format.
bool writeTransferFunctionFile(const QString &sPath, const QList<quiravelColorStop> &stops,
                               const QList<QPair<double, double>> &opacities)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    // Pins the encoding, so the bytes do not change with the Qt version the program is built
    // against.
    stream.setVersion(QDataStream::Qt_4_6);
    // The cast fixes the count at four bytes, whatever the width of the container's size type.
    stream << quint32(stops.size());
    for (const quiravelColorStop &stop : stops) {
        // A serialised RGB colour: spec 1, then alpha, red, green, blue in 16 bits, then a pad.
        const auto wide = [](int v) { return quint16(qBound(0, v, 255) * 257); };
        // Multiplying by 257 stretches 8 bits over the full 16-bit range: 255 becomes 65535 and 85
        // becomes 21845. Values outside 0 to 255 are clamped first.
        stream << stop.position << qint8(1) << quint16(0xffff) << wide(stop.red) << wide(stop.green)
               << wide(stop.blue) << quint16(0);
    }
    stream << quint32(opacities.size());
    for (const auto &point : opacities)
        stream << point.first << point.second;
    QFile file(sPath);
    // A short write counts as failure. The file is truncated on opening, so an earlier one is gone
    // even if the write then fails.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Stops in ascending position, each followed by red, green and blue from 0 to 255: dark red,
// orange, pale yellow, white.
QList<quiravelColorStop> sampleColorStops()
{
    return {{0.05, 85, 0, 0}, {0.17, 254, 99, 47}, {0.43, 255, 255, 123}, {1.0, 255, 255, 255}};
}

QList<QPair<double, double>> sampleOpacityPoints()
{
    return {{0.04, 0.0}, {0.18, 0.38}, {0.35, 0.17}};
}
