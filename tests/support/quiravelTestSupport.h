#pragma once

#include "data/quiravelWeights.h"

#include <QByteArray>
#include <QDir>
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <functional>
#include <initializer_list>
#include <utility>
#include <gtest/gtest.h>

// A port for this test binary: ctest gives each binary its own base.
quint16 quiravelTestPort(int iOffset = 0);
// A local socket name unique to this test binary and process.
QString quiravelTestSocketName(const QString &strSuffix = QString());
// Points the command server of the next environment at this test's port and socket.
void useTestCommandChannel(int iOffset = 0);
// The same with a port and socket that no earlier test of this binary used, for tests whose
// server may still be closing when the next test starts.
void useNextTestCommandChannel();
// Where the build put the programs and the plug-in.
QString quiravelBinDir();
// The environment for a program of the system (not built here) that a test starts: the
// sanitizer run's preloaded runtime would check that program's own leaks at its exit, and the
// exit that reports them drops its buffered output and changes its exit code. Our programs
// carry the sanitizer runtime themselves, also when such a program starts them.
QProcessEnvironment quiravelSystemToolEnvironment(QProcessEnvironment env = QProcessEnvironment::systemEnvironment());

// Collects the log lines written while it lives.
class quiravelLogCapture
{
public:
    quiravelLogCapture();
    ~quiravelLogCapture();
    QStringList lines() const;
    bool contains(const QString &strText) const;

private:
    void *m_pPrevious;
};

// Accepts every modal dialog that opens while it lives, counting them.
class quiravelModalAnswerer
{
public:
    quiravelModalAnswerer();
    ~quiravelModalAnswerer();
    int answered() const;
    QStringList texts() const;

private:
    struct Private;
    Private *d;
};

// Answers every file dialog that opens while it lives: with strAnswer (selected and accepted),
// or cancels it when strAnswer is empty. Keeps the folder and name each dialog started with.
class quiravelFileDialogAnswerer
{
public:
    explicit quiravelFileDialogAnswerer(const QString &strAnswer);
    ~quiravelFileDialogAnswerer();
    int answered() const;
    // The first selected file of each dialog when it opened.
    QStringList suggestions() const;

private:
    struct Private;
    Private *d;
};

// The bytes of a file; none when it cannot be read.
QByteArray quiravelFileBytes(const QString &strPath);

// Writes a settings file with the given values; returns its path.
QString writeSettingsFile(const QString &strDir, int iSamples, int iFrames = 10, bool bImageView = false,
                          const QString &strExtra = QString());

// A test whose loads make another folder the process's current one: the folder is put back
// after each test, and the command channel is the test's own.
class quiravelLoadingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_strOldCurrent = QDir::currentPath();
        useTestCommandChannel();
    }
    void TearDown() override { QDir::setCurrent(m_strOldCurrent); }
    QString m_strOldCurrent;
};

// Weights from (run, weight) pairs, for tables of blends.
inline quiravelWeights weightsOf(std::initializer_list<std::pair<int, double>> list)
{
    quiravelWeights weights;
    for (const auto &[iRun, dWeight] : list)
        weights.insert(iRun, dWeight);
    return weights;
}
