#pragma once

#include <QEvent>
#include <QMatrix4x4>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QVector3D>
#include <gtest/gtest.h>
#include <ostream>

class QWidget;
class quiravelEnvironment;
class quiravelInteractor;
class quiravelViewerWidget;

// Sends one mouse event straight to a widget, shown or not.
void sendMouse(QWidget *pWidget, QEvent::Type type, Qt::MouseButton button, const QPoint &pos);
// Sends a key press without modifiers straight to a widget.
void sendKey(QWidget *pWidget, int iKey);

// Records the camera signals of an interactor or a viewer by short name, in emission order:
// "started", "finished", "projection", "modelView".
class quiravelCameraSignals
{
public:
    explicit quiravelCameraSignals(quiravelInteractor *pInteractor);
    explicit quiravelCameraSignals(quiravelViewerWidget *pViewer);
    QStringList take();

private:
    QStringList m_listNames;
};

// Puts the current directory back when it goes; loading data changes it.
class quiravelCurrentDirectoryGuard
{
public:
    quiravelCurrentDirectoryGuard();
    ~quiravelCurrentDirectoryGuard();

private:
    QString m_strPath;
};

// Makes one run folder per name below strDataDir, each with a description file, loads the
// folder into the environment and returns the sequence index of each name (in the given order).
QList<int> loadRunFolders(quiravelEnvironment *pEnvironment, const QString &strDataDir, const QStringList &listNames);

// Vectors and matrices compared within a tolerance, printed when they differ.
testing::AssertionResult vectorNear(const QVector3D &actual, const QVector3D &expected, float fTolerance = 1e-4f);
testing::AssertionResult matrixNear(const QMatrix4x4 &actual, const QMatrix4x4 &expected, float fTolerance = 1e-4f);

inline void PrintTo(const QVector3D &v, std::ostream *pStream)
{
    *pStream << '(' << v.x() << ", " << v.y() << ", " << v.z() << ')';
}
inline void PrintTo(const QMatrix4x4 &m, std::ostream *pStream)
{
    *pStream << '[';
    for (int iRow = 0; iRow < 4; ++iRow)
        *pStream << (iRow ? "; " : "") << m(iRow, 0) << ' ' << m(iRow, 1) << ' ' << m(iRow, 2) << ' ' << m(iRow, 3);
    *pStream << ']';
}
