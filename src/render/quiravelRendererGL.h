#pragma once

#include <QObject>

#include <cstddef>
#include <QString>
#include <QStringList>
#include <QVector>

class QFileSystemWatcher;

// The OpenGL slice path of the renderer: draws a single-channel float volume as view-aligned
// slices, front to back, into an off-screen frame buffer whose two colour and two light
// textures take turns as source and target. The light buffers are blurred from slice to slice
// and darken what lies behind dense material.
//
// Its source file is the only one that uses GLEW; this header includes no OpenGL header and
// only QtCore, so sources with Qt's OpenGL headers can include it. Every call except the
// constructor, the destructor and setLookupTable needs the OpenGL context current.

// Slices never exceed this many per render: a degenerate matrix would otherwise give a step
// of almost nothing and a loop without end.
constexpr int quiravelMaxSlices = 4096;
// Voxels between slices.
constexpr double quiravelSliceSpacing = 0.125;

// The slices of one render for a model-view matrix and a box from (0, 0, 0) to (W, H, D)
// voxels, in eye coordinates.
struct quiravelSlicePlan
{
    double dMinimum[3] = {0.0, 0.0, 0.0}; // eye-space extent of the box's corners
    double dMaximum[3] = {0.0, 0.0, 0.0};
    double dStep = 0.0;                   // eye units from one slice to the next
    int iCount = 0;                       // slices from the front face back
    float fSampleDistance = float(quiravelSliceSpacing); // voxels per slice, the opacity's exponent
    float fFilterRadius = 0.0f;           // the light blur, in pixels / 4
};

// Column-major 4 x 4 matrices, as QMatrix4x4::constData() gives them.
quiravelSlicePlan quiravelPlanSlices(const float *pModelView, int iWidth, int iHeight, int iDepth);

// What one render draws.
struct quiravelSliceFrame
{
    const float *pProjection = nullptr; // column-major
    const float *pModelView = nullptr;  // column-major; box coordinates to eye
    int iWidth = 0, iHeight = 0, iDepth = 0; // the box, in voxels
    float fScale = 1.0f;                // the run's density scale
    float fBias = 0.0f;                 // the run's opacity input bias
    unsigned int uTargetFramebuffer = 0; // bound again afterwards (a QOpenGLWidget's is not 0)
};

class quiravelRendererGL : public QObject
{
    Q_OBJECT

public:
    explicit quiravelRendererGL(QObject *pParent = nullptr);
    // Leaves the OpenGL objects alone: release() them while the context is current.
    ~quiravelRendererGL() override;

    // "../../../res/" beside the application: shader files there take the place of the
    // compiled-in ones and are reloaded when they change.
    static QString defaultShaderDirectory();

    // Creates the frame buffer, the slice, table and volume textures (sizes 0), picks the
    // shader files (watching those found in strShaderDirectory) and links them.
    void initialize(const QString &strShaderDirectory = defaultShaderDirectory());
    void release();
    bool isInitialized() const { return m_uFramebuffer != 0; }

    // Compiles and links both shader files. A program that fails keeps the last good one in
    // use and writes the compiler's log as a warning. Returns whether the new one linked; a
    // missing file reloads nothing.
    bool updateShaders();
    bool isLinked() const { return m_uProgram != 0; }
    const QString &vertexShaderPath() const { return m_strVertexPath; }
    const QString &fragmentShaderPath() const { return m_strFragmentPath; }
    QStringList watchedFiles() const;

    // Re-creates the four slice textures when the size differs; render() calls it with the
    // viewport's size.
    void resize(int iWidth, int iHeight);
    int framebufferWidth() const { return m_iFramebufferWidth; }
    int framebufferHeight() const { return m_iFramebufferHeight; }

    // W x H x D floats, x fastest. With a pixel unpack buffer given, pVoxels is an offset into
    // it. Call it when the blend has changed; the texture is redefined only on a new size. The
    // next render draws it; a render under way goes on with the volume it began with.
    void uploadVolume(int iWidth, int iHeight, int iDepth, const float *pVoxels, unsigned int uPixelBuffer = 0);
    bool hasVolume() const { return m_iVolumeSizes[m_iVolume][0] > 0; }

    // iEntries x (red, green, blue, alpha), clamped to [0, 1]; uploaded by the next render
    // when it differs from the table in the texture. No context needed.
    void setLookupTable(const float *pRgba, int iEntries);

    // Draws the slices into the off-screen buffers and leaves the target frame buffer bound
    // and the caller's state as it was. Returns false, drawing nothing, without a linked
    // program, a volume or a table.
    bool render(const quiravelSliceFrame &frame);
    int lastSliceCount() const { return m_iLastSliceCount; }

    // The same render drawn over several calls, so that the caller's event loop can run in
    // between: beginRender clears the buffers (false, drawing nothing, where render() would
    // draw nothing), each continueRender draws the next slices for about dBudgetMs (at least
    // one slice; a negative budget draws all that are left) and says whether the picture is
    // complete; it leaves the frame buffer bound that was bound when it was called. The picture
    // is the one render() draws. Only the frame's values are kept, not its pointers. New
    // shaders, a resize or release() end a render under way without a picture; so does
    // cancelRender(). A new volume does not: it waits for the next render.
    enum RenderProgress { RenderNothing, RenderPending, RenderDone };
    bool beginRender(const quiravelSliceFrame &frame);
    RenderProgress continueRender(double dBudgetMs);
    void cancelRender() { m_bRenderUnderWay = false; }
    bool isRenderUnderWay() const { return m_bRenderUnderWay; }
    // A copy of the last complete render's picture (as resultTexture()): it stays as it is
    // while a later render is drawn into the slice textures.
    unsigned int presentedTexture() const { return m_uPresented; }

    // The colour texture the last render wrote: colour premultiplied by alpha.
    unsigned int resultTexture() const { return m_uResult; }

    // Draws a texture over the whole viewport, blended onto what is there. Premultiplied
    // colour (the slices') goes on with factor one, straight colour (the ray caster's) with its
    // alpha, so that both give the same brightness.
    static void drawTexture(unsigned int uTexture, bool bPremultiplied);

    // The ray caster's side: pixel unpack buffers of stream-draw storage and the texture its
    // picture is copied into. A buffer of 0 bytes is created empty.
    static unsigned int createPixelBuffer(size_t uBytes);
    static void resizePixelBuffer(unsigned int uBuffer, size_t uBytes);
    static void deletePixelBuffer(unsigned int uBuffer);
    static unsigned int createTexture();
    static void deleteTexture(unsigned int uTexture);
    // Copies iWidth x iHeight BGRA bytes from the pixel buffer into the texture, defining it as
    // RGBA of that size (clamped, linear) when bDefine.
    static void copyImage(unsigned int uTexture, unsigned int uPixelBuffer, int iWidth, int iHeight, bool bDefine);
    // The outline of the box (0, 0, 0) to (W, H, D) in the given matrices: a dark wide line,
    // then a light narrow one. The back faces' edges (bFront false) go under the picture, the
    // front faces' over it.
    static void drawBoxOutline(const float *pProjection, const float *pModelView, double dWidth, double dHeight,
                               double dDepth, bool bFront);

    unsigned int framebuffer() const { return m_uFramebuffer; }
    // 0, 1 colour, 2, 3 light, in the order of the frame buffer's attachments.
    unsigned int sliceTexture(int iIndex) const { return m_uSliceTextures[iIndex]; }
    unsigned int lookupTableTexture() const { return m_uLookupTable; }
    // The volume the next render draws.
    unsigned int volumeTexture() const { return m_uVolumes[m_iVolume]; }

signals:
    // A watched shader file has changed (reached queued).
    void shaderFileChanged(const QString &strPath);

private:
    void uploadLookupTable();
    void watchShaderFiles();
    void drawSlices(int iEnd);
    void present();

    unsigned int m_uFramebuffer = 0;
    unsigned int m_uSliceTextures[4] = {0, 0, 0, 0};
    int m_iFramebufferWidth = 0;
    int m_iFramebufferHeight = 0;
    unsigned int m_uLookupTable = 0;
    int m_iLookupTableWidth = 0;
    QVector<float> m_vecLookupTable;      // clamped, as handed over
    bool m_bLookupTableChanged = false;
    // Two volume textures: one uploaded while a render under way reads the other goes into the
    // other, so that slices drawn over many turns of the event loop all read one volume.
    unsigned int m_uVolumes[2] = {0, 0};
    int m_iVolumeSizes[2][3] = {{0, 0, 0}, {0, 0, 0}};
    int m_iVolume = 0;       // the newest
    int m_iRenderVolume = 0; // read by the render under way
    unsigned int m_uProgram = 0;
    int m_iUniformTexture = -1;
    int m_iUniformSampleDistance = -1;
    int m_iUniformFilterRadius = -1;
    int m_iUniformScale = -1;
    int m_iUniformBias = -1;
    QString m_strShaderDirectory;
    QString m_strVertexPath;
    QString m_strFragmentPath;
    QFileSystemWatcher *m_pWatcher = nullptr;
    unsigned int m_uResult = 0;
    int m_iLastSliceCount = 0;

    // The render under way: what its slices are drawn with, the next slice and its target.
    bool m_bRenderUnderWay = false;
    float m_fProjection[16] = {};
    float m_fModelView[16] = {};
    float m_fTexture[16] = {};
    int m_iViewport[4] = {0, 0, 0, 0};
    int m_iBox[3] = {0, 0, 0};
    float m_fScale = 1.0f;
    float m_fBias = 0.0f;
    unsigned int m_uTargetFramebuffer = 0;
    quiravelSlicePlan m_plan;
    int m_iNextSlice = 0;
    int m_iTarget = 0;
    // Measured milliseconds per slice, to size the next batch within a budget.
    double m_dSliceMilliseconds = 0.0;
    unsigned int m_uPresented = 0;
    unsigned int m_uPresentFramebuffer = 0;
    int m_iPresentedSize[2] = {0, 0};
};
