// OpenVDB (and the TBB it brings) before Qt: Qt's "emit" keyword breaks TBB's headers.
#include <openvdb/openvdb.h>
#include <openvdb/io/File.h>
#include <openvdb/tools/Dense.h>

#include "quiravelVdbWriter.h"

#include <QFile>
#include <mutex>

// Turns dense float buffers into fog-volume grids over one shared box and writes them together as
// a single OpenVDB file. Library setup comes first, then the conversion, then the output. A
// std::exception thrown during conversion or output becomes a false return with its text in
// sError.
bool writeVdbFrameFile(const QString &sPath, const QList<quiravelVdbGridVoxels> &grids, int iWidth, int iHeight,
                       int iDepth, double dVoxelSize, QString &sError)
{
    static std::once_flag once;
    std::call_once(once, [] { openvdb::initialize(); });
    try {
        // CoordBBox includes both corners, hence the minus one: a width of 32 covers x from 0 to
        // 31.
        const openvdb::CoordBBox box(openvdb::Coord(0, 0, 0), openvdb::Coord(iWidth - 1, iHeight - 1, iDepth - 1));
        const openvdb::math::Transform::Ptr transform = openvdb::math::Transform::createLinearTransform(dVoxelSize);
        openvdb::GridPtrVec vdbGrids;
        for (const quiravelVdbGridVoxels &grid : grids) {
            // Dense over our buffer, read only: copyFromDense does not write into it.
            const openvdb::tools::Dense<float, openvdb::tools::LayoutXYZ> dense(box, const_cast<float *>(grid.voxels));
            openvdb::FloatGrid::Ptr vdb = openvdb::FloatGrid::create(0.0f);
            openvdb::tools::copyFromDense(dense, *vdb, 0.0f);
            vdb->setName(grid.name.toStdString());
            // A copy per grid keeps the grids independent: changing one grid's transform later
            // does not move the others.
            vdb->setTransform(transform->copy());
            vdb->setGridClass(openvdb::GRID_FOG_VOLUME);
            vdbGrids.push_back(vdb);
        }
        openvdb::io::File file(QFile::encodeName(sPath).toStdString());
        file.write(vdbGrids);
        file.close();
    } catch (const std::exception &e) {
        sError = QStringLiteral("cannot write %1: %2").arg(sPath, QString::fromLocal8Bit(e.what()));
        return false;
    }
    return true;
}
