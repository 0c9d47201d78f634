#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

class QIODevice;
class QXmlStreamReader;

class QIODevice;

// One channel of a run's cache, as its description lists it.
struct quiravelCacheChannel
{
    QString ChannelName;
    QString ChannelType;
    QString ChannelInterpretation;
    QString SamplingType;
    int32_t SamplingRate = 0;
    int32_t StartTime = 0;
    int32_t EndTime = 0;
};

// A point of a colour or incandescence ramp; interpolation applies to the span to the next point.
struct quiravelColorRampPoint
{
    double position = 0.0;
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
    int32_t interpolation = 0;
};

struct quiravelOpacityRampPoint
{
    double position = 0.0;
    double value = 0.0;
    int32_t interpolation = 0;
};

// What a run's cache description file says. Two descriptions are the same run when their
// base names are equal.
struct quiravelCacheDescription
{
    QString xmlPath;
    QString baseName;
    QString cacheType;
    QString cacheFormat;
    QString cacheVersion;
    int32_t startTime = 0;
    int32_t endTime = 0;
    uint32_t timePerFrame = 0;
    uint32_t resolutionW = 0;
    uint32_t resolutionH = 0;
    uint32_t resolutionD = 0;
    double opacityInputBias = 0.0;
    QList<quiravelOpacityRampPoint> opacityRamp;
    double colorInputBias = 0.0;
    QList<quiravelColorRampPoint> colorRamp;
    double incandescenceInputBias = 0.0;
    double densityScale = 0.0;
    double fuelScale = 0.0;
    double temperatureScale = 0.0;
    double transparencyR = 0.0;
    double transparencyG = 0.0;
    double transparencyB = 0.0;
    QList<quiravelColorRampPoint> incandescenceRamp;
    QList<quiravelCacheChannel> channels;
    QHash<QString, double> extraValues;
    // Runs kept in files of another kind than the cache's (cacheType "OpenVDB": one file per
    // frame): the files, in frame order, and each one's frame number in the run (0 at
    // startTime). Empty for cache runs, whose files follow from the base name.
    QStringList dataFiles;
    QList<int32_t> dataFileFrames;
    // For OpenVDB runs: the index-space voxel that is the first voxel of every volume.
    int32_t originX = 0;
    int32_t originY = 0;
    int32_t originZ = 0;

    // Reads the description file at sPath into out. False, leaving out as it was, only when
    // the file does not exist or cannot be opened; any content (broken or foreign XML) reads.
    static bool read(const QString &sPath, quiravelCacheDescription &out);

    bool operator==(const quiravelCacheDescription &other) const { return baseName == other.baseName; }
    bool operator!=(const quiravelCacheDescription &other) const { return !(*this == other); }
};

// Fills every field but xmlPath and baseName from the XML on the device, up to the first
// XML error.
void parseCacheDescription(QIODevice &device, quiravelCacheDescription &record);

// Calls visit for each direct child element of the description's root "Autodesk_Cache_File"
// (other top-level elements are skipped), with the reader at the child's start. A child the
// visitor leaves unread is skipped; visit returns true to stop.
void visitCacheDescriptionRoot(QXmlStreamReader &xml, const std::function<bool(QXmlStreamReader &)> &visit);
