#pragma once

#include <QSettings>

#include <memory>

// The user's own settings: what the window remembers between sessions (a hint closed for good,
// whether the cluster legend shows). They live in Qt's per-user place for "quiravel", or in the
// file that QUIRAVEL_SETTINGS names, which keeps tests and trials away from the user's own.
std::unique_ptr<QSettings> quiravelUserSettings();

// How many recent projects the list keeps.
inline constexpr int quiravelRecentProjectCount = 8;

// The list with strPath first: an equal entry further down is dropped, and the list is cut to
// iMax entries. Paths are compared as given (callers pass absolute, clean paths).
QStringList withRecentProject(QStringList list, const QString &strPath, int iMax = quiravelRecentProjectCount);

// The recent projects, newest first.
QStringList recentProjects();
void addRecentProject(const QString &strPath);
void removeRecentProject(const QString &strPath);
void clearRecentProjects();

// The 3D mode the user chose last: "cuda", "opengl", or empty when none was chosen yet.
QString rememberedRenderMode();
void rememberRenderMode(const QString &strMode);
