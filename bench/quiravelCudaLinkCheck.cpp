// Built only with QUIRAVEL_CUDA=ON: references the GPU layer's entry points so that linking
// this program against the nvcc-compiled core and the real CUDA runtime proves the build
// links. It is never run (no device exists on the build machines); run anyway, it only
// reports the device count.

#include "render/quiravelCudaBuffer.h"
#include "render/quiravelCudaRenderer.h"
#include "render/quiravelCudaStream.h"

#include <cuda_gl_interop.h>
#include <cuda_runtime.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    // It takes no options. (The bound keeps the calls below reachable for the linker.)
    if (argc > 1 && argc <= 1000) {
        const bool bHelp = argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"));
        if (!bHelp)
            std::fprintf(stderr, "Unknown option '%s'.\n\n", argv[1]);
        std::fprintf(bHelp ? stdout : stderr,
                     "Usage: %s\nReports the CUDA device count; built to prove that the nvcc build links.\n\n"
                     "Options:\n  -h, --help  Displays this help.\n",
                     argv[0]);
        return bHelp ? 0 : 2;
    }
    int iDevices = 0;
    const cudaError_t status = cudaGetDeviceCount(&iDevices);
    std::printf("CUDA devices: %d (%s)\n", iDevices, cudaGetErrorString(status));
    if (argc > 1000) { // never true: keeps every call below linked
        quiravelCudaBufferContext *pContext = bufferCreate();
        bufferAllocate(pContext, 1, 1, 1, 1);
        bufferUpload(pContext, 0, nullptr, nullptr);
        bufferMultiplyReplace(pContext, 0, 1.0f, nullptr);
        bufferMultiplyAdd(pContext, 0, 1.0f, nullptr);
        bufferCopyToSlot(pContext, 0, nullptr);
        bufferCopyToLinear(pContext, nullptr, nullptr);
        bufferPrepareSpread(pContext);
        bufferSpreadReplace(pContext, 0, -1, 1.0f, 0.0f, nullptr);
        bufferSpreadAdd(pContext, 0, -1, 1.0f, 0.0f, 0.5f, 0.25f, nullptr);
        bufferSpreadFinish(pContext, 1.0f, nullptr);
        bufferSpreadMaximum(pContext);
        bufferDestroy(pContext);
        quiravelCudaBuffer buffer;
        buffer.allocate(1, 1, 1);
        quiravelCudaRendererContext *pRenderer = rendererCreate();
        const float4 entry = make_float4(1.0f, 1.0f, 1.0f, 1.0f);
        rendererSetTransferFunction(pRenderer, &entry, 1, 1);
        rendererRenderBuffer(pRenderer, bufferSlotArray(buffer.context(), 0), nullptr, 1, 1, nullptr);
        rendererDestroy(pRenderer);
        quiravelCudaRenderer caster;
        caster.setTransferFunction(&entry, 1);
        caster.render(&buffer, 0, nullptr, 1, 1, nullptr);
        quiravelCudaStream stream;
        quiravelCudaEvent event;
        stream.record(&event);
        stream.start();
        void *pMapped = nullptr;
        cudaGLRegisterBufferObject(1);
        cudaGLMapBufferObjectAsync(&pMapped, 1, stream.stream());
        cudaGLUnmapBufferObjectAsync(1, stream.stream());
        cudaGLUnregisterBufferObject(1);
    }
    return 0;
}
