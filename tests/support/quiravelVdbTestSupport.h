#pragma once

// Small OpenVDB files for the tests, written without the program's reader.

#include <QList>
#include <QString>
#include <array>

struct quiravelTestVoxel
{
    int x, y, z;
    float value;
};

struct quiravelTestGrid
{
    QString name = QStringLiteral("density");
    // "float", "double" or "vec3s".
    QString type = QStringLiteral("float");
    float background = 0.0f;
    double voxelSize = 1.0;
    std::array<double, 3> translation{{0, 0, 0}};
    // Active voxels.
    QList<quiravelTestVoxel> voxels;
};

// One file with the grids; false when OpenVDB could not write it.
bool writeTestVdb(const QString &sPath, const QList<quiravelTestGrid> &grids);
// A grid whose active voxels fill the box (x0, y0, z0) to (x1, y1, z1) with the value.
quiravelTestGrid boxGrid(std::array<int, 3> lo, std::array<int, 3> hi, float fValue, double dVoxelSize = 1.0);
