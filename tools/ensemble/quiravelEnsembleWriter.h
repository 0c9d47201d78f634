#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QtGlobal>

// Writes sample ensembles: a project settings file, run folders "0".."N-1" with one cache
// description each, cache data files, optional image sequences, folder times that give the
// load order 0, 1, 2, ... (newest first).

enum class quiravelCacheLayout { OneFile, OneFilePerFrame };
// Cache descriptions with cache files, or OpenVDB frames ("<grid>.<n>.vdb", frame number n =
// time / time per frame) with the run table "runs.csv" and the project's "Vdb..." entries.
enum class quiravelEnsembleFormat { Cache, Vdb };

struct quiravelEnsembleSpec
{
    QString outDir;
    int runs = 4;
    int frames = 10;
    int width = 32;
    int height = 32;
    int depth = 32;
    quiravelCacheLayout layout = quiravelCacheLayout::OneFile;
    quiravelEnsembleFormat format = quiravelEnsembleFormat::Cache;
    int channels = 1;
    bool images = false;
    bool transferFunction = false; // also "quiravel.settings" with a ready transfer function
    quint32 seed = 1;
    qint32 startTime = 250;
    qint32 timePerFrame = 250;

    // Frame faults that real ensembles bring (--start-time, --time-per-frame, --missing-frame):
    // frames (0-based) that no run's cache holds, in either layout.
    QList<int> missingFrames;
    // Broken projects: runs whose description claims another resolution than their data has
    // (--described-size RUN W H D); the data keeps the ensemble's size.
    struct DescribedSize
    {
        int run = 0;
        qint64 width = 0, height = 0, depth = 0;
    };
    QList<DescribedSize> describedSizes;
};

// Handles one of the frame-fault options at arguments[i] (moving i past its value); false when
// arguments[i] is none of them. A bad value sets sError.
bool parseFrameFaultArgument(const QStringList &arguments, int &i, quiravelEnsembleSpec &spec, QString &sError);

// Parses the command line of quiravel-make-ensemble (argument 0 is the program);
// false with a message for unknown flags, missing or bad values.
bool parseEnsembleArguments(const QStringList &arguments, quiravelEnsembleSpec &spec, QString &sError);

// Writes the whole project; false with a message on the first failure.
bool writeEnsemble(const quiravelEnsembleSpec &spec, QString &sError);

// File names inside a run folder.
QString runBaseName(int iRun);
QString oneFileCacheName(const QString &sBaseName);                // "<base>.mc"
QString perFrameCacheName(const QString &sBaseName, int iFileNumber); // "<base>Frame<n>.mc", n from 1
QString channelName(const QString &sBaseName, int iChannel);
// The grid of a channel in OpenVDB frames: "density", "temperature", "fuel", "channel3", ...
QString vdbGridName(int iChannel);
// An OpenVDB frame file: the channel's grid name and the frame number, "density.0001.vdb".
QString vdbFrameFileName(int iChannel, qint64 iFrameNumber);

// A run's sampled parameters; runs fall into three groups that part a little past the middle.
struct quiravelRunParameters
{
    int group = 0;
    double viscosity = 0.0; // 0 .. 1, banded by group
    double buoyancy = 1.0;  // 0.5 .. 2
    double drift = 0.0;     // sideways offset at the end, sign by group
    double jitter[4] = {0, 0, 0, 0};
};
quiravelRunParameters runParameters(quint32 iSeed, int iRun);

// A smooth density blob in unit-cube coordinates.
struct quiravelBlob
{
    double x, y, z, radius, amplitude;
};
// The blobs of a run at progress 0 (first frame) .. 1 (last frame): they rise and grow slowly;
// at progress 0.55 the outer groups jump sideways and then drift on to about 0.28 and 0.72 of
// the width, the middle group stays at 0.5.
QList<quiravelBlob> runBlobs(const quiravelRunParameters &parameters, double dProgress);
// Voxels (x fastest, then y, then z) of one channel from the blobs.
void synthesizeVolume(const QList<quiravelBlob> &blobs, int iChannel, int iWidth, int iHeight, int iDepth,
                      float *pVoxels);

// Cache description file of one run.
struct quiravelRunDescription
{
    QString baseName;
    QString cacheType = QStringLiteral("OneFile");
    qint32 startTime = 0;
    qint32 endTime = 0;
    quint32 timePerFrame = 0;
    qint64 width = 0, height = 0, depth = 0;
    QStringList channelNames;
    QList<QPair<QString, double>> extras; // written as node.key=value
};
bool writeCacheDescriptionFile(const QString &sPath, const quiravelRunDescription &description);

// Project settings file with its "GlobalSettings" block.
struct quiravelProjectSettings
{
    int samples = 0;
    int frames = 0;
    bool imageView = false;
    bool perspectiveCamera = false;
    bool viewCubeCamera = false;
    QString customCamera = QStringLiteral("None");
    int rotationCamera = 0;
    QStringList sampledValues; // "name,min,max,key"
    // Further entries of the block, element name and text, written after the others.
    QList<QPair<QString, QString>> entries;
};
bool writeProjectSettingsFile(const QString &sPath, const quiravelProjectSettings &settings);

// Animated GIF of 8-bit frames (palette indices, rows top to bottom), looping.
bool writeAnimationGif(const QString &sPath, const QList<QByteArray> &frames, int iWidth, int iHeight,
                       int iDelayCentiseconds);
// One image of the blobs as a camera folder would show it ("perspective", "vc_front", "vc_side",
// "vc_top", "rotation_<s>" with the given step angle).
QByteArray renderBlobImage(const QList<quiravelBlob> &blobs, const QString &sCamera, int iRotationDegrees, int iSize);

// The transfer-function settings file of a data directory ("quiravel.settings"): colour stops
// (position; red, green, blue 0 .. 255) and opacity points (position, opacity), as a Qt 4.6
// big-endian data stream. The sample's one is a fire ramp: dark red, orange, yellow, white.
struct quiravelColorStop
{
    double position;
    int red, green, blue;
};
bool writeTransferFunctionFile(const QString &sPath, const QList<quiravelColorStop> &stops,
                               const QList<QPair<double, double>> &opacities);
QList<quiravelColorStop> sampleColorStops();
QList<QPair<double, double>> sampleOpacityPoints();

bool setModificationTime(const QString &sPath, const QDateTime &time);
