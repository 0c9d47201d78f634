// The device, its properties and the error calls of the CPU-backed CUDA runtime.

#include "quiravelCudaInternal.h"
#include "platform/quiravelEnvironmentNumber.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstdio>
#include <cstring>

namespace {
// Both variables are per thread: a failure recorded on one thread is invisible to the error calls
// of another, and each thread starts with no error on device 0. The value holds the latest
// recorded failure, and in this file only cudaGetLastError sets it back to cudaSuccess.
thread_local cudaError_t t_lastError = cudaSuccess;
thread_local int t_device = 0;
} // namespace

namespace quiravelCuda {
// Hands its argument back unchanged, so a caller can record and return a failure in one statement.
cudaError_t setError(cudaError_t error)
{
    // A success must not wipe out an earlier failure that nobody has read yet, and
    // cudaErrorNotReady is the normal answer to polling unfinished work, so neither is stored.
    if (error != cudaSuccess && error != cudaErrorNotReady)
        t_lastError = error;
    return error;
}
} // namespace quiravelCuda

using namespace quiravelCuda;

// Reads and clears: after one failure the first call returns it and a second returns cudaSuccess.
// The copy has to be taken before the reset.
cudaError_t cudaGetLastError(void)
{
    const cudaError_t error = t_lastError;
    t_lastError = cudaSuccess;
    return error;
}

// Leaves the stored error in place, so repeated calls give the same answer until cudaGetLastError
// clears it or a new failure replaces it.
cudaError_t cudaPeekAtLastError(void) { return t_lastError; }

namespace {
struct ErrorText {
    cudaError_t code;
    const char *name;
    const char *text;
};
// Searched from the top by code, so row order carries no meaning, but a second row for the same
// code would never be reached. A code without a row gets the fallback texts of the two lookups
// below.
const ErrorText kErrors[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidPitchValue, "cudaErrorInvalidPitchValue", "invalid pitch argument"},
    {cudaErrorInvalidSymbol, "cudaErrorInvalidSymbol", "invalid device symbol"},
    {cudaErrorInvalidHostPointer, "cudaErrorInvalidHostPointer", "invalid host pointer"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidTexture, "cudaErrorInvalidTexture", "invalid texture reference"},
    {cudaErrorInvalidChannelDescriptor, "cudaErrorInvalidChannelDescriptor", "invalid channel descriptor"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorInvalidFilterSetting, "cudaErrorInvalidFilterSetting", "linear filtering not supported for this format"},
    {cudaErrorInvalidNormSetting, "cudaErrorInvalidNormSetting", "normalized float read mode not supported for this format"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver", "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorMapBufferObjectFailed, "cudaErrorMapBufferObjectFailed", "mapping of buffer object failed"},
    {cudaErrorUnmapBufferObjectFailed, "cudaErrorUnmapBufferObjectFailed", "unmapping of buffer object failed"},
    {cudaErrorAlreadyMapped, "cudaErrorAlreadyMapped", "resource already mapped"},
    {cudaErrorNotMapped, "cudaErrorNotMapped", "resource not mapped"},
    {cudaErrorInvalidGraphicsContext, "cudaErrorInvalidGraphicsContext", "invalid OpenGL or DirectX context"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorIllegalState, "cudaErrorIllegalState", "the operation cannot be performed in the present state"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};
// Null means the code has no row; both callers test for it before reading a field.
const ErrorText *findError(cudaError_t error)
{
    for (const auto &e : kErrors)
        if (e.code == error)
            return &e;
    return nullptr;
}
} // namespace

const char *cudaGetErrorString(cudaError_t error)
{
    const ErrorText *e = findError(error);
    return e ? e->text : "unrecognized error code";
}

const char *cudaGetErrorName(cudaError_t error)
{
    const ErrorText *e = findError(error);
    // An unlisted code shares its name with the real cudaErrorUnknown; only the string tells them
    // apart, "unrecognized error code" against "unknown error".
    return e ? e->name : "cudaErrorUnknown";
}

// Failures here are returned without setError, so asking for the count never changes the thread's
// last error.
cudaError_t cudaGetDeviceCount(int *count)
{
    if (!count)
        return cudaErrorNoDevice;
    const int iDevices = int(environmentInteger("QUIRAVEL_CUDA_DEVICES", 0, 1024,
                                                QStringLiteral("a whole number from 0 to 1024"),
                                                QStringLiteral("the default, 1 device"))
                                 .value_or(1));
    if (iDevices == 0)
        return cudaErrorNoDevice; // the count is left untouched, as CUDA does
    *count = iDevices;
    return cudaSuccess;
}

// Valid ordinals run from 0 to count - 1: with a count of 3, 2 passes while 3 and -1 fail. With no
// devices the count call itself fails, so every ordinal is refused.
static bool validDevice(int device)
{
    int count = 0;
    return cudaGetDeviceCount(&count) == cudaSuccess && device >= 0 && device < count;
}

cudaError_t cudaGetDevice(int *device)
{
    if (!device)
        return setError(cudaErrorInvalidValue);
    *device = t_device;
    return cudaSuccess;
}

// Every device ordinal names the same CPU device.
cudaError_t cudaSetDevice(int device)
{
    // Checked before the store, so a refused ordinal leaves the thread's earlier choice in force.
    if (!validDevice(device))
        return setError(cudaErrorInvalidDevice);
    t_device = device;
    return cudaSuccess;
}

// Both arguments are checked before the first write, so on an error *prop keeps its old contents.
cudaError_t cudaGetDeviceProperties(cudaDeviceProp *prop, int device)
{
    if (!prop)
        return setError(cudaErrorInvalidValue);
    if (!validDevice(device))
        return setError(cudaErrorInvalidDevice);
    // Must come before the assignments: fields not set below then read 0 instead of leftover
    // memory.
    std::memset(prop, 0, sizeof(*prop));
    std::snprintf(prop->name, sizeof(prop->name), "quiravel CPU device (%d threads)",
                  computeThreadCount());
    // Only receives the free amount, which the properties do not report; the total goes straight
    // into the structure.
    size_t freeBytes = 0;
    cudaMemGetInfo(&freeBytes, &prop->totalGlobalMem);
    prop->sharedMemPerBlock = 48 * 1024;
    prop->regsPerBlock = 65536;
    // Same value as the warpSize constant that kernels see in quiravelCudaDeviceCode.h; change
    // both together.
    prop->warpSize = 32;
    // The shift is done in size_t because 2^31 does not fit a 32-bit int.
    prop->memPitch = size_t(1) << 31;
    // A separate limit from the per-axis ones below: a 64 x 32 x 1 block is within each axis but
    // has 2048 threads, over 1024.
    prop->maxThreadsPerBlock = 1024;
    prop->maxThreadsDim[0] = 1024;
    prop->maxThreadsDim[1] = 1024;
    prop->maxThreadsDim[2] = 64;
    prop->maxGridSize[0] = 0x7fffffff;
    prop->maxGridSize[1] = 65535;
    prop->maxGridSize[2] = 65535;
    prop->totalConstMem = 64 * 1024;
    prop->major = 7;
    prop->minor = 5;
    prop->textureAlignment = 512;
    prop->texturePitchAlignment = 32;
    // Follows the compute pool's size, the same figure the name shows, unlike the fixed limits
    // around it.
    prop->multiProcessorCount = computeThreadCount();
    prop->integrated = 1;
    prop->canMapHostMemory = 0;
    prop->maxTexture1D = 131072;
    prop->maxTexture2D[0] = 131072;
    prop->maxTexture2D[1] = 65536;
    prop->maxTexture3D[0] = prop->maxTexture3D[1] = prop->maxTexture3D[2] = 16384;
    prop->concurrentKernels = 1;
    prop->asyncEngineCount = 1;
    prop->unifiedAddressing = 1;
    return cudaSuccess;
}
