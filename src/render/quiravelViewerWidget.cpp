#include "render/quiravelViewerWidget.h"

#include "app/quiravelWaitWindow.h"
#include "data/quiravelEnvironment.h"
#include "render/quiravelGlew.h"
#include "render/quiravelInteractor.h"
#include "render/quiravelRenderer.h"
#include "data/quiravelWholeFile.h"

#include <QColorDialog>
#include <QCoreApplication>
#include <QDate>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QKeySequence>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSaveFile>
#include <QShortcut>

quiravelViewerWidget::quiravelViewerWidget(quiravelEnvironment *pEnvironment, QWidget *pParent)
    : QOpenGLWidget(pParent, Qt::WindowFlags())
    , m_pEnvironment(pEnvironment)
{
    setContextMenuPolicy(Qt::NoContextMenu);
    setFocusPolicy(Qt::StrongFocus);

    if (m_pEnvironment) {
        connect(this, &quiravelViewerWidget::interactionStarted, m_pEnvironment,
                &quiravelEnvironment::interactionStarted);
        connect(this, &quiravelViewerWidget::interactionFinished, m_pEnvironment,
                &quiravelEnvironment::interactionFinished);
        connect(this, &quiravelViewerWidget::modelViewMatrixChanged, m_pEnvironment,
                &quiravelEnvironment::setModelViewMatrix);
    }

    const struct {
        const char *pKeys;
        void (quiravelViewerWidget::*slot)();
    } shortcuts[] = {
        {"Ctrl+G", &quiravelViewerWidget::saveScreenshot},
        {"Ctrl+B", &quiravelViewerWidget::chooseBackgroundColor},
        {"Ctrl+H", &quiravelViewerWidget::shortCutHomeview},
        {"Ctrl+D", &quiravelViewerWidget::shortCutFavoritesVolumeMode},
    };
    for (const auto &entry : shortcuts) {
        auto *pShortcut = new QShortcut(QKeySequence(QString::fromLatin1(entry.pKeys)), this);
        pShortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(pShortcut, &QShortcut::activated, this, entry.slot);
        connect(pShortcut, &QShortcut::activatedAmbiguously, this, entry.slot);
    }

    QFile styleSheet(QStringLiteral(":/quiravelLibrary/stylesheet.qss"));
    if (styleSheet.open(QIODevice::ReadOnly))
        setStyleSheet(QString::fromLatin1(styleSheet.readAll()));

    m_pWaitWindow = new quiravelWaitWindow(this);
    m_pWaitWindow->setLabelTextEvent(tr("Loading Data. Please wait ..."));
    centerWaitWindow(pParent ? pParent->size() : size());
    m_pWaitWindow->show();
}

quiravelViewerWidget::~quiravelViewerWidget()
{
    // The interactors and renderers are children and go with the viewer.
    m_listInteractors.clear();
    m_listRenderers.clear();
}

int quiravelViewerWidget::addInteractor(quiravelInteractor *pInteractor)
{
    const int iIndex = m_listInteractors.indexOf(pInteractor);
    if (iIndex >= 0 || !pInteractor)
        return iIndex;
    m_listInteractors.append(pInteractor);
    pInteractor->setParent(this);
    pInteractor->setViewer(this);
    return m_listInteractors.size() - 1;
}

int quiravelViewerWidget::addRenderer(quiravelRenderer *pRenderer)
{
    const int iIndex = m_listRenderers.indexOf(pRenderer);
    if (iIndex >= 0 || !pRenderer)
        return iIndex;
    m_listRenderers.append(pRenderer);
    pRenderer->setParent(this);
    pRenderer->setViewer(this);
    return m_listRenderers.size() - 1;
}

void quiravelViewerWidget::setProjectionMatrix(const QMatrix4x4 &matProjection)
{
    m_matProjection = matProjection;
    emit projectionMatrixChanged(m_matProjection);
}

void quiravelViewerWidget::setModelViewMatrix(const QMatrix4x4 &matModelView)
{
    m_matModelView = matModelView;
    emit modelViewMatrixChanged(m_matModelView);
}

void quiravelViewerWidget::interactorInteractionStarted()
{
    ++m_iInteractionCount;
    if (m_iInteractionCount == 1)
        emit interactionStarted();
}

void quiravelViewerWidget::interactorInteractionFinished()
{
    // A finish without its start must not keep the count below 0, or the next start would be
    // swallowed.
    m_iInteractionCount = qMax(0, m_iInteractionCount - 1);
    if (m_iInteractionCount == 0)
        emit interactionFinished();
}

QString quiravelViewerWidget::nextScreenshotName()
{
    const QString strApplication = QCoreApplication::applicationName();
    const QString strDate = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    for (int n = 0; n < 9999; ++n) {
        const QString strName = QStringLiteral("%1-%2-%3.png")
                                    .arg(strApplication, strDate)
                                    .arg(n, 4, 10, QLatin1Char('0'));
        if (!QFileInfo::exists(strName))
            return QFileInfo(strName).absoluteFilePath();
    }
    return QString();
}

QString askPictureFileName(QWidget *pParent, const QString &strSuggested)
{
    QString strPath = QFileDialog::getSaveFileName(pParent, QObject::tr("Save picture"), strSuggested,
                                                   QObject::tr("PNG images (*.png)"));
    if (!strPath.isEmpty() && QFileInfo(strPath).suffix().isEmpty())
        strPath += QStringLiteral(".png");
    return strPath;
}

bool savePictureFile(const QImage &image, const QString &strPath, QString *pError)
{
    const auto fail = [pError](const QString &strWhy) {
        if (pError)
            *pError = strWhy;
        return false;
    };
    if (image.isNull())
        return fail(QObject::tr("there is no picture"));
    QSaveFile file(strPath);
    if (!file.open(QIODevice::WriteOnly))
        return fail(file.errorString());
    QImageWriter writer(&file, "png");
    if (!writer.write(image)) {
        file.cancelWriting();
        return fail(writer.errorString());
    }
    QString strError;
    if (!commitWholeFile(file, &strError))
        return fail(strError);
    return true;
}

bool quiravelViewerWidget::savePicture(const QString &strPath, QString *pError)
{
    // Renders a fresh frame into the widget's frame buffer and reads it back with its alpha.
    return savePictureFile(grabFramebuffer(), strPath, pError);
}

void quiravelViewerWidget::saveScreenshot()
{
    const QString strName = nextScreenshotName();
    if (strName.isEmpty())
        return;
    QString strError;
    if (savePicture(strName, &strError))
        emit pictureSaved(strName);
    else
        emit pictureNotSaved(strName, strError);
}

void quiravelViewerWidget::savePictureAs()
{
    const QString strPath = askPictureFileName(this, nextScreenshotName());
    if (strPath.isEmpty())
        return;
    QString strError;
    if (savePicture(strPath, &strError))
        emit pictureSaved(strPath);
    else
        emit pictureNotSaved(strPath, strError);
}

void quiravelViewerWidget::chooseBackgroundColor()
{
    const QColor color =
        QColorDialog::getColor(Qt::red, this, tr("Background Color"), QColorDialog::ShowAlphaChannel);
    if (!color.isValid())
        return;
    m_colorBackground = color;
    update();
}

void quiravelViewerWidget::setViewerBackgroundColor(QColor c)
{
    m_colorBackground = c;
    update();
}

void quiravelViewerWidget::closeWindowEvent()
{
    if (m_pWaitWindow)
        m_pWaitWindow->closeWindowEvent();
}

void quiravelViewerWidget::shortCutHomeview()
{
    emit changeViewPointFromButtonsSignal(1);
}

void quiravelViewerWidget::shortCutFavoritesVolumeMode()
{
    emit favoritesButtonShortcutSignal();
}

void quiravelViewerWidget::centerWaitWindow(const QSize &size)
{
    m_pWaitWindow->move((size.width() - m_pWaitWindow->minimumWidth()) / 2,
                        (size.height() - m_pWaitWindow->minimumHeight()) / 2);
}

namespace {

// Walks over copies of the lists, in case a call registers more: interactors first, then
// renderers, each in order of registration.
template <typename Call>
void callAttached(const QList<quiravelInteractor *> &listInteractors, const QList<quiravelRenderer *> &listRenderers,
                  Call call)
{
    const QList<quiravelInteractor *> interactors = listInteractors;
    const QList<quiravelRenderer *> renderers = listRenderers;
    for (quiravelInteractor *pInteractor : interactors)
        call(pInteractor);
    for (quiravelRenderer *pRenderer : renderers)
        call(pRenderer);
}

template <typename Event>
void forwardInput(const QList<quiravelInteractor *> &listInteractors, void (quiravelInteractor::*handler)(Event *),
                  Event *pEvent)
{
    const QList<quiravelInteractor *> interactors = listInteractors;
    for (quiravelInteractor *pInteractor : interactors)
        (pInteractor->*handler)(pEvent);
}

} // namespace

// Input goes to every interactor and stops here, so it never travels on to the parent.
void quiravelViewerWidget::mousePressEvent(QMouseEvent *pEvent)
{
    forwardInput(m_listInteractors, &quiravelInteractor::mousePressEvent, pEvent);
}

void quiravelViewerWidget::mouseReleaseEvent(QMouseEvent *pEvent)
{
    forwardInput(m_listInteractors, &quiravelInteractor::mouseReleaseEvent, pEvent);
}

void quiravelViewerWidget::mouseDoubleClickEvent(QMouseEvent *pEvent)
{
    forwardInput(m_listInteractors, &quiravelInteractor::mouseDoubleClickEvent, pEvent);
}

void quiravelViewerWidget::mouseMoveEvent(QMouseEvent *pEvent)
{
    forwardInput(m_listInteractors, &quiravelInteractor::mouseMoveEvent, pEvent);
}

void quiravelViewerWidget::keyPressEvent(QKeyEvent *pEvent)
{
    forwardInput(m_listInteractors, &quiravelInteractor::keyPressEvent, pEvent);
}

void quiravelViewerWidget::keyReleaseEvent(QKeyEvent *pEvent)
{
    forwardInput(m_listInteractors, &quiravelInteractor::keyReleaseEvent, pEvent);
}

void quiravelViewerWidget::initializeGL()
{
    QOpenGLWidget::initializeGL();
    quiravelInitializeGlew();
    context()->functions()->glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    callAttached(m_listInteractors, m_listRenderers, [](auto *pAttached) { pAttached->initializeGL(); });
}

void quiravelViewerWidget::resizeGL(int iWidth, int iHeight)
{
    QOpenGLWidget::resizeGL(iWidth, iHeight);
    const qreal dRatio = devicePixelRatioF();
    context()->functions()->glViewport(0, 0, qRound(iWidth * dRatio), qRound(iHeight * dRatio));
    centerWaitWindow(QSize(iWidth, iHeight));
    callAttached(m_listInteractors, m_listRenderers,
                 [iWidth, iHeight](auto *pAttached) { pAttached->resizeGL(iWidth, iHeight); });
}

void quiravelViewerWidget::paintGL()
{
    QOpenGLFunctions *pFunctions = context()->functions();
    pFunctions->glClearColor(float(m_colorBackground.redF()), float(m_colorBackground.greenF()),
                             float(m_colorBackground.blueF()), float(m_colorBackground.alphaF()));
    pFunctions->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    callAttached(m_listInteractors, m_listRenderers, [](auto *pAttached) { pAttached->paintGL(); });
}
