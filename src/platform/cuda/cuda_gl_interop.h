#pragma once

// OpenGL buffer-object interoperation of the CPU-backed CUDA runtime: the calls that
// CUDA's cuda_gl_interop.h declares and quiravel uses (deprecated in CUDA, still there in
// CUDA 13). GL names are GLuint (unsigned int); no GL header is included, so glew.h may be
// included before or after this one.
//
// Mapping hands out host memory of the buffer's size (holding the buffer's contents unless
// the map flags say write-discard); unmapping first waits for the work queued on its stream
// before it, then copies that memory into the buffer (unless the flags say read-only).
// All GL calls happen inside map and unmap, on the calling thread, in the GL context current
// there (Qt's QOpenGLContext::currentContext()): call them from the GUI thread with the
// buffer's context current. Without a current context they fail with
// cudaErrorInvalidGraphicsContext.

#include "cuda_runtime.h"

enum cudaGLMapFlags {
    cudaGLMapFlagsNone = 0,
    cudaGLMapFlagsReadOnly = 1,
    cudaGLMapFlagsWriteDiscard = 2,
};

cudaError_t cudaGLRegisterBufferObject(unsigned int bufObj);
cudaError_t cudaGLUnregisterBufferObject(unsigned int bufObj);
cudaError_t cudaGLSetBufferObjectMapFlags(unsigned int bufObj, unsigned int flags);
cudaError_t cudaGLMapBufferObject(void **devPtr, unsigned int bufObj);
cudaError_t cudaGLMapBufferObjectAsync(void **devPtr, unsigned int bufObj, cudaStream_t stream);
cudaError_t cudaGLUnmapBufferObject(unsigned int bufObj);
cudaError_t cudaGLUnmapBufferObjectAsync(unsigned int bufObj, cudaStream_t stream);
