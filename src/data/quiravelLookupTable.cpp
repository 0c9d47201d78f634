/*
 * Turns the colour and opacity ramps of a cache description into lookup tables and keeps the
 * results for the life of the process. One template samples both kinds of ramp into a table whose
 * size the caller has set. A combined table is built from the two sampled ones, with the colour
 * scaled to full brightness and the opacity in the fourth component. The cached tables are keyed
 * by the description's baseName and share one mutex, so the first description seen under a name
 * fixes the tables for it.
 */
#include "quiravelLookupTable.h"

#include <QMutex>
#include <QMutexLocker>
#include <array>
#include <cmath>
#include <map>

namespace {

// Table position of a ramp position: truncation of x * L, both in single precision. Far-off
// and NaN positions from files are clamped so the truncation stays defined.
int64_t tableIndex(double dPosition, int64_t iLast)
{
    // Truncation goes toward zero: with iLast 4, position 0.7 gives 2.8 and so entry 2, while -0.1
    // gives entry 0, not -1.
    const float fProduct = static_cast<float>(dPosition) * static_cast<float>(iLast);
    if (std::isnan(fProduct))
        return 0;
    const double dLimit = 1099511627776.0; // 2^40
    const double dClamped = std::fmax(-dLimit, std::fmin(dLimit, static_cast<double>(fProduct)));
    return static_cast<int64_t>(dClamped);
}

template<int C>
using Value = std::array<double, C>;

// These overloads and those of store() are all that differs between the two ramp kinds; the
// channel count follows from the type returned here.
Value<1> valueOf(const quiravelOpacityRampPoint &p) { return {p.value}; }
Value<3> valueOf(const quiravelColorRampPoint &p) { return {p.r, p.g, p.b}; }

void store(float &entry, const Value<1> &v) { entry = static_cast<float>(v[0]); }
void store(float3 &entry, const Value<3> &v)
{
    entry.x = static_cast<float>(v[0]);
    entry.y = static_cast<float>(v[1]);
    entry.z = static_cast<float>(v[2]);
}

// Slope across two neighbours, scaled by the segment's width so that it fits a parameter running
// from 0 to 1. Neighbours at the same position give a flat tangent instead of a division by zero.
double tangent(double dNextY, double dPrevY, double dSpan, double dNextX, double dPrevX)
{
    const double dDenominator = dNextX - dPrevX;
    return dDenominator != 0.0 ? (dNextY - dPrevY) * dSpan / dDenominator : 0.0;
}

// Points are taken in list order. With 5 entries and linear points 0.25 (value 0) and 0.75 (value
// 1), the indices are 1 and 3 and the table becomes 0, 0, 0.5, 1, 1. An empty ramp leaves the
// table as it was.
template<typename Entry, typename Point>
void sampleRamp(QVector<Entry> &table, const QList<Point> &ramp)
{
    constexpr int C = std::tuple_size<decltype(valueOf(Point()))>::value;
    const qsizetype n = ramp.size();
    const int64_t iSize = table.size();
    if (n == 0 || iSize == 0)
        return;
    const int64_t iLast = iSize - 1;
    auto fill = [&](int64_t iFrom, int64_t iTo, const Value<C> &v) { // [iFrom, iTo)
        for (int64_t j = std::max<int64_t>(iFrom, 0); j < std::min(iTo, iSize); ++j)
            store(table[j], v);
    };

    fill(0, tableIndex(ramp[0].position, iLast), valueOf(ramp[0]));

    for (qsizetype k = 0; k + 1 < n; ++k) {
        const int64_t a = tableIndex(ramp[k].position, iLast);
        const int64_t b = tableIndex(ramp[k + 1].position, iLast);
        // Points that fall on the same entry span nothing; skipping them also keeps the division
        // by b - a below defined.
        if (b <= a)
            continue;
        const Value<C> y0 = valueOf(ramp[k]);
        const Value<C> y1 = valueOf(ramp[k + 1]);
        const double x0 = ramp[k].position;
        const double x1 = ramp[k + 1].position;
        // Spline neighbours; virtual ones mirror the end points' positions and keep their values.
        const double xPrev = k > 0 ? ramp[k - 1].position : 2.0 * ramp[0].position - ramp[1].position;
        const Value<C> yPrev = k > 0 ? valueOf(ramp[k - 1]) : valueOf(ramp[0]);
        const double xNext = k + 2 < n ? ramp[k + 2].position : 2.0 * ramp[n - 1].position - ramp[n - 2].position;
        const Value<C> yNext = k + 2 < n ? valueOf(ramp[k + 2]) : valueOf(ramp[n - 1]);
        const int iCode = ramp[k].interpolation;

        // The parameter t counts from a, not from the clamped start, so a segment beginning before
        // the table enters it midway: a = -2 and b = 2 give t = 0.5 at entry 0. Entry b is left to
        // the next segment or the final fill.
        for (int64_t j = std::max<int64_t>(a, 0); j < std::min(b, iSize); ++j) {
            const double t = static_cast<double>(j - a) / static_cast<double>(b - a);
            Value<C> v;
            for (int c = 0; c < C; ++c) {
                switch (iCode) {
                case 1:
                    v[c] = y0[c] * (1.0 - t) + y1[c] * t;
                    break;
                case 2: {
                    // Eases in and out with zero slope at both points: t = 0.25 gives s = 0.15625.
                    const double s = (3.0 - 2.0 * t) * t * t;
                    v[c] = y0[c] * (1.0 - s) + y1[c] * s;
                    break;
                }
                case 3: {
                    // Cubic Hermite through both points. In the first segment the mirrored
                    // neighbour makes m0 half the value difference. The result is not clamped and
                    // can overshoot the points' values.
                    const double d = x1 - x0;
                    const double m0 = tangent(y1[c], yPrev[c], d, x1, xPrev);
                    const double m1 = tangent(yNext[c], y0[c], d, xNext, x0);
                    const double t2 = t * t;
                    const double t3 = t2 * t;
                    v[c] = (2 * t3 - 3 * t2 + 1) * y0[c] + (t3 - 2 * t2 + t) * m0 + (-2 * t3 + 3 * t2) * y1[c] +
                           (t3 - t2) * m1;
                    break;
                }
                // Any other code holds the left point's value up to the next point.
                default:
                    v[c] = y0[c];
                    break;
                }
            }
            store(table[j], v);
        }
    }

    fill(tableIndex(ramp[n - 1].position, iLast), iSize, valueOf(ramp[n - 1]));
}

// The mutex guards all three maps; a table is not written again once it is in its map, so readers
// can use the returned reference after the lock is released.
struct Caches
{
    QMutex mutex;
    std::map<QString, QVector<float3>> incandescence;
    std::map<QString, QVector<float>> opacity;
    std::map<QString, QVector<float4>> lookup;
};

// Never cleared: references handed out stay valid until the process ends (map nodes do not move).
Caches &caches()
{
    static Caches instance;
    return instance;
}

// The caller must hold the mutex. Neither this nor opacityLocked() takes it, which lets
// initialLookupTable() call both under its single lock; QMutex is not recursive by default.
const QVector<float3> &incandescenceLocked(Caches &c, const quiravelCacheDescription &description)
{
    auto it = c.incandescence.find(description.baseName);
    if (it == c.incandescence.end()) {
        QVector<float3> table(quiravelLookupTableSize, float3{0.0f, 0.0f, 0.0f});
        sampleColorRamp(table, description.incandescenceRamp);
        it = c.incandescence.emplace(description.baseName, table).first;
    }
    return it->second;
}

const QVector<float> &opacityLocked(Caches &c, const quiravelCacheDescription &description)
{
    auto it = c.opacity.find(description.baseName);
    if (it == c.opacity.end()) {
        QVector<float> table(quiravelLookupTableSize, 0.0f);
        sampleOpacityRamp(table, description.opacityRamp);
        it = c.opacity.emplace(description.baseName, table).first;
    }
    return it->second;
}

} // namespace

void sampleColorRamp(QVector<float3> &table, const QList<quiravelColorRampPoint> &ramp)
{
    sampleRamp(table, ramp);
}

void sampleOpacityRamp(QVector<float> &table, const QList<quiravelOpacityRampPoint> &ramp)
{
    sampleRamp(table, ramp);
}

QVector<float4> combineLookupTable(const QVector<float3> &incandescence, const QVector<float> &opacity)
{
    const qsizetype n = std::min(incandescence.size(), opacity.size());
    QVector<float4> table(n);
    for (qsizetype i = 0; i < n; ++i) {
        const float3 c = incandescence[i];
        // Dividing by the largest channel keeps the hue and drops the brightness: (0.5, 0.25, 0)
        // becomes (1, 0.5, 0). Black has no largest channel to divide by and stays black.
        float m = c.z > c.y ? c.z : c.y;
        m = m > c.x ? m : c.x;
        if (m == 0.0f)
            table[i] = float4{0.0f, 0.0f, 0.0f, opacity[i]};
        else
            table[i] = float4{c.x / m, c.y / m, c.z / m, opacity[i]};
    }
    return table;
}

const QVector<float3> &incandescenceTable(const quiravelCacheDescription &description)
{
    Caches &c = caches();
    QMutexLocker locker(&c.mutex);
    return incandescenceLocked(c, description);
}

const QVector<float> &opacityTable(const quiravelCacheDescription &description)
{
    Caches &c = caches();
    QMutexLocker locker(&c.mutex);
    return opacityLocked(c, description);
}

const QVector<float4> &initialLookupTable(const quiravelCacheDescription &description)
{
    Caches &c = caches();
    QMutexLocker locker(&c.mutex);
    auto it = c.lookup.find(description.baseName);
    if (it == c.lookup.end()) {
        const QVector<float4> table =
            combineLookupTable(incandescenceLocked(c, description), opacityLocked(c, description));
        it = c.lookup.emplace(description.baseName, table).first;
    }
    return it->second;
}
