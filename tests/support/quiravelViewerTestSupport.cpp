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
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::MouseButtons() : Qt::MouseButtons(button);
    QMouseEvent event(type, QPointF(pos), pWidget->mapToGlobal(QPointF(pos)), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(pWidget, &event);
}

void sendKey(QWidget *pWidget, int iKey)
{
    QKeyEvent event(QEvent::KeyPress, iKey, Qt::NoModifier);
    QCoreApplication::sendEvent(pWidget, &event);
}

quiravelCameraSignals::quiravelCameraSignals(quiravelInteractor *pInteractor)
{
    using I = quiravelInteractor;
    QObject::connect(pInteractor, &I::interactionStarted, [this] { m_listNames.append(QStringLiteral("started")); });
    QObject::connect(pInteractor, &I::interactionFinished, [this] { m_listNames.append(QStringLiteral("finished")); });
    QObject::connect(pInteractor, &I::projectionMatrixChanged, [this] { m_listNames.append(QStringLiteral("projection")); });
    QObject::connect(pInteractor, &I::modelViewMatrixChanged, [this] { m_listNames.append(QStringLiteral("modelView")); });
}

quiravelCameraSignals::quiravelCameraSignals(quiravelViewerWidget *pViewer)
{
    using V = quiravelViewerWidget;
    QObject::connect(pViewer, &V::interactionStarted, [this] { m_listNames.append(QStringLiteral("started")); });
    QObject::connect(pViewer, &V::interactionFinished, [this] { m_listNames.append(QStringLiteral("finished")); });
    QObject::connect(pViewer, &V::projectionMatrixChanged, [this] { m_listNames.append(QStringLiteral("projection")); });
    QObject::connect(pViewer, &V::modelViewMatrixChanged, [this] { m_listNames.append(QStringLiteral("modelView")); });
}

QStringList quiravelCameraSignals::take()
{
    QStringList listNames = m_listNames;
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
        int iFound = -1;
        for (int i = 0; i < pEnvironment->numberOfLoadedSequences(); ++i)
            if (QFileInfo(pEnvironment->sequenceDescriptionPath(i)).dir().dirName() == strName)
                iFound = i;
        listIndices.append(iFound);
    }
    return listIndices;
}

testing::AssertionResult vectorNear(const QVector3D &actual, const QVector3D &expected, float fTolerance)
{
    if ((actual - expected).length() <= fTolerance)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << testing::PrintToString(actual) << " is not near "
                                       << testing::PrintToString(expected);
}

testing::AssertionResult matrixNear(const QMatrix4x4 &actual, const QMatrix4x4 &expected, float fTolerance)
{
    for (int iRow = 0; iRow < 4; ++iRow)
        for (int iColumn = 0; iColumn < 4; ++iColumn)
            if (std::abs(actual(iRow, iColumn) - expected(iRow, iColumn)) > fTolerance)
                return testing::AssertionFailure() << testing::PrintToString(actual) << " is not near "
                                                   << testing::PrintToString(expected);
    return testing::AssertionSuccess();
}
