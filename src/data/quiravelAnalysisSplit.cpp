/*
 * Deals the runs and the distance pairs of an analysis out to ranks and packs the results for the
 * exchange. The tile list made by distanceTiles drives the distance step: tilesOfRank picks a
 * rank's tiles, tileVolumes names the volumes they need, tileValues packs the distances and
 * placeTileValues unpacks them. Packing and unpacking walk the pairs through the same forEachPair,
 * so the values travel without their positions and both ends must use the same tiles in the same
 * order. Segments travel as QDataStream bytes, which the reader takes in the order the writer put
 * them.
 */
#include "data/quiravelAnalysisSplit.h"

#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QIODevice>

#include <algorithm>
#include <numeric>

QVector<int> partitionRanks(const QVector<qint64> &runFrames, int iRanks)
{
    iRanks = std::max(1, iRanks);
    QVector<int> order(runFrames.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return runFrames.at(a) > runFrames.at(b); });
    QVector<qint64> load(iRanks, 0);
    QVector<int> ranks(runFrames.size(), 0);
    for (const int run : order) {
        // min_element returns the first of equal loads. With frames 5, 3, 3, 1 and two ranks, run
        // 0 goes to rank 0, runs 1 and 2 to rank 1 (load 6), and run 3 to rank 0, which then also
        // has 6.
        const int rank = int(std::min_element(load.cbegin(), load.cend()) - load.cbegin());
        ranks[run] = rank;
        // A run without frames still takes its turn, so that runs spread even then.
        load[rank] += std::max<qint64>(1, runFrames.at(run));
    }
    return ranks;
}

qint64 quiravelDistanceTile::pairs() const
{
    if (rowCount <= 0 || columnCount <= 0)
        return 0;
    if (isDiagonal())
        return qint64(rowCount) * (rowCount - 1) / 2;
    return qint64(rowCount) * columnCount;
}

int distanceTileParts(int n, int iRanks)
{
    if (n <= 0)
        return 0;
    if (iRanks <= 1)
        return 1;
    // A power of two: the Z curve then cuts the triangle into compact stretches.
    int iParts = 1;
    // Three ranks need a square of at least 48, so the parts double from 1 to 8. With 16 positions
    // or more that makes 8 * 9 / 2 = 36 tiles, 12 per rank. The clamp below leaves every part at
    // least one position.
    while (iParts * iParts < 16 * iRanks)
        iParts *= 2;
    return std::clamp(iParts, 1, n);
}

namespace {

// Bits of a and b interleaved, b in the lower: the Z curve over the tile grid.
quint64 zOrder(quint32 a, quint32 b)
{
    // Row part 1 and column part 2 give 6: bit 1 of b lands on bit 2, and bit 0 of a on bit 1.
    quint64 code = 0;
    for (int bit = 0; bit < 32; ++bit) {
        code |= quint64((b >> bit) & 1u) << (2 * bit);
        code |= quint64((a >> bit) & 1u) << (2 * bit + 1);
    }
    return code;
}

int partStart(int iPart, int n, int iParts)
{
    // Multiplying before dividing spreads the remainder: 10 positions in 4 parts start at 0, 2, 5
    // and 7. Part iParts would start at n, so the parts cover all positions without gaps. The
    // product is 64-bit because it can exceed an int.
    return int(qint64(iPart) * n / iParts);
}

} // namespace

QList<quiravelDistanceTile> distanceTiles(int n, int iRanks)
{
    iRanks = std::max(1, iRanks);
    const int iParts = distanceTileParts(n, iRanks);
    struct Placed
    {
        quint64 order;
        quiravelDistanceTile tile;
    };
    QList<Placed> placed;
    for (int a = 0; a < iParts; ++a) {
        for (int b = a; b < iParts; ++b) {
            quiravelDistanceTile tile;
            tile.rowFirst = partStart(a, n, iParts);
            tile.rowCount = partStart(a + 1, n, iParts) - tile.rowFirst;
            tile.columnFirst = partStart(b, n, iParts);
            tile.columnCount = partStart(b + 1, n, iParts) - tile.columnFirst;
            if (tile.pairs() > 0)
                placed.append({zOrder(quint32(a), quint32(b)), tile});
        }
    }
    // No two tiles share a code, so the order is the same on every rank although std::sort is not
    // stable.
    std::sort(placed.begin(), placed.end(), [](const Placed &x, const Placed &y) { return x.order < y.order; });
    qint64 iTotal = 0;
    for (const Placed &p : placed)
        iTotal += p.tile.pairs();
    // Each tile goes to the stretch its middle falls in: stretches of equal pairs, within half a
    // tile.
    QList<quiravelDistanceTile> tiles;
    qint64 iBefore = 0;
    for (Placed &p : placed) {
        const qint64 iPairs = p.tile.pairs();
        // The tile's middle is iBefore + iPairs / 2; everything is doubled to stay in whole
        // numbers. Six tiles of one pair on two ranks give 2/12, 6/12, 10/12, 14/12, 18/12 and
        // 22/12, so each rank gets three. iTotal is above 0 here, since only tiles with pairs were
        // placed.
        const qint64 iRank = (2 * iBefore + iPairs) * iRanks / (2 * iTotal);
        p.tile.rank = int(std::min<qint64>(iRank, iRanks - 1));
        iBefore += iPairs;
        tiles.append(p.tile);
    }
    return tiles;
}

QList<quiravelDistanceTile> tilesOfRank(const QList<quiravelDistanceTile> &tiles, int iRank)
{
    QList<quiravelDistanceTile> mine;
    for (const quiravelDistanceTile &tile : tiles) {
        if (tile.rank == iRank)
            mine.append(tile);
    }
    return mine;
}

QList<int> tileVolumes(const QList<quiravelDistanceTile> &tiles)
{
    QList<int> positions;
    for (const quiravelDistanceTile &tile : tiles) {
        for (int i = 0; i < tile.rowCount; ++i)
            positions.append(tile.rowFirst + i);
        for (int i = 0; i < tile.columnCount; ++i)
            positions.append(tile.columnFirst + i);
    }
    // Tiles can share rows and columns, and a diagonal tile lists its positions twice. std::unique
    // only drops equal neighbours, so the sort has to come first.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return positions;
}

qint64 tilePairs(const QList<quiravelDistanceTile> &tiles)
{
    qint64 iPairs = 0;
    for (const quiravelDistanceTile &tile : tiles)
        iPairs += tile.pairs();
    return iPairs;
}

namespace {

bool tilesFitMatrix(const QList<quiravelDistanceTile> &tiles, int n, qsizetype iMatrix)
{
    if (n < 0 || iMatrix != qsizetype(n) * n)
        return false;
    for (const quiravelDistanceTile &tile : tiles) {
        if (tile.rowFirst < 0 || tile.columnFirst < 0 || tile.rowCount < 0 || tile.columnCount < 0 ||
            tile.rowFirst + tile.rowCount > n || tile.columnFirst + tile.columnCount > n)
            return false;
    }
    return true;
}

// Starting at r + 1 keeps a diagonal tile to its upper half, while a tile above the diagonal
// starts at its first column. For tiles from distanceTiles the visits number tile.pairs(), the
// count placeTileValues relies on to stay within pValues.
template <typename Visit>
void forEachPair(const quiravelDistanceTile &tile, Visit visit)
{
    for (int r = tile.rowFirst; r < tile.rowFirst + tile.rowCount; ++r) {
        for (int c = std::max(tile.columnFirst, r + 1); c < tile.columnFirst + tile.columnCount; ++c)
            visit(r, c);
    }
}

} // namespace

QVector<qreal> tileValues(const QVector<qreal> &matrix, int n, const QList<quiravelDistanceTile> &tiles)
{
    QVector<qreal> values;
    if (!tilesFitMatrix(tiles, n, matrix.size()))
        return values;
    values.reserve(qsizetype(tilePairs(tiles)));
    for (const quiravelDistanceTile &tile : tiles)
        forEachPair(tile, [&](int r, int c) { values.append(matrix.at(qsizetype(r) * n + c)); });
    return values;
}

bool placeTileValues(QVector<qreal> &matrix, int n, const QList<quiravelDistanceTile> &tiles, const qreal *pValues,
                     qint64 iCount)
{
    if (!tilesFitMatrix(tiles, n, matrix.size()) || iCount != tilePairs(tiles))
        return false;
    // Both checks come before the first write. The diagonal stays as the caller set it, since no
    // tile holds a pair with r = c.
    qreal *pMatrix = matrix.data();
    qint64 k = 0;
    for (const quiravelDistanceTile &tile : tiles) {
        forEachPair(tile, [&](int r, int c) {
            pMatrix[qsizetype(r) * n + c] = pValues[k];
            pMatrix[qsizetype(c) * n + r] = pValues[k];
            ++k;
        });
    }
    return true;
}

QByteArray runSegmentsBytes(const quiravelRunSegments &segments)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_6);
    out << quint32(segments.size());
    for (const auto &run : segments) {
        QList<quiravelDataIndex> representatives = run.second.keys();
        std::sort(representatives.begin(), representatives.end());
        out << qint32(run.first) << quint32(representatives.size());
        for (const quiravelDataIndex &r : representatives) {
            const QMultiMap<qreal, quiravelDataIndex> &members = run.second[r];
            out << quint32(r.value()) << quint32(members.size());
            for (auto it = members.cbegin(); it != members.cend(); ++it)
                out << it.key() << quint32(it.value().value());
        }
    }
    return bytes;
}

bool readRunSegments(const QByteArray &bytes, quiravelRunSegments &segments)
{
    segments.clear();
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_4_6);
    // Every count is checked against the bytes left before anything is reserved.
    bool bOk = true;
    // Once false, bOk stays false and ends all the loops. The sizes are the least an entry can
    // take: 8 bytes for two 32-bit numbers, 12 for a member's double and its 32-bit index. A count
    // of 1000 members with 600 bytes left thus fails before reserve() asks for the memory.
    const auto fits = [&](quint32 iCount, qint64 iBytesEach) {
        bOk = bOk && in.status() == QDataStream::Ok &&
              qint64(iCount) * iBytesEach <= bytes.size() - in.device()->pos();
        return bOk;
    };
    quint32 iRuns = 0;
    in >> iRuns;
    fits(iRuns, 8);
    for (quint32 i = 0; bOk && i < iRuns; ++i) {
        qint32 iRun = 0;
        quint32 iRepresentatives = 0;
        in >> iRun >> iRepresentatives;
        quiravelDataSegments runSegments;
        fits(iRepresentatives, 8);
        for (quint32 s = 0; bOk && s < iRepresentatives; ++s) {
            quint32 iRepresentative = 0;
            quint32 iMembers = 0;
            in >> iRepresentative >> iMembers;
            if (!fits(iMembers, 12))
                break;
            QList<QPair<qreal, quiravelDataIndex>> members;
            members.reserve(iMembers);
            for (quint32 m = 0; m < iMembers; ++m) {
                qreal distance = 0.0;
                quint32 iMember = 0;
                in >> distance >> iMember;
                members.append({distance, quiravelDataIndex::fromValue(qint32(iMember))});
            }
            // A multi-map puts a new entry before those of an equal key: inserted backwards,
            // equal distances come back in their order.
            QMultiMap<qreal, quiravelDataIndex> &map =
                runSegments[quiravelDataIndex::fromValue(qint32(iRepresentative))];
            for (auto it = members.crbegin(); it != members.crend(); ++it)
                map.insert(it->first, it->second);
        }
        segments.append({iRun, runSegments});
    }
    // Bytes left over after the last run count as a failure too.
    if (!bOk || in.status() != QDataStream::Ok || !in.atEnd()) {
        segments.clear();
        return false;
    }
    return true;
}

QByteArray ensembleFingerprint(const quiravelDataEnsemble &ensemble)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_6);
    out << quint32(ensemble.sequences.size());
    for (const quiravelCacheDescription &description : ensemble.sequences) {
        // Only the folder's own name is written, not its path, so ranks that reach the ensemble
        // through different mount points still match.
        out << QFileInfo(description.xmlPath).dir().dirName() << description.baseName << description.cacheType
            << qint32(description.startTime) << qint32(description.endTime) << quint32(description.timePerFrame)
            << quint32(description.resolutionW) << quint32(description.resolutionH)
            << quint32(description.resolutionD) << quint32(description.channels.size());
        for (const quiravelCacheChannel &channel : description.channels)
            out << channel.ChannelName;
    }
    return bytes;
}

int rankThreads(int iAffinityCores, int iMachineCores, int iRanksOnMachine)
{
    iMachineCores = std::max(1, iMachineCores);
    // On 64 cores shared by 4 ranks, an affinity of 8 gives 8 threads; an affinity of 64 or 0
    // falls through to 64 / 4 = 16.
    if (iAffinityCores > 0 && iAffinityCores < iMachineCores)
        return iAffinityCores;
    return std::max(1, iMachineCores / std::max(1, iRanksOnMachine));
}
