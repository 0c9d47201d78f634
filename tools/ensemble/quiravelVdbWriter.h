#pragma once

#include <QList>
#include <QString>

// One float grid of a frame file: its name and its dense voxels (x fastest, then y, then z).
struct quiravelVdbGridVoxels
{
    QString name;
    const float *voxels = nullptr;
};

// Writes one OpenVDB frame file of grids over the box (0, 0, 0) to (width - 1, height - 1,
// depth - 1): voxels at the background 0 stay inactive, so the grids are as sparse as the
// volume. Every grid gets a uniform voxel size. False with a message when it cannot be written.
bool writeVdbFrameFile(const QString &sPath, const QList<quiravelVdbGridVoxels> &grids, int iWidth, int iHeight,
                       int iDepth, double dVoxelSize, QString &sError);
