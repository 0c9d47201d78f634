#include "data/quiravelLookupTable.h"

#include <gtest/gtest.h>

namespace {

QList<quiravelOpacityRampPoint> ramp(std::initializer_list<quiravelOpacityRampPoint> points) { return points; }

QVector<float> sampled(const QList<quiravelOpacityRampPoint> &points, float fFill = -1.0f)
{
    QVector<float> table(quiravelLookupTableSize, fFill);
    sampleOpacityRamp(table, points);
    return table;
}

} // namespace

TEST(RampSampler, SinglePointFillsTheTable)
{
    const QVector<float> table = sampled(ramp({{0.5, 0.7, 1}}));
    for (float v : table)
        ASSERT_FLOAT_EQ(v, 0.7f);
}

TEST(RampSampler, SpanShapes)
{
    struct Case { int code; int entry; double expected; };
    const Case cases[] = {
        {1, 0, 0.0}, {1, 255, 255.0 / 511.0}, {1, 510, 510.0 / 511.0}, {1, 511, 1.0},
        {0, 0, 0.0}, {0, 510, 0.0}, {0, 511, 1.0},
        {7, 300, 0.0}, // unknown codes are constant
        {2, 255, 0.49853}, {2, 20, 0.0044757}, {2, 490, 0.9950722}, // slow near both ends
        {3, 0, 0.0}, {3, 511, 1.0},
    };
    for (const Case &c : cases) {
        const QVector<float> table = sampled(ramp({{0.0, 0.0, c.code}, {1.0, 1.0, 0}}));
        EXPECT_NEAR(table[c.entry], c.expected, 1e-5) << "code " << c.code << " entry " << c.entry;
    }
    // Spline between two lone points: both tangents 0.5, f(t) = -t^3 + 1.5 t^2 + 0.5 t.
    const QVector<float> spline = sampled(ramp({{0.0, 0.0, 3}, {1.0, 1.0, 0}}));
    for (int j : {1, 100, 255, 400, 510}) {
        const double t = j / 511.0;
        EXPECT_NEAR(spline[j], -t * t * t + 1.5 * t * t + 0.5 * t, 1e-6) << j;
    }
}

TEST(RampSampler, SplineUsesItsNeighbours)
{
    // Middle span of three: left tangent from points 0 and 2, right tangent from the virtual
    // point past the end.
    const QVector<float> table = sampled(ramp({{0.0, 0.0, 1}, {0.5, 1.0, 3}, {1.0, 0.0, 0}}));
    const int a = 255, b = 511;
    const double d = 0.5;
    const double m0 = (0.0 - 0.0) * d / (1.0 - 0.0);
    const double m1 = (0.0 - 1.0) * d / (1.5 - 0.5);
    const int j = 383;
    const double t = double(j - a) / double(b - a);
    const double expected = (2 * t * t * t - 3 * t * t + 1) * 1.0 + (t * t * t - 2 * t * t + t) * m0 +
                            (t * t * t - t * t) * m1;
    EXPECT_NEAR(table[j], expected, 1e-6);
}

TEST(RampSampler, HeadTailAndEmptySpans)
{
    // A first point at 0.25 owns entries 0 .. 126 (idx(0.25) = 127).
    const QVector<float> head = sampled(ramp({{0.25, 0.3, 1}, {1.0, 1.0, 0}}));
    EXPECT_FLOAT_EQ(head[0], 0.3f);
    EXPECT_FLOAT_EQ(head[126], 0.3f);
    EXPECT_FLOAT_EQ(head[127], 0.3f); // the span's first entry is its left value
    EXPECT_GT(head[128], 0.3f);

    // Two points at one position: their span writes nothing, the next span starts there.
    const QVector<float> twins = sampled(ramp({{0.0, 0.0, 1}, {0.5, 0.2, 1}, {0.5, 0.8, 1}, {1.0, 1.0, 0}}));
    EXPECT_NEAR(twins[254], 0.2 * 254 / 255.0, 1e-6);
    EXPECT_FLOAT_EQ(twins[255], 0.8f);

    // An empty ramp leaves the table alone.
    const QVector<float> untouched = sampled({}, 0.25f);
    EXPECT_FLOAT_EQ(untouched[0], 0.25f);
    EXPECT_FLOAT_EQ(untouched[511], 0.25f);
}

TEST(RampSampler, PositionsOutsideTheTableAreNotWritten)
{
    // Far-off and NaN positions from files: no entry outside the table, no crash.
    QVector<float> small(8, -1.0f);
    sampleOpacityRamp(small, ramp({{-1e30, 0.0, 1}, {std::nan(""), 0.5, 2}, {1e30, 1.0, 3}}));
    for (float v : small)
        EXPECT_TRUE(v >= 0.0f && v <= 1.0f);
    QVector<float> empty;
    sampleOpacityRamp(empty, ramp({{0.5, 1.0, 1}}));
    EXPECT_TRUE(empty.isEmpty());

    // A span that starts before 0 keeps its parametrisation.
    const QVector<float> table = sampled(ramp({{-1.0, 0.0, 1}, {1.0, 1.0, 0}}));
    EXPECT_NEAR(table[0], 511.0 / 1022.0, 1e-6);
}

TEST(RampSampler, ColourComponentsAlike)
{
    QVector<float3> table(quiravelLookupTableSize, float3{-1, -1, -1});
    sampleColorRamp(table, {{0.0, 0.0, 1.0, 0.5, 1}, {1.0, 1.0, 0.0, 0.5, 0}});
    EXPECT_NEAR(table[255].x, 255.0 / 511.0, 1e-6);
    EXPECT_NEAR(table[255].y, 1.0 - 255.0 / 511.0, 1e-6);
    EXPECT_FLOAT_EQ(table[255].z, 0.5f);
    EXPECT_FLOAT_EQ(table[511].x, 1.0f);
}

TEST(LookupTable, ColourAtFullBrightnessAndOpacityAsAlpha)
{
    const QVector<float3> colours = {{0, 0, 0}, {0.5f, 0.25f, 0.0f}, {0.1f, 0.2f, 0.4f}, {0.3f, 0.3f, 0.3f}};
    const QVector<float> opacity = {0.1f, 0.2f, 0.3f, 0.4f};
    const QVector<float4> table = combineLookupTable(colours, opacity);
    ASSERT_EQ(table.size(), 4);
    EXPECT_FLOAT_EQ(table[0].x, 0.0f); // black stays black, no division by zero
    EXPECT_FLOAT_EQ(table[0].w, 0.1f);
    EXPECT_FLOAT_EQ(table[1].x, 1.0f);
    EXPECT_FLOAT_EQ(table[1].y, 0.5f);
    EXPECT_FLOAT_EQ(table[2].z, 1.0f);
    EXPECT_FLOAT_EQ(table[2].x, 0.25f);
    EXPECT_FLOAT_EQ(table[3].y, 1.0f);
    EXPECT_FLOAT_EQ(table[3].w, 0.4f);
}

TEST(LookupTable, InitialTableIsCachedPerBaseName)
{
    quiravelCacheDescription first;
    first.baseName = QStringLiteral("lookupCacheRun");
    first.incandescenceRamp = {{0.0, 0.0, 0.0, 0.0, 1}, {1.0, 1.0, 0.5, 0.0, 0}};
    first.opacityRamp = {{0.0, 0.0, 1}, {1.0, 1.0, 0}};
    const QVector<float4> &table = initialLookupTable(first);
    ASSERT_EQ(table.size(), quiravelLookupTableSize);
    EXPECT_FLOAT_EQ(table[0].x, 0.0f);
    EXPECT_FLOAT_EQ(table[0].w, 0.0f);
    EXPECT_FLOAT_EQ(table[300].x, 1.0f);
    EXPECT_FLOAT_EQ(table[300].y, 0.5f);
    EXPECT_NEAR(table[300].w, 300.0 / 511.0, 1e-6);
    EXPECT_NEAR(incandescenceTable(first)[300].x, 300.0 / 511.0, 1e-6);

    // Another description with the same base name gets the first one's tables.
    quiravelCacheDescription second = first;
    second.opacityRamp = {{0.0, 1.0, 0}};
    second.incandescenceRamp.clear();
    EXPECT_EQ(&initialLookupTable(second), &table);
    EXPECT_EQ(&opacityTable(second), &opacityTable(first));
    EXPECT_NEAR(opacityTable(second)[300], 300.0 / 511.0, 1e-6);

    // Empty ramps sample into zeros.
    quiravelCacheDescription bare;
    bare.baseName = QStringLiteral("lookupCacheBare");
    EXPECT_FLOAT_EQ(initialLookupTable(bare)[100].w, 0.0f);
    EXPECT_FLOAT_EQ(initialLookupTable(bare)[100].x, 0.0f);
}
