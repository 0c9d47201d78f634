#pragma once

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QVariant>

// Which runs are shown and how strongly: run (sequence) index to weight, kept as given.
class quiravelWeights
{
public:
    quiravelWeights() = default;
    quiravelWeights(int iSequence, double dWeight) { m_hashWeights.insert(iSequence, dWeight); }

    QHash<int, double> &hash() { return m_hashWeights; }
    const QHash<int, double> &hash() const { return m_hashWeights; }

    // Run of largest weight; the first visited wins ties; -1 when empty.
    int dominantIndex() const;
    double sum() const;
    void normalize();
    quiravelWeights normalized() const;

    bool isEmpty() const { return m_hashWeights.isEmpty(); }
    int size() const { return m_hashWeights.size(); }
    bool contains(int iSequence) const { return m_hashWeights.contains(iSequence); }
    double value(int iSequence, double dDefault = 0.0) const { return m_hashWeights.value(iSequence, dDefault); }
    void insert(int iSequence, double dWeight) { m_hashWeights.insert(iSequence, dWeight); }
    void remove(int iSequence) { m_hashWeights.remove(iSequence); }
    QList<int> keys() const { return m_hashWeights.keys(); }

    bool operator==(const quiravelWeights &other) const { return m_hashWeights == other.m_hashWeights; }
    bool operator!=(const quiravelWeights &other) const { return m_hashWeights != other.m_hashWeights; }

private:
    QHash<int, double> m_hashWeights;
};

// The same weight, 1, on each of the runs (duplicates count once): a blend of equal parts.
quiravelWeights equalWeights(const QList<int> &listRuns);
// The runs, each with its weight in current, or 1 when it is new there: a selection that grows
// or shrinks keeps the weights set on the runs it had.
quiravelWeights weightsKeeping(const quiravelWeights &current, const QList<int> &listRuns);

// Blend of two weight sets at progress t; keeps only positive weights.
quiravelWeights blendWeights(const quiravelWeights &from, const quiravelWeights &to, double t);

// The interpolator registered with QVariantAnimation for the weights' metatype.
QVariant blend(const quiravelWeights &from, const quiravelWeights &to, qreal t);

Q_DECLARE_METATYPE(quiravelWeights)
