/*
 * Drives viewer widgets from tests: it sends synthetic input, records camera signals, prepares and
 * loads run folders, and compares vectors and matrices with a tolerance. Input goes through
 * sendEvent, so it is handled before the helper returns. Signal names gather in the recorder's
 * list until take() empties it.
 */
#include "data/quiravelDataModel.h"
#include "support/quiravelViewerTestSupport.h"

#include "data/quiravelEnvironment.h"
#include "render/quiravelInteractor.h"
#include "render/quiravelViewerWidget.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <QWidget>

void sendMouse(QWidget *pWidget, QEvent::Type type, Qt::MouseButton button, const QPoint &pos)
{
    // A release leaves no button held; other types report the button as held, so a move counts as
    // a drag.
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::MouseButtons() : Qt::MouseButtons(button);
    QMouseEvent event(type, QPointF(pos), pWidget->mapToGlobal(QPointF(pos)), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(pWidget, &event);
}

void sendKey(QWidget *pWidget, int iKey)
{
    QKeyEvent event(QEvent::KeyPress, iKey, Qt::NoModifier);
    QCoreApplication::sendEvent(pWidget, &event);
}

namespace {

// The interactor and the viewer name their camera signals alike.
template <typename Camera>
void recordCameraSignals(Camera *pCamera, QStringList *pNames)
{
    // The slots keep a pointer to the recorder's list, so the recorder must outlive the camera's
    // signals and stay at its address.
    const auto record = [pNames](const char *pName) { return [pNames, pName] { pNames->append(QLatin1String(pName)); }; };
    QObject::connect(pCamera, &Camera::interactionStarted, record("started"));
    QObject::connect(pCamera, &Camera::interactionFinished, record("finished"));
    QObject::connect(pCamera, &Camera::projectionMatrixChanged, record("projection"));
    QObject::connect(pCamera, &Camera::modelViewMatrixChanged, record("modelView"));
}

} // namespace

quiravelCameraSignals::quiravelCameraSignals(quiravelInteractor *pInteractor)
{
    recordCameraSignals(pInteractor, &m_listNames);
}

quiravelCameraSignals::quiravelCameraSignals(quiravelViewerWidget *pViewer)
{
    recordCameraSignals(pViewer, &m_listNames);
}

QStringList quiravelCameraSignals::take()
{
    QStringList listNames = m_listNames;
    // The next call then reports only what was emitted after this one.
    m_listNames.clear();
    return listNames;
}

quiravelCurrentDirectoryGuard::quiravelCurrentDirectoryGuard() : m_strPath(QDir::currentPath())
{
}

quiravelCurrentDirectoryGuard::~quiravelCurrentDirectoryGuard()
{
    QDir::setCurrent(m_strPath);
}

// Names must be single folder names, since they are matched against the last folder of each run's
// path.
QList<int> loadRunFolders(quiravelEnvironment *pEnvironment, const QString &strDataDir, const QStringList &listNames)
{
    for (const QString &strName : listNames) {
        QDir(strDataDir).mkpath(strName);
        QFile file(QDir(strDataDir).filePath(strName + QStringLiteral("/run.xml")));
        if (file.open(QIODevice::WriteOnly))
            file.write("<Autodesk_Cache_File/>\n");
    }
    pEnvironment->setDirectory(strDataDir);
    // The first run becomes current through a queued announcement.
    QCoreApplication::processEvents();
    QList<int> listIndices;
    for (const QString &strName : listNames) {
        // Stays -1 when no sequence matches, so the result has one entry per name even after a
        // failed load.
        int iFound = -1;
        // The sequences need not be in the order of the names, so each is looked up by folder: a
        // path ending in 7/run.xml matches "7".
        const QList<quiravelCacheDescription> &runs = pEnvironment->dataModel()->ensemble().sequences;
        for (int i = 0; i < runs.size(); ++i)
            if (QFileInfo(runs.at(i).xmlPath).dir().dirName() == strName)
                iFound = i;
        listIndices.append(iFound);
    }
    return listIndices;
}

testing::AssertionResult vectorNear(const QVector3D &actual, const QVector3D &expected, float fTolerance)
{
    // Measures the distance, not each component: a difference of (0.1, 0.1, 0) has length 0.141
    // and fails a tolerance of 0.12.
    if ((actual - expected).length() <= fTolerance)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << testing::PrintToString(actual) << " is not near "
                                       << testing::PrintToString(expected);
}

testing::AssertionResult matrixNear(const QMatrix4x4 &actual, const QMatrix4x4 &expected, float fTolerance)
{
    // Here each element is held to the tolerance on its own, and the first one beyond it fails the
    // whole comparison.
    for (int iRow = 0; iRow < 4; ++iRow)
        for (int iColumn = 0; iColumn < 4; ++iColumn)
            if (std::abs(actual(iRow, iColumn) - expected(iRow, iColumn)) > fTolerance)
                return testing::AssertionFailure() << testing::PrintToString(actual) << " is not near "
                                                   << testing::PrintToString(expected);
    return testing::AssertionSuccess();
}
