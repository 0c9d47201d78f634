/*
 * Draws a float volume as slices parallel to the screen, composited by a GLSL shader pair, and
 * holds the OpenGL helpers for showing images and the outline of a box. After initialize(),
 * uploadVolume() and setLookupTable() supply the data, beginRender() freezes the view and plans
 * the slices, and continueRender() draws them in pieces. Each slice reads the colour and light
 * textures the previous one wrote and writes the other pair. A finished picture is copied into a
 * texture of its own, so it outlives the start of the next render. The methods that touch OpenGL
 * need the context current, and release() has to run before the object goes.
 */
#include "render/quiravelRendererGL.h"

// Only glew.h and QtCore here: Qt's OpenGL headers must not come in (see quiravelGlew.h).
#include <GL/glew.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QtDebug>

#include <algorithm>
#include <cmath>

namespace {

// Looked up by shaderPath() first in the shader directory, then under the resource prefix, so both
// places must use these names.
const char *const kVertexShaderName = "quiravelRendererVertex.glsl";
const char *const kFragmentShaderName = "quiravelRendererFragment.glsl";

// Column-major 4 x 4 matrices in double precision: element (row r, column c) at c * 4 + r.
struct Matrix
{
    // Elements 12 to 14 hold the translation of an affine matrix, as in the arrays glLoadMatrixf
    // takes.
    double m[16];
};

// Reads 16 floats and widens them, so that the product and the inverse below are computed in
// double precision and rounded to float once, at the end.
Matrix toMatrix(const float *pColumnMajor)
{
    Matrix result;
    for (int i = 0; i < 16; ++i)
        result.m[i] = pColumnMajor[i];
    return result;
}

// The product a x b: applied to a point, b acts first and a second. beginRender() relies on this
// order.
Matrix multiply(const Matrix &a, const Matrix &b)
{
    Matrix result;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            double dSum = 0.0;
            for (int k = 0; k < 4; ++k)
                dSum += a.m[k * 4 + r] * b.m[c * 4 + k];
            result.m[c * 4 + r] = dSum;
        }
    return result;
}

// The point (x, y, z, 1) mapped and divided by its w.
void mapPoint(const Matrix &a, double x, double y, double z, double *pOut)
{
    // The sums go into a local array because all three outputs need the finished w. For an affine
    // matrix w is 1 and the division changes nothing.
    double dOut[4];
    for (int r = 0; r < 4; ++r)
        dOut[r] = a.m[r] * x + a.m[4 + r] * y + a.m[8 + r] * z + a.m[12 + r];
    for (int r = 0; r < 3; ++r)
        pOut[r] = dOut[r] / dOut[3];
}

// Inverse by cofactors; a singular matrix gives the identity, as QMatrix4x4::inverted does.
Matrix inverted(const Matrix &a)
{
    const double *m = a.m;
    Matrix inv;
    double *o = inv.m;
    // o receives the cofactors already transposed, so dividing by the determinant completes the
    // inverse. The same formulas serve row-major and column-major storage, because the inverse of
    // a transposed matrix is the transposed inverse.
    o[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
           m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    o[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
           m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    o[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
           m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    o[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
            m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    o[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
           m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    o[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
           m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    o[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
           m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    o[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
            m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    o[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
           m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    o[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
           m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    o[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
            m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    o[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
            m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    o[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
           m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    o[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
           m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    o[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
            m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    o[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
            m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    // Expansion along the first column, m[0] to m[3], with the first row of o. It reuses cofactors
    // computed above, so it must come before the division.
    const double dDeterminant = m[0] * o[0] + m[1] * o[4] + m[2] * o[8] + m[3] * o[12];
    // The second test catches a NaN or an overflow from the input, which a comparison with 0 lets
    // through.
    if (dDeterminant == 0.0 || !std::isfinite(dDeterminant)) {
        Matrix identity = {};
        identity.m[0] = identity.m[5] = identity.m[10] = identity.m[15] = 1.0;
        return identity;
    }
    for (double &d : inv.m)
        d /= dDeterminant;
    return inv;
}

// Chooses for each file separately: a shader in the directory wins over the built-in one of the
// same name, so one of the two may be replaced alone.
QString shaderPath(const QString &strDirectory, const char *pName)
{
    const QString strName = QString::fromLatin1(pName);
    const QString strCandidate = QDir::cleanPath(QDir(strDirectory).absoluteFilePath(strName));
    // An empty directory name would make QDir resolve against the working directory, and a file
    // that happens to lie there would be picked up.
    if (!strDirectory.isEmpty() && QFileInfo::exists(strCandidate))
        return strCandidate;
    return QStringLiteral(":/quiravelLibrary/") + strName;
}

// Returns a shader object the caller must delete, or 0 after a warning when the file cannot be
// read or does not compile. Nothing is left behind on failure.
GLuint compileShader(GLenum eType, const QString &strPath)
{
    QFile file(strPath);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("Shader %s cannot be read", qPrintable(strPath));
        return 0;
    }
    const QByteArray source = file.readAll();
    const GLchar *pSource = source.constData();
    // The length is passed along, so the source is not read up to a terminating zero.
    const GLint iLength = GLint(source.size());
    const GLuint uShader = glCreateShader(eType);
    glShaderSource(uShader, 1, &pSource, &iLength);
    glCompileShader(uShader);
    GLint iCompiled = GL_FALSE;
    glGetShaderiv(uShader, GL_COMPILE_STATUS, &iCompiled);
    if (iCompiled == GL_TRUE)
        return uShader;
    GLint iLogLength = 0;
    glGetShaderiv(uShader, GL_INFO_LOG_LENGTH, &iLogLength);
    // At least one byte, so that the warning prints an empty string when the driver reports no
    // log.
    QByteArray log(qMax(iLogLength, 1), '\0');
    glGetShaderInfoLog(uShader, GLsizei(log.size()), nullptr, log.data());
    qWarning("Shader %s does not compile:\n%s", qPrintable(strPath), log.constData());
    glDeleteShader(uShader);
    return 0;
}

// Gives the texture new storage with undefined contents and leaves it bound on the active unit.
// Callers unbind it themselves and clear or fill it before reading.
void defineSliceTexture(GLuint uTexture, int iWidth, int iHeight, bool bLight)
{
    glBindTexture(GL_TEXTURE_2D, uTexture);
    // Half floats keep the small contributions of many thin slices, which 8 bits per channel would
    // round away.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, iWidth, iHeight, 0, GL_BGRA, GL_FLOAT, nullptr);
    if (bLight) {
        // Light sampled beside the buffer is white and passes everything.
        const GLfloat border[4] = {1.0f, 1.0f, 1.0f, 0.0f};
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_BORDER);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_BORDER);
        glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, border);
    } else {
        // Nearest filtering returns a stored colour as it is, not mixed with its neighbours, so
        // repeated reading and writing does not blur the picture.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
}

} // namespace

// Maps the eight corners of the box into eye space, takes their bounding box and spreads slices
// over its depth. The spacing follows the length of a voxel in eye space, so a zoomed view keeps
// its slice count until quiravelMaxSlices sets in. A box with a side of 0 or less returns the plan
// as constructed.
quiravelSlicePlan quiravelPlanSlices(const float *pModelView, int iWidth, int iHeight, int iDepth)
{
    quiravelSlicePlan plan;
    if (iWidth <= 0 || iHeight <= 0 || iDepth <= 0)
        return plan;
    const Matrix modelView = toMatrix(pModelView);
    const double dW = iWidth, dH = iHeight, dD = iDepth;
    for (int i = 0; i < 3; ++i) {
        plan.dMinimum[i] = HUGE_VAL;
        plan.dMaximum[i] = -HUGE_VAL;
    }
    double dOrigin[3] = {0.0, 0.0, 0.0}, dFar[3] = {0.0, 0.0, 0.0};
    // The bits of the corner number choose the sides: bit 0 the width, bit 1 the height, bit 2 the
    // depth. Corner 5 is (W, 0, D); corners 0 and 7 are the ends of one space diagonal.
    for (int iCorner = 0; iCorner < 8; ++iCorner) {
        double dEye[3];
        mapPoint(modelView, (iCorner & 1) ? dW : 0.0, (iCorner & 2) ? dH : 0.0, (iCorner & 4) ? dD : 0.0, dEye);
        for (int i = 0; i < 3; ++i) {
            plan.dMinimum[i] = std::min(plan.dMinimum[i], dEye[i]);
            plan.dMaximum[i] = std::max(plan.dMaximum[i], dEye[i]);
        }
        if (iCorner == 0)
            std::copy(dEye, dEye + 3, dOrigin);
        if (iCorner == 7)
            std::copy(dEye, dEye + 3, dFar);
    }
    const double dEyeDiagonal =
        std::sqrt((dFar[0] - dOrigin[0]) * (dFar[0] - dOrigin[0]) + (dFar[1] - dOrigin[1]) * (dFar[1] - dOrigin[1]) +
                  (dFar[2] - dOrigin[2]) * (dFar[2] - dOrigin[2]));
    const double dVoxelDiagonal = std::sqrt(dW * dW + dH * dH + dD * dD);
    // Eye length of a voxel along the diagonal, times the spacing. A box of 3 x 4 x 12 voxels has
    // a diagonal of 13; drawn at twice its size, the eye diagonal is 26, so a voxel is 2 long and
    // the step is 2 x quiravelSliceSpacing.
    plan.dStep = quiravelSliceSpacing * dEyeDiagonal / dVoxelDiagonal;
    // About 0.102 of the eye diagonal, so a diagonal of 26 gives roughly 2.65. For a cube, the
    // diagonal divided by sqrt(3) is its edge. The radius follows the size of the box on screen
    // and not the number of slices.
    plan.fFilterRadius = float(std::sqrt(0.125) * 0.5 * dEyeDiagonal / std::sqrt(3.0));

    // A NaN in the matrix fails every comparison here, so it draws nothing.
    const double dDepth = plan.dMaximum[2] - plan.dMinimum[2];
    if (!(dDepth > 0.0) || !std::isfinite(dDepth) || !(plan.dStep > 0.0) || !std::isfinite(plan.dStep))
        return plan;
    // Slice k lies at zmax - k * step, while it is still in front of zmin.
    const double dCount = std::ceil(dDepth / plan.dStep);
    // A depth of 10 with a step of 3 gives 4 slices, 0, 3, 6 and 9 behind the front; a depth of 9
    // gives 3, since a slice on the back plane adds nothing. The limit is tested in double, before
    // the conversion, so a huge count cannot overflow the int.
    if (dCount <= double(quiravelMaxSlices)) {
        plan.iCount = int(dCount);
        return plan;
    }
    // Fewer, thicker slices: each one then holds the opacity of its thickness.
    const double dStep = dDepth / quiravelMaxSlices;
    // Needs the old plan.dStep, so it comes before the next line replaces it. When twice the
    // permitted slices would be needed, the step doubles and the sample distance becomes 2 x
    // quiravelSliceSpacing.
    plan.fSampleDistance = float(quiravelSliceSpacing * dStep / plan.dStep);
    plan.dStep = dStep;
    plan.iCount = quiravelMaxSlices;
    return plan;
}

// Makes no OpenGL call, so the object can be created before there is a context.
quiravelRendererGL::quiravelRendererGL(QObject *pParent)
    : QObject(pParent)
    , m_pWatcher(new QFileSystemWatcher(this))
{
    // Queued, so that a change is handled from the event loop and not from within the watcher's
    // own signal.
    connect(m_pWatcher, &QFileSystemWatcher::fileChanged, this, &quiravelRendererGL::shaderFileChanged,
            Qt::QueuedConnection);
}

// Deletes no OpenGL object, since the context may not be current here: release() does that
// beforehand.
quiravelRendererGL::~quiravelRendererGL() = default;

// Three levels above the program's directory: /a/b/c/d gives /a/res. Whether it exists is not
// checked here; shaderPath() falls back to the built-in shaders for files it does not find.
QString quiravelRendererGL::defaultShaderDirectory()
{
    return QDir::cleanPath(QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../../../res/")));
}

// Needs a current context with the OpenGL functions loaded. Does nothing when already initialised;
// after a release() it builds everything anew.
void quiravelRendererGL::initialize(const QString &strShaderDirectory)
{
    if (isInitialized())
        return;
    glGenFramebuffers(1, &m_uFramebuffer);
    glGenTextures(4, m_uSliceTextures);
    glGenTextures(1, &m_uLookupTable);
    glGenTextures(2, m_uVolumes);
    // The sizes are reset because the new textures have no storage: a size of 0 differs from any
    // real one, so the next resize or upload defines it instead of writing into nothing.
    m_iFramebufferWidth = m_iFramebufferHeight = 0;
    m_iLookupTableWidth = 0;
    // The table itself survives a release() in main memory and only has to be uploaded again.
    m_bLookupTableChanged = !m_vecLookupTable.isEmpty();
    for (int *piSize : m_iVolumeSizes)
        std::fill(piSize, piSize + 3, 0);
    m_iVolume = m_iRenderVolume = 0;
    m_uResult = 0;

    m_strShaderDirectory = strShaderDirectory;
    m_strVertexPath = shaderPath(strShaderDirectory, kVertexShaderName);
    m_strFragmentPath = shaderPath(strShaderDirectory, kFragmentShaderName);
    // A failure is not fatal: without a program beginRender() returns false, and a later
    // successful reload makes rendering possible.
    updateShaders();
}

// Must run while the context that owns the objects is current. The handles go back to 0, so a
// second call finds nothing to delete and initialize() can start over. The lookup table's copy in
// main memory is kept.
void quiravelRendererGL::release()
{
    if (!isInitialized())
        return;
    if (m_uProgram)
        glDeleteProgram(m_uProgram);
    glDeleteTextures(2, m_uVolumes);
    glDeleteTextures(1, &m_uLookupTable);
    glDeleteTextures(4, m_uSliceTextures);
    glDeleteFramebuffers(1, &m_uFramebuffer);
    m_uProgram = m_uLookupTable = m_uFramebuffer = m_uResult = 0;
    m_uVolumes[0] = m_uVolumes[1] = 0;
    if (m_uPresented) {
        glDeleteTextures(1, &m_uPresented);
        glDeleteFramebuffers(1, &m_uPresentFramebuffer);
    }
    m_uPresented = m_uPresentFramebuffer = 0;
    m_iPresentedSize[0] = m_iPresentedSize[1] = 0;
    m_bRenderUnderWay = false;
    std::fill(m_uSliceTextures, m_uSliceTextures + 4, 0u);
    // removePaths() warns about an empty list, which is the normal case when both shaders are
    // built in.
    if (!m_pWatcher->files().isEmpty())
        m_pWatcher->removePaths(m_pWatcher->files());
}

QStringList quiravelRendererGL::watchedFiles() const
{
    return m_pWatcher->files();
}

void quiravelRendererGL::watchShaderFiles()
{
    // An editor that saves by renaming replaces the watched file, and the watch goes with the
    // old one: the new file is watched again on every reload.
    const QStringList listWatched = m_pWatcher->files();
    // Paths starting with ':' are resources within the program and cannot change. A file that is
    // missing at this moment is skipped and gets its watch on a later reload.
    for (const QString &strPath : {m_strVertexPath, m_strFragmentPath})
        if (!strPath.startsWith(QLatin1Char(':')) && !listWatched.contains(strPath) && QFileInfo::exists(strPath))
            m_pWatcher->addPath(strPath);
}

// Builds the new program completely before it touches the current one. When a file is missing,
// does not compile or does not link, it returns false and the old program goes on drawing, so a
// mistake made while editing a shader costs no picture.
bool quiravelRendererGL::updateShaders()
{
    watchShaderFiles();
    // An editor may have removed the file for a moment while saving; compiling would then only
    // produce a warning.
    if (!QFileInfo::exists(m_strVertexPath) || !QFileInfo::exists(m_strFragmentPath))
        return false;
    const GLuint uVertex = compileShader(GL_VERTEX_SHADER, m_strVertexPath);
    const GLuint uFragment = compileShader(GL_FRAGMENT_SHADER, m_strFragmentPath);
    GLuint uProgram = 0;
    if (uVertex && uFragment) {
        uProgram = glCreateProgram();
        glAttachShader(uProgram, uVertex);
        glAttachShader(uProgram, uFragment);
        glLinkProgram(uProgram);
        GLint iLinked = GL_FALSE;
        glGetProgramiv(uProgram, GL_LINK_STATUS, &iLinked);
        if (iLinked != GL_TRUE) {
            GLint iLogLength = 0;
            glGetProgramiv(uProgram, GL_INFO_LOG_LENGTH, &iLogLength);
            QByteArray log(qMax(iLogLength, 1), '\0');
            glGetProgramInfoLog(uProgram, GLsizei(log.size()), nullptr, log.data());
            qWarning("Shaders %s and %s do not link:\n%s", qPrintable(m_strVertexPath), qPrintable(m_strFragmentPath),
                     log.constData());
            glDeleteProgram(uProgram);
            uProgram = 0;
        }
    }
    // Deleted shaders stay alive as long as a program holds them.
    if (uVertex)
        glDeleteShader(uVertex);
    if (uFragment)
        glDeleteShader(uFragment);
    if (!uProgram)
        return false;

    if (m_uProgram)
        glDeleteProgram(m_uProgram);
    m_uProgram = uProgram;
    // The slices of one picture must all come from the same program, so a render under way is not
    // carried on with the new one.
    cancelRender();
    // Locations belong to one linked program and have to be asked for again after every reload. A
    // uniform the shader does not use gives -1, which the glUniform calls ignore.
    m_iUniformTexture = glGetUniformLocation(uProgram, "matTexture");
    m_iUniformSampleDistance = glGetUniformLocation(uProgram, "fSampleDistance");
    m_iUniformFilterRadius = glGetUniformLocation(uProgram, "fFilterRadius");
    m_iUniformScale = glGetUniformLocation(uProgram, "fScale");
    m_iUniformBias = glGetUniformLocation(uProgram, "fBias");
    // The texture units never change: set once per program.
    glUseProgram(uProgram);
    // These units must match the bindings in drawSlices(): the volume on 0, the table on 1, the
    // previous colour on 2 and the previous light on 3.
    glUniform1i(glGetUniformLocation(uProgram, "samVolume"), 0);
    glUniform1i(glGetUniformLocation(uProgram, "samLookupTable"), 1);
    glUniform1i(glGetUniformLocation(uProgram, "samColor"), 2);
    glUniform1i(glGetUniformLocation(uProgram, "samLight"), 3);
    glUseProgram(0);
    return true;
}

// Redefines the four slice textures and attaches them again. Their contents are lost, so a render
// under way is cancelled, while the same size returns early and keeps it. beginRender() calls this
// with the size of the viewport.
void quiravelRendererGL::resize(int iWidth, int iHeight)
{
    if (!isInitialized() || (iWidth == m_iFramebufferWidth && iHeight == m_iFramebufferHeight))
        return;
    cancelRender();
    m_iFramebufferWidth = iWidth;
    m_iFramebufferHeight = iHeight;
    // The caller's frame buffer need not be number 0 (a widget may draw into one of its own), so
    // it is read and bound again.
    GLint iPreviousFramebuffer = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &iPreviousFramebuffer);
    glActiveTexture(GL_TEXTURE0);
    // Textures 0 and 1 hold colour, 2 and 3 light. Texture i becomes colour attachment i, and
    // drawSlices() and present() count on this numbering.
    for (int i = 0; i < 4; ++i)
        defineSliceTexture(m_uSliceTextures[i], iWidth, iHeight, i >= 2);
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, m_uFramebuffer);
    for (int i = 0; i < 4; ++i)
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + i, GL_TEXTURE_2D, m_uSliceTextures[i], 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        qCritical("Error initializing framebuffer!");
    glBindFramebuffer(GL_FRAMEBUFFER, GLuint(iPreviousFramebuffer));
}

// Fills the texture the next render will read. With a pixel buffer, pVoxels is an offset into it;
// without one, it points to W x H x D floats in main memory. Sizes of 0 or less are ignored.
void quiravelRendererGL::uploadVolume(int iWidth, int iHeight, int iDepth, const float *pVoxels,
                                      unsigned int uPixelBuffer)
{
    if (!isInitialized() || iWidth <= 0 || iHeight <= 0 || iDepth <= 0)
        return;
    // In software a render takes longer than the frames of a playback: each new volume ending
    // it would leave every picture unfinished. It keeps its volume, the next render draws this.
    if (m_bRenderUnderWay && m_iRenderVolume == m_iVolume)
        m_iVolume = 1 - m_iVolume;
    // While a render reads texture 0, the first upload goes to texture 1, and further ones
    // overwrite texture 1 again, because the two numbers already differ. The volume being drawn
    // stays untouched.
    int *piSize = m_iVolumeSizes[m_iVolume];
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_3D, m_uVolumes[m_iVolume]);
    // Binding 0 matters too: with a buffer left bound, a pointer to main memory would be taken for
    // an offset.
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, uPixelBuffer);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // The size is kept for each texture, so after a change of size each one is redefined at its
    // own next upload. At the same size only the voxels are replaced and the storage is reused.
    if (iWidth != piSize[0] || iHeight != piSize[1] || iDepth != piSize[2]) {
        piSize[0] = iWidth;
        piSize[1] = iHeight;
        piSize[2] = iDepth;
        glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexImage3D(GL_TEXTURE_3D, 0, GL_R32F, iWidth, iHeight, iDepth, 0, GL_RED, GL_FLOAT, pVoxels);
    } else {
        glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, iWidth, iHeight, iDepth, GL_RED, GL_FLOAT, pVoxels);
    }
    // A buffer left bound would turn the pointers of later texture uploads into offsets.
    if (uPixelBuffer)
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glBindTexture(GL_TEXTURE_3D, 0);
}

// Only stores the table, so it needs no context; beginRender() uploads it. pRgba holds four floats
// per entry. A count of 0 or less empties the table, and beginRender() then refuses to draw.
void quiravelRendererGL::setLookupTable(const float *pRgba, int iEntries)
{
    QVector<float> vecTable(qMax(iEntries, 0) * 4);
    // Spline ramps overshoot; the shader's pow needs opacities within [0, 1].
    for (int i = 0; i < vecTable.size(); ++i)
        vecTable[i] = std::clamp(pRgba[i], 0.0f, 1.0f);
    // Compared after clamping: an opacity going from 1.2 to 1.4 is 1.0 both times and causes no
    // upload.
    if (vecTable == m_vecLookupTable)
        return;
    m_vecLookupTable = vecTable;
    m_bLookupTableChanged = true;
}

void quiravelRendererGL::uploadLookupTable()
{
    // The texture is bound on unit 1.
    const int iEntries = int(m_vecLookupTable.size() / 4);
    m_bLookupTableChanged = false;
    if (iEntries == 0)
        return;
    // New storage only when the number of entries changes; otherwise the single row is overwritten
    // in place.
    if (iEntries != m_iLookupTableWidth) {
        m_iLookupTableWidth = iEntries;
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, iEntries, 1, 0, GL_RGBA, GL_FLOAT, m_vecLookupTable.constData());
    } else {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, iEntries, 1, GL_RGBA, GL_FLOAT, m_vecLookupTable.constData());
    }
}

// Draws the whole picture in one call: the negative budget makes continueRender() take all slices
// at once, without waiting for the GPU in between.
bool quiravelRendererGL::render(const quiravelSliceFrame &frame)
{
    if (!beginRender(frame))
        return false;
    continueRender(-1.0);
    return true;
}

// Takes a copy of everything the picture depends on, so that pieces drawn later show one
// consistent view even when the camera, the volume or the scale has changed meanwhile. Returns
// false, with nothing under way, when the program, the volume, the table or a matrix is missing.
bool quiravelRendererGL::beginRender(const quiravelSliceFrame &frame)
{
    cancelRender();
    m_iLastSliceCount = 0;
    if (!isInitialized() || !m_uProgram || !hasVolume() || m_vecLookupTable.isEmpty() || !frame.pProjection ||
        !frame.pModelView)
        return false;

    GLint viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, viewport);
    // The slice buffers get the size of the viewport, so that one texel stands for one pixel.
    resize(viewport[2], viewport[3]);
    std::copy(viewport, viewport + 4, m_iViewport);
    std::copy(frame.pProjection, frame.pProjection + 16, m_fProjection);
    std::copy(frame.pModelView, frame.pModelView + 16, m_fModelView);
    m_iBox[0] = frame.iWidth;
    m_iBox[1] = frame.iHeight;
    m_iBox[2] = frame.iDepth;
    m_fScale = frame.fScale;
    m_fBias = frame.fBias;
    m_uTargetFramebuffer = frame.uTargetFramebuffer;
    m_plan = quiravelPlanSlices(frame.pModelView, frame.iWidth, frame.iHeight, frame.iDepth);
    // From here on uploadVolume() leaves this texture alone until the render has ended.
    m_iRenderVolume = m_iVolume;
    const int *piSize = m_iVolumeSizes[m_iRenderVolume];
    // Box coordinates to texture coordinates, by the size of the texture itself: with 200 voxels
    // in a row, x = 50 becomes 0.25.
    Matrix scale = {};
    scale.m[0] = 1.0 / piSize[0];
    scale.m[5] = 1.0 / piSize[1];
    scale.m[10] = 1.0 / piSize[2];
    scale.m[15] = 1.0;
    // Read from right to left: from eye space back into the box, then into the texture. The slices
    // are given in eye space, so this one matrix finds their voxels.
    const Matrix texture = multiply(scale, inverted(toMatrix(frame.pModelView)));
    for (int i = 0; i < 16; ++i)
        m_fTexture[i] = GLfloat(texture.m[i]);

    glPushAttrib(GL_ALL_ATTRIB_BITS);
    glBindFramebuffer(GL_FRAMEBUFFER, m_uFramebuffer);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, m_uLookupTable);
    if (m_bLookupTableChanged)
        uploadLookupTable();
    glBindTexture(GL_TEXTURE_2D, 0);
    glActiveTexture(GL_TEXTURE0);

    const GLenum lightBuffers[2] = {GL_COLOR_ATTACHMENT2, GL_COLOR_ATTACHMENT3};
    const GLenum colorOnly[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    // The scissor and the colour mask limit glClear as well; left on, they would keep remains of
    // the last picture in the buffers.
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // Light starts white with an alpha of 0, nothing blocked yet; colour starts fully transparent.
    // Both textures of each pair are cleared, since the first slice already reads one of them.
    glDrawBuffers(2, lightBuffers);
    glClearColor(1.0f, 1.0f, 1.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glDrawBuffers(2, colorOnly);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    // The frame buffer binding is not among the pushed attributes. It is restored before the pop
    // because the pop also sets the draw buffer, and that applies to whichever frame buffer is
    // bound then.
    glBindFramebuffer(GL_FRAMEBUFFER, m_uTargetFramebuffer);
    glPopAttrib();

    // A plan without slices is accepted too: continueRender() then finishes at once and presents
    // the cleared, transparent picture.
    m_iNextSlice = 0;
    m_iTarget = 0;
    m_bRenderUnderWay = true;
    return true;
}

// Draws further slices until the budget is used up. Returns RenderPending while slices are left,
// RenderDone once the picture has been presented, and RenderNothing without a render under way.
quiravelRendererGL::RenderProgress quiravelRendererGL::continueRender(double dBudgetMs)
{
    if (!m_bRenderUnderWay)
        return RenderNothing;
    // The frame buffer bound now is bound again after each piece: a resized widget has a new one.
    GLint iBound = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &iBound);
    m_uTargetFramebuffer = GLuint(iBound);
    if (dBudgetMs < 0.0) {
        drawSlices(m_plan.iCount);
    } else {
        // The rasteriser may queue what it is given: each batch is waited for, so that its time
        // is known and the next one fits in what is left of the budget.
        QElapsedTimer timer;
        timer.start();
        do {
            // The loop tests its condition at the end, so each call draws something: even a budget
            // of 0 moves the render on by a slice.
            const int iLeft = m_plan.iCount - m_iNextSlice;
            const double dRemaining = dBudgetMs - timer.nsecsElapsed() / 1.0e6;
            int iBatch = 1;
            // With 2 ms per slice and 30 ms left, the batch is 15 slices; with only 8 slices to
            // go, it is 8; with the time overspent, 1. As long as the cost is unknown, a single
            // slice is drawn to measure it.
            if (m_dSliceMilliseconds > 0.0)
                iBatch = int(std::clamp(dRemaining / m_dSliceMilliseconds, 1.0, double(qMax(iLeft, 1))));
            QElapsedTimer batch;
            batch.start();
            drawSlices(m_iNextSlice + iBatch);
            glFinish();
            // Only the latest batch counts, so the estimate follows changes of the view, and it
            // carries over to the next piece.
            m_dSliceMilliseconds = batch.nsecsElapsed() / 1.0e6 / qMax(iBatch, 1);
        } while (m_iNextSlice < m_plan.iCount && timer.nsecsElapsed() / 1.0e6 < dBudgetMs);
    }
    if (m_iNextSlice < m_plan.iCount)
        return RenderPending;
    m_bRenderUnderWay = false;
    m_iLastSliceCount = m_plan.iCount;
    // The one written last, which the next slice would have read.
    m_uResult = m_uSliceTextures[1 - m_iTarget];
    // Copied out because the next beginRender() clears the slice textures while this picture may
    // still be on screen.
    present();
    return RenderDone;
}

// Draws from m_iNextSlice up to, but not including, iEnd. The position and the texture to write
// next are fields, so a picture drawn in pieces comes out like one drawn in a single go. All state
// it sets is restored, as other drawing happens between the pieces.
void quiravelRendererGL::drawSlices(int iEnd)
{
    iEnd = qMin(iEnd, m_plan.iCount);
    if (m_iNextSlice >= iEnd)
        return;
    glPushAttrib(GL_ALL_ATTRIB_BITS);
    glViewport(m_iViewport[0], m_iViewport[1], m_iViewport[2], m_iViewport[3]);
    // The attribute stack saves the matrix mode but not the matrices, which therefore need pushes
    // of their own.
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadMatrixf(m_fProjection);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadMatrixf(m_fModelView);

    glBindFramebuffer(GL_FRAMEBUFFER, m_uFramebuffer);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_3D, m_uVolumes[m_iRenderVolume]);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, m_uLookupTable);
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);

    // Only the inside of the box, in its own coordinates.
    const double dW = m_iBox[0], dH = m_iBox[1], dD = m_iBox[2];
    // A plane (a, b, c, d) keeps the points with ax + by + cz + d >= 0. For a width of 200, {-1,
    // 0, 0, 200} keeps x = 150 (50) and cuts x = 210 (-10). glClipPlane applies the model-view
    // matrix loaded at the call, so that matrix must still be in place here.
    const GLdouble planes[6][4] = {{1, 0, 0, 0}, {-1, 0, 0, dW}, {0, 1, 0, 0},
                                   {0, -1, 0, dH}, {0, 0, 1, 0}, {0, 0, -1, dD}};
    for (int i = 0; i < 6; ++i) {
        glEnable(GL_CLIP_PLANE0 + i);
        glClipPlane(GL_CLIP_PLANE0 + i, planes[i]);
    }

    // The shaders composite; there is no depth buffer to test against.
    glDisable(GL_DEPTH_TEST);
    glDepthMask(GL_FALSE);
    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
    // The slice corners are already in eye space. The clip planes were transformed when they were
    // set and are not affected by this.
    glLoadIdentity();

    glUseProgram(m_uProgram);
    glUniformMatrix4fv(m_iUniformTexture, 1, GL_FALSE, m_fTexture);
    glUniform1f(m_iUniformSampleDistance, m_plan.fSampleDistance);
    glUniform1f(m_iUniformFilterRadius, m_plan.fFilterRadius);
    glUniform1f(m_iUniformScale, m_fScale);
    glUniform1f(m_iUniformBias, m_fBias);

    // Target 0 writes colour texture 0 and light texture 2 while 1 and 3 are read; target 1 does
    // the reverse. Reading a texture that is being written gives undefined results.
    const GLenum colorBuffers[2][2] = {{GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT2},
                                       {GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT3}};
    const double xmin = m_plan.dMinimum[0], ymin = m_plan.dMinimum[1];
    const double xmax = m_plan.dMaximum[0], ymax = m_plan.dMaximum[1];
    for (; m_iNextSlice < iEnd; ++m_iNextSlice) {
        // Calculated from the slice number and not summed up, so rounding errors do not accumulate
        // and dividing the work into pieces does not shift a slice. The first slice lies at the
        // largest eye z, nearest to the viewer.
        const double z = m_plan.dMaximum[2] - m_iNextSlice * m_plan.dStep;
        glDrawBuffers(2, colorBuffers[m_iTarget]);
        glActiveTexture(GL_TEXTURE2);
        glBindTexture(GL_TEXTURE_2D, m_uSliceTextures[1 - m_iTarget]);
        glActiveTexture(GL_TEXTURE3);
        glBindTexture(GL_TEXTURE_2D, m_uSliceTextures[3 - m_iTarget]);
        // Each quad spans the whole bounding rectangle of the box; the clip planes trim it to the
        // cross-section.
        glBegin(GL_QUADS);
        glVertex3d(xmin, ymin, z);
        glVertex3d(xmax, ymin, z);
        glVertex3d(xmax, ymax, z);
        glVertex3d(xmin, ymax, z);
        glEnd();
        m_iTarget = 1 - m_iTarget;
    }

    glUseProgram(0);
    glActiveTexture(GL_TEXTURE3);
    glBindTexture(GL_TEXTURE_2D, 0);
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, 0);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_3D, 0);
    for (int i = 0; i < 6; ++i)
        glDisable(GL_CLIP_PLANE0 + i);
    glBindFramebuffer(GL_FRAMEBUFFER, m_uTargetFramebuffer);
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    glPopAttrib();
}

// Copies the finished colour texture into the one kept for display. That one changes only here, so
// a half-drawn picture never gets into it.
void quiravelRendererGL::present()
{
    const int iWidth = m_iFramebufferWidth, iHeight = m_iFramebufferHeight;
    glPushAttrib(GL_ALL_ATTRIB_BITS);
    if (!m_uPresented) {
        glGenTextures(1, &m_uPresented);
        glGenFramebuffers(1, &m_uPresentFramebuffer);
    }
    if (m_iPresentedSize[0] != iWidth || m_iPresentedSize[1] != iHeight) {
        m_iPresentedSize[0] = iWidth;
        m_iPresentedSize[1] = iHeight;
        glActiveTexture(GL_TEXTURE0);
        defineSliceTexture(m_uPresented, iWidth, iHeight, false);
        glBindTexture(GL_TEXTURE_2D, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, m_uPresentFramebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, m_uPresented, 0);
    }
    // Same size and format: the copy is exact.
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_FRAMEBUFFER_SRGB);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, m_uFramebuffer);
    // Result texture 0 or 1 sits on the attachment of the same number, as resize() attached them.
    glReadBuffer(m_uResult == m_uSliceTextures[0] ? GL_COLOR_ATTACHMENT0 : GL_COLOR_ATTACHMENT1);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_uPresentFramebuffer);
    glDrawBuffer(GL_COLOR_ATTACHMENT0);
    glBlitFramebuffer(0, 0, iWidth, iHeight, 0, 0, iWidth, iHeight, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, m_uTargetFramebuffer);
    glPopAttrib();
}

// Blends a texture over the whole viewport with the fixed-function pipeline, so no shader program
// may be in use. Texture 0 draws nothing. With both matrices at identity, the corners at -1 and 1
// are the edges of the viewport.
void quiravelRendererGL::drawTexture(unsigned int uTexture, bool bPremultiplied)
{
    if (!uTexture)
        return;
    glPushAttrib(GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_TEXTURE_BIT | GL_CURRENT_BIT);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();

    glEnable(GL_BLEND);
    // Premultiplied colour already contains its alpha and must not be multiplied by it twice:
    // half-transparent white is 0.5 there and 1.0 otherwise, and both add 0.5. Alpha is handled
    // alike in both cases: 0.5 over 0.5 gives 0.75.
    glBlendFuncSeparate(bPremultiplied ? GL_ONE : GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE,
                        GL_ONE_MINUS_SRC_ALPHA);
    glDepthFunc(GL_ALWAYS);
    glDepthMask(GL_FALSE);
    glDisable(GL_CULL_FACE);
    glActiveTexture(GL_TEXTURE0);
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, uTexture);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    // The texture is multiplied by the current colour, so white leaves it unchanged.
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    glBegin(GL_QUADS);
    glTexCoord2f(0.0f, 0.0f);
    glVertex2f(-1.0f, -1.0f);
    glTexCoord2f(1.0f, 0.0f);
    glVertex2f(1.0f, -1.0f);
    glTexCoord2f(1.0f, 1.0f);
    glVertex2f(1.0f, 1.0f);
    glTexCoord2f(0.0f, 1.0f);
    glVertex2f(-1.0f, 1.0f);
    glEnd();
    glBindTexture(GL_TEXTURE_2D, 0);

    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    // The attributes pushed here do not include the matrix mode, so it stays at GL_MODELVIEW after
    // the call.
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    glPopAttrib();
}

// The caller owns the buffer and gives it back through deletePixelBuffer().
unsigned int quiravelRendererGL::createPixelBuffer(size_t uBytes)
{
    GLuint uBuffer = 0;
    glGenBuffers(1, &uBuffer);
    resizePixelBuffer(uBuffer, uBytes);
    return uBuffer;
}

// Keeps the name of the buffer but replaces its storage: the old contents are gone and the new
// ones undefined until written.
void quiravelRendererGL::resizePixelBuffer(unsigned int uBuffer, size_t uBytes)
{
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, uBuffer);
    glBufferData(GL_PIXEL_UNPACK_BUFFER, GLsizeiptr(uBytes), nullptr, GL_STREAM_DRAW);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
}

void quiravelRendererGL::deletePixelBuffer(unsigned int uBuffer)
{
    if (uBuffer)
        glDeleteBuffers(1, &uBuffer);
}

// Yields a name without storage; the first copyImage() into it must therefore pass bDefine.
unsigned int quiravelRendererGL::createTexture()
{
    GLuint uTexture = 0;
    glGenTextures(1, &uTexture);
    return uTexture;
}

void quiravelRendererGL::deleteTexture(unsigned int uTexture)
{
    if (uTexture)
        glDeleteTextures(1, &uTexture);
}

// Copies an image of 4-byte BGRA pixels from the start of the pixel buffer into the texture; the
// null pointers are offset 0. A 640 x 480 image takes 1,228,800 bytes. bDefine is needed the first
// time and whenever the size changes, since the other branch only writes into existing storage.
void quiravelRendererGL::copyImage(unsigned int uTexture, unsigned int uPixelBuffer, int iWidth, int iHeight,
                                   bool bDefine)
{
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, uTexture);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, uPixelBuffer);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    if (bDefine) {
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, iWidth, iHeight, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    } else {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, iWidth, iHeight, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    }
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
}

namespace {

// Lower-case coordinates are one corner of the box, upper-case ones the opposite corner. Seen from
// outside, in right-handed axes, all six faces run clockwise. The culling in drawBoxOutline()
// depends on this: a face wound the other way would appear with the wrong half.
void drawBoxFaces(double x, double y, double z, double X, double Y, double Z)
{
    glBegin(GL_QUADS);
    glVertex3d(X, y, z);
    glVertex3d(X, y, Z);
    glVertex3d(X, Y, Z);
    glVertex3d(X, Y, z);
    glVertex3d(x, y, Z);
    glVertex3d(x, y, z);
    glVertex3d(x, Y, z);
    glVertex3d(x, Y, Z);
    glEnd();
    // Ten vertices make the four faces around the x axis; the last two repeat the first two to
    // close the ring. The quads above are the two ends.
    glBegin(GL_QUAD_STRIP);
    glVertex3d(X, y, z);
    glVertex3d(x, y, z);
    glVertex3d(X, y, Z);
    glVertex3d(x, y, Z);
    glVertex3d(X, Y, Z);
    glVertex3d(x, Y, Z);
    glVertex3d(X, Y, z);
    glVertex3d(x, Y, z);
    glVertex3d(X, y, z);
    glVertex3d(x, y, z);
    glEnd();
}

} // namespace

// Draws the edges of those faces that culling leaves for bFront; a second call with the other
// value draws the remaining ones, so a picture can be drawn in between.
void quiravelRendererGL::drawBoxOutline(const float *pProjection, const float *pModelView, double dWidth,
                                        double dHeight, double dDepth, bool bFront)
{
    glPushAttrib(GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_LINE_BIT | GL_POLYGON_BIT |
                 GL_CURRENT_BIT);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadMatrixf(pProjection);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadMatrixf(pModelView);

    glEnable(GL_BLEND);
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glDepthFunc(GL_ALWAYS);
    glDepthMask(GL_FALSE);
    glDisable(GL_TEXTURE_2D);
    glEnable(GL_CULL_FACE);
    // Culling still goes by the facing of the polygon when only its outline is drawn.
    glCullFace(bFront ? GL_BACK : GL_FRONT);
    glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
    glEnable(GL_LINE_SMOOTH);
    // The dark line goes first and the white one, half as wide, on top: widths of 6 and 3 leave a
    // dark rim of 1.5 on each side, 4 and 2 a rim of 1. This keeps the outline visible on light
    // and dark backgrounds.
    const float fWide = bFront ? 6.0f : 4.0f;
    glLineWidth(fWide);
    glColor4f(0.25f, 0.25f, 0.25f, 0.25f);
    drawBoxFaces(0.0, 0.0, 0.0, dWidth, dHeight, dDepth);
    glLineWidth(fWide / 2.0f);
    glColor4f(1.0f, 1.0f, 1.0f, 0.5f);
    drawBoxFaces(0.0, 0.0, 0.0, dWidth, dHeight, dDepth);

    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    glPopAttrib();
}
