#pragma once

// The dense copy of one OpenVDB float grid, for the reader and for tests and benchmarks that
// build grids themselves. Include this before any Qt header: TBB, which OpenVDB brings in, names
// a function "emit", which Qt defines away.

#include <openvdb/openvdb.h>

#include "data/quiravelVdbReader.h"

struct quiravelVdbDensified
{
    // Voxels read as the background because the grid held NaN or an infinity for them.
    uint64_t nonFiniteVoxels = 0;
    // The grid's background was not finite; 0 stood in for it.
    bool nonFiniteBackground = false;
    // Why the values of a delay-loaded leaf could not be read (the voxels are then incomplete);
    // empty when all were.
    QString error;
};

// Writes the box's voxels into pVoxels, x fastest, then y, then z, the box's minimum first:
// active voxels and active tiles give their value, everything else (inactive voxels, space
// without nodes) the grid's background; a value that is not finite gives the background too.
// Every voxel is written once, block by block of 8 x 8 rows on TBB's threads; the grid's
// delay-loaded leaves are read by the thread that needs them, and a leaf whose data is damaged
// ends the copy with a reason (the grid stays safe to destroy).
quiravelVdbDensified densifyVdbGrid(const openvdb::FloatGrid &grid, const quiravelVdbBox &box, float *pVoxels);

// OpenVDB's one-time set-up (grid types, codecs); cheap after the first call, any thread.
void initializeVdb();
