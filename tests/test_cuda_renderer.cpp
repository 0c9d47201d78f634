// The CUDA ray caster: kernelRenderBuffer against a scalar reference written here from the
// ray caster's steps, its edge cases, the block path against the per-thread path, and the
// record's transfer-function handling.

#include "render/quiravelCudaBuffer.h"
#include "render/quiravelCudaRenderer.h"
#include "render/quiravelCudaRendererBlock.h"
#include "render/quiravelCudaRendererDevice.h"

#include "platform/cuda/quiravelCudaTextureSimd.h"
#include "quiravelCudaTesting.h"

#include <QMatrix4x4>
#include <QVector3D>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr int kW = 12, kH = 10, kD = 8; // the test volume, in voxels

// ---------------------------------------------------------------------------------------
// Reference: the steps of the ray caster, one pixel at a time, with the standard library's
// exp2 and log2 and texture reads as CUDA documents linear filtering (texel centres at
// i + 1/2, indices clamped, weights with 8 fractional bits).

struct ReferenceVolume {
    int w, h, d;
    std::vector<float> v;
    float at(int x, int y, int z) const
    {
        x = std::clamp(x, 0, w - 1);
        y = std::clamp(y, 0, h - 1);
        z = std::clamp(z, 0, d - 1);
        return v[(size_t(z) * h + y) * w + x];
    }
};

float referenceWeight(float f) { return std::floor(f * 256.0f + 0.5f) / 256.0f; }

void referenceAxis(float c, int &i, float &a)
{
    const float b = std::clamp(c - 0.5f, -1.0f, 1.0e6f);
    i = int(std::floor(b));
    a = referenceWeight(b - float(i));
}

float referenceSample(const ReferenceVolume &vol, float x, float y, float z)
{
    int i, j, k;
    float a, b, c;
    referenceAxis(std::isnan(x) ? -1.0f : x, i, a);
    referenceAxis(std::isnan(y) ? -1.0f : y, j, b);
    referenceAxis(std::isnan(z) ? -1.0f : z, k, c);
    auto row = [&](int jj, int kk) { return (1 - a) * vol.at(i, jj, kk) + a * vol.at(i + 1, jj, kk); };
    auto plane = [&](int kk) { return (1 - b) * row(j, kk) + b * row(j + 1, kk); };
    return (1 - c) * plane(k) + c * plane(k + 1);
}

float4 referenceLookup(const std::vector<float4> &table, float u)
{
    int i;
    float a;
    referenceAxis(u * float(table.size()), i, a);
    const int n = int(table.size());
    const float4 p = table[std::clamp(i, 0, n - 1)], q = table[std::clamp(i + 1, 0, n - 1)];
    return make_float4((1 - a) * p.x + a * q.x, (1 - a) * p.y + a * q.y, (1 - a) * p.z + a * q.z,
                       (1 - a) * p.w + a * q.w);
}

// b^y = 2^(y log2 b), with 0^0 = 1.
float referencePower(float b, float y) { return y == 0.0f ? 1.0f : std::exp2(y * std::log2(b)); }

struct ReferenceRay {
    bool hit = false;
    float n[3], d[3], tNear, tFar, tStart;
};

ReferenceRay referenceRay(const float *m, const float *boxMin, const float *boxMax, int x, int y, int w, int h)
{
    ReferenceRay ray;
    const float nx = 2.0f * x / w - 1.0f, ny = 2.0f * y / h - 1.0f;
    float nearPoint[4], farPoint[4];
    for (int r = 0; r < 4; ++r) {
        nearPoint[r] = m[4 * r] * nx + m[4 * r + 1] * ny - m[4 * r + 2] + m[4 * r + 3];
        farPoint[r] = m[4 * r] * nx + m[4 * r + 1] * ny + m[4 * r + 2] + m[4 * r + 3];
    }
    float length2 = 0.0f;
    for (int a = 0; a < 3; ++a) {
        ray.n[a] = nearPoint[a] / nearPoint[3];
        ray.d[a] = farPoint[a] / farPoint[3] - ray.n[a];
        length2 += ray.d[a] * ray.d[a];
    }
    ray.tNear = -std::numeric_limits<float>::infinity();
    ray.tFar = std::numeric_limits<float>::infinity();
    for (int a = 0; a < 3; ++a) {
        ray.d[a] /= std::sqrt(length2);
        const float inv = 1.0f / ray.d[a];
        const float t0 = (boxMin[a] - ray.n[a]) * inv, t1 = (boxMax[a] - ray.n[a]) * inv;
        ray.tNear = std::max(ray.tNear, std::min(t0, t1));
        ray.tFar = std::min(ray.tFar, std::max(t0, t1));
    }
    ray.tStart = std::max(ray.tNear, 0.0f) + ((x + y) % 2 ? 0.5f : 0.0f);
    ray.hit = ray.tNear < ray.tFar && ray.tStart < ray.tFar;
    return ray;
}

uint32_t referencePixel(const quiravelCudaRendererContext &c, const ReferenceVolume &vol,
                        const std::vector<float4> &table, int x, int y, int w, int h)
{
    const float boxMin[3] = {c.vfBoundingBoxMinimum.x, c.vfBoundingBoxMinimum.y, c.vfBoundingBoxMinimum.z};
    const float boxMax[3] = {c.vfBoundingBoxMaximum.x, c.vfBoundingBoxMaximum.y, c.vfBoundingBoxMaximum.z};
    const ReferenceRay ray = referenceRay(c.afInverseMatrix, boxMin, boxMax, x, y, w, h);
    if (!ray.hit)
        return 0;
    const float bias = std::clamp(c.fBias, -1.0f, 1.0f);
    const float e = 0.5f + 0.5f * bias, g = 1.0f - std::fabs(bias);
    float R = 0, G = 0, B = 0, A = 0, r0 = 0, g0 = 0, b0 = 0, a0 = 0;
    for (float t = ray.tStart; t < ray.tFar; t += 0.75f) {
        const float s = referenceSample(vol, ray.n[0] + t * ray.d[0], ray.n[1] + t * ray.d[1],
                                        ray.n[2] + t * ray.d[2]);
        const float v = referencePower(std::clamp(s * c.fScale, 0.0f, 1.0f), e);
        const float u = v < 0.5f ? 0.5f * referencePower(2 * v, g) : 1 - 0.5f * referencePower(2 * (1 - v), g);
        const float4 rgba = referenceLookup(table, u);
        const float a1 = std::min(rgba.w, 1.0f), k = 1 + 4 * a1;
        const float r1 = std::min(rgba.x, 1.0f) * k, g1 = std::min(rgba.y, 1.0f) * k, b1 = std::min(rgba.z, 1.0f) * k;
        const float alpha = 1 - referencePower(1 - (a1 + a0) / 2, 0.75f);
        if (alpha > 0) {
            const float wt = (1 - A) * alpha;
            R += wt * (r1 + r0) / 2;
            G += wt * (g1 + g0) / 2;
            B += wt * (b1 + b0) / 2;
            A += wt;
            if (A >= 1)
                break;
        }
        r0 = r1, g0 = g1, b0 = b1, a0 = a1;
    }
    if (A <= 0)
        return 0;
    auto byte = [](float f) { return uint32_t(std::clamp(f, 0.0f, 1.0f) * 255.0f); };
    return byte(A) << 24 | byte(R / A) << 16 | byte(G / A) << 8 | byte(B / A);
}

bool withinOnePerChannel(uint32_t a, uint32_t b)
{
    for (int shift = 0; shift < 32; shift += 8)
        if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 1)
            return false;
    return true;
}

// ---------------------------------------------------------------------------------------
// Inputs.

enum class Volume { Smooth, Blob, Extreme };

// A smooth field (or a blob in empty space) with a few hot voxels far above 1 and, on
// request, non-finite ones. Extreme: the smooth field with 3e38 beside -3e38, whose linear
// reads overflow to infinity or NaN between them.
std::vector<float> testVolume(bool bNonFinite, Volume kind = Volume::Smooth)
{
    std::vector<float> v(size_t(kW) * kH * kD);
    for (int z = 0; z < kD; ++z)
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                float &f = v[(size_t(z) * kH + y) * kW + x];
                if (kind == Volume::Smooth) {
                    f = 0.5f + 0.4f * std::sin(0.7f * x + 0.3f) * std::cos(0.5f * y - 0.2f) * std::cos(0.4f * z);
                } else {
                    const float r = std::hypot(x - 6.5f, y - 4.5f, z - 3.5f);
                    f = std::max(0.0f, 1.0f - r / 3.5f);
                }
            }
    v[(size_t(4) * kH + 5) * kW + 6] = 3.0f;
    v[(size_t(2) * kH + 3) * kW + 8] = -1.0f;
    if (kind == Volume::Extreme) {
        v[(size_t(3) * kH + 4) * kW + 5] = -3e38f;
        v[(size_t(3) * kH + 4) * kW + 6] = 3e38f;
    }
    if (bNonFinite) {
        v[(size_t(5) * kH + 4) * kW + 5] = std::numeric_limits<float>::infinity();
        v[(size_t(3) * kH + 6) * kW + 4] = std::numeric_limits<float>::quiet_NaN();
    }
    return v;
}

enum class Table { Ramp, Dense, Wild, Gaps, Wall };

std::vector<float4> testTable(Table kind)
{
    std::vector<float4> table(512);
    for (int i = 0; i < 512; ++i) {
        const float f = i / 511.0f;
        switch (kind) {
        case Table::Ramp: // rays mostly run through
            table[i] = make_float4(f, 0.5f + 0.5f * std::sin(9 * f), 1 - f, i < 20 ? 0.0f : 0.3f * f);
            break;
        case Table::Dense: // rays end early
            table[i] = make_float4(0.2f + 0.8f * f, f * f, 0.7f, std::min(1.0f, 2.5f * f));
            break;
        case Table::Wild: // outside [0, 1], as a hand-edited table may be
            table[i] = make_float4(1.6f * f - 0.3f, 1.2f, -0.1f, (i % 7 == 0) ? -0.2f : 1.4f * f);
            break;
        case Table::Gaps: // long transparent stretches, below and amid the opaque range, coloured
            table[i] = make_float4(0.9f - 0.8f * f, 0.3f + 0.6f * std::sin(13 * f) * std::sin(13 * f), f,
                                   i < 330 || (i >= 400 && i < 430) ? 0.0f : 0.6f * (f - 0.6f));
            break;
        case Table::Wall: // transparent, then opaque at once: rays end a step or two after
            table[i] = make_float4(0.3f + 0.7f * f, 1 - f, 0.5f, i < 300 ? 0.0f : 1.0f);
            break;
        }
    }
    return table;
}

QMatrix4x4 normalisation()
{
    QMatrix4x4 n;
    const float m = float(std::max({kW, kH, kD}));
    n.scale(1.0f / (m * 0.5f));
    n.translate(-0.5f * kW, -0.5f * kH, -0.5f * kD);
    return n;
}

// The viewer's camera: perspective projection, eye on +z at 2 sqrt(3), the box fitted into
// a cube of side 2, with an extra rotation and translation of the object.
QMatrix4x4 perspectiveView(float aspect, float angle, const QVector3D &axis, const QVector3D &shift = {})
{
    QMatrix4x4 p, v, r;
    p.perspective(45.0f, aspect, 0.125f, 128.0f);
    v.lookAt(QVector3D(0, 0, 2 * std::sqrt(3.0f)), QVector3D(0, 0, 0), QVector3D(0, 1, 0));
    r.translate(shift);
    r.rotate(angle, axis);
    return p * v * r * normalisation();
}

QMatrix4x4 orthographicView(float aspect, float angle, const QVector3D &axis)
{
    QMatrix4x4 p, v, r;
    p.ortho(-2 * aspect, 2 * aspect, -2, 2, -8, 8);
    v.lookAt(QVector3D(0, 0, 2 * std::sqrt(3.0f)), QVector3D(0, 0, 0), QVector3D(0, 1, 0));
    r.rotate(angle, axis);
    return p * v * r * normalisation();
}

// QUIRAVEL_RAYCAST_SIMD=0 for the life of the object: one pixel per kernel thread.
struct PerThreadPath {
    PerThreadPath() { qputenv("QUIRAVEL_RAYCAST_SIMD", "0"); }
    ~PerThreadPath() { qunsetenv("QUIRAVEL_RAYCAST_SIMD"); }
};

// The block path skips the volume reads in transparent bricks from this image size on
// (0: always; unset: the default, above every test image).
struct BrickPixels {
    explicit BrickPixels(const char *pValue) { qputenv("QUIRAVEL_RAYCAST_BRICK_PIXELS", pValue); }
    ~BrickPixels() { qunsetenv("QUIRAVEL_RAYCAST_BRICK_PIXELS"); }
};

// A volume array, a record and device images.
class RayCaster : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pContext = rendererCreate();
        ASSERT_NE(m_pContext, nullptr);
        setVolume(testVolume(false));
        setTable(testTable(Table::Ramp));
    }
    void TearDown() override
    {
        rendererDestroy(m_pContext);
        cudaFreeArray(m_volume);
    }

    void setVolume(const std::vector<float> &host)
    {
        if (!m_volume) {
            const cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
            ASSERT_EQ(cudaMalloc3DArray(&m_volume, &desc, make_cudaExtent(kW, kH, kD)), cudaSuccess);
        }
        cudaMemcpy3DParms p = {};
        p.srcPtr = make_cudaPitchedPtr(const_cast<float *>(host.data()), kW * 4, kW, kH);
        p.dstArray = m_volume;
        p.extent = make_cudaExtent(kW, kH, kD);
        p.kind = cudaMemcpyHostToDevice;
        ASSERT_EQ(cudaMemcpy3D(&p), cudaSuccess);
        m_reference = ReferenceVolume{kW, kH, kD, host};
    }
    void setTable(const std::vector<float4> &table)
    {
        ASSERT_EQ(rendererSetTransferFunction(m_pContext, table.data(), int(table.size()), 1), cudaSuccess);
        m_table = table;
    }
    void setCamera(const QMatrix4x4 &viewProjection, float scale = 1.0f, float bias = 0.0f)
    {
        rendererSetInverseMatrix(m_pContext, viewProjection.inverted());
        rendererSetBoundingBox(m_pContext, QVector3D(0, 0, 0), QVector3D(kW, kH, kD));
        rendererSetScaleBias(m_pContext, scale, bias);
    }

    // Renders into a device image of uCapacity pixels first filled with 0xA5 bytes.
    std::vector<uint32_t> render(unsigned int w, unsigned int h, size_t uCapacity = 0)
    {
        uCapacity = std::max(uCapacity, size_t(w) * h);
        unsigned int *pDevice = nullptr;
        EXPECT_EQ(cudaMalloc(&pDevice, uCapacity * 4), cudaSuccess);
        cudaMemset(pDevice, 0xa5, uCapacity * 4);
        EXPECT_EQ(rendererRenderBuffer(m_pContext, m_volume, pDevice, w, h, nullptr), cudaSuccess);
        std::vector<uint32_t> image(uCapacity);
        cudaMemcpy(image.data(), pDevice, uCapacity * 4, cudaMemcpyDeviceToHost);
        cudaFree(pDevice);
        return image;
    }

    // The kernel's constants as the record holds them.
    quiravelCudaRendererConstants constants() const
    {
        quiravelCudaRendererConstants c;
        std::memcpy(c.afInverseMatrix, m_pContext->afInverseMatrix, sizeof(c.afInverseMatrix));
        c.vMinimum = m_pContext->vfBoundingBoxMinimum;
        c.vMaximum = m_pContext->vfBoundingBoxMaximum;
        c.fScale = m_pContext->fScale;
        c.fBias = m_pContext->fBias;
        return c;
    }

    quiravelCudaRendererContext *m_pContext = nullptr;
    cudaArray_t m_volume = nullptr;
    ReferenceVolume m_reference;
    std::vector<float4> m_table;
};

// ---------------------------------------------------------------------------------------
// Whole images over a table of cameras and value mappings.

enum class Camera { Home, Tilted, Inside, Orthographic, Close };

struct ImageCase {
    const char *name;
    Camera camera;
    unsigned int w, h;
    float scale, bias;
    Table table;
    Volume volume = Volume::Smooth;
};
void PrintTo(const ImageCase &c, std::ostream *os) { *os << c.name; }

QMatrix4x4 cameraMatrix(Camera camera, float aspect)
{
    switch (camera) {
    case Camera::Home:
        return perspectiveView(aspect, 0, QVector3D(1, 0, 0));
    case Camera::Tilted:
        return perspectiveView(aspect, 35, QVector3D(1, 1, 0.3f));
    case Camera::Inside: // the eye inside the box: rays start at t = 0
        return perspectiveView(aspect, -60, QVector3D(0, 1, 0), QVector3D(0.1f, 0, 3.1f));
    case Camera::Orthographic:
        return orthographicView(aspect, 120, QVector3D(0.2f, 1, 0));
    case Camera::Close:
        return perspectiveView(aspect, 10, QVector3D(0, 0, 1), QVector3D(0.3f, -0.2f, 1.5f));
    }
    return {};
}

class RayCasterImages : public RayCaster, public ::testing::WithParamInterface<ImageCase>
{
protected:
    void SetUp() override
    {
        RayCaster::SetUp();
        const ImageCase &c = GetParam();
        setVolume(testVolume(false, c.volume));
        setTable(testTable(c.table));
        setCamera(cameraMatrix(c.camera, float(c.w) / float(c.h)), c.scale, c.bias);
    }
};

TEST_P(RayCasterImages, MatchesTheReferenceWithinOnePerChannel)
{
    const ImageCase &c = GetParam();
    const BrickPixels always("0");
    const std::vector<uint32_t> image = render(c.w, c.h);
    int iCovered = 0, iMismatches = 0;
    for (unsigned int y = 0; y < c.h; ++y)
        for (unsigned int x = 0; x < c.w; ++x) {
            const uint32_t expected = referencePixel(*m_pContext, m_reference, m_table, x, y, c.w, c.h);
            const uint32_t actual = image[y * c.w + x];
            iCovered += expected != 0;
            if (!withinOnePerChannel(actual, expected) && ++iMismatches <= 5)
                ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << std::hex << actual << " expected "
                              << expected;
        }
    EXPECT_EQ(iMismatches, 0);
    EXPECT_GT(iCovered, int(c.w * c.h / 8)); // the volume is in view
}

TEST_P(RayCasterImages, BlockPathEqualsPerThreadPath)
{
    if (!quiravelCuda::simd::cpuHasAvx2())
        GTEST_SKIP() << "no AVX2: both are the per-thread path";
    const ImageCase &c = GetParam();
    setVolume(testVolume(true, c.volume));
    const std::vector<uint32_t> block = render(c.w, c.h);
    std::vector<uint32_t> blockWithBricks, perThread;
    {
        const BrickPixels always("0");
        blockWithBricks = render(c.w, c.h);
    }
    {
        PerThreadPath plain;
        perThread = render(c.w, c.h);
    }
    int iDifferent = 0;
    for (size_t i = 0; i < block.size(); ++i) {
        if (block[i] != perThread[i] && ++iDifferent <= 5)
            ADD_FAILURE() << "pixel " << i << ": " << std::hex << block[i] << " vs " << perThread[i];
        if (blockWithBricks[i] != perThread[i] && ++iDifferent <= 5)
            ADD_FAILURE() << "pixel " << i << " (bricks): " << std::hex << blockWithBricks[i] << " vs " << perThread[i];
    }
    EXPECT_EQ(iDifferent, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, RayCasterImages,
    ::testing::Values(ImageCase{"home", Camera::Home, 37, 29, 1.0f, 0.0f, Table::Ramp},
                      ImageCase{"tilted", Camera::Tilted, 40, 32, 1.3f, 0.4f, Table::Ramp},
                      ImageCase{"inside", Camera::Inside, 33, 33, 0.8f, -0.5f, Table::Ramp},
                      ImageCase{"orthographic", Camera::Orthographic, 31, 17, 1.0f, 0.9f, Table::Dense},
                      ImageCase{"close", Camera::Close, 45, 23, 1.1f, -0.2f, Table::Dense},
                      ImageCase{"scaleAboveOneBiasOne", Camera::Tilted, 24, 24, 3.0f, 1.0f, Table::Ramp},
                      ImageCase{"biasBeyondMinusOne", Camera::Home, 26, 20, 2.0f, -1.5f, Table::Dense},
                      ImageCase{"wildTable", Camera::Tilted, 29, 27, 1.2f, 0.25f, Table::Wild},
                      // Empty space around the blob: batches of samples that are all 0.
                      ImageCase{"blob", Camera::Tilted, 36, 30, 1.0f, 0.0f, Table::Ramp, Volume::Blob},
                      ImageCase{"blobBiasMinusOne", Camera::Home, 28, 28, 1.0f, -1.0f, Table::Ramp, Volume::Blob},
                      // Long stretches of table opacity 0, whose colours still reach the
                      // next opaque sample.
                      ImageCase{"gaps", Camera::Tilted, 38, 30, 1.0f, 0.0f, Table::Gaps},
                      ImageCase{"gapsBiased", Camera::Close, 33, 27, 1.2f, 0.35f, Table::Gaps},
                      ImageCase{"gapsInside", Camera::Inside, 30, 30, 0.9f, -0.6f, Table::Gaps},
                      ImageCase{"gapsBlob", Camera::Close, 32, 32, 4.0f, 0.0f, Table::Gaps, Volume::Blob},
                      // Opacity 1 right after a transparent stretch: rays end early.
                      ImageCase{"wall", Camera::Tilted, 36, 28, 1.0f, 0.0f, Table::Wall},
                      ImageCase{"wallOrthographic", Camera::Orthographic, 31, 21, 1.1f, 0.5f, Table::Wall},
                      ImageCase{"wallBlob", Camera::Close, 30, 26, 1.0f, -0.3f, Table::Wall, Volume::Blob}),
    [](const ::testing::TestParamInfo<ImageCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Scales and values whose products are not finite.

// What the block path may take as the most a brick's samples can give: never less than any
// read of its texels gives.
TEST(RayCastBricks, TheUpperBoundHoldsForEveryFiniteAndNonFiniteProduct)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char *name;
        float low, high, scale;
        float atLeast, atMost; // the bound lies in [atLeast, atMost]
    } cases[] = {
        {"finite", 0.1f, 0.5f, 1.0f, 0.5f, 0.5001f},
        {"negative scale", 0.2f, 0.4f, -1.0f, 0.0f, 0.0f},
        {"negative values", -1.0f, -0.5f, 1.0f, 0.0f, 0.0f},
        {"empty: rounding below the normal range", 0.0f, 0.0f, 1.0f, 1e-45f, 1e-30f},
        {"subnormal products", 0.0f, 1.0f, 1e-45f, 1e-45f, 1e-30f},
        {"products above 1", 1e38f, 2e38f, 10.0f, 1.0f, 1.0f},
        {"products below 0", -2e38f, -1e38f, 10.0f, 0.0f, 0.0f},
        // 0 x inf is NaN, which clamps to 0; any positive value gives inf, which clamps to 1.
        {"infinite scale, a positive value", 0.0f, 1.0f, inf, 1.0f, 1.0f},
        {"infinite scale, zeros", 0.0f, 0.0f, inf, 0.0f, 0.0f},
        {"infinite scale, no positive value", -1.0f, 0.0f, inf, 0.0f, 0.0f},
        {"minus infinite scale, a negative value", -1.0f, 0.0f, -inf, 1.0f, 1.0f},
        {"minus infinite scale, no negative value", 0.0f, 2.0f, -inf, 0.0f, 0.0f},
        {"NaN scale", -1.0f, 1.0f, nan, 0.0f, 0.0f},
        // A read between 3e38 and -3e38 overflows: nothing can be said of it.
        {"interpolation overflows", -3e38f, 3e38f, 1e-40f, 1.0f, 1.0f},
        {"large values of one sign", 3e38f, 3.2e38f, 1e-40f, 0.031f, 0.033f},
        {"a texel not finite", nan, 1.0f, 0.5f, 1.0f, 1.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const float fBound = rendererBrickUpperBound(c.low, c.high, c.scale);
        EXPECT_GE(fBound, c.atLeast);
        EXPECT_LE(fBound, c.atMost);
    }
}

// A density scale of "1e39" or "inf", a NaN scale, and one below the normal range beside values
// whose reads overflow: the block path, with and without transparent bricks, draws what the
// per-thread path draws, bit for bit, and the picture is there (not blank) where the
// per-thread path draws one.
TEST_F(RayCaster, NonFiniteProductsAreDrawnAsThePerThreadPathDrawsThem)
{
    if (!quiravelCuda::simd::cpuHasAvx2())
        GTEST_SKIP() << "no AVX2: both are the per-thread path";
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char *name;
        double scale;
        Volume volume;
        Table table;
        long minLit; // pixels of the per-thread picture that show the volume, at least
    } cases[] = {
        {"1e39, a blob in empty space", 1e39, Volume::Blob, Table::Ramp, 40 * 32 / 8},
        {"infinite, smooth field", inf, Volume::Smooth, Table::Gaps, 40 * 32 / 8},
        {"minus infinite, blob", -inf, Volume::Blob, Table::Ramp, 0},
        {"NaN", std::nan(""), Volume::Smooth, Table::Ramp, 0},
        // Everything else scales to almost 0: only the reads between the two extremes show.
        {"subnormal beside 3e38 and -3e38", 1e-40, Volume::Extreme, Table::Gaps, 1},
        {"1e30, blob", 1e30, Volume::Blob, Table::Gaps, 40 * 32 / 8},
    };
    const unsigned int w = 40, h = 32;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setVolume(testVolume(false, c.volume));
        setTable(testTable(c.table));
        setCamera(cameraMatrix(Camera::Tilted, float(w) / float(h)));
        rendererSetScaleBias(m_pContext, c.scale, 0.0);
        std::vector<uint32_t> perThread, withBricks;
        {
            PerThreadPath plain;
            perThread = render(w, h);
        }
        {
            const BrickPixels always("0");
            withBricks = render(w, h);
        }
        EXPECT_EQ(render(w, h), perThread);
        EXPECT_EQ(withBricks, perThread);
        EXPECT_GE(std::count_if(perThread.begin(), perThread.end(), [](uint32_t p) { return (p >> 24) > 16; }),
                  c.minLit);
    }
}

// ---------------------------------------------------------------------------------------
// Edge cases.

TEST_F(RayCaster, MissesAndBoxesBehindTheEyeGiveZero)
{
    const float aspect = 1.0f;
    QMatrix4x4 p, v;
    p.perspective(45.0f, aspect, 0.125f, 128.0f);
    // Looking away from the box: the line through the centre pixel crosses the box behind
    // the eye.
    v.lookAt(QVector3D(0, 0, 2 * std::sqrt(3.0f)), QVector3D(0, 0, 10), QVector3D(0, 1, 0));
    setCamera(p * v * normalisation());
    const float boxMin[3] = {0, 0, 0}, boxMax[3] = {kW, kH, kD};
    const ReferenceRay behind = referenceRay(m_pContext->afInverseMatrix, boxMin, boxMax, 16, 16, 32, 32);
    EXPECT_LT(behind.tNear, behind.tFar);
    EXPECT_LT(behind.tFar, 0.0f);
    for (uint32_t pixel : render(32, 32))
        ASSERT_EQ(pixel, 0u);

    // The box off to the side: no ray meets it.
    setCamera(perspectiveView(aspect, 0, QVector3D(1, 0, 0), QVector3D(6, 0, 0)));
    const ReferenceRay miss = referenceRay(m_pContext->afInverseMatrix, boxMin, boxMax, 16, 16, 32, 32);
    EXPECT_GE(miss.tNear, miss.tFar);
    for (uint32_t pixel : render(32, 32))
        ASSERT_EQ(pixel, 0u);
}

TEST_F(RayCaster, HundredByFiftyIsCoveredByThirteenBySevenBlocksAndNothingOutsideIsWritten)
{
    const dim3 grid = rendererGrid(100, 50);
    EXPECT_EQ(grid.x, 13u);
    EXPECT_EQ(grid.y, 7u);
    setTable(std::vector<float4>(512, make_float4(0.5f, 0.5f, 0.5f, 0.0f))); // every pixel 0
    setCamera(perspectiveView(2.0f, 0, QVector3D(1, 0, 0)));
    const size_t uCovered = size_t(13 * 8) * (7 * 8);
    for (bool bPerThread : {false, true}) {
        std::vector<uint32_t> image;
        if (bPerThread) {
            PerThreadPath plain;
            image = render(100, 50, uCovered);
        } else {
            image = render(100, 50, uCovered);
        }
        for (size_t i = 0; i < uCovered; ++i)
            ASSERT_EQ(image[i], i < 5000 ? 0u : 0xa5a5a5a5u) << "pixel " << i << (bPerThread ? " per thread" : "");
    }
}

// The block path keeps what it found out about a volume's bricks between frames: a new
// upload into the same array, or another array, must not see the old volume's bricks.
TEST_F(RayCaster, BricksFollowANewUploadIntoTheSameArray)
{
    if (!quiravelCuda::simd::cpuHasAvx2())
        GTEST_SKIP() << "no AVX2: no block path";
    const BrickPixels always("0");
    setTable(testTable(Table::Gaps));
    setCamera(perspectiveView(1.0f, 35, QVector3D(1, 1, 0.3f)));
    const auto matchesPerThread = [&] {
        const std::vector<uint32_t> block = render(32, 32);
        std::vector<uint32_t> perThread;
        {
            PerThreadPath plain;
            perThread = render(32, 32);
        }
        return block == perThread;
    };
    // Transparent blob, mostly; then a smooth field with opaque samples where the blob's
    // bricks were transparent; then the blob again.
    setVolume(testVolume(false, Volume::Blob));
    EXPECT_TRUE(matchesPerThread());
    setVolume(testVolume(false, Volume::Smooth));
    EXPECT_TRUE(matchesPerThread());
    setVolume(testVolume(false, Volume::Blob));
    EXPECT_TRUE(matchesPerThread());
}

TEST_F(RayCaster, ConstantOpacityZeroGivesAnAllZeroImage)
{
    setTable(std::vector<float4>(512, make_float4(1.0f, 1.0f, 1.0f, 0.0f)));
    setCamera(perspectiveView(1.0f, 20, QVector3D(1, 1, 0)));
    for (uint32_t pixel : render(40, 40))
        ASSERT_EQ(pixel, 0u);
}

TEST_F(RayCaster, ConstantOpacityOneCompositesInTwoSteps)
{
    setTable(std::vector<float4>(512, make_float4(0.1f, 0.05f, 0.02f, 1.0f)));
    setCamera(perspectiveView(1.0f, 0, QVector3D(1, 0, 0)));
    // First step: the mean with the zero before it, 1 - 0.5^0.75; second step: the rest.
    const float first = 1.0f - std::pow(0.5f, 0.75f);
    const float k = 5.0f; // 1 + 4 x alpha
    const float colour[3] = {0.1f * k, 0.05f * k, 0.02f * k};
    uint32_t expected = 255u << 24;
    for (int c = 0; c < 3; ++c) // (first x c / 2 + (1 - first) x c) / 1
        expected |= uint32_t((first * colour[c] / 2 + (1 - first) * colour[c]) * 255.0f) << (16 - 8 * c);

    const std::vector<uint32_t> image = render(40, 40);
    EXPECT_TRUE(withinOnePerChannel(image[20 * 40 + 20], expected)) << std::hex << image[20 * 40 + 20];

    // The centre ray, with the textures of that render.
    const quiravelCudaRendererConstants c = constants();
    quiravelCudaRendererRay ray;
    ASSERT_TRUE(rayCastSetup(c, 20, 20, 40, 40, &ray));
    unsigned int uSteps = 0;
    const float4 v = rayCastMarch(c, m_pContext->texRegionVolume, m_pContext->texTransferFunction, ray, &uSteps);
    EXPECT_EQ(uSteps, 2u);
    EXPECT_GE(v.w, 1.0f);
}

TEST(RayCastCurve, BiasesAndTheClampOfTheScaledValue)
{
    const quiravelCudaRendererCurve zero = rayCastCurve(0.0f);
    EXPECT_EQ(zero.fExponent, 0.5f);
    EXPECT_EQ(zero.fGain, 1.0f);
    for (float s : {0.0f, 1e-6f, 0.01f, 0.2f, 0.49f, 0.5f, 0.77f, 0.999f, 1.0f}) {
        // Bias 0: the gain is the identity and u = sqrt(s x scale).
        EXPECT_NEAR(rayCastValueCurve(s, 1.0f, zero), std::sqrt(s), 2e-7f * (1 + std::sqrt(s))) << s;
        EXPECT_NEAR(rayCastValueCurve(s / 4, 4.0f, zero), std::sqrt(s), 2e-7f * (1 + std::sqrt(s))) << s;
    }
    // Bias 1 (and -1, and beyond, clamped): the gain exponent is 0 and every sample looks up
    // the middle of the table, the scaled values 0 and 1 included.
    for (float b : {1.0f, -1.0f, 1.5f, -7.0f}) {
        const quiravelCudaRendererCurve curve = rayCastCurve(b);
        EXPECT_EQ(curve.fGain, 0.0f) << b;
        for (float s : {0.0f, 0.3f, 0.5f, 0.9f, 1.0f, 2.5f})
            EXPECT_EQ(rayCastValueCurve(s, 1.0f, curve), 0.5f) << b << " " << s;
    }
    // No NaN for a scaled value above 1 or below 0, or for odd samples.
    for (float b : {-0.9f, -0.3f, 0.0f, 0.6f, 0.99f})
        for (float s : {-2.0f, 1.0001f, 3.0f, 1e30f, std::numeric_limits<float>::infinity(),
                        std::numeric_limits<float>::quiet_NaN()}) {
            const float u = rayCastValueCurve(s, 1.5f, rayCastCurve(b));
            EXPECT_TRUE(u >= 0.0f && u <= 1.0f) << b << " " << s << " gives " << u;
        }
    // Inside [0, 1] and with |bias| < 1 the clamps change nothing: the curve as written.
    for (float b : {-0.9f, -0.3f, 0.2f, 0.75f})
        for (float s : {0.0f, 0.1f, 0.45f, 0.5f, 0.8f, 1.0f}) {
            const float e = 0.5f + 0.5f * b, g = 1.0f - std::fabs(b);
            const float v = rayCastExp2(e * rayCastLog2(s * 0.5f));
            const float u = v < 0.5f ? 0.5f * rayCastExp2(g * rayCastLog2(2.0f * v))
                                     : 1.0f - 0.5f * rayCastExp2(g * rayCastLog2(2.0f * (1.0f - v)));
            EXPECT_EQ(rayCastValueCurve(s, 0.5f, rayCastCurve(b)), u) << b << " " << s;
        }
}

// Our exp2 and log2 against double precision, and their special values.
TEST(RayCastMath, Exp2AndLog2AreWithinAFewUnitsInTheLastPlace)
{
    auto ulps = [](float actual, double exact) {
        const double ulp = std::ldexp(1.0, std::max(std::ilogb(float(exact)), -126) - 23);
        return std::fabs(double(actual) - exact) / ulp;
    };
    double worstLog = 0, worstExp = 0;
    for (float x = 1e-42f; x < 1e30f; x = std::nextafter(x * 1.0007f, 2 * x)) {
        if (x > 0.9f && x < 1.1f)
            continue; // below: the neighbourhood of 1, densely
        worstLog = std::max(worstLog, ulps(rayCastLog2(x), std::log2(double(x))));
    }
    for (float x = 0.9f; x < 1.1f; x = std::nextafter(x, 2.0f) + 3e-8f)
        worstLog = std::max(worstLog, ulps(rayCastLog2(x), std::log2(double(x))));
    for (float x = -149.0f; x < 127.9f; x += 0.00137f)
        worstExp = std::max(worstExp, ulps(rayCastExp2(x), std::exp2(double(x))));
    EXPECT_LE(worstLog, 3.5);
    EXPECT_LE(worstExp, 2.0);

    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(rayCastLog2(1.0f), 0.0f);
    EXPECT_EQ(rayCastLog2(0.5f), -1.0f);
    EXPECT_EQ(rayCastLog2(0x1p-140f), -140.0f);
    EXPECT_EQ(rayCastLog2(0.0f), -inf);
    EXPECT_EQ(rayCastLog2(inf), inf);
    EXPECT_TRUE(std::isnan(rayCastLog2(-1.0f)));
    EXPECT_EQ(rayCastExp2(0.0f), 1.0f);
    EXPECT_EQ(rayCastExp2(-3.0f), 0.125f);
    EXPECT_EQ(rayCastExp2(-149.0f), 0x1p-149f);
    EXPECT_EQ(rayCastExp2(-inf), 0.0f);
    EXPECT_EQ(rayCastExp2(inf), inf);
    EXPECT_EQ(rayCastPower(0.0f, 0.0f), 1.0f);
    EXPECT_EQ(rayCastPower(0.0f, 0.75f), 0.0f);
}

TEST_F(RayCaster, EvenPixelsStartAtTheBoxOddOnesHalfAVoxelFurther)
{
    setCamera(perspectiveView(1.0f, 25, QVector3D(0, 1, 0)));
    const quiravelCudaRendererConstants c = constants();
    const float boxMin[3] = {0, 0, 0}, boxMax[3] = {kW, kH, kD};
    int iChecked = 0;
    for (unsigned int y = 10; y < 14; ++y)
        for (unsigned int x = 10; x < 14; ++x) {
            const ReferenceRay expected = referenceRay(c.afInverseMatrix, boxMin, boxMax, x, y, 24, 24);
            quiravelCudaRendererRay ray;
            ASSERT_TRUE(rayCastSetup(c, x, y, 24, 24, &ray));
            ASSERT_GT(expected.tNear, 0.0f); // the eye is outside the box
            EXPECT_NEAR(ray.fStart, expected.tNear + ((x + y) % 2 ? 0.5f : 0.0f), 1e-5f) << x << ", " << y;
            EXPECT_NEAR(ray.fFar, expected.tFar, 1e-5f);
            ++iChecked;
        }
    EXPECT_EQ(iChecked, 16);
}

TEST_F(RayCaster, TransferFunctionArrayIsReplacedOnlyForAnotherEntryCount)
{
    const cudaArray_t first = m_pContext->arrayTransferFunction;
    ASSERT_NE(first, nullptr);
    const long long arrays = quiravelCudaGetStatistics().liveArrays;
    std::vector<float4> table(512, make_float4(0.2f, 0.1f, 0.04f, 1.0f));
    ASSERT_EQ(rendererSetTransferFunction(m_pContext, table.data(), 512, 1), cudaSuccess);
    EXPECT_EQ(m_pContext->arrayTransferFunction, first); // copied in place

    table.resize(256);
    ASSERT_EQ(rendererSetTransferFunction(m_pContext, table.data(), 256, 1), cudaSuccess);
    EXPECT_EQ(m_pContext->uTransferFunctionWidth, 256u);
    EXPECT_EQ(m_pContext->uTransferFunctionHeight, 1u);
    EXPECT_EQ(quiravelCudaGetStatistics().liveArrays, arrays); // the old one is gone

    // The new table is what the kernel reads: opaque, colour (1, 0.5, 0.2) after the gain
    // of 5, over two steps 0.797 of it (see ConstantOpacityOneCompositesInTwoSteps).
    setCamera(perspectiveView(1.0f, 0, QVector3D(1, 0, 0)));
    const std::vector<uint32_t> image = render(16, 16);
    EXPECT_TRUE(withinOnePerChannel(image[8 * 16 + 8], 0xffcb6528u)) << std::hex << image[8 * 16 + 8];

    EXPECT_EQ(rendererSetTransferFunction(m_pContext, nullptr, 256, 1), cudaErrorInvalidValue);
    EXPECT_EQ(rendererSetTransferFunction(m_pContext, table.data(), 0, 1), cudaErrorInvalidValue);
    EXPECT_EQ(m_pContext->uTransferFunctionWidth, 256u);
}

TEST_F(RayCaster, NothingIsLaunchedWithoutATransferFunctionOrAVolume)
{
    quiravelCudaRendererContext *pBare = rendererCreate();
    unsigned int *pDevice = nullptr;
    ASSERT_EQ(cudaMalloc(&pDevice, 64), cudaSuccess);
    cudaMemset(pDevice, 0xa5, 64);
    EXPECT_EQ(rendererRenderBuffer(pBare, m_volume, pDevice, 4, 4, nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(rendererRenderBuffer(m_pContext, nullptr, pDevice, 4, 4, nullptr), cudaErrorInvalidValue);
    EXPECT_NE(rendererRenderBuffer(m_pContext, m_volume, pDevice, 0, 4, nullptr), cudaSuccess);
    uint32_t host[16];
    cudaMemcpy(host, pDevice, 64, cudaMemcpyDeviceToHost);
    for (uint32_t pixel : host)
        EXPECT_EQ(pixel, 0xa5a5a5a5u);
    cudaFree(pDevice);
    rendererDestroy(pBare);
}

// A ray cast does not wait for unrelated work on other streams, neither in the call nor on its
// stream: a long analysis, or thumbnails queued behind a long job, must not hold up the
// window's picture. The casts of other records take turns with it for the module's constants
// only while their kernels run. At 65536 pixels and more the block path also finds the
// transparent bricks of the volume, in the stream's order, not in the call.
TEST_F(RayCaster, ACastDoesNotWaitForOtherStreamsWork)
{
    setCamera(perspectiveView(1.0f, 35, QVector3D(1, 1, 0.3f)));
    quiravelCudaRendererContext *pOther = rendererCreate();
    ASSERT_EQ(rendererSetTransferFunction(pOther, m_table.data(), int(m_table.size()), 1), cudaSuccess);
    std::memcpy(pOther->afInverseMatrix, m_pContext->afInverseMatrix, sizeof(pOther->afInverseMatrix));
    pOther->vfBoundingBoxMinimum = m_pContext->vfBoundingBoxMinimum;
    pOther->vfBoundingBoxMaximum = m_pContext->vfBoundingBoxMaximum;
    pOther->fScale = 2.0f; // another picture: the constants must not mix

    struct Gate {
        std::mutex mutex;
        std::condition_variable condition;
        bool bOpen = false;
        std::atomic<bool> bPassed{false};
    };
    const struct {
        const char *name;
        unsigned int side;
        bool bOtherCastBehindTheJob; // a cast of the other record queued behind the long job
    } cases[] = {
        {"small image", 16, false},
        {"bricks found", 256, false},
        {"small image, a thumbnail behind the job", 16, true},
        {"bricks found, a thumbnail behind the job", 256, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t uPixels = size_t(c.side) * c.side;
        const std::vector<uint32_t> expected = render(c.side, c.side);
        std::swap(m_pContext, pOther);
        const std::vector<uint32_t> expectedOther = render(c.side, c.side);
        std::swap(m_pContext, pOther);
        ASSERT_NE(expected, expectedOther);

        Gate gate;
        cudaStream_t busy = nullptr, own = nullptr;
        ASSERT_EQ(cudaStreamCreate(&busy), cudaSuccess);
        ASSERT_EQ(cudaStreamCreate(&own), cudaSuccess);
        // Work that ends only when the test lets it (or after a while, so that a wait shows as
        // a failure, not a hang).
        ASSERT_EQ(cudaLaunchHostFunc(
                      busy,
                      [](void *pGate) {
                          auto *g = static_cast<Gate *>(pGate);
                          std::unique_lock<std::mutex> lock(g->mutex);
                          g->condition.wait_for(lock, std::chrono::seconds(3), [g] { return g->bOpen; });
                          g->bPassed = true;
                      },
                      &gate),
                  cudaSuccess);
        unsigned int *pDevice = nullptr, *pOtherDevice = nullptr;
        ASSERT_EQ(cudaMalloc(&pDevice, uPixels * 4), cudaSuccess);
        ASSERT_EQ(cudaMalloc(&pOtherDevice, uPixels * 4), cudaSuccess);
        if (c.bOtherCastBehindTheJob)
            EXPECT_EQ(rendererRenderBuffer(pOther, m_volume, pOtherDevice, c.side, c.side, busy), cudaSuccess);
        for (quiravelCudaRendererContext *pContext : {m_pContext, pOther, m_pContext})
            EXPECT_EQ(rendererRenderBuffer(pContext, m_volume, pContext == pOther ? pOtherDevice : pDevice, c.side,
                                           c.side, own),
                      cudaSuccess);
        EXPECT_FALSE(gate.bPassed); // the calls returned at once
        ASSERT_EQ(cudaStreamSynchronize(own), cudaSuccess);
        EXPECT_FALSE(gate.bPassed); // and the stream did not wait either
        std::vector<uint32_t> image(uPixels), other(uPixels);
        cudaMemcpyAsync(image.data(), pDevice, uPixels * 4, cudaMemcpyDeviceToHost, own);
        EXPECT_EQ(image, std::vector<uint32_t>(expected.begin(), expected.begin() + uPixels));
        {
            std::lock_guard<std::mutex> lock(gate.mutex);
            gate.bOpen = true;
        }
        gate.condition.notify_all();
        ASSERT_EQ(cudaStreamSynchronize(busy), cudaSuccess);
        cudaMemcpy(other.data(), pOtherDevice, uPixels * 4, cudaMemcpyDeviceToHost);
        EXPECT_EQ(other, std::vector<uint32_t>(expectedOther.begin(), expectedOther.begin() + uPixels));
        cudaFree(pDevice);
        cudaFree(pOtherDevice);
        cudaStreamDestroy(own);
        cudaStreamDestroy(busy);
    }
    rendererDestroy(pOther);
}

// Two records casting on two streams at once, each its own picture, with bricks found for
// both: every picture is the one its record's constants give.
TEST_F(RayCaster, CastsOnTwoStreamsAtOnceKeepTheirOwnConstants)
{
    const BrickPixels always("0");
    setTable(testTable(Table::Gaps));
    setCamera(perspectiveView(1.0f, 35, QVector3D(1, 1, 0.3f)));
    quiravelCudaRendererContext *pOther = rendererCreate();
    ASSERT_EQ(rendererSetTransferFunction(pOther, m_table.data(), int(m_table.size()), 1), cudaSuccess);
    rendererSetInverseMatrix(pOther, perspectiveView(1.0f, -20, QVector3D(0, 1, 0)).inverted());
    rendererSetBoundingBox(pOther, QVector3D(0, 0, 0), QVector3D(kW, kH, kD));
    rendererSetScaleBias(pOther, 1.5, 0.3);
    const unsigned int side = 48;
    const size_t uPixels = size_t(side) * side;
    const std::vector<uint32_t> expected = render(side, side);
    std::swap(m_pContext, pOther);
    const std::vector<uint32_t> expectedOther = render(side, side);
    std::swap(m_pContext, pOther);
    ASSERT_NE(expected, expectedOther);

    constexpr int kCasts = 12;
    cudaStream_t streams[2] = {nullptr, nullptr};
    std::vector<unsigned int *> images(2 * kCasts, nullptr);
    for (cudaStream_t &stream : streams)
        ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    for (unsigned int *&pImage : images)
        ASSERT_EQ(cudaMalloc(&pImage, uPixels * 4), cudaSuccess);
    for (int i = 0; i < kCasts; ++i)
        for (int s = 0; s < 2; ++s)
            ASSERT_EQ(rendererRenderBuffer(s ? pOther : m_pContext, m_volume, images[2 * i + s], side, side, streams[s]),
                      cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (int i = 0; i < 2 * kCasts; ++i) {
        std::vector<uint32_t> image(uPixels);
        cudaMemcpy(image.data(), images[i], uPixels * 4, cudaMemcpyDeviceToHost);
        EXPECT_EQ(image, i % 2 ? expectedOther : expected) << "cast " << i;
        cudaFree(images[i]);
    }
    for (cudaStream_t stream : streams)
        cudaStreamDestroy(stream);
    rendererDestroy(pOther);
}

TEST_F(RayCaster, ARecordLeavesNoArrayOrTextureBehind)
{
    const quiravelCudaStatistics before = quiravelCudaGetStatistics();
    quiravelCudaRendererContext *pOther = rendererCreate();
    ASSERT_EQ(rendererSetTransferFunction(pOther, m_table.data(), int(m_table.size()), 1), cudaSuccess);
    unsigned int *pDevice = nullptr;
    ASSERT_EQ(cudaMalloc(&pDevice, 16 * 16 * 4), cudaSuccess);
    for (int i = 0; i < 3; ++i) // each render replaces the previous one's view of the volume
        ASSERT_EQ(rendererRenderBuffer(pOther, m_volume, pDevice, 16, 16, nullptr), cudaSuccess);
    EXPECT_EQ(quiravelCudaGetStatistics().liveTextures, before.liveTextures + 2);
    rendererDestroy(pOther);
    cudaFree(pDevice);
    const quiravelCudaStatistics after = quiravelCudaGetStatistics();
    EXPECT_EQ(after.liveTextures, before.liveTextures);
    EXPECT_EQ(after.liveArrays, before.liveArrays);
}

// The Qt class: a slot of the volume store rendered through it equals the plain render,
// and a singular matrix is stored as the identity.
TEST_F(RayCaster, QtClassRendersASlotOfTheVolumeStore)
{
    quiravelCudaBuffer buffer;
    ASSERT_TRUE(buffer.allocate(kW, kH, kD));
    const int iSlot = buffer.acquireSlot(quiravelDataIndex(0, 0, 7));
    ASSERT_GE(iSlot, 0);
    buffer.upload(iSlot, m_reference.v.data(), nullptr);

    const QMatrix4x4 view = perspectiveView(1.25f, 30, QVector3D(1, 0.5f, 0));
    quiravelCudaRenderer caster;
    caster.setMatrix(view);
    caster.setBoundingBox(QVector3D(0, 0, 0), QVector3D(kW, kH, kD));
    caster.setScaleBias(1.2, 0.3);
    caster.setTransferFunction(m_table.data(), int(m_table.size()));
    unsigned int *pDevice = nullptr;
    ASSERT_EQ(cudaMalloc(&pDevice, 30 * 24 * 4), cudaSuccess);
    ASSERT_EQ(caster.render(&buffer, iSlot, pDevice, 30, 24, nullptr), cudaSuccess);
    std::vector<uint32_t> image(30 * 24);
    cudaMemcpy(image.data(), pDevice, image.size() * 4, cudaMemcpyDeviceToHost);
    EXPECT_EQ(caster.render(&buffer, 64, pDevice, 30, 24, nullptr), cudaErrorInvalidValue); // no such slot
    cudaFree(pDevice);

    setCamera(view, 1.2f, 0.3f);
    EXPECT_EQ(image, render(30, 24));

    QMatrix4x4 singular;
    singular.scale(1, 0, 1);
    caster.setMatrix(singular);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(caster.context()->afInverseMatrix[i], i % 5 == 0 ? 1.0f : 0.0f);
}

} // namespace
