#pragma once

// Reading runs written as OpenVDB frames, one ".vdb" file per frame. OpenVDB reports damaged
// files by throwing; every function here catches at its own boundary and returns the reason as
// text, so nothing beyond this file sees an exception. This header names no OpenVDB type.

#include <QList>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>

// An inclusive box of voxel (index) coordinates; empty when a minimum lies above its maximum.
struct quiravelVdbBox
{
    std::array<int32_t, 3> min{{0, 0, 0}};
    std::array<int32_t, 3> max{{-1, -1, -1}};

    bool isEmpty() const;
    // Voxels along x, y and z; 0 for an empty box. 64-bit: a damaged file may claim any box.
    std::array<int64_t, 3> size() const;
    // All voxels, saturating at UINT64_MAX.
    uint64_t voxels() const;
    // The smallest box holding both.
    quiravelVdbBox united(const quiravelVdbBox &other) const;
    // "(x0, y0, z0) to (x1, y1, z1)", or "empty".
    QString text() const;
    bool operator==(const quiravelVdbBox &other) const { return min == other.min && max == other.max; }
    bool operator!=(const quiravelVdbBox &other) const { return !(*this == other); }
};

// Where a grid's voxels lie in the world. Simulation tools write linear maps, kept as their
// index-to-world matrix (row-major, translation in the last row); any other map is kept as
// OpenVDB's serialisation of it.
struct quiravelVdbTransform
{
    bool linear = true;
    std::array<double, 16> matrix{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    std::array<double, 3> voxelSize{{1, 1, 1}};
    QString mapType;
    QByteArray serialised;
};
// Whether both put every voxel at the same place (linear maps: every matrix entry within 1e-9
// of the larger entry's size).
bool sameVdbTransform(const quiravelVdbTransform &a, const quiravelVdbTransform &b);
// "voxel size 0.1 x 0.1 x 0.1, origin (0, 0, 0)" for a linear map, else its map type.
QString describeVdbTransform(const quiravelVdbTransform &transform);

// One grid of a file: its name and OpenVDB's type name of its values ("float", "vec3s", ...).
struct quiravelVdbGridInfo
{
    QString name;
    QString valueType;
};
// The grid a frame is read from: the float grid named sPreferred, else the file's only float
// grid. Empty, with the reason in sError, when there is none or more than one to choose from.
QString chooseVdbGrid(const QList<quiravelVdbGridInfo> &grids, const QString &sPreferred, QString &sError);

// What a frame's header says, read without voxels: metadata and transform of the chosen grid.
struct quiravelVdbFrameHeader
{
    QString path;
    // Why the frame cannot be read; empty when it can.
    QString error;
    QString gridName;
    // The grid has no active voxel: the frame reads as the background everywhere.
    bool empty = false;
    quiravelVdbBox activeBox;
    quiravelVdbTransform transform;

    bool ok() const { return error.isEmpty(); }
};
quiravelVdbFrameHeader readVdbFrameHeader(const QString &sPath, const QString &sPreferredGrid);
// The same for many files at once, on several threads; results in the order of the paths.
QList<quiravelVdbFrameHeader> readVdbFrameHeaders(const QStringList &paths, const QString &sPreferredGrid);

// How one frame read went.
struct quiravelVdbRead
{
    bool ok = false;
    QString error;
    // Active voxels that held NaN or an infinity and read as the background instead.
    uint64_t nonFiniteVoxels = 0;
    // The grid's own background was not finite; 0 stood in for it.
    bool nonFiniteBackground = false;
};
// Reads the chosen grid of the frame into the box's voxels (x fastest, then y, then z; the
// box's minimum is the first voxel): active voxels give their value, every other voxel the
// grid's background. The file is read whole (OpenVDB decompresses on this thread), then the
// voxels are written on several threads straight into pVoxels, which must hold box.voxels()
// floats.
quiravelVdbRead readVdbFrame(const QString &sPath, const QString &sPreferredGrid, const quiravelVdbBox &box,
                             float *pVoxels);

// The frame number of a frame file: the last group of digits in its name ("smoke_0042.vdb" and
// "d.42.vdb" are frame 42); -1 when the name has none or it does not fit 31 bits.
int64_t vdbFrameNumber(const QString &sFileName);
// What the name holds before that group, without trailing separators ("smoke", "d").
QString vdbFrameStem(const QString &sFileName);
