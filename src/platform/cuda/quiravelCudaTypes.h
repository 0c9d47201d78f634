/*
 * Defines the plain data that callers and the runtime exchange: result codes, options, handles,
 * vector types and the descriptions of copies, textures and devices. A caller describes an element
 * with a cudaChannelFormatDesc, usually from cudaCreateChannelDesc<T>(), and uses it to allocate
 * an array or to describe linear or pitched memory. A cudaResourceDesc then names that storage,
 * and together with a cudaTextureDesc it yields a texture object handle. The structs own nothing
 * they point to. Macros generate the vector types and channel specialisations and are undefined
 * again after use.
 */
#pragma once

// Types, enumerations and vector types of the CPU-backed CUDA runtime (see cuda_runtime.h).
// Names and numeric values follow the CUDA runtime API so code written against it compiles
// unchanged; only what quiravel uses (and its tests need) is provided. Every enumeration has
// int as its underlying type: a caller may pass any int value, and the runtime's range checks
// answer it with an error code (without a fixed type, a value outside the enumerators' range
// is undefined behaviour before any check runs).

#include <cstddef>

// Success is the only zero value, so a nonzero test catches every other code. That includes
// cudaErrorNotReady, which in CUDA means that queried work is still running rather than that
// something failed.
enum cudaError : int {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidPitchValue = 12,
    cudaErrorInvalidSymbol = 13,
    cudaErrorInvalidHostPointer = 16,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidTexture = 18,
    cudaErrorInvalidChannelDescriptor = 20,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorInvalidFilterSetting = 26,
    cudaErrorInvalidNormSetting = 27,
    cudaErrorInsufficientDriver = 35,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorMapBufferObjectFailed = 205,
    cudaErrorUnmapBufferObjectFailed = 206,
    cudaErrorAlreadyMapped = 208,
    cudaErrorNotMapped = 211,
    cudaErrorInvalidGraphicsContext = 219,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorIllegalState = 401,
    cudaErrorNotReady = 600,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchFailure = 719,
    cudaErrorNotSupported = 801,
    cudaErrorUnknown = 999,
};
typedef enum cudaError cudaError_t;

// The first four name the direction explicitly; in CUDA the default kind has it worked out from
// the pointers.
enum cudaMemcpyKind : int {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

// cudaChannelFormatKindNone marks a type without a channel format; channelLayout refuses it.
enum cudaChannelFormatKind : int {
    cudaChannelFormatKindSigned = 0,
    cudaChannelFormatKindUnsigned = 1,
    cudaChannelFormatKindFloat = 2,
    cudaChannelFormatKindNone = 3,
};

// The texture code tests for a valid mode by the range from wrap to border, so these values must
// stay consecutive with those two at the ends.
enum cudaTextureAddressMode : int {
    cudaAddressModeWrap = 0,
    cudaAddressModeClamp = 1,
    cudaAddressModeMirror = 2,
    cudaAddressModeBorder = 3,
};

enum cudaTextureFilterMode : int {
    cudaFilterModePoint = 0,
    cudaFilterModeLinear = 1,
};

enum cudaTextureReadMode : int {
    cudaReadModeElementType = 0,
    cudaReadModeNormalizedFloat = 1,
};

// Selects the union member of cudaResourceDesc. cudaCreateTextureObject takes arrays, linear and
// pitched memory and answers a mipmapped array with cudaErrorNotSupported.
enum cudaResourceType : int {
    cudaResourceTypeArray = 0x00,
    cudaResourceTypeMipmappedArray = 0x01,
    cudaResourceTypeLinear = 0x02,
    cudaResourceTypePitch2D = 0x03,
};

enum cudaResourceViewFormat : int {
    cudaResViewFormatNone = 0x00,
};

// These are bit flags to be combined with |, for example portable and mapped give 0x03. The groups
// reuse the same values, so a flag means something only in the call it belongs to: 0x02 is mapped
// for host memory but disabled timing for an event.
#define cudaHostAllocDefault 0x00
#define cudaHostAllocPortable 0x01
#define cudaHostAllocMapped 0x02
#define cudaHostAllocWriteCombined 0x04
#define cudaHostRegisterDefault 0x00
#define cudaHostRegisterPortable 0x01
#define cudaHostRegisterMapped 0x02
#define cudaStreamDefault 0x00
#define cudaStreamNonBlocking 0x01
#define cudaEventDefault 0x00
#define cudaEventBlockingSync 0x01
#define cudaEventDisableTiming 0x02
#define cudaArrayDefault 0x00
#define cudaArraySurfaceLoadStore 0x02

// Opaque handles.
struct CUstream_st;
struct CUevent_st;
struct cudaArray;
typedef struct CUstream_st *cudaStream_t;
typedef struct CUevent_st *cudaEvent_t;
typedef struct cudaArray *cudaArray_t;
// Lets calls that only read an array accept a pointer to const.
typedef const struct cudaArray *cudaArray_const_t;
typedef struct cudaMipmappedArray *cudaMipmappedArray_t;
// An integer rather than a pointer type; the runtime stores an object address in it. Zero stands
// for no texture.
typedef unsigned long long cudaTextureObject_t;
typedef void (*cudaHostFn_t)(void *userData);

// ---------------------------------------------------------------------------------------
// Vector types (CUDA's alignments).
#define QUIRAVEL_CUDA_VEC2(T, N, A)                                                          \
    struct alignas(A) N##2 { T x, y; };                                                      \
    inline N##2 make_##N##2(T x, T y) { N##2 v; v.x = x; v.y = y; return v; }
// Only the four-component type gets raised alignment; those with one and three keep that of T. So
// float3 takes 12 bytes at alignment 4, while float4 takes 16 at alignment 16. N is pasted into
// the names: uchar gives uchar4 and make_uchar4.
#define QUIRAVEL_CUDA_VEC134(T, N, A4)                                                       \
    struct N##1 { T x; };                                                                    \
    struct N##3 { T x, y, z; };                                                              \
    struct alignas(A4) N##4 { T x, y, z, w; };                                               \
    inline N##1 make_##N##1(T x) { N##1 v; v.x = x; return v; }                              \
    inline N##3 make_##N##3(T x, T y, T z) { N##3 v; v.x = x; v.y = y; v.z = z; return v; } \
    inline N##4 make_##N##4(T x, T y, T z, T w)                                              \
    {                                                                                        \
        N##4 v; v.x = x; v.y = y; v.z = z; v.w = w; return v;                                \
    }
// Written as signed char because the sign of plain char depends on the platform. In each line the
// last argument equals the full size of the aligned type, such as 8 for float2. For double only
// the two-component type exists.
QUIRAVEL_CUDA_VEC2(signed char, char, 2)
QUIRAVEL_CUDA_VEC134(signed char, char, 4)
QUIRAVEL_CUDA_VEC2(unsigned char, uchar, 2)
QUIRAVEL_CUDA_VEC134(unsigned char, uchar, 4)
QUIRAVEL_CUDA_VEC2(short, short, 4)
QUIRAVEL_CUDA_VEC134(short, short, 8)
QUIRAVEL_CUDA_VEC2(unsigned short, ushort, 4)
QUIRAVEL_CUDA_VEC134(unsigned short, ushort, 8)
QUIRAVEL_CUDA_VEC2(int, int, 8)
QUIRAVEL_CUDA_VEC134(int, int, 16)
QUIRAVEL_CUDA_VEC2(unsigned int, uint, 8)
QUIRAVEL_CUDA_VEC134(unsigned int, uint, 16)
QUIRAVEL_CUDA_VEC2(float, float, 8)
QUIRAVEL_CUDA_VEC134(float, float, 16)
QUIRAVEL_CUDA_VEC2(double, double, 16)
#undef QUIRAVEL_CUDA_VEC2
#undef QUIRAVEL_CUDA_VEC134

struct dim3 {
    unsigned int x, y, z;
    // Missing sizes become 1, not 0, so dim3(64) is 64 x 1 x 1 and the product of the three stays
    // right. Not being explicit, it also lets a plain integer be passed where a dim3 is expected.
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
        : x(vx), y(vy), z(vz) {}
    // Together with the operator below, this lets uint3 and dim3 stand in for each other without a
    // cast.
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
    constexpr operator uint3() const { return uint3{x, y, z}; }
};

// ---------------------------------------------------------------------------------------
// Memory descriptions.
struct cudaExtent {
    size_t width;  // elements for arrays, bytes for linear memory
    // When an array is allocated, 0 here or in depth means that the dimension is absent, which is
    // not the same as 1.
    size_t height;
    size_t depth;
};
struct cudaPos {
    size_t x, y, z;
};
struct cudaPitchedPtr {
    void *ptr;
    // Row r of slice s starts at ptr + (s * ysize + r) * pitch. With pitch 512 and ysize 10, row 3
    // of slice 2 starts 23 * 512 = 11776 bytes in.
    size_t pitch; // bytes from one row to the next
    size_t xsize; // logical row width in bytes
    size_t ysize; // rows per slice
};
inline cudaExtent make_cudaExtent(size_t w, size_t h, size_t d) { return cudaExtent{w, h, d}; }
inline cudaPos make_cudaPos(size_t x, size_t y, size_t z) { return cudaPos{x, y, z}; }
// The pitch comes before the row width. Both are size_t, so the compiler does not notice when they
// are swapped.
inline cudaPitchedPtr make_cudaPitchedPtr(void *d, size_t p, size_t xsz, size_t ysz)
{
    return cudaPitchedPtr{d, p, xsz, ysz};
}

// Each side is given either as an array or as a pitched pointer. Start from a zeroed struct so
// that the unused one is null and the positions are 0.
struct cudaMemcpy3DParms {
    cudaArray_t srcArray;
    struct cudaPos srcPos; // elements for arrays, bytes (x) for pointers
    struct cudaPitchedPtr srcPtr;
    cudaArray_t dstArray;
    struct cudaPos dstPos;
    struct cudaPitchedPtr dstPtr;
    // For 100 float4 elements the width is 100 when an array takes part and 1600 between two
    // pointers.
    struct cudaExtent extent; // width in elements when an array is involved, else bytes
    enum cudaMemcpyKind kind;
};

struct cudaChannelFormatDesc {
    // Unused components are 0 and used ones must be equal: 8, 8, 8, 8 describes uchar4. Three
    // components are not accepted for arrays or textures.
    int x, y, z, w; // bits per component
    enum cudaChannelFormatKind f;
};

struct cudaResourceDesc {
    // Tells which member of the union below is valid, so set both together.
    enum cudaResourceType resType;
    union {
        struct {
            cudaArray_t array;
        } array;
        struct {
            cudaMipmappedArray_t mipmap;
        } mipmap;
        struct {
            void *devPtr;
            struct cudaChannelFormatDesc desc;
            // In bytes, unlike the width of pitch2D, which counts elements.
            size_t sizeInBytes;
        } linear;
        struct {
            void *devPtr;
            struct cudaChannelFormatDesc desc;
            size_t width;
            size_t height;
            // For a texture it must be a multiple of 32 and at least width times the element size:
            // 100 floats need 400 bytes, so 416 is the smallest valid pitch.
            size_t pitchInBytes;
        } pitch2D;
        struct {
            int reserved[32];
        } reserved;
    } res;
    // Texture creation does not interpret it; it only comes back with the stored description.
    unsigned int flags;
};

struct cudaResourceViewDesc {
    // Texture creation looks at this field alone and refuses any value but cudaResViewFormatNone.
    enum cudaResourceViewFormat format;
    size_t width, height, depth;
    unsigned int firstMipmapLevel, lastMipmapLevel;
    unsigned int firstLayer, lastLayer;
};

struct cudaTextureDesc {
    // One mode per axis. All three must be valid, even for a 1D texture.
    enum cudaTextureAddressMode addressMode[3];
    enum cudaTextureFilterMode filterMode;
    enum cudaTextureReadMode readMode;
    // Of this struct, cudaCreateTextureObject applies the address, filter and read modes, the
    // border colour and normalizedCoords. This field and those from maxAnisotropy on are only
    // stored and returned.
    int sRGB;
    float borderColor[4];
    // Any nonzero value means that coordinates run from 0 to 1 across the texture instead of
    // counting texels.
    int normalizedCoords;
    unsigned int maxAnisotropy;
    enum cudaTextureFilterMode mipmapFilterMode;
    float mipmapLevelBias;
    float minMipmapLevelClamp;
    float maxMipmapLevelClamp;
    int disableTrilinearOptimization;
    int seamlessCubemap;
};

// The fields of CUDA's device description that this layer fills in.
struct cudaDeviceProp {
    char name[256];
    size_t totalGlobalMem;
    size_t sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    size_t memPitch;
    // Limits the product of the three block sizes, in addition to the limit for each axis in
    // maxThreadsDim.
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    size_t totalConstMem;
    // Compute capability in two parts: 7.5 is major 7 and minor 5.
    int major;
    int minor;
    size_t textureAlignment;
    size_t texturePitchAlignment;
    int multiProcessorCount;
    int integrated;
    int canMapHostMemory;
    int maxTexture1D;
    // Width first, then height; the 3D limits add depth.
    int maxTexture2D[2];
    int maxTexture3D[3];
    int concurrentKernels;
    int asyncEngineCount;
    int unifiedAddressing;
};

// ---------------------------------------------------------------------------------------
// Channel descriptors.
struct cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w,
                                                   enum cudaChannelFormatKind f);

// Fallback for types without a specialisation. float3 therefore compiles, but its all-zero
// descriptor makes array allocation fail with cudaErrorInvalidChannelDescriptor.
template <class T> cudaChannelFormatDesc cudaCreateChannelDesc(void)
{
    return cudaCreateChannelDesc(0, 0, 0, 0, cudaChannelFormatKindNone);
}
// A full specialisation is an ordinary function, so it needs inline to be defined in a header that
// several source files include.
#define QUIRAVEL_CUDA_CHANNEL(T, X, Y, Z, W, K)                                              \
    template <> inline cudaChannelFormatDesc cudaCreateChannelDesc<T>(void)                  \
    {                                                                                        \
        return cudaCreateChannelDesc(X, Y, Z, W, K);                                         \
    }
// A type not listed here, such as short2, silently gets the fallback above, so a new texel type
// needs its own line.
QUIRAVEL_CUDA_CHANNEL(float, 32, 0, 0, 0, cudaChannelFormatKindFloat)
QUIRAVEL_CUDA_CHANNEL(float1, 32, 0, 0, 0, cudaChannelFormatKindFloat)
QUIRAVEL_CUDA_CHANNEL(float2, 32, 32, 0, 0, cudaChannelFormatKindFloat)
QUIRAVEL_CUDA_CHANNEL(float4, 32, 32, 32, 32, cudaChannelFormatKindFloat)
QUIRAVEL_CUDA_CHANNEL(int, 32, 0, 0, 0, cudaChannelFormatKindSigned)
QUIRAVEL_CUDA_CHANNEL(int2, 32, 32, 0, 0, cudaChannelFormatKindSigned)
QUIRAVEL_CUDA_CHANNEL(int4, 32, 32, 32, 32, cudaChannelFormatKindSigned)
QUIRAVEL_CUDA_CHANNEL(unsigned int, 32, 0, 0, 0, cudaChannelFormatKindUnsigned)
QUIRAVEL_CUDA_CHANNEL(uint2, 32, 32, 0, 0, cudaChannelFormatKindUnsigned)
QUIRAVEL_CUDA_CHANNEL(uint4, 32, 32, 32, 32, cudaChannelFormatKindUnsigned)
QUIRAVEL_CUDA_CHANNEL(short, 16, 0, 0, 0, cudaChannelFormatKindSigned)
QUIRAVEL_CUDA_CHANNEL(unsigned short, 16, 0, 0, 0, cudaChannelFormatKindUnsigned)
QUIRAVEL_CUDA_CHANNEL(ushort2, 16, 16, 0, 0, cudaChannelFormatKindUnsigned)
QUIRAVEL_CUDA_CHANNEL(ushort4, 16, 16, 16, 16, cudaChannelFormatKindUnsigned)
QUIRAVEL_CUDA_CHANNEL(signed char, 8, 0, 0, 0, cudaChannelFormatKindSigned)
QUIRAVEL_CUDA_CHANNEL(unsigned char, 8, 0, 0, 0, cudaChannelFormatKindUnsigned)
QUIRAVEL_CUDA_CHANNEL(uchar2, 8, 8, 0, 0, cudaChannelFormatKindUnsigned)
QUIRAVEL_CUDA_CHANNEL(uchar4, 8, 8, 8, 8, cudaChannelFormatKindUnsigned)
#undef QUIRAVEL_CUDA_CHANNEL
