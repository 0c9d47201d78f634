/*
 * Runs the frame loop of the GL view, spreads Qt's input and GL callbacks over the registered
 * interactors and renderers, and lays captions, a colour bar and axes over their picture. Changes
 * in the environment mark the overlay stale and start a timer; the next paint or, failing that,
 * the timeout brings the overlay up to date. paintGL first lets the attached objects draw, then
 * reads the overlay's values from the environment, turns them into images and draws those. Saving
 * a picture renders a frame again and writes it to disk, with the outcome reported by signals. The
 * overlay's textures have to be released while their context still exists.
 */
#include "render/quiravelViewerWidget.h"

#include "app/quiravelWaitWindow.h"
#include "data/quiravelEnvironment.h"
#include "render/quiravelGlew.h"
#include "render/quiravelInteractor.h"
#include "render/quiravelRenderer.h"
#include "data/quiravelDataModel.h"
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
#include <QOpenGLFunctions_2_0>
#include <QOpenGLVersionFunctionsFactory>
#include <QPainter>
#include <QSaveFile>
#include <QShortcut>
#include <QTimer>
#include <QWheelEvent>

quiravelViewerWidget::quiravelViewerWidget(quiravelEnvironment *pEnvironment, QWidget *pParent)
    : QOpenGLWidget(pParent, Qt::WindowFlags())
    , m_pEnvironment(pEnvironment)
{
    setContextMenuPolicy(Qt::NoContextMenu);
    // Both a click and the Tab key give the view the keyboard; without the focus no key would
    // reach the interactors.
    setFocusPolicy(Qt::StrongFocus);

    // A viewer without an environment still draws and takes input, but its overlay has no texts.
    if (m_pEnvironment) {
        connect(this, &quiravelViewerWidget::interactionStarted, m_pEnvironment,
                &quiravelEnvironment::interactionStarted);
        connect(this, &quiravelViewerWidget::interactionFinished, m_pEnvironment,
                &quiravelEnvironment::interactionFinished);
        connect(this, &quiravelViewerWidget::modelViewMatrixChanged, m_pEnvironment,
                &quiravelEnvironment::setModelViewMatrix);
        // The table has a flag of its own because the colour bar is built from nothing else; the
        // changes connected below leave the bar as it is.
        connect(m_pEnvironment, &quiravelEnvironment::lookupTableChanged, this, [this] {
            m_bColorBarStale = true;
            overlayInputChanged();
        });
        connect(m_pEnvironment, &quiravelEnvironment::currentTimeChanged, this,
                &quiravelViewerWidget::overlayInputChanged);
        connect(m_pEnvironment, &quiravelEnvironment::currentSequenceWeightsChanged, this,
                &quiravelViewerWidget::overlayInputChanged);
        connect(m_pEnvironment, &quiravelEnvironment::currentChannelIndexChanged, this,
                &quiravelViewerWidget::overlayInputChanged);
    }
    // Longer than a picture takes to come, so that the picture's own paint shows the change.
    m_pOverlayTimer = new QTimer(this);
    // Starting a running timer starts it afresh, so a burst of changes ends in one timeout:
    // changes at 0, 100 and 150 ms give a single one at 350 ms.
    m_pOverlayTimer->setSingleShot(true);
    m_pOverlayTimer->setInterval(200);
    connect(m_pOverlayTimer, &QTimer::timeout, this, [this] {
        // If a paint has gone through updateOverlay in the meantime, the flag is down and the
        // timeout costs nothing.
        if (m_bOverlayStale)
            update();
    });

    // The slots share one pointer type, so an entry has to be a member that takes no arguments and
    // returns nothing.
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
        // The keys work while the view or one of its children has the focus, not in the whole
        // window.
        pShortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(pShortcut, &QShortcut::activated, this, entry.slot);
        // Qt emits this signal in place of activated when several shortcuts match the same keys;
        // without the connection the keys would then do nothing.
        connect(pShortcut, &QShortcut::activatedAmbiguously, this, entry.slot);
    }

    QFile styleSheet(QStringLiteral(":/quiravelLibrary/stylesheet.qss"));
    // If the resource cannot be opened, the widget keeps the style it inherits.
    if (styleSheet.open(QIODevice::ReadOnly))
        setStyleSheet(QString::fromLatin1(styleSheet.readAll()));

    m_pWaitWindow = new quiravelWaitWindow(this);
    m_pWaitWindow->setLabelTextEvent(tr("Loading Data. Please wait ..."));
    // The view has not been laid out yet, so the parent's size stands in for its own; resizeGL
    // centres the window again once the real size is known.
    centerWaitWindow(pParent ? pParent->size() : size());
    m_pWaitWindow->show();
}

quiravelViewerWidget::~quiravelViewerWidget()
{
    // The base class destroys the context only after this part of the viewer has gone: the
    // overlay's textures are released here, and the context's notice must not reach it then.
    if (QOpenGLContext *pContext = context()) {
        disconnect(pContext, &QOpenGLContext::aboutToBeDestroyed, this, nullptr);
        releaseOverlayGL();
    }
    // The interactors and renderers are children and go with the viewer.
    m_listInteractors.clear();
    m_listRenderers.clear();
}

// Reached from the destructor and from the context's own notice. The null pointer left behind by
// the first call turns a second one into a no-op.
void quiravelViewerWidget::releaseOverlayGL()
{
    if (!m_pOverlayGL)
        return;
    // Textures are deleted in whichever context is current, so this has to come before releaseGL.
    makeCurrent();
    m_overlayImages.releaseGL(m_pOverlayGL);
    // From here on paintGL takes the painter's branch, until initializeGL fetches the functions of
    // a new context.
    m_pOverlayGL = nullptr;
    doneCurrent();
}

int quiravelViewerWidget::addInteractor(quiravelInteractor *pInteractor)
{
    const int iIndex = m_listInteractors.indexOf(pInteractor);
    // Null is never appended, so a null argument is not found and returns -1, while a known
    // interactor returns the position it already has.
    if (iIndex >= 0 || !pInteractor)
        return iIndex;
    // The list is what initializeGL walks: an interactor registered after that call gets its own
    // initializeGL when the viewer next receives a context.
    m_listInteractors.append(pInteractor);
    pInteractor->setParent(this);
    pInteractor->setViewer(this);
    return m_listInteractors.size() - 1;
}

// The order of registration counts: renderers draw in it, and updateOverlay takes the shown range
// from the first one.
int quiravelViewerWidget::addRenderer(quiravelRenderer *pRenderer)
{
    const int iIndex = m_listRenderers.indexOf(pRenderer);
    if (iIndex >= 0 || !pRenderer)
        return iIndex;
    m_listRenderers.append(pRenderer);
    pRenderer->setParent(this);
    pRenderer->setViewer(this);
    // The colour bar's values follow what the picture shows: the mean or the spread.
    connect(pRenderer, &quiravelRenderer::shownRangeChanged, this, &quiravelViewerWidget::overlayInputChanged);
    return m_listRenderers.size() - 1;
}

void quiravelViewerWidget::setProjectionMatrix(const QMatrix4x4 &matProjection)
{
    // Stored before the signal goes out, so that a receiver asking back through projectionMatrix()
    // gets the new matrix.
    m_matProjection = matProjection;
    emit projectionMatrixChanged(m_matProjection);
}

void quiravelViewerWidget::setModelViewMatrix(const QMatrix4x4 &matModelView)
{
    m_matModelView = matModelView;
    // The constructor's connection carries this on to the environment. No paint is requested here.
    emit modelViewMatrixChanged(m_matModelView);
}

void quiravelViewerWidget::interactorInteractionStarted()
{
    // Two overlapping interactions take the count through 1, 2, 1, 0: the start is announced at
    // the first 1, the finish at 0.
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
    // Tries 0000 to 9998, so n = 7 gives a name ending in "-0007.png". The name is merely free at
    // this moment; nothing reserves it.
    for (int n = 0; n < 9999; ++n) {
        const QString strName = QStringLiteral("%1-%2-%3.png")
                                    .arg(strApplication, strDate)
                                    .arg(n, 4, 10, QLatin1Char('0'));
        if (!QFileInfo::exists(strName))
            return QFileInfo(strName).absoluteFilePath();
    }
    // savePictureTo takes the empty name as nothing to do.
    return QString();
}

QString askPictureFileName(QWidget *pParent, const QString &strSuggested)
{
    QString strPath = QFileDialog::getSaveFileName(pParent, QObject::tr("Save picture"), strSuggested,
                                                   QObject::tr("PNG images (*.png)"));
    // Whatever follows the last dot counts as a suffix, so "a.b" stays as it is. A cancelled
    // dialog's empty path must stay empty, or it would turn into a file called ".png".
    if (!strPath.isEmpty() && QFileInfo(strPath).suffix().isEmpty())
        strPath += QStringLiteral(".png");
    return strPath;
}

bool savePictureFile(const QImage &image, const QString &strPath, QString *pError)
{
    // Callers may pass no error string; each failure goes through here so that the null check
    // stands in one place.
    const auto fail = [pError](const QString &strWhy) {
        if (pError)
            *pError = strWhy;
        return false;
    };
    if (image.isNull())
        return fail(QObject::tr("there is no picture"));
    // QSaveFile writes to a temporary file and replaces the target on commit, so each return
    // before commitWholeFile leaves an earlier picture of that name untouched.
    QSaveFile file(strPath);
    if (!file.open(QIODevice::WriteOnly))
        return fail(file.errorString());
    // The format is named outright, so the content is PNG whatever suffix the path has.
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

// grabFramebuffer runs paintGL, so the saved picture includes the overlay whenever the view shows
// it.
bool quiravelViewerWidget::savePicture(const QString &strPath, QString *pError)
{
    // Renders a fresh frame into the widget's frame buffer and reads it back with its alpha.
    return savePictureFile(grabFramebuffer(), strPath, pError);
}

void quiravelViewerWidget::saveScreenshot()
{
    savePictureTo(nextScreenshotName());
}

void quiravelViewerWidget::savePictureAs()
{
    savePictureTo(askPictureFileName(this, nextScreenshotName()));
}

void quiravelViewerWidget::savePictureTo(const QString &strPath)
{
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
    // A cancelled dialog returns an invalid colour, and the background stays.
    if (!color.isValid())
        return;
    // The alpha chosen here goes into the clear colour and from there into saved pictures.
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
    // Uses the minimum size, not the current one: a view 800 wide and a minimum width of 300 give
    // x = 250. A view smaller than the minimum gives a negative position, with the window sticking
    // out equally on both sides.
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
    // The copies are cheap, since QList shares its data until one side changes. An object
    // registered during the walk gets its first call in the next one.
    const QList<quiravelInteractor *> interactors = listInteractors;
    const QList<quiravelRenderer *> renderers = listRenderers;
    for (quiravelInteractor *pInteractor : interactors)
        call(pInteractor);
    for (quiravelRenderer *pRenderer : renderers)
        call(pRenderer);
}

// Event is deduced from the handler, so one template serves mouse, key and wheel events. The
// interactors receive the same event object in turn, and one that accepts it does not keep it from
// the rest.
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

void quiravelViewerWidget::wheelEvent(QWheelEvent *pEvent)
{
    forwardInput(m_listInteractors, &quiravelInteractor::wheelEvent, pEvent);
    // Set after the interactors have run, so that an ignore() from one of them cannot hand the
    // wheel to a scrolling parent.
    pEvent->accept();
}

void quiravelViewerWidget::setOverlayShown(bool bShown)
{
    if (bShown == m_bOverlayShown)
        return;
    m_bOverlayShown = bShown;
    update();
}

void quiravelViewerWidget::overlayInputChanged()
{
    m_bOverlayStale = true;
    m_pOverlayTimer->start();
}

void quiravelViewerWidget::updateOverlay()
{
    m_bOverlayStale = false;
    m_overlay.matModelView = m_matModelView;
    m_overlay.bAxes = true;
    // The axes need just the matrix, so they are set before this return and appear without an
    // environment too.
    if (!m_pEnvironment)
        return;
    const quiravelDataModel *pModel = m_pEnvironment->dataModel();
    const quiravelDataEnsemble &ensemble = pModel->ensemble();
    const quiravelWeights &weights = m_pEnvironment->getCurrentSequenceWeights();
    m_overlay.strBlend = overlayBlendText(weights, ensemble.sequences);
    m_overlay.strFrame = frameAndTimeText(ensemble, m_pEnvironment->getCurrentTime());
    // Paints come with each camera step, while the table seldom changes. A rebuilt QImage would
    // also carry a new cache key and so look like a changed picture.
    if (m_bColorBarStale) {
        m_bColorBarStale = false;
        const QVector<float4> table =
            m_pEnvironment->numberOfLookupTables() > 0 ? m_pEnvironment->getLookupTable(0) : QVector<float4>();
        m_overlay.imageColorBar = transferFunctionColorBar(table);
        m_overlay.vecOpacity.resize(table.size());
        for (int i = 0; i < table.size(); ++i)
            m_overlay.vecOpacity[i] = table.at(i).w;
    }
    // The renderer scales every sample with the lowest weighted run's values; so does the bar.
    int iScaleRun = -1;
    // The hash has no order, so all keys are looked at for the smallest valid one: with 5 runs and
    // the keys 3, 1 and 7, the 7 is skipped and run 1 is taken.
    for (auto it = weights.hash().cbegin(); it != weights.hash().cend(); ++it)
        if (it.key() >= 0 && it.key() < ensemble.sequences.size() && (iScaleRun < 0 || it.key() < iScaleRun))
            iScaleRun = it.key();
    if (iScaleRun < 0) {
        // Cleared so that the values of a run that is gone do not stay beside the bar.
        m_overlay.strValueLow = m_overlay.strValueMiddle = m_overlay.strValueHigh = m_overlay.strValueTitle = QString();
        return;
    }
    const quiravelCacheDescription &run = ensemble.sequences.at(iScaleRun);
    double dScale = run.densityScale;
    double dBias = run.opacityInputBias;
    const int iChannel = m_pEnvironment->getCurrentChannelIndex();
    // A channel index outside this run's list gives an empty title rather than an access out of
    // range.
    m_overlay.strValueTitle = iChannel >= 0 && iChannel < run.channels.size() ? run.channels.at(iChannel).ChannelName
                                                                                : QString();
    // A picture of the spread spans its own values, 0 to the blend's largest spread.
    if (!m_listRenderers.isEmpty() &&
        m_listRenderers.first()->shownRange().quantity == quiravelRenderer::QuantitySpread) {
        const quiravelRenderer::ShownRange &range = m_listRenderers.first()->shownRange();
        dScale = range.dScale;
        dBias = range.dBias;
        m_overlay.strValueTitle = tr("spread of %1").arg(m_overlay.strValueTitle);
    }
    // Scale and bias are captured by value, so the spread's replacements have to be in place
    // before this line.
    const auto value = [dScale, dBias](double u) { return overlayValueText(transferFunctionValue(u, dScale, dBias)); };
    m_overlay.strValueLow = value(0.0);
    // Asked for separately because the value curve is bent: the middle of the bar need not be the
    // mean of its two ends.
    m_overlay.strValueMiddle = value(0.5);
    m_overlay.strValueHigh = value(1.0);
}

void quiravelViewerWidget::initializeGL()
{
    QOpenGLWidget::initializeGL();
    // A viewer moved to another window gets a new context; the overlay's textures go with the old.
    m_pOverlayGL = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_2_0>(context());
    connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, &quiravelViewerWidget::releaseOverlayGL);
    // GLEW's function pointers are null until it is initialised with a current context, so this
    // precedes the initializeGL of the attached objects.
    quiravelInitializeGlew();
    context()->functions()->glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    callAttached(m_listInteractors, m_listRenderers, [](auto *pAttached) { pAttached->initializeGL(); });
}

void quiravelViewerWidget::resizeGL(int iWidth, int iHeight)
{
    QOpenGLWidget::resizeGL(iWidth, iHeight);
    const qreal dRatio = devicePixelRatioF();
    // Qt passes logical pixels and the viewport needs device pixels: a width of 800 at a ratio of
    // 1.5 becomes 1200. The attached objects below receive the logical size.
    context()->functions()->glViewport(0, 0, qRound(iWidth * dRatio), qRound(iHeight * dRatio));
    centerWaitWindow(QSize(iWidth, iHeight));
    callAttached(m_listInteractors, m_listRenderers,
                 [iWidth, iHeight](auto *pAttached) { pAttached->resizeGL(iWidth, iHeight); });
}

void quiravelViewerWidget::paintGL()
{
    QOpenGLFunctions *pFunctions = context()->functions();
    // Set in each frame, so a new background colour needs no more than an update(), and a clear
    // colour changed by a renderer does not last.
    pFunctions->glClearColor(float(m_colorBackground.redF()), float(m_colorBackground.greenF()),
                             float(m_colorBackground.blueF()), float(m_colorBackground.alphaF()));
    pFunctions->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    callAttached(m_listInteractors, m_listRenderers, [](auto *pAttached) { pAttached->paintGL(); });
    // With the overlay switched off or the view too small, its values stay as they were and the
    // stale flag stays up.
    if (!isOverlayShown())
        return;
    // Painted over the picture, after every GL call of the frame; the painter leaves the GL
    // state reset when it ends, so the next frame's drawing starts clean.
    updateOverlay();
    // The images are made from m_overlay, so they come after its values; both ways of drawing
    // below show what this call has prepared.
    m_overlayImages.update(m_overlay, size());
    // Fixed-function quads cost less than a painter on the GL picture; a context without them
    // (a core profile) still gets the painter.
    if (m_pOverlayGL) {
        m_overlayImages.paintGL(m_pOverlayGL, size());
    } else {
        QPainter painter(this);
        m_overlayImages.paint(&painter);
    }
}
