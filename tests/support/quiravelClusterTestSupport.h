#pragma once

#include <QString>

class quiravelEnvironment;

// Writes iRuns generated runs of iFrames frames (start 250, 250 per frame) into sDir, the even
// and the odd runs far apart in value so that they cluster in two groups, loads
// them into the environment and waits until the first classification has ended and the
// environment has enabled its views. False when it did not end in time.
bool loadClusteredRuns(quiravelEnvironment &environment, const QString &sDir, int iRuns = 4, int iFrames = 12);

// Waits until the analysis that a load started has ended: a later load clears the runs it
// reads, so the "load" command refuses one meanwhile and tests wait as well.
bool waitForAnalysis(quiravelEnvironment &environment);
