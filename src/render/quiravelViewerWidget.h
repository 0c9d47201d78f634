#pragma once

#include "render/quiravelViewerOverlay.h"

#include <QColor>
#include <QList>
#include <QMatrix4x4>
#include <QOpenGLWidget>

class QImage;
class QKeyEvent;
class QOpenGLFunctions_2_0;
class QMouseEvent;
class QTimer;
class QWheelEvent;
class quiravelEnvironment;
class quiravelInteractor;
class quiravelRenderer;
class quiravelWaitWindow;

// The OpenGL widget of the volume view. It clears the picture and leaves all drawing to its
// renderers; it hands mouse and keys to its interactors, holds the matrices they publish and
// folds overlapping interactions into one for the rest of the application. Includes Qt's
// OpenGL headers: sources that use GLEW must not include this header.
class quiravelViewerWidget : public QOpenGLWidget
{
    Q_OBJECT

public:
    quiravelViewerWidget(quiravelEnvironment *pEnvironment, QWidget *pParent);
    ~quiravelViewerWidget() override;

    // Takes ownership; registering again only returns the position.
    int addInteractor(quiravelInteractor *pInteractor);
    int addRenderer(quiravelRenderer *pRenderer);
    int interactorIndex(quiravelInteractor *pInteractor) const { return m_listInteractors.indexOf(pInteractor); }
    int rendererIndex(quiravelRenderer *pRenderer) const { return m_listRenderers.indexOf(pRenderer); }

    quiravelEnvironment *environment() const { return m_pEnvironment; }
    const QMatrix4x4 &projectionMatrix() const { return m_matProjection; }
    const QMatrix4x4 &modelViewMatrix() const { return m_matModelView; }
    quiravelWaitWindow *waitWindow() const { return m_pWaitWindow; }

    // The name the next screenshot is saved under in the current directory, absolute; empty
    // when every counter of the day is taken.
    static QString nextScreenshotName();
    // Saves the picture the view shows now as a PNG file; false with the reason.
    bool savePicture(const QString &strPath, QString *pError = nullptr);

    // What the picture is overlaid with (the blend, frame and time, colour bar, axes), as of the
    // last paint or the last call; drawn only when the view is large enough (overlayFits).
    const quiravelViewerOverlay &overlay() const { return m_overlay; }
    const quiravelViewerOverlayImages &overlayImages() const { return m_overlayImages; }
    // Textures the overlay uploaded since the last call.
    int takeOverlayUploads() { return m_overlayImages.takeUploads(); }
    void updateOverlay();
    bool isOverlayShown() const { return m_bOverlayShown && overlayFits(size()); }
    void setOverlayShown(bool bShown);

signals:
    void projectionMatrixChanged(const QMatrix4x4 &matProjection);
    void modelViewMatrixChanged(const QMatrix4x4 &matModelView);
    void interactionStarted();
    void interactionFinished();
    void changeViewPointFromButtonsSignal(int);
    void favoritesButtonShortcutSignal();
    // Where a picture went, or why it did not.
    void pictureSaved(const QString &strPath);
    void pictureNotSaved(const QString &strPath, const QString &strReason);

public slots:
    void setProjectionMatrix(const QMatrix4x4 &matProjection);
    void setModelViewMatrix(const QMatrix4x4 &matModelView);
    void saveScreenshot();
    // Asks for a file and saves the picture there.
    void savePictureAs();
    void chooseBackgroundColor();
    void setViewerBackgroundColor(QColor c);
    void closeWindowEvent();
    void shortCutHomeview();
    void shortCutFavoritesVolumeMode();

protected slots:
    // Reached by the interactors' interaction signals.
    void interactorInteractionStarted();
    void interactorInteractionFinished();

protected:
    void mousePressEvent(QMouseEvent *pEvent) override;
    void mouseReleaseEvent(QMouseEvent *pEvent) override;
    void mouseDoubleClickEvent(QMouseEvent *pEvent) override;
    void mouseMoveEvent(QMouseEvent *pEvent) override;
    void keyPressEvent(QKeyEvent *pEvent) override;
    void keyReleaseEvent(QKeyEvent *pEvent) override;
    void wheelEvent(QWheelEvent *pEvent) override;
    void initializeGL() override;
    void resizeGL(int iWidth, int iHeight) override;
    void paintGL() override;

private:
    friend class quiravelInteractor;

    void centerWaitWindow(const QSize &size);
    // Saves the picture at strPath, where there is one (none: no name was free or chosen), and
    // says how that went.
    void savePictureTo(const QString &strPath);
    // Deletes the overlay's textures in the current context.
    void releaseOverlayGL();
    // The overlay shows the environment's state: a change that brings no new picture (a time
    // without volumes) still has to reach it, but one that does must not cost an extra paint.
    void overlayInputChanged();

    quiravelViewerOverlay m_overlay;
    quiravelViewerOverlayImages m_overlayImages;
    bool m_bOverlayShown = true;
    bool m_bColorBarStale = true;
    bool m_bOverlayStale = false;
    QTimer *m_pOverlayTimer = nullptr;
    // The fixed-function calls of the current context; none in a core profile.
    QOpenGLFunctions_2_0 *m_pOverlayGL = nullptr;

    quiravelEnvironment *m_pEnvironment;
    quiravelWaitWindow *m_pWaitWindow = nullptr;
    QMatrix4x4 m_matProjection;
    QMatrix4x4 m_matModelView;
    QList<quiravelInteractor *> m_listInteractors;
    QList<quiravelRenderer *> m_listRenderers;
    int m_iInteractionCount = 0;
    QColor m_colorBackground = QColor(0, 0, 0, 255);
};

// Asks where a picture goes, starting at strSuggested; empty when the user cancels. A name
// without a suffix gets ".png".
QString askPictureFileName(QWidget *pParent, const QString &strSuggested);
// Writes the image as a PNG file, whole or not at all; false with the reason.
bool savePictureFile(const QImage &image, const QString &strPath, QString *pError);
