// GL buffer-object interoperation of the CPU-backed CUDA runtime, under Xvfb.

#include "platform/cuda/quiravelCudaLaunch.h"
#include "cuda_gl_interop.h"
#include "quiravelCudaTesting.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Each thread handles one pixel and writes its own coordinates as the colour, so a misplaced write
// shows up by value: pixel (3, 9) gets 0xff000903. uRows stops the writing early, which leaves the
// rows from uRows on as they were.
__global__ void kernelPixels(unsigned int *pPixels, unsigned int uWidth, unsigned int uHeight, unsigned int uRows)
{
    const unsigned int x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned int y = blockIdx.y * blockDim.y + threadIdx.y;
    // Grids are rounded up to whole 8 x 8 blocks, so some threads fall outside the image. For 100
    // x 50 the threads reach x = 103 and y = 55; without the test, x = 100 would overwrite the
    // first pixel of the next row and y = 50 would write past the buffer's end.
    if (x < uWidth && y < uHeight && y < uRows)
        pPixels[y * uWidth + x] = 0xff000000u | (y << 8) | x;
}

void sleep60(void *) { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

using GetBufferSubData = void (*)(GLenum, GLintptr, GLsizeiptr, void *);

// Gives each test a current GL context, a registered buffer of W x H pixels with known contents,
// and a stream. m_f stays null until the context is current, and TearDown relies on that.
class CudaGLInterop : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "GL tests need the xcb platform (Xvfb)";
        m_context = std::make_unique<QOpenGLContext>();
        m_surface = std::make_unique<QOffscreenSurface>();
        m_surface->setFormat(m_context->format());
        m_surface->create();
        if (!m_context->create() || !m_context->makeCurrent(m_surface.get()))
            GTEST_SKIP() << "no GL context";
        m_f = m_context->functions();
        m_f->glGenBuffers(1, &m_buffer);
        // The top byte 0x12 can't come from kernelPixels, which always writes 0xff there, so
        // untouched pixels can be told from written ones.
        std::vector<unsigned int> initial(W * H, 0x12345678u);
        m_f->glBindBuffer(GL_PIXEL_UNPACK_BUFFER, m_buffer);
        m_f->glBufferData(GL_PIXEL_UNPACK_BUFFER, W * H * 4, initial.data(), GL_STREAM_DRAW);
        m_f->glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        ASSERT_EQ(cudaGLRegisterBufferObject(m_buffer), cudaSuccess);
        ASSERT_EQ(cudaStreamCreate(&m_stream), cudaSuccess);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown after a skipped SetUp too; with m_f null there is nothing to
        // release.
        if (!m_f)
            return;
        cudaStreamDestroy(m_stream);
        // Unregister while the GL name still exists and the context is current; glDeleteBuffers
        // needs that context as well.
        EXPECT_EQ(cudaGLUnregisterBufferObject(m_buffer), cudaSuccess);
        m_f->glDeleteBuffers(1, &m_buffer);
        m_context->doneCurrent();
        // Reading the last error also resets it, so failures provoked on purpose don't carry over
        // into the next test.
        cudaGetLastError();
    }

    // Reads through GL rather than CUDA, so a test sees what GL itself holds. The context must be
    // current. QOpenGLFunctions has no glGetBufferSubData, hence the lookup by name.
    std::vector<unsigned int> readBuffer()
    {
        std::vector<unsigned int> pixels(W * H);
        auto read = reinterpret_cast<GetBufferSubData>(m_context->getProcAddress("glGetBufferSubData"));
        EXPECT_NE(read, nullptr);
        m_f->glBindBuffer(GL_PIXEL_UNPACK_BUFFER, m_buffer);
        read(GL_PIXEL_UNPACK_BUFFER, 0, W * H * 4, pixels.data());
        m_f->glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        return pixels;
    }

    // Neither size is a multiple of the block side 8, so the last blocks are partial in both
    // directions.
    static constexpr unsigned int W = 100, H = 50;
    std::unique_ptr<QOpenGLContext> m_context;
    std::unique_ptr<QOffscreenSurface> m_surface;
    QOpenGLFunctions *m_f = nullptr;
    GLuint m_buffer = 0;
    cudaStream_t m_stream = nullptr;
};

} // namespace

TEST_F(CudaGLInterop, KernelOutputReachesTheBufferAtUnmap)
{
    GLuint other = 0;
    m_f->glGenBuffers(1, &other);
    // A binding unrelated to the mapped buffer, to detect map or unmap calls that change GL state.
    m_f->glBindBuffer(GL_ARRAY_BUFFER, other);

    void *pMapped = nullptr;
    ASSERT_EQ(cudaGLMapBufferObjectAsync(&pMapped, m_buffer, m_stream), cudaSuccess);
    ASSERT_NE(pMapped, nullptr);
    // The launch below still uses pMapped, so the refused call must not spoil it.
    EXPECT_EQ(cudaGLMapBufferObjectAsync(&pMapped, m_buffer, m_stream), cudaErrorAlreadyMapped);
    // The kernel is queued behind slow work: the unmap must wait for it.
    ASSERT_EQ(cudaLaunchHostFunc(m_stream, &sleep60, nullptr), cudaSuccess);
    const dim3 block(8, 8), grid((W + 7) / 8, (H + 7) / 8); // 13 x 7 blocks
    ASSERT_EQ(quiravelCudaLaunch<&kernelPixels>(grid, block, 0, m_stream, static_cast<unsigned int *>(pMapped),
                                                W, H, H),
              cudaSuccess);
    ASSERT_EQ(cudaGLUnmapBufferObjectAsync(m_buffer, m_stream), cudaSuccess);
    EXPECT_EQ(cudaGLUnmapBufferObjectAsync(m_buffer, m_stream), cudaErrorNotMapped);

    GLint binding = 0;
    m_f->glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &binding);
    EXPECT_EQ(GLuint(binding), other); // the caller's binding is left as it was
    m_f->glBindBuffer(GL_ARRAY_BUFFER, 0);
    m_f->glDeleteBuffers(1, &other);

    const std::vector<unsigned int> pixels = readBuffer();
    size_t wrong = 0;
    for (unsigned int y = 0; y < H; ++y)
        for (unsigned int x = 0; x < W; ++x)
            wrong += pixels[y * W + x] != (0xff000000u | (y << 8) | x);
    EXPECT_EQ(wrong, 0u);
}

TEST_F(CudaGLInterop, MappingHoldsTheBufferContents)
{
    void *pMapped = nullptr;
    ASSERT_EQ(cudaGLMapBufferObjectAsync(&pMapped, m_buffer, m_stream), cudaSuccess);
    // Only the first 10 rows are written; the rest keeps what the buffer held.
    const dim3 block(8, 8), grid((W + 7) / 8, (H + 7) / 8);
    ASSERT_EQ(quiravelCudaLaunch<&kernelPixels>(grid, block, 0, m_stream, static_cast<unsigned int *>(pMapped),
                                                W, H, 10u),
              cudaSuccess);
    // Device copies into the mapped memory are checked against its size.
    std::vector<unsigned int> host(W * H + 1);
    // 5001 pixels are 20004 bytes, 4 more than the buffer's 20000.
    EXPECT_EQ(cudaMemcpyAsync(pMapped, host.data(), host.size() * 4, cudaMemcpyHostToDevice, m_stream),
              cudaErrorInvalidValue);
    ASSERT_EQ(cudaGLUnmapBufferObjectAsync(m_buffer, m_stream), cudaSuccess);
    const std::vector<unsigned int> pixels = readBuffer();
    // Row 9 is the last one written and row 10 the first one kept, which pins the boundary
    // exactly.
    EXPECT_EQ(pixels[9 * W + 3], 0xff000000u | (9u << 8) | 3u);
    EXPECT_EQ(pixels[10 * W + 3], 0x12345678u);
    EXPECT_EQ(pixels[W * H - 1], 0x12345678u);
    // After the unmap the memory is no longer device memory.
    EXPECT_EQ(cudaMemcpy(pMapped, host.data(), 4, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
}

TEST_F(CudaGLInterop, CallsNeedACurrentContext)
{
    // Taken after SetUp has registered the buffer, so neither the refused registration nor the
    // later mappings may raise it.
    const long long registrations = quiravelCudaGetStatistics().glRegistrations;
    EXPECT_EQ(cudaGLRegisterBufferObject(m_buffer), cudaErrorInvalidValue); // registered already
    EXPECT_EQ(cudaGLSetBufferObjectMapFlags(m_buffer, cudaGLMapFlagsWriteDiscard), cudaSuccess);
    m_context->doneCurrent();
    void *pMapped = nullptr;
    EXPECT_EQ(cudaGLMapBufferObjectAsync(&pMapped, m_buffer, m_stream), cudaErrorInvalidGraphicsContext);
    ASSERT_TRUE(m_context->makeCurrent(m_surface.get()));
    // Succeeds only if the failed attempt without a context did not leave the buffer marked as
    // mapped.
    ASSERT_EQ(cudaGLMapBufferObject(&pMapped, m_buffer), cudaSuccess);
    ASSERT_EQ(cudaGLUnmapBufferObject(m_buffer), cudaSuccess);
    EXPECT_EQ(quiravelCudaGetStatistics().glRegistrations, registrations);
    EXPECT_EQ(cudaGLMapBufferObjectAsync(&pMapped, 999999u, m_stream), cudaErrorInvalidResourceHandle);
}
