#pragma once

#include "data/quiravelDataClassifierItem.h"
#include "data/quiravelDataCluster.h"
#include "data/quiravelDataIndex.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

class quiravelEnvironment;

// The results of an analysis as files for other programs: CSV tables, the distance matrix as a
// NumPy .npy file and a JSON summary. Everything here works on plain values; collecting them
// from a loaded environment is the one step that reads the live objects.

inline constexpr char quiravelExportSegmentsFileName[] = "segments.csv";
inline constexpr char quiravelExportClustersFileName[] = "clusters.csv";
inline constexpr char quiravelExportRunsFileName[] = "runs.csv";
inline constexpr char quiravelExportDistancesFileName[] = "distances.npy";
inline constexpr char quiravelExportRepresentativesFileName[] = "representatives.csv";
inline constexpr char quiravelExportSummaryFileName[] = "summary.json";

// One run of the ensemble, by its position (sequence index) in the analysis.
struct quiravelExportRun
{
    int number = -1; // the run folder's name as a number; -1 when it is not one
    QString folder;
    qint32 startTime = 0;
    qint32 endTime = 0;
    quint32 timePerFrame = 0;
    // Its value of each sampled parameter that it gives.
    QHash<QString, double> parameters;
};

// A run's value of a sampled parameter among the values its description (or the run table)
// gives: the one named by the key, else the one whose name holds the key when only one does,
// as a description's extra entry holds it ("fluidShape1.viscosity" for "viscosity").
bool runParameterValue(const QHash<QString, double> &values, const QString &strKey, double *pValue);

struct quiravelExportInput
{
    QString project;
    QString settingsPath;
    QString dataDirectory;
    QString program;
    QString version;
    QList<quiravelExportRun> runs;
    qint32 startTime = 0;
    qint32 endTime = 0;
    qint32 timeStep = 0;
    // The classifier's results: representatives in stored order, the n x n stored distances in
    // that order, every analysed frame's representative, the clusters.
    QList<quiravelDataIndex> indices;
    QVector<qreal> distances;
    quiravelDataClassifierParents parents;
    QList<quiravelDataCluster> clusters;
    qreal minimumSizeFactor = 1.0;
    qreal distanceFactor = 1.0;
    qreal radius = 0.0;
    int minimumCount = 0;
    qreal medianDistance = 0.0;
    bool storedResultsReused = false;
    // Step name and milliseconds, in the order the steps ran.
    QList<QPair<QString, qint64>> stepTimes;
    // The sampled parameters' keys, the columns of runs.csv in the project's order.
    QStringList parameterKeys;
};

// One segment: a representative with the frames it stands for.
struct quiravelExportSegment
{
    int sequence = -1;
    int segment = -1; // position within its run, in frame order
    int firstFrame = 0;
    int lastFrame = 0;
    quiravelDataIndex representative;
    int cluster = -1; // -1: in no cluster
};

// Segments run by run (sequence order), each run's in frame order.
QList<quiravelExportSegment> exportSegments(const QList<quiravelDataIndex> &indices,
                                            const quiravelDataClassifierParents &parents,
                                            const QList<quiravelDataCluster> &clusters);
// The cluster of every frame that is in one.
QHash<quiravelDataIndex, int> clusterOfFrames(const QList<quiravelDataCluster> &clusters);
// Number of time windows of one frame the cluster view shows: start, start + step, ... <= end.
int exportWindowCount(qint32 iStart, qint32 iEnd, qint32 iStep);
// The run's frame at each window (-1 where it has none), as the cluster view finds it.
QList<int> exportRunWindowFrames(const quiravelExportRun &run, qint32 iStart, qint32 iEnd, qint32 iStep);

// One CSV field: quoted (quotes doubled) when it holds a comma, a quote, a line break or
// leading or trailing spaces.
QString csvField(const QString &strValue);
// Rows joined by commas, each ended by a line feed.
QByteArray csvText(const QList<QStringList> &rows);

QList<QStringList> segmentsTable(const quiravelExportInput &input);
QList<QStringList> clustersTable(const quiravelExportInput &input);
QList<QStringList> runsTable(const quiravelExportInput &input);
QList<QStringList> representativesTable(const quiravelExportInput &input);
QByteArray summaryJson(const quiravelExportInput &input);
// The matrix written to distances.npy: the stored distances with 0 on the diagonal and
// infinity where a distance was never computed.
QVector<double> exportDistanceMatrix(const QVector<qreal> &distances, int n);
// A NumPy .npy file (format 1.0) of a C-order float64 matrix, little-endian.
QByteArray npyMatrix(const QVector<double> &values, qint64 iRows, qint64 iColumns);

// Writes the six files into directory (made when missing), each whole. False with the reason.
bool writeResultsExport(const QString &strDirectory, const quiravelExportInput &input, QString *pError);

// What a loaded environment's last analysis gives for the export: its classifier's results,
// the stored distances (read back and checked against the classifier's representatives) and
// the parameters the environment holds. False with the reason when there is nothing to export.
bool collectResultsExport(const quiravelEnvironment &environment, quiravelExportInput &input, QString *pError);
