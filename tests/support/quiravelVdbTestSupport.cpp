// OpenVDB before Qt: Qt's "emit" keyword breaks the TBB headers it brings.
#include <openvdb/openvdb.h>
#include <openvdb/io/File.h>

#include "support/quiravelVdbTestSupport.h"

#include <QFile>

namespace {

template <typename GridT, typename ValueT>
openvdb::GridBase::Ptr makeGrid(const quiravelTestGrid &spec, const ValueT &background, const ValueT &value)
{
    typename GridT::Ptr grid = GridT::create(background);
    auto accessor = grid->getAccessor();
    // Each voxel becomes active with the unit value scaled by its own: 2 gives 2.0 in a scalar
    // grid and (2, 2, 2) in a vector one.
    for (const quiravelTestVoxel &v : spec.voxels)
        accessor.setValueOn(openvdb::Coord(v.x, v.y, v.z), value * v.value);
    return grid;
}

} // namespace

bool writeTestVdb(const QString &sPath, const QList<quiravelTestGrid> &grids)
{
    // OpenVDB must be initialised before use; repeated calls have no further effect.
    openvdb::initialize();
    try {
        openvdb::GridPtrVec vdbGrids;
        for (const quiravelTestGrid &spec : grids) {
            openvdb::GridBase::Ptr grid;
            // Any other type name falls through to a float grid.
            if (spec.type == QLatin1String("double"))
                grid = makeGrid<openvdb::DoubleGrid>(spec, double(spec.background), 1.0);
            else if (spec.type == QLatin1String("vec3s"))
                grid = makeGrid<openvdb::Vec3SGrid>(spec, openvdb::Vec3s(spec.background), openvdb::Vec3s(1, 1, 1));
            else
                grid = makeGrid<openvdb::FloatGrid>(spec, spec.background, 1.0f);
            grid->setName(spec.name.toStdString());
            openvdb::math::Transform::Ptr transform = openvdb::math::Transform::createLinearTransform(spec.voxelSize);
            // Applied after the scaling, so the shift is in world units: with voxel size 0.5 and
            // translation (1, 0, 0), voxel x = 4 lies at 4 * 0.5 + 1 = 3.
            transform->postTranslate(openvdb::Vec3d(spec.translation[0], spec.translation[1], spec.translation[2]));
            grid->setTransform(transform);
            vdbGrids.push_back(grid);
        }
        openvdb::io::File file(QFile::encodeName(sPath).toStdString());
        file.write(vdbGrids);
        file.close();
    } catch (const std::exception &) {
        // OpenVDB's exceptions derive from std::exception, so a failed write ends here as false.
        return false;
    }
    return true;
}

quiravelTestGrid boxGrid(std::array<int, 3> lo, std::array<int, 3> hi, float fValue, double dVoxelSize)
{
    quiravelTestGrid grid;
    grid.voxelSize = dVoxelSize;
    // Both corners are included: (0, 0, 0) to (1, 1, 1) gives 8 voxels. A hi below lo on any axis
    // gives none.
    for (int z = lo[2]; z <= hi[2]; ++z)
        for (int y = lo[1]; y <= hi[1]; ++y)
            for (int x = lo[0]; x <= hi[0]; ++x)
                grid.voxels.append({x, y, z, fValue});
    return grid;
}
