#pragma once
// The sampled parameters of a project as the environment holds them: it keeps the tables'
// addresses, so they live as long as the test that gives them.

#include "data/quiravelEnvironment.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

struct quiravelParameterTables
{
    QHash<QString, QList<float>> runValues;
    QHash<QString, QList<int>> binCounts;
    QHash<QString, QStringList> binLabels;
    QList<float> minimums, maximums;
    QHash<QString, int> attributeIndex;
    QHash<QString, QString> titles;

    // The environment reads the tables from now on.
    void giveTo(quiravelEnvironment &environment) const
    {
        environment.setParameterRunValues(&runValues);
        environment.setParameterBins(&binCounts, &binLabels, &minimums, &maximums, &attributeIndex, &titles);
    }
};
