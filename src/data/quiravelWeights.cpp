/*
 * Turns run numbers into weight sets, scales a set to sum to 1 and mixes two sets. Fresh weights
 * start at 1.0 per run, so they are shares only after normalizing.
 */
#include "quiravelWeights.h"

int quiravelWeights::dominantIndex() const
{
    int iIndex = -1;
    double dMax = 0.0;
    // Lets the first entry win even at zero or below, so -1 comes back only for an empty set; on a
    // tie the entry visited first stays.
    bool bFirst = true;
    for (auto it = m_hashWeights.cbegin(); it != m_hashWeights.cend(); ++it) {
        if (bFirst || it.value() > dMax) {
            iIndex = it.key();
            dMax = it.value();
            bFirst = false;
        }
    }
    return iIndex;
}

double quiravelWeights::sum() const
{
    double dSum = 0.0;
    for (auto it = m_hashWeights.cbegin(); it != m_hashWeights.cend(); ++it)
        dSum += it.value();
    return dSum;
}

void quiravelWeights::normalize()
{
    const double dSum = sum();
    // A sum of zero or less leaves the weights as they are, avoiding division by zero; 1 and 3
    // become 0.25 and 0.75.
    if (dSum > 0.0) {
        for (auto it = m_hashWeights.begin(); it != m_hashWeights.end(); ++it)
            it.value() /= dSum;
    }
}

quiravelWeights quiravelWeights::normalized() const
{
    quiravelWeights copy(*this);
    copy.normalize();
    return copy;
}

quiravelWeights equalWeights(const QList<int> &listRuns)
{
    quiravelWeights weights;
    for (int iRun : listRuns)
        weights.insert(iRun, 1.0);
    return weights;
}

quiravelWeights weightsKeeping(const quiravelWeights &current, const QList<int> &listRuns)
{
    quiravelWeights weights;
    // A kept weight of 0 stays 0; runs outside the list drop out.
    for (int iRun : listRuns)
        weights.insert(iRun, current.contains(iRun) ? current.value(iRun) : 1.0);
    return weights;
}

quiravelWeights blendWeights(const quiravelWeights &from, const quiravelWeights &to, double t)
{
    const double u = 1.0 - t;
    quiravelWeights result;
    auto visit = [&](const quiravelWeights &set) {
        for (auto it = set.hash().cbegin(); it != set.hash().cend(); ++it) {
            const int k = it.key();
            const double w = from.value(k, 0.0) * u + to.value(k, 0.0) * t;
            // NaN compares false, so it is left out like non-positive weights.
            if (w > 0.0)
                result.insert(k, w);
        }
    };
    // Both passes are needed to reach runs held by one set only: {1: 1} to {2: 1} at t = 0.25
    // gives 0.75 and 0.25.
    visit(from);
    visit(to);
    return result;
}

QVariant blend(const quiravelWeights &from, const quiravelWeights &to, qreal t)
{
    return QVariant::fromValue(blendWeights(from, to, t));
}
