#pragma once

#include "data/quiravelDataClassifierItem.h"
#include "data/quiravelDataIndex.h"

#include <QHash>
#include <QList>
#include <QSet>

#include <atomic>

// One cluster of the density clustering: the frames it holds (representatives and the frames
// their segments stand for) with their runs, channels and frame numbers, and the members chosen
// to stand for it as a whole and at each frame number.
class quiravelDataCluster
{
public:
    explicit quiravelDataCluster(int iId = -1) : m_iId(iId) {}

    void add(quiravelDataIndex index);

    int id() const { return m_iId; }
    const QSet<quiravelDataIndex> &indices() const { return m_setIndices; }
    const QSet<int> &sequences() const { return m_setSequences; }
    const QSet<int> &channels() const { return m_setChannels; }
    const QSet<int> &frames() const { return m_setFrames; }
    int size() const { return m_setIndices.size(); }

    // The runs that have a frame of the cluster at that frame number.
    const QSet<int> &sequencesOfFrame(int iFrame) const;
    // The union of sequencesOfFrame over iFirst .. iLast; empty when iFirst > iLast.
    QSet<int> sequencesInFrames(int iFirst, int iLast) const;

    quiravelDataIndex representative() const { return m_representative; }
    QHash<int, quiravelDataIndex> representativeByFrame() const { return m_hashRepresentativeByFrame; }
    qreal meanDistance() const { return m_fMeanDistance; }

    void setRepresentative(quiravelDataIndex index) { m_representative = index; }
    void setRepresentativeByFrame(const QHash<int, quiravelDataIndex> &hash) { m_hashRepresentativeByFrame = hash; }
    void setMeanDistance(qreal fDistance) { m_fMeanDistance = fDistance; }

private:
    int m_iId = -1;
    QSet<quiravelDataIndex> m_setIndices;
    QSet<int> m_setSequences;
    QSet<int> m_setChannels;
    QSet<int> m_setFrames;
    QHash<int, QSet<int>> m_hashSequencesByFrame;
    quiravelDataIndex m_representative;
    QHash<int, quiravelDataIndex> m_hashRepresentativeByFrame;
    qreal m_fMeanDistance = 0.0;
};

// A stretch of one cluster picked in the cluster view: its position in the cluster list and
// the first and last frame numbers.
struct quiravelDataClusterSelection
{
    int cluster = -1;
    int first = 0;
    int last = -1;
};

// Clustering parameters.
// Frames of the ensemble: (end - start) / step, truncated; 0 for a step of 0.
int ensembleFrameCount(int iStartTime, int iEndTime, int iTimeStep);
// trunc(trunc(ln runs + 0.5) * trunc(ln frames + 0.5) * factor); a logarithm of less than one
// run or frame counts as 0, so one frame or no runs give 0 like a single run does.
int minimumCount(int iRuns, int iFrames, qreal fMinimumSizeFactor);
// The radius of the clustering: the distance factor times the median distance.
qreal clusterRadius(qreal fDistanceFactor, qreal fMedian);
// (runs * frames) / (trunc(ln runs + 0.5) * trunc(ln frames + 0.5)): the factor at which the
// minimum count reaches every frame of the ensemble. 0 when the denominator is 0 (one run,
// one frame), where no factor changes the minimum count.
qreal suggestedMinimumSize(int iRuns, int iFrames);
// value / median for the preferences' distance range; 1 when the median is not positive (no
// distance known, or all 0), where the radius is 0 whatever the factor.
qreal distanceRatio(qreal fValue, qreal fMedian);

// The classifier's distance of two frames: 0 when they have the same representative (also
// when neither has one), otherwise the weighted distance between their representatives, the
// largest double when unknown.
qreal classifierDistance(const quiravelDataClassifierItems &items, const quiravelDataClassifierParents &parents,
                         quiravelDataIndex a, quiravelDataIndex b);

// Density clustering of the representatives in the order of indices with minimum count M and
// radius R: a representative whose neighbours within R (equal included) stand for at least M
// frames opens or grows a cluster; the others are noise unless a cluster reaches them. New
// clusters are appended to clusters with consecutive ids, holding their representatives only.
// Once *pCancel is set it returns early, the clusters incomplete.
void computeClustering(QList<quiravelDataCluster> &clusters, const quiravelDataClassifierItems &items,
                       const QList<quiravelDataIndex> &indices, int iMinimumPointCount, qreal fDistanceThreshold,
                       const std::atomic_bool *pCancel = nullptr);

// Sets the cluster's representative (the member of least total distance to all members), its
// representative at each frame number (least total distance to the members of that frame) and
// its mean distance (the representative's total over the member count). Members are visited in
// ascending index order; among equal totals the later member wins. Once *pCancel is set it
// returns early, the statistics not set or incomplete.
void computeStatistics(quiravelDataCluster &cluster, const quiravelDataClassifierItems &items,
                       const quiravelDataClassifierParents &parents, const std::atomic_bool *pCancel = nullptr);

// The clustering as the classifier runs it: clusters of representatives, each widened to the
// frames of its representatives' segments, with their statistics. Once *pCancel is set it
// returns early with clusters that are to be thrown away.
QList<quiravelDataCluster> buildClusters(const quiravelDataClassifierItems &items,
                                         const quiravelDataClassifierParents &parents,
                                         const QList<quiravelDataIndex> &indices, int iMinimumPointCount,
                                         qreal fDistanceThreshold, const std::atomic_bool *pCancel = nullptr);

// The index of the list with the least total distance to the list (the later one on ties), -1
// for an empty list.
quiravelDataIndex medoid(const quiravelDataClassifierItems &items, const quiravelDataClassifierParents &parents,
                         const QList<quiravelDataIndex> &list);

// The runs that pass through every selected stretch, fewest clusters first (ties by run
// number). A selection of a cluster that does not exist matches no run.
QList<int> selectSequences(const QList<quiravelDataCluster> &clusters,
                           const QList<quiravelDataClusterSelection> &selections);
