// OpenVDB and TBB come before Qt: Qt's "emit" keyword would break TBB's headers.
#include "data/quiravelVdbGrid.h"

#include <openvdb/io/File.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <sstream>
#include <vector>

// OpenVDB 10 leaves a leaf whose delayed load failed (damaged data) marked as still on disk
// while its pointer already holds a fresh value array; destroying the grid would then free that
// array as a file record and corrupt the heap. The leaf buffer's test class is its friend: the
// one way to mark such a leaf as loaded, so that it is freed as the array it holds.
class TestLeaf
{
public:
    static void markLoaded(const openvdb::FloatTree::LeafNodeType::Buffer &buffer)
    {
        const_cast<openvdb::FloatTree::LeafNodeType::Buffer &>(buffer).setOutOfCore(false);
    }
};

bool quiravelVdbBox::isEmpty() const
{
    return min[0] > max[0] || min[1] > max[1] || min[2] > max[2];
}

std::array<int64_t, 3> quiravelVdbBox::size() const
{
    if (isEmpty())
        return {{0, 0, 0}};
    return {{int64_t(max[0]) - min[0] + 1, int64_t(max[1]) - min[1] + 1, int64_t(max[2]) - min[2] + 1}};
}

uint64_t quiravelVdbBox::voxels() const
{
    const std::array<int64_t, 3> s = size();
    // Each side is at most 2^32: the product needs up to 96 bits.
    const unsigned __int128 v = (unsigned __int128)uint64_t(s[0]) * uint64_t(s[1]) * uint64_t(s[2]);
    return v > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : uint64_t(v);
}

quiravelVdbBox quiravelVdbBox::united(const quiravelVdbBox &other) const
{
    if (isEmpty())
        return other;
    if (other.isEmpty())
        return *this;
    quiravelVdbBox box;
    for (int a = 0; a < 3; ++a) {
        box.min[a] = std::min(min[a], other.min[a]);
        box.max[a] = std::max(max[a], other.max[a]);
    }
    return box;
}

QString quiravelVdbBox::text() const
{
    if (isEmpty())
        return QStringLiteral("empty");
    return QStringLiteral("(%1, %2, %3) to (%4, %5, %6)")
        .arg(min[0])
        .arg(min[1])
        .arg(min[2])
        .arg(max[0])
        .arg(max[1])
        .arg(max[2]);
}

bool sameVdbTransform(const quiravelVdbTransform &a, const quiravelVdbTransform &b)
{
    if (a.linear != b.linear)
        return false;
    if (!a.linear)
        return a.mapType == b.mapType && a.serialised == b.serialised;
    for (int i = 0; i < 16; ++i) {
        const double dScale = std::max({std::fabs(a.matrix[i]), std::fabs(b.matrix[i]), 1e-300});
        if (!(std::fabs(a.matrix[i] - b.matrix[i]) <= 1e-9 * dScale))
            return false;
    }
    return true;
}

QString describeVdbTransform(const quiravelVdbTransform &t)
{
    if (!t.linear)
        return QStringLiteral("a %1 transform").arg(t.mapType);
    return QStringLiteral("voxel size %1 x %2 x %3, origin (%4, %5, %6)")
        .arg(t.voxelSize[0], 0, 'g', 9)
        .arg(t.voxelSize[1], 0, 'g', 9)
        .arg(t.voxelSize[2], 0, 'g', 9)
        .arg(t.matrix[12], 0, 'g', 9)
        .arg(t.matrix[13], 0, 'g', 9)
        .arg(t.matrix[14], 0, 'g', 9);
}

QString chooseVdbGrid(const QList<quiravelVdbGridInfo> &grids, const QString &sPreferred, QString &sError)
{
    const QString sFloat = QStringLiteral("float");
    QStringList floatGrids;
    for (const quiravelVdbGridInfo &grid : grids) {
        if (grid.valueType != sFloat)
            continue;
        if (grid.name == sPreferred)
            return grid.name;
        floatGrids.append(grid.name);
    }
    if (floatGrids.size() == 1)
        return floatGrids.first();
    QString sNamed;
    for (const quiravelVdbGridInfo &grid : grids) {
        if (grid.name == sPreferred) {
            sNamed = QStringLiteral("its grid \"%1\" holds %2, not float; ").arg(sPreferred, grid.valueType);
            break;
        }
    }
    if (sNamed.isEmpty())
        sNamed = QStringLiteral("no grid is named \"%1\"; ").arg(sPreferred);
    if (floatGrids.isEmpty())
        sError = sNamed + QStringLiteral("it holds no float grid");
    else
        sError = sNamed + QStringLiteral("it holds %1 float grids to choose from (%2)")
                              .arg(floatGrids.size())
                              .arg(floatGrids.join(QStringLiteral(", ")));
    return QString();
}

void initializeVdb()
{
    static std::once_flag once;
    std::call_once(once, [] { openvdb::initialize(); });
}

namespace {

std::string nativePath(const QString &sPath)
{
    return QFile::encodeName(sPath).toStdString();
}

// The file's own layout, read as OpenVDB reads it: the header, then each grid's descriptor, which
// says where the grid's data ends.
class quiravelVdbLayout : public openvdb::io::Archive
{
public:
    // The end of the last grid's data; -1 for files that do not record it (very old ones).
    int64_t gridsEnd(std::istream &stream)
    {
        readHeader(stream);
        setFormatVersion(stream);
        setLibraryVersion(stream);
        setDataCompression(stream);
        openvdb::MetaMap meta;
        meta.readMeta(stream);
        if (!inputHasGridOffsets())
            return -1;
        const int32_t iGrids = readGridCount(stream);
        int64_t iEnd = 0;
        for (int32_t i = 0; i < iGrids; ++i) {
            openvdb::io::GridDescriptor descriptor;
            descriptor.read(stream);
            iEnd = std::max(iEnd, descriptor.getEndPos());
            stream.seekg(descriptor.getEndPos(), std::ios_base::beg);
            if (!stream)
                break;
        }
        return iEnd;
    }
};

// Why the file is shorter than its grids say (a cut copy or an interrupted write); empty when it
// is not. OpenVDB itself reads past the end of such a file, mapped, for minutes on end.
QString truncation(const QString &sPath)
{
    std::ifstream stream(nativePath(sPath), std::ios_base::in | std::ios_base::binary);
    if (!stream)
        return QStringLiteral("cannot be opened");
    const int64_t iEnd = quiravelVdbLayout().gridsEnd(stream);
    const int64_t iSize = QFileInfo(sPath).size();
    if (iEnd > iSize)
        return QStringLiteral("it is cut short: its grids end at byte %1, the file has %2").arg(iEnd).arg(iSize);
    return QString();
}

QString exceptionText(const std::exception &e)
{
    const QString sText = QString::fromLocal8Bit(e.what()).trimmed();
    return sText.isEmpty() ? QStringLiteral("unreadable") : sText;
}

QList<quiravelVdbGridInfo> gridInfos(const openvdb::GridPtrVec &grids)
{
    QList<quiravelVdbGridInfo> infos;
    for (const openvdb::GridBase::Ptr &grid : grids) {
        if (grid)
            infos.append({QString::fromStdString(grid->getName()), QString::fromStdString(grid->valueType())});
    }
    return infos;
}

// The first float grid of that name.
openvdb::GridBase::Ptr findFloatGrid(const openvdb::GridPtrVec &grids, const QString &sName)
{
    const std::string name = sName.toStdString();
    for (const openvdb::GridBase::Ptr &grid : grids) {
        if (grid && grid->getName() == name && grid->isType<openvdb::FloatGrid>())
            return grid;
    }
    return nullptr;
}

quiravelVdbTransform transformOf(const openvdb::math::Transform &transform)
{
    quiravelVdbTransform t;
    t.mapType = QString::fromStdString(transform.mapType());
    const openvdb::Vec3d voxel = transform.voxelSize();
    t.voxelSize = {{voxel.x(), voxel.y(), voxel.z()}};
    t.linear = transform.isLinear();
    if (t.linear) {
        const openvdb::Mat4d m = transform.baseMap()->getAffineMap()->getMat4();
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                t.matrix[r * 4 + c] = m(r, c);
    } else {
        std::ostringstream stream;
        transform.write(stream);
        const std::string bytes = stream.str();
        t.serialised = QByteArray(bytes.data(), qsizetype(bytes.size()));
    }
    return t;
}

quiravelVdbBox boxOf(const openvdb::CoordBBox &bbox)
{
    quiravelVdbBox box;
    if (bbox.empty())
        return box;
    box.min = {{bbox.min().x(), bbox.min().y(), bbox.min().z()}};
    box.max = {{bbox.max().x(), bbox.max().y(), bbox.max().z()}};
    return box;
}

} // namespace

quiravelVdbFrameHeader readVdbFrameHeader(const QString &sPath, const QString &sPreferredGrid)
{
    quiravelVdbFrameHeader header;
    header.path = sPath;
    try {
        initializeVdb();
        header.error = truncation(sPath);
        if (!header.error.isEmpty())
            return header;
        openvdb::io::File file(nativePath(sPath));
        // Without delayed loading: nothing is mapped or copied for a look at the header.
        file.open(false);
        const openvdb::GridPtrVecPtr grids = file.readAllGridMetadata();
        const QString sName = chooseVdbGrid(gridInfos(*grids), sPreferredGrid, header.error);
        if (sName.isEmpty())
            return header;
        const openvdb::GridBase::Ptr grid = findFloatGrid(*grids, sName);
        header.gridName = sName;
        header.transform = transformOf(grid->transform());
        const auto pMin = grid->getMetadata<openvdb::Vec3IMetadata>(openvdb::GridBase::META_FILE_BBOX_MIN);
        const auto pMax = grid->getMetadata<openvdb::Vec3IMetadata>(openvdb::GridBase::META_FILE_BBOX_MAX);
        const auto pCount = grid->getMetadata<openvdb::Int64Metadata>(openvdb::GridBase::META_FILE_VOXEL_COUNT);
        if (pMin && pMax) {
            const openvdb::Vec3i lo = pMin->value(), hi = pMax->value();
            header.activeBox.min = {{lo.x(), lo.y(), lo.z()}};
            header.activeBox.max = {{hi.x(), hi.y(), hi.z()}};
        } else {
            // Written without the box in its metadata: only the voxels can tell.
            const openvdb::FloatGrid::Ptr full = openvdb::gridPtrCast<openvdb::FloatGrid>(file.readGrid(sName.toStdString()));
            if (!full) {
                header.error = QStringLiteral("its grid \"%1\" cannot be read as floats").arg(sName);
                return header;
            }
            header.activeBox = boxOf(full->evalActiveVoxelBoundingBox());
        }
        header.empty = header.activeBox.isEmpty() || (pCount && pCount->value() <= 0);
        if (header.empty)
            header.activeBox = quiravelVdbBox();
    } catch (const std::exception &e) {
        header.error = exceptionText(e);
    } catch (...) {
        header.error = QStringLiteral("unreadable");
    }
    return header;
}

QList<quiravelVdbFrameHeader> readVdbFrameHeaders(const QStringList &paths, const QString &sPreferredGrid)
{
    QList<quiravelVdbFrameHeader> headers(paths.size());
    initializeVdb();
    // Small grain: a header is a few small reads, often from a cold disk.
    tbb::parallel_for(tbb::blocked_range<qsizetype>(0, paths.size(), 8), [&](const tbb::blocked_range<qsizetype> &r) {
        for (qsizetype i = r.begin(); i < r.end(); ++i)
            headers[i] = readVdbFrameHeader(paths.at(i), sPreferredGrid);
    });
    return headers;
}

quiravelVdbDensified densifyVdbGrid(const openvdb::FloatGrid &grid, const quiravelVdbBox &box, float *pVoxels)
{
    using Leaf = openvdb::FloatTree::LeafNodeType;
    quiravelVdbDensified result;
    if (box.isEmpty() || !pVoxels)
        return result;
    float fBackground = grid.background();
    if (!std::isfinite(fBackground)) {
        fBackground = 0.0f;
        result.nonFiniteBackground = true;
    }
    const std::array<int64_t, 3> size = box.size();
    const int64_t W = size[0], H = size[1];
    // Blocks are aligned to the leaves (8 voxels a side) in index space, so a block of 8 x 8
    // rows meets each leaf of its x range exactly once.
    const auto floor8 = [](int64_t v) { return v - (((v % 8) + 8) % 8); };
    const int64_t z8 = floor8(box.min[2]), y8 = floor8(box.min[1]), x8 = floor8(box.min[0]);
    const int64_t nz = (box.max[2] - z8) / 8 + 1, ny = (box.max[1] - y8) / 8 + 1;
    std::atomic<uint64_t> nonFinite{0};
    // Leaves whose values could not be loaded, and the first reason.
    std::mutex failureMutex;
    std::vector<const Leaf *> failedLeaves;
    std::atomic<bool> bFailed{false};

    const auto copy = [&](const tbb::blocked_range<int64_t> &range) {
        // Caches the internal nodes only: an accessor that caches leaves loads a delay-loaded
        // leaf's values as soon as it finds the leaf, outside the guarded load below.
        openvdb::tree::ValueAccessor2<const openvdb::FloatTree, false, 1, 2> accessor(grid.tree());
        uint64_t iBad = 0;
        for (int64_t b = range.begin(); b < range.end() && !bFailed.load(std::memory_order_relaxed); ++b) {
            const int64_t zb = z8 + (b / ny) * 8, yb = y8 + (b % ny) * 8;
            const int64_t z0 = std::max<int64_t>(zb, box.min[2]), z1 = std::min<int64_t>(zb + 7, box.max[2]);
            const int64_t y0 = std::max<int64_t>(yb, box.min[1]), y1 = std::min<int64_t>(yb + 7, box.max[1]);
            for (int64_t xb = x8; xb <= box.max[0]; xb += 8) {
                const int64_t x0 = std::max<int64_t>(xb, box.min[0]), x1 = std::min<int64_t>(xb + 7, box.max[0]);
                const int64_t n = x1 - x0 + 1;
                const openvdb::Coord origin{int32_t(xb), int32_t(yb), int32_t(zb)};
                const Leaf *pLeaf = accessor.probeConstLeaf(origin);
                if (!pLeaf) {
                    // Inside one tile or in empty space: the whole block holds one value.
                    float fValue = fBackground;
                    if (!accessor.probeValue(origin, fValue))
                        fValue = fBackground;
                    if (!std::isfinite(fValue)) {
                        iBad += uint64_t(n) * uint64_t(y1 - y0 + 1) * uint64_t(z1 - z0 + 1);
                        fValue = fBackground;
                    }
                    for (int64_t z = z0; z <= z1; ++z)
                        for (int64_t y = y0; y <= y1; ++y)
                            std::fill_n(pVoxels + ((z - box.min[2]) * H + (y - box.min[1])) * W + (x0 - box.min[0]), n,
                                        fValue);
                    continue;
                }
                // Delay-loaded leaves read their values here, on this thread.
                const float *pValues = nullptr;
                QString sWhy;
                try {
                    pValues = pLeaf->buffer().data();
                } catch (const std::exception &e) {
                    sWhy = exceptionText(e);
                } catch (...) {
                    sWhy = QStringLiteral("unreadable");
                }
                if (!pValues) {
                    std::lock_guard<std::mutex> lock(failureMutex);
                    failedLeaves.push_back(pLeaf);
                    if (!bFailed.exchange(true))
                        result.error = sWhy.isEmpty() ? QStringLiteral("a leaf's values cannot be loaded") : sWhy;
                    break;
                }
                // A leaf keeps z fastest: voxel (x, y, z) is entry x * 64 + y * 8 + z.
                const Leaf::NodeMaskType &mask = pLeaf->getValueMask();
                const bool bFull = mask.isOn();
                for (int64_t z = z0; z <= z1; ++z) {
                    for (int64_t y = y0; y <= y1; ++y) {
                        float *pRow = pVoxels + ((z - box.min[2]) * H + (y - box.min[1])) * W + (x0 - box.min[0]);
                        const int iYZ = int(((y & 7) << 3) | (z & 7));
                        for (int64_t x = x0; x <= x1; ++x) {
                            const int i = int((x & 7) << 6) | iYZ;
                            float fValue = (bFull || mask.isOn(openvdb::Index(i))) ? pValues[i] : fBackground;
                            if (!std::isfinite(fValue)) {
                                fValue = fBackground;
                                ++iBad;
                            }
                            pRow[x - x0] = fValue;
                        }
                    }
                }
            }
        }
        if (iBad)
            nonFinite.fetch_add(iBad, std::memory_order_relaxed);
    };
    try {
        tbb::parallel_for(tbb::blocked_range<int64_t>(0, nz * ny), copy);
    } catch (...) {
        for (const Leaf *pLeaf : failedLeaves)
            TestLeaf::markLoaded(pLeaf->buffer());
        throw;
    }
    for (const Leaf *pLeaf : failedLeaves)
        TestLeaf::markLoaded(pLeaf->buffer());
    result.nonFiniteVoxels = nonFinite.load();
    return result;
}

quiravelVdbRead readVdbFrame(const QString &sPath, const QString &sPreferredGrid, const quiravelVdbBox &box,
                             float *pVoxels)
{
    quiravelVdbRead read;
    try {
        initializeVdb();
        // Damaged since the load looked at it, perhaps.
        read.error = truncation(sPath);
        if (!read.error.isEmpty())
            return read;
        openvdb::io::File file(nativePath(sPath));
        // Read whole, not mapped with delayed loading: mapped reads of damaged files crash
        // OpenVDB far more often (a few in a hundred single-byte faults, against none read
        // whole in the same trial), and mapped reads of cut files run on for seconds.
        file.open(false);
        openvdb::FloatGrid::Ptr grid;
        if (file.hasGrid(sPreferredGrid.toStdString()))
            grid = openvdb::gridPtrCast<openvdb::FloatGrid>(file.readGrid(sPreferredGrid.toStdString()));
        if (!grid) {
            const openvdb::GridPtrVecPtr grids = file.readAllGridMetadata();
            const QString sName = chooseVdbGrid(gridInfos(*grids), sPreferredGrid, read.error);
            if (sName.isEmpty())
                return read;
            grid = openvdb::gridPtrCast<openvdb::FloatGrid>(file.readGrid(sName.toStdString()));
            if (!grid) {
                read.error = QStringLiteral("its grid \"%1\" cannot be read as floats").arg(sName);
                return read;
            }
        }
        const quiravelVdbDensified densified = densifyVdbGrid(*grid, box, pVoxels);
        if (!densified.error.isEmpty()) {
            read.error = densified.error;
            return read;
        }
        read.nonFiniteVoxels = densified.nonFiniteVoxels;
        read.nonFiniteBackground = densified.nonFiniteBackground;
        read.ok = true;
    } catch (const std::exception &e) {
        read.error = exceptionText(e);
    } catch (...) {
        read.error = QStringLiteral("unreadable");
    }
    return read;
}

namespace {

// Start and length of the last group of digits in the name.
std::pair<qsizetype, qsizetype> lastDigitGroup(const QString &sName)
{
    qsizetype iEnd = sName.size();
    while (iEnd > 0 && !sName.at(iEnd - 1).isDigit())
        --iEnd;
    qsizetype iStart = iEnd;
    while (iStart > 0 && sName.at(iStart - 1).isDigit())
        --iStart;
    return {iStart, iEnd - iStart};
}

} // namespace

int64_t vdbFrameNumber(const QString &sFileName)
{
    const auto [iStart, iLength] = lastDigitGroup(sFileName);
    if (iLength == 0)
        return -1;
    bool bOk = false;
    // Only ASCII digits count: QString::isDigit accepts other scripts' digits too.
    const QString sDigits = sFileName.mid(iStart, iLength);
    for (const QChar c : sDigits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
    }
    const qulonglong iValue = sDigits.toULongLong(&bOk, 10);
    if (!bOk || iValue > qulonglong(INT32_MAX))
        return -1;
    return int64_t(iValue);
}

QString vdbFrameStem(const QString &sFileName)
{
    const auto [iStart, iLength] = lastDigitGroup(sFileName);
    QString sStem = iLength == 0 ? QFileInfo(sFileName).completeBaseName() : sFileName.left(iStart);
    while (!sStem.isEmpty() && QStringLiteral("._- ").contains(sStem.back()))
        sStem.chop(1);
    return sStem;
}
