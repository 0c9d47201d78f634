// Texture objects of the CPU-backed CUDA runtime against hand-computed values.

#include "platform/cuda/quiravelCudaLaunch.h"
#include "quiravelCudaTesting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

// Samples texture objects inside launched kernels and compares what comes back with numbers worked
// out by hand. A round trip copies the coordinates to the device, lets the threads of a single
// block fetch from the texture, and copies the results back before the buffers are released. The
// fixture supplies a small volume whose voxel values spell out their own coordinates, so a wrong
// axis, clamp or weight shows in the digits. The later tests build their own resources: a 2D
// table, linear memory, and a texture destroyed while a kernel that reads it is still queued.
__global__ void kernelFetch3D(cudaTextureObject_t texture, const float4 *pCoords, float *pOut, unsigned int uCount)
{
    const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
    // A block can have more threads than there are coordinates, so the surplus threads must
    // neither read nor write.
    if (i < uCount)
        pOut[i] = tex3D<float>(texture, pCoords[i].x, pCoords[i].y, pCoords[i].z);
}

__global__ void kernelFetch2D4(cudaTextureObject_t texture, const float4 *pCoords, float4 *pOut, unsigned int uCount)
{
    const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < uCount)
        pOut[i] = tex2D<float4>(texture, pCoords[i].x, pCoords[i].y);
}

// The index goes to the fetch unchecked, even when negative or past the end: the linear memory
// test relies on the texture itself answering those with 0.
__global__ void kernelFetch1D(cudaTextureObject_t texture, const int *pIndices, float *pOut, unsigned int uCount)
{
    const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < uCount)
        pOut[i] = tex1Dfetch<float>(texture, pIndices[i]);
}

// Whole coordinates, signed and unsigned, and the floats they stand for.
__global__ void kernelFetchWhole3D(cudaTextureObject_t texture, const int4 *pCoords, float4 *pOut, unsigned int uCount)
{
    const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= uCount)
        return;
    const int4 c = pCoords[i];
    // The conversion is modulo 2^32, so -1 becomes 4294967295: what clamps to the first texel as
    // int lies far past the last one as unsigned.
    const unsigned int ux = unsigned(c.x), uy = unsigned(c.y), uz = unsigned(c.z);
    // x pairs with y and z with w: in both pairs the left fetch takes the whole number and the
    // right one its float, so the test compares components within one result.
    pOut[i] = make_float4(tex3D<float>(texture, c.x, c.y, c.z),
                          tex3D<float>(texture, float(c.x), float(c.y), float(c.z)),
                          tex3D<float>(texture, ux, uy, uz), tex3D<float>(texture, float(ux), float(uy), float(uz)));
}

// Returns a device copy that the caller must release with cudaFree. The copy is finished on return
// as far as the host vector is concerned, which lets a caller pass a temporary.
template <class T> T *toDevice(const std::vector<T> &host)
{
    T *d = nullptr;
    // The size is in bytes. EXPECT is used because a fatal assertion cannot return from a function
    // with a result, so a failure is recorded and the code goes on.
    EXPECT_EQ(cudaMalloc(&d, host.size() * sizeof(T)), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(d, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    return d;
}

// Copies n elements, not bytes, into a fresh vector. The device memory stays with the caller.
template <class T> std::vector<T> toHost(const T *d, size_t n)
{
    std::vector<T> host(n);
    EXPECT_EQ(cudaMemcpy(host.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
}

// A 4 x 3 x 2 float volume with v(x, y, z) = x + 10 y + 100 z.
class Texture3D : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::vector<float> host(4 * 3 * 2);
        // x runs fastest, then y, then z. Voxel (1, 2, 1) sits at (1 * 3 + 2) * 4 + 1 = 21 and
        // holds 1 + 20 + 100 = 121.
        for (int z = 0; z < 2; ++z)
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 4; ++x)
                    host[(z * 3 + y) * 4 + x] = float(x + 10 * y + 100 * z);
        const cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
        ASSERT_EQ(cudaMalloc3DArray(&m_array, &desc, make_cudaExtent(4, 3, 2)), cudaSuccess);
        // Zeroed so that the source array, the destination pointer and both offsets stay unset;
        // the copy then goes from host memory to the start of the array.
        cudaMemcpy3DParms p = {};
        // The pitch is in bytes, 4 floats of 4 bytes = 16, while the width and height of 4 and 3
        // are in elements. Two slices of 3 rows each are therefore 48 bytes apart.
        p.srcPtr = make_cudaPitchedPtr(host.data(), 16, 4, 3);
        p.dstArray = m_array;
        p.extent = make_cudaExtent(4, 3, 2);
        p.kind = cudaMemcpyHostToDevice;
        ASSERT_EQ(cudaMemcpy3D(&p), cudaSuccess);
    }
    // GoogleTest calls this even after a fatal failure in SetUp, when m_array may still be null.
    void TearDown() override
    {
        cudaFreeArray(m_array);
        // Reading the last error also resets it, so a failure here does not carry over into the
        // next test.
        cudaGetLastError();
    }

    // Builds a texture over the fixture's array with one address mode for all three axes. The
    // handle is meant for a single call of run, which destroys it, so a test makes a new one for
    // each batch of coordinates.
    cudaTextureObject_t make(cudaTextureFilterMode filter, bool normalized,
                             cudaTextureAddressMode address = cudaAddressModeClamp, float border = 0.0f)
    {
        cudaResourceDesc res = {};
        res.resType = cudaResourceTypeArray;
        res.res.array.array = m_array;
        cudaTextureDesc tex = {};
        tex.addressMode[0] = tex.addressMode[1] = tex.addressMode[2] = address;
        tex.filterMode = filter;
        // The array holds floats, so reading the element type already gives the floating-point
        // values that linear filtering needs.
        tex.readMode = cudaReadModeElementType;
        tex.normalizedCoords = normalized;
        // A float texture has one channel, so only the first border component matters.
        tex.borderColor[0] = border;
        cudaTextureObject_t object = 0;
        EXPECT_EQ(cudaCreateTextureObject(&object, &res, &tex, nullptr), cudaSuccess);
        return object;
    }

    // Runs the fetch kernel over the coordinates (one block) and destroys the texture.
    template <auto Kernel, class Out, class In>
    std::vector<Out> run(cudaTextureObject_t texture, const std::vector<In> &coords)
    {
        In *dCoords = toDevice(coords);
        Out *dOut = nullptr;
        EXPECT_EQ(cudaMalloc(&dOut, coords.size() * sizeof(Out)), cudaSuccess);
        // One block of 64 threads handles at most 64 coordinates. A longer list would leave the
        // tail of the output unwritten, so the grid would have to grow with it.
        EXPECT_EQ(quiravelCudaLaunch<Kernel>(dim3(1), dim3(64), 0, 0, texture, dCoords, dOut,
                                             unsigned(coords.size())),
                  cudaSuccess);
        // The results must be on the host before the buffers below are released.
        std::vector<Out> out = toHost(dOut, coords.size());
        cudaFree(dCoords);
        cudaFree(dOut);
        cudaDestroyTextureObject(texture);
        return out;
    }

    std::vector<float> fetch(cudaTextureObject_t texture, const std::vector<float4> &coords)
    {
        return run<&kernelFetch3D, float>(texture, coords);
    }

    // Each coordinate as (int, its float, unsigned, its float) fetches.
    std::vector<float4> fetchWhole(cudaTextureObject_t texture, const std::vector<int4> &coords)
    {
        return run<&kernelFetchWhole3D, float4>(texture, coords);
    }

    // Owned by the fixture and shared by the textures of one test, which is why run destroys the
    // texture but leaves the array alone.
    cudaArray_t m_array = nullptr;
};

} // namespace

TEST_F(Texture3D, PointUnnormalisedClamp)
{
    // Point sampling takes the floor and then clamps. (1.7, 2.2, 0.9) reads voxel (1, 2, 0) = 21,
    // and (-3, 5, 7) becomes (0, 2, 1) = 120. x = 4.0 is one past the end and falls back to 3.
    const auto out = fetch(make(cudaFilterModePoint, false),
                           {make_float4(1.7f, 2.2f, 0.9f, 0), make_float4(-3.0f, 5.0f, 7.0f, 0),
                            make_float4(4.0f, 0.0f, 0.0f, 0), make_float4(3.0f, 1.0f, 1.0f, 0),
                            make_float4(0.999f, 0.0f, 1.0f, 0)});
    EXPECT_EQ(out[0], 21.0f);
    EXPECT_EQ(out[1], 120.0f);
    EXPECT_EQ(out[2], 3.0f);
    EXPECT_EQ(out[3], 113.0f); // a whole coordinate gives exactly that voxel
    EXPECT_EQ(out[4], 100.0f);
}

// Integer coordinates take a path of their own where the texture allows (point sampling of
// floats, clamp, unnormalised): it must read what their floats read, in every mode.
TEST_F(Texture3D, WholeCoordinatesReadWhatTheirFloatsRead)
{
    // The large values probe the conversion to float. 16777217 is 2^24 + 1, which a float cannot
    // hold and rounds to 16777216, yet both clamp to the same texel. 1 << 30 and 1 << 25 are exact
    // but far outside the volume.
    const std::vector<int4> coords = {make_int4(1, 2, 1, 0),     make_int4(3, 0, 0, 0),
                                      make_int4(4, 1, 1, 0),     make_int4(-1, 0, 0, 0),
                                      make_int4(0, 3, 2, 0),     make_int4(-7, -1, -2, 0),
                                      make_int4(1 << 30, 2, 1, 0), make_int4(2, 1 << 25, -(1 << 25), 0),
                                      make_int4(16777217, 0, 0, 0), make_int4(0, 0, 0, 0)};
    // Only the first texture meets the conditions for the separate path. The others differ from it
    // in normalisation, in address mode or in filter, one at a time.
    const cudaTextureObject_t textures[] = {
        make(cudaFilterModePoint, false), make(cudaFilterModePoint, true),
        make(cudaFilterModePoint, false, cudaAddressModeBorder, 7.0f), make(cudaFilterModeLinear, false)};
    for (size_t t = 0; t < 4; ++t) {
        // This call destroys textures[t], so an entry cannot be fetched from a second time.
        const std::vector<float4> out = fetchWhole(textures[t], coords);
        for (size_t i = 0; i < coords.size(); ++i) {
            EXPECT_EQ(out[i].x, out[i].y) << "texture " << t << ", coordinate " << i << " as int";
            EXPECT_EQ(out[i].z, out[i].w) << "texture " << t << ", coordinate " << i << " as unsigned";
        }
        // Agreement between the pairs would not notice both being wrong in the same way, so the
        // plain texture is also held to known values. Coordinate 6, (1 << 30, 2, 1), clamps in x
        // to 3 and gives 3 + 20 + 100 = 123.
        if (t == 0) {
            EXPECT_EQ(out[0].x, 121.0f);
            EXPECT_EQ(out[2].x, 113.0f); // clamped in x
            EXPECT_EQ(out[3].x, 0.0f);   // negative: texel 0
            EXPECT_EQ(out[3].z, 3.0f);   // as unsigned, far past the end
            EXPECT_EQ(out[5].x, 0.0f);
            EXPECT_EQ(out[6].x, 123.0f);
        }
    }
}

TEST_F(Texture3D, LinearUnnormalisedClamp)
{
    // Texel centres lie at half coordinates, so 0.5 is taken off before blending. x = 1.75 becomes
    // 1.25, which is 0.75 * 1 + 0.25 * 2 = 1.25; y = z = 1.0 become 0.5 and add half of 10 and
    // half of 100.
    const auto out = fetch(make(cudaFilterModeLinear, false),
                           {make_float4(1.75f, 0.5f, 0.5f, 0), make_float4(1.75f, 1.0f, 1.0f, 0),
                            make_float4(0.0f, 0.5f, 0.5f, 0), make_float4(4.0f, 0.5f, 0.5f, 0),
                            make_float4(1.8f, 0.5f, 0.5f, 0), make_float4(2.5f, 3.5f, 9.0f, 0)});
    EXPECT_FLOAT_EQ(out[0], 1.25f);           // a texel centre on y and z
    EXPECT_FLOAT_EQ(out[1], 1.25f + 5 + 50);  // halfway between rows and between slices
    EXPECT_FLOAT_EQ(out[2], 0.0f);            // clamped below: texel 0 twice
    EXPECT_FLOAT_EQ(out[3], 3.0f);            // clamped above
    // 0.3 * 256 = 76.8 is rounded to 77, not cut to 76. The result 1.30078 is far enough from 1.3
    // for this comparison to tell them apart.
    EXPECT_FLOAT_EQ(out[4], 1.0f + 77.0f / 256.0f); // weight 0.3 held in 8 fractional bits
    // x = 2.5 is the centre of texel 2, while y and z clamp to row 2 and slice 1.
    EXPECT_FLOAT_EQ(out[5], 2.0f + 20 + 100);       // beyond the last row and slice
}

TEST_F(Texture3D, NormalisedPointAndLinear)
{
    // Coordinates are scaled by the extent of their axis: 0.6 * 4 = 2.4, 0.5 * 3 = 1.5 and 0.75 *
    // 2 = 1.5 give voxel (2, 1, 1) = 112.
    const auto point = fetch(make(cudaFilterModePoint, true),
                             {make_float4(0.6f, 0.5f, 0.75f, 0), make_float4(1.5f, -0.2f, 0.0f, 0)});
    EXPECT_EQ(point[0], 112.0f);
    EXPECT_EQ(point[1], 3.0f); // clamp
    // Scaling comes before the half-texel shift: (1.75, 1.0, 1.0) becomes (1.25, 0.5, 0.5), hence
    // 1.25 + 5 + 50. The centre of the volume becomes (1.5, 1, 0.5).
    const auto linear = fetch(make(cudaFilterModeLinear, true),
                              {make_float4(1.75f / 4, 1.0f / 3, 0.5f, 0), make_float4(0.5f, 0.5f, 0.5f, 0)});
    EXPECT_FLOAT_EQ(linear[0], 56.25f);
    EXPECT_FLOAT_EQ(linear[1], 1.5f + 10 + 50);
}

TEST_F(Texture3D, BorderAndWrap)
{
    // Leaving the volume on one axis is enough for the border value: y = 3 is just past the last
    // row, 2.
    const auto border = fetch(make(cudaFilterModePoint, false, cudaAddressModeBorder, 7.0f),
                              {make_float4(-1.0f, 0.0f, 0.0f, 0), make_float4(2.0f, 1.0f, 1.0f, 0),
                               make_float4(0.0f, 3.0f, 0.0f, 0)});
    EXPECT_EQ(border[0], 7.0f);
    EXPECT_EQ(border[1], 112.0f);
    EXPECT_EQ(border[2], 7.0f);
    // CUDA wraps only normalised coordinates. The whole part is dropped first: 1.3 becomes 0.3 * 4
    // = 1.2, texel 1, and -0.2 becomes 0.8 * 4 = 3.2, texel 3.
    const auto wrap = fetch(make(cudaFilterModePoint, true, cudaAddressModeWrap),
                            {make_float4(1.3f, 0.0f, 0.0f, 0), make_float4(-0.2f, 0.0f, 0.0f, 0)});
    EXPECT_EQ(wrap[0], 1.0f);
    EXPECT_EQ(wrap[1], 3.0f);
}

TEST(CudaTexture, TransferFunctionTable2D)
{
    // Four float4 entries (i, 2i, 3i, 1) in a 4 x 1 array: normalised, linear, clamp.
    std::vector<float4> table;
    for (int i = 0; i < 4; ++i)
        table.push_back(make_float4(float(i), 2.0f * i, 3.0f * i, 1.0f));
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc<float4>();
    cudaArray_t array = nullptr;
    ASSERT_EQ(cudaMallocArray(&array, &desc, 4, 1), cudaSuccess);
    // Source pitch and row width are both in bytes: 4 entries of 16 bytes make 64. The height is 1
    // row.
    ASSERT_EQ(cudaMemcpy2DToArray(array, 0, 0, table.data(), 64, 64, 1, cudaMemcpyHostToDevice), cudaSuccess);
    cudaResourceDesc res = {};
    res.resType = cudaResourceTypeArray;
    res.res.array.array = array;
    cudaTextureDesc tex = {};
    tex.addressMode[0] = tex.addressMode[1] = cudaAddressModeClamp;
    tex.filterMode = cudaFilterModeLinear;
    tex.readMode = cudaReadModeElementType;
    tex.normalizedCoords = 1;
    cudaTextureObject_t texture = 0;
    ASSERT_EQ(cudaCreateTextureObject(&texture, &res, &tex, nullptr), cudaSuccess);
    cudaTextureDesc back = {};
    ASSERT_EQ(cudaGetTextureObjectTextureDesc(&back, texture), cudaSuccess);
    EXPECT_EQ(back.filterMode, cudaFilterModeLinear);

    // x = 0.5 becomes 0.5 * 4 - 0.5 = 1.5, halfway between entries 1 and 2. The ends 0.0 and 1.0
    // become -0.5 and 3.5 and clamp to entries 0 and 3. With a single row, y makes no difference.
    const std::vector<float4> coords = {make_float4(0.5f, 0.5f, 0, 0), make_float4(0.0f, 0.5f, 0, 0),
                                        make_float4(1.0f, 0.5f, 0, 0), make_float4(0.25f, 0.0f, 0, 0)};
    float4 *dCoords = toDevice(coords);
    float4 *dOut = nullptr;
    ASSERT_EQ(cudaMalloc(&dOut, coords.size() * sizeof(float4)), cudaSuccess);
    ASSERT_EQ(quiravelCudaLaunch<&kernelFetch2D4>(dim3(1), dim3(32), 0, 0, texture, dCoords, dOut, 4u), cudaSuccess);
    const auto out = toHost(dOut, coords.size());
    EXPECT_FLOAT_EQ(out[0].x, 1.5f);
    EXPECT_FLOAT_EQ(out[0].y, 3.0f);
    EXPECT_FLOAT_EQ(out[0].z, 4.5f);
    // The fourth channel is 1 in all entries, so it stays 1 only if the blending weights add up to
    // 1.
    EXPECT_FLOAT_EQ(out[0].w, 1.0f);
    EXPECT_FLOAT_EQ(out[1].x, 0.0f);
    EXPECT_FLOAT_EQ(out[2].z, 9.0f);
    EXPECT_FLOAT_EQ(out[3].x, 0.5f); // x = 1.0: halfway between entries 0 and 1
    cudaDestroyTextureObject(texture);
    cudaFree(dCoords);
    cudaFree(dOut);
    cudaFreeArray(array);
}

TEST(CudaTexture, LinearMemoryElementReadsAndNormalisedBytes)
{
    std::vector<float> values = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    float *d = toDevice(values);
    cudaResourceDesc res = {};
    res.resType = cudaResourceTypeLinear;
    // The texture reads this memory in place, so the memory must not be freed before the last
    // kernel using the texture has finished.
    res.res.linear.devPtr = d;
    res.res.linear.desc = cudaCreateChannelDesc<float>();
    // The size in bytes sets the range of valid indices: 20 bytes of float are indices 0 to 4, so
    // 5 is the first one outside.
    res.res.linear.sizeInBytes = values.size() * sizeof(float);
    cudaTextureDesc tex = {};
    tex.readMode = cudaReadModeElementType;
    cudaTextureObject_t texture = 0;
    ASSERT_EQ(cudaCreateTextureObject(&texture, &res, &tex, nullptr), cudaSuccess);
    const std::vector<int> indices = {0, 4, 5, -1};
    int *dIndices = toDevice(indices);
    float *dOut = nullptr;
    ASSERT_EQ(cudaMalloc(&dOut, 4 * sizeof(float)), cudaSuccess);
    ASSERT_EQ(quiravelCudaLaunch<&kernelFetch1D>(dim3(1), dim3(4), 0, 0, texture, dIndices, dOut, 4u), cudaSuccess);
    const auto out = toHost(dOut, 4);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 5.0f);
    EXPECT_EQ(out[2], 0.0f); // outside the resource
    EXPECT_EQ(out[3], 0.0f);
    cudaDestroyTextureObject(texture);

    // Bytes read as normalised floats.
    const std::vector<unsigned char> bytes = {0, 51, 255, 255};
    unsigned char *dBytes = toDevice(bytes);
    res.res.linear.devPtr = dBytes;
    res.res.linear.desc = cudaCreateChannelDesc<unsigned char>();
    res.res.linear.sizeInBytes = bytes.size();
    // Unsigned bytes are divided by 255 in this mode, so 51 reads as 0.2 and 255 as 1.
    tex.readMode = cudaReadModeNormalizedFloat;
    ASSERT_EQ(cudaCreateTextureObject(&texture, &res, &tex, nullptr), cudaSuccess);
    int *dOrder = toDevice(std::vector<int>{0, 1, 2, 3});
    ASSERT_EQ(quiravelCudaLaunch<&kernelFetch1D>(dim3(1), dim3(4), 0, 0, texture, dOrder, dOut, 4u), cudaSuccess);
    const auto normalised = toHost(dOut, 4);
    EXPECT_FLOAT_EQ(normalised[0], 0.0f);
    EXPECT_FLOAT_EQ(normalised[1], 0.2f);
    EXPECT_FLOAT_EQ(normalised[2], 1.0f);
    cudaDestroyTextureObject(texture);
    cudaFree(dOrder);

    // Linear filtering of integer elements is refused, as by CUDA.
    res.res.linear.desc = cudaCreateChannelDesc<int>();
    res.res.linear.devPtr = dIndices;
    res.res.linear.sizeInBytes = indices.size() * sizeof(int);
    tex.readMode = cudaReadModeElementType;
    tex.filterMode = cudaFilterModeLinear;
    // A refused creation gives no object, so there is nothing to destroy before the memory is
    // freed. The error it records is cleared at the end of the test.
    EXPECT_EQ(cudaCreateTextureObject(&texture, &res, &tex, nullptr), cudaErrorInvalidFilterSetting);
    cudaFree(d);
    cudaFree(dBytes);
    cudaFree(dIndices);
    cudaFree(dOut);
    cudaGetLastError();
}

TEST(CudaTexture, DestroyedObjectsOutliveQueuedKernels)
{
    // Taken before the texture is created, so textures alive for other reasons do not upset the
    // later comparison.
    const long long live = quiravelCudaGetStatistics().liveTextures;
    std::vector<float> values(256, 4.0f);
    float *d = toDevice(values);
    cudaResourceDesc res = {};
    res.resType = cudaResourceTypeLinear;
    res.res.linear.devPtr = d;
    res.res.linear.desc = cudaCreateChannelDesc<float>();
    res.res.linear.sizeInBytes = 256 * sizeof(float);
    cudaTextureDesc tex = {};
    cudaTextureObject_t texture = 0;
    ASSERT_EQ(cudaCreateTextureObject(&texture, &res, &tex, nullptr), cudaSuccess);
    std::vector<int> indices(256);
    for (int i = 0; i < 256; ++i)
        indices[i] = i;
    int *dIndices = toDevice(indices);
    float *dOut = nullptr;
    ASSERT_EQ(cudaMalloc(&dOut, 256 * sizeof(float)), cudaSuccess);
    cudaStream_t stream;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    // Static, because the queued host function reads it through a pointer and a failed assertion
    // could leave this test before that happens.
    static int s_iSleep = 50;
    // Holds up the stream for 50 ms. Work in a stream runs in order, so the kernel launched next
    // is still waiting when the texture is destroyed.
    ASSERT_EQ(cudaLaunchHostFunc(stream, [](void *p) {
        std::this_thread::sleep_for(std::chrono::milliseconds(*static_cast<int *>(p)));
    }, &s_iSleep), cudaSuccess);
    ASSERT_EQ(quiravelCudaLaunch<&kernelFetch1D>(dim3(1), dim3(256), 0, stream, texture, dIndices, dOut, 256u),
              cudaSuccess);
    ASSERT_EQ(cudaDestroyTextureObject(texture), cudaSuccess); // the kernel has not run yet
    // These two counts must be read while the kernel waits: the handle has stopped counting as
    // live, but its data is kept as retired.
    EXPECT_EQ(quiravelCudaGetStatistics().liveTextures, live);
    EXPECT_EQ(quiravelCudaGetStatistics().retiredTextures, 1);
    // Must come before the buffers are read or freed, since the kernel works on them until then.
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    const auto out = toHost(dOut, 256);
    EXPECT_EQ(out[0], 4.0f);
    EXPECT_EQ(out[255], 4.0f);
    // Its memory goes once nothing is queued, even when no texture call follows (as at the end).
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(quiravelCudaGetStatistics().retiredTextures, 0);
    cudaStreamDestroy(stream);
    cudaFree(d);
    cudaFree(dIndices);
    cudaFree(dOut);
}
