#pragma once

#include "data/quiravelDataIndex.h"
#include "data/quiravelDataPartition.h"

#include <QList>
#include <QVector>
#include <QtGlobal>

#include <functional>

// The two heavy steps of an analysis, carried out together with other processes (the ranks of
// a distributed run) instead of by the classifier's own tasks. The classifier hands each step
// over and takes back exactly what its tasks would have given it; how the work is shared out,
// exchanged and checked is the share's. A share that fails tells its program itself and never
// calls done.
class quiravelAnalysisShare
{
public:
    using Progress = std::function<void(qint64 iDone, qint64 iTotal)>;

    virtual ~quiravelAnalysisShare() = default;

    // The segments of every run of the loaded ensemble, one entry per run in the ensemble's
    // order. progress and done are called on the calling (GUI) thread.
    virtual void partition(Progress progress, std::function<void(const QList<quiravelDataSegments> &)> done) = 0;
    // The n x n distances of the sorted representatives (row-major; the largest double where a
    // pair was not computed, the diagonal among them), on the calling thread.
    virtual void distances(const QList<quiravelDataIndex> &indices, Progress progress,
                           std::function<void(const QVector<qreal> &)> done) = 0;
};
