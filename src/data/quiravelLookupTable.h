#pragma once

#include "quiravelCacheDescription.h"
#include "quiravelFloat4.h"

#include <QList>
#include <QVector>

// Entries of the transfer function's lookup table (density i / 511 at entry i).
constexpr int quiravelLookupTableSize = 512;

// Fill the whole table from the ramp, one interpolation shape per span; an empty ramp leaves
// the table as it is.
void sampleColorRamp(QVector<float3> &table, const QList<quiravelColorRampPoint> &ramp);
void sampleOpacityRamp(QVector<float> &table, const QList<quiravelOpacityRampPoint> &ramp);

// Colour brought to full brightness (black stays black), alpha from the opacity table.
QVector<float4> combineLookupTable(const QVector<float3> &incandescence, const QVector<float> &opacity);

// Per base name, built once and kept for the whole process: a later description with the same
// base name gets the first one's tables.
const QVector<float3> &incandescenceTable(const quiravelCacheDescription &description);
const QVector<float> &opacityTable(const quiravelCacheDescription &description);
const QVector<float4> &initialLookupTable(const quiravelCacheDescription &description);
