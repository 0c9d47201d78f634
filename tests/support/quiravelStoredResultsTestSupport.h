#pragma once
// The results an analysis stores beside the data, for tests that compare what one road of the
// analysis stores with another's.

#include "data/quiravelDataClassifierStore.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <string>

inline constexpr const char *kStoredFiles[] = {quiravelClusterItemsFileName, quiravelClusterParentsFileName,
                                               quiravelClusterIndicesFileName, quiravelClusterDistancesFileName,
                                               quiravelClusterManifestFileName};

// The contents of those of the stored files that are in the folder, by name.
std::map<std::string, QByteArray> storedFiles(const QString &strDirectory);
void removeStoredFiles(const QString &strDirectory);
