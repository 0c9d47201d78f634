#pragma once

#include "data/quiravelCacheDescription.h"
#include "data/quiravelRunTable.h"
#include "data/quiravelSimulationSettings.h"
#include "data/quiravelVdbReader.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>

// Runs written as OpenVDB frames become descriptions like cache runs: cacheType "OpenVDB", one
// channel (the grid), the ensemble's box as resolution, times from the frame numbers and the
// project's time per frame, parameters from the run table and the render entries from the
// project's defaults and its transfer function. Their frame files are listed in the description.
inline constexpr char quiravelVdbCacheType[] = "OpenVDB";
bool isVdbRun(const quiravelCacheDescription &description);

// The ramps a cache description would give, for runs that have none: the colour stops of the
// transfer function as colour and incandescence ramps, its opacity points as the opacity ramp.
struct quiravelVdbRamps
{
    QList<quiravelColorRampPoint> colorRamp;
    QList<quiravelColorRampPoint> incandescenceRamp;
    QList<quiravelOpacityRampPoint> opacityRamp;
};

// A sub-folder of the data directory as a load finds it.
struct quiravelRunFolder
{
    QString path; // absolute
    QString name;
    // Its "*.xml" files whose root is a cache description, and its "*.vdb" files (names only).
    QStringList cacheDescriptions;
    QStringList vdbFiles;

    // A folder named by a run number, with frames and without a cache description.
    bool isVdbRun() const;
};
quiravelRunFolder listRunFolder(const QString &sPath);
// Whether the XML file's first element is a cache description's root ("Autodesk_Cache_File").
bool isCacheDescriptionFile(const QString &sPath);

// What becomes of one folder of frames.
struct quiravelVdbRun
{
    QString folder;
    bool accepted = false;
    quiravelCacheDescription description;
};
struct quiravelVdbRuns
{
    // One per folder, in the folders' order.
    QList<quiravelVdbRun> runs;
    // The box every accepted run is read in.
    quiravelVdbBox box;
    // Lines to log: what was refused or left out, and why, naming the files.
    QStringList messages;

    const quiravelVdbRun *find(const QString &sFolder) const;
};

// Reads the frames' headers (no voxels) and turns the folders into runs. Refused: a run without
// readable frames, with two files of one frame number, with a transform other than the one most
// runs have (of equal counts the first in the walk), with times beyond 32 bits, or whose voxels would make the ensemble's box larger
// than iBudgetBytes holds for the fewest volumes the program needs at once. The box is the
// settings' box or else the union of the active voxels of every accepted frame.
quiravelVdbRuns describeVdbRuns(const QList<quiravelRunFolder> &folders, const quiravelVdbSettings &settings,
                                const quiravelVdbRamps &ramps, const quiravelRunTable &table, int64_t iBudgetBytes);
