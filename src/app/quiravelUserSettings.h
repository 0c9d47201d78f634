#pragma once

#include <QSettings>

#include <memory>

// The user's own settings: what the window remembers between sessions (a hint closed for good,
// whether the cluster legend shows). They live in Qt's per-user place for "quiravel", or in the
// file that QUIRAVEL_SETTINGS names, which keeps tests and trials away from the user's own.
std::unique_ptr<QSettings> quiravelUserSettings();
