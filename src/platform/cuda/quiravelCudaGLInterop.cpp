// OpenGL buffer-object interoperation of the CPU-backed CUDA runtime (see cuda_gl_interop.h).

#include "cuda_gl_interop.h"
#include "quiravelCudaInternal.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <map>

namespace {

using namespace quiravelCuda;

// Lets device code work on OpenGL buffer objects through a block of host memory kept per
// registered buffer. Mapping copies the buffer's contents into that block and registers it as a
// device-addressable range; unmapping waits for queued work, copies the block back and withdraws
// the range. A buffer has to be registered before it can be mapped, and both mapping and unmapping
// need a current OpenGL context. All of this state sits in one table guarded by one mutex, which
// the entry points hold while they wait and copy.
struct Registration {
    unsigned int flags = cudaGLMapFlagsNone;
    bool mapped = false;
    unsigned char *memory = nullptr; // host memory standing for the buffer while mapped
    // Size of memory, which outlives an unmap so that the next map of an unchanged buffer reuses
    // it. Zero until the first successful allocation.
    size_t bytes = 0;
};

std::mutex g_mutex;
std::map<unsigned int, Registration> g_buffers;

// The registration of a buffer object, or none; g_mutex is held.
Registration *findRegistration(unsigned int bufObj)
{
    auto it = g_buffers.find(bufObj);
    return it == g_buffers.end() ? nullptr : &it->second;
}

using GetBufferSubData = void (*)(GLenum target, GLintptr offset, GLsizeiptr size, void *data);

// Binds the buffer to GL_ARRAY_BUFFER for the lifetime of the object, then restores the
// previous binding.
class BufferBinding
{
public:
    BufferBinding(QOpenGLFunctions *f, unsigned int buffer) : m_f(f)
    {
        m_f->glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &m_previous);
        m_f->glBindBuffer(GL_ARRAY_BUFFER, buffer);
    }
    ~BufferBinding() { m_f->glBindBuffer(GL_ARRAY_BUFFER, GLuint(m_previous)); }

private:
    QOpenGLFunctions *m_f;
    GLint m_previous = 0;
};

// The caller holds g_mutex and has already waited for work that may write r.memory, since the
// upload reads it at once. The block itself stays allocated.
cudaError_t unmapLocked(Registration &r, unsigned int buffer, QOpenGLContext *context)
{
    if (!(r.flags & cudaGLMapFlagsReadOnly) && r.bytes > 0) {
        QOpenGLFunctions *f = context->functions();
        BufferBinding binding(f, buffer);
        f->glBufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(r.bytes), r.memory);
    }
    unregisterRange(r.memory);
    r.mapped = false;
    return cudaSuccess;
}

} // namespace

cudaError_t cudaGLRegisterBufferObject(unsigned int bufObj)
{
    if (bufObj == 0)
        return setError(cudaErrorInvalidValue);
    std::lock_guard<std::mutex> lock(g_mutex);
    // emplace leaves an existing entry untouched, so a second registration cannot reset the flags
    // or memory of a mapped buffer.
    if (!g_buffers.emplace(bufObj, Registration{}).second)
        return setError(cudaErrorInvalidValue); // registered already
    countObject(Counter::GLRegistrations, 1);
    return cudaSuccess;
}

cudaError_t cudaGLUnregisterBufferObject(unsigned int bufObj)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_buffers.find(bufObj);
    if (it == g_buffers.end())
        return setError(cudaErrorInvalidResourceHandle);
    Registration &r = it->second;
    if (r.mapped) {
        synchronizeDevice();
        if (QOpenGLContext *context = QOpenGLContext::currentContext())
            unmapLocked(r, bufObj, context);
        else
            unregisterRange(r.memory);
    }
    // Also needed when the buffer is not mapped: the block is about to be freed, and queued work
    // may still refer to it.
    synchronizeDevice();
    freeRaw(r.memory, r.bytes);
    // r refers into this map entry, so the erase comes after its last use.
    g_buffers.erase(it);
    countObject(Counter::GLRegistrations, -1);
    return cudaSuccess;
}

cudaError_t cudaGLSetBufferObjectMapFlags(unsigned int bufObj, unsigned int flags)
{
    if (flags > cudaGLMapFlagsWriteDiscard)
        return setError(cudaErrorInvalidValue);
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_buffers.find(bufObj);
    if (it == g_buffers.end())
        return setError(cudaErrorInvalidResourceHandle);
    // Flags are read at both map and unmap, so a change made while mapped still decides whether
    // the unmap uploads.
    it->second.flags = flags;
    return cudaSuccess;
}

cudaError_t cudaGLMapBufferObjectAsync(void **devPtr, unsigned int bufObj, cudaStream_t stream)
{
    if (!devPtr)
        return setError(cudaErrorInvalidValue);
    StreamPtr state;
    if (findStream(stream, &state) != cudaSuccess)
        return setError(cudaErrorInvalidResourceHandle);
    std::lock_guard<std::mutex> lock(g_mutex);
    Registration *pRegistration = findRegistration(bufObj);
    if (!pRegistration)
        return setError(cudaErrorInvalidResourceHandle);
    Registration &r = *pRegistration;
    if (r.mapped)
        return setError(cudaErrorAlreadyMapped);
    QOpenGLContext *context = QOpenGLContext::currentContext();
    if (!context)
        return setError(cudaErrorInvalidGraphicsContext);
    QOpenGLFunctions *f = context->functions();
    // Drains errors left by earlier OpenGL calls, so that the check below reports only the binding
    // and size query.
    while (f->glGetError() != GL_NO_ERROR) {
    }
    BufferBinding binding(f, bufObj);
    GLint size = 0;
    f->glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
    if (f->glGetError() != GL_NO_ERROR || size <= 0)
        return setError(cudaErrorMapBufferObjectFailed);
    // A buffer that grew from 1024 to 4096 bytes since the last map gets a new block; at an equal
    // size the old block and its address are kept.
    if (r.bytes != size_t(size)) {
        // Earlier unmaps waited for their stream, but other streams may still hold the old
        // memory only if the caller broke the mapping rules; wait anyway before freeing it.
        synchronizeDevice();
        freeRaw(r.memory, r.bytes);
        r.memory = static_cast<unsigned char *>(allocateRaw(size_t(size)));
        // After a failed allocation bytes is 0, which differs from any accepted size, so the next
        // map tries to allocate again.
        r.bytes = r.memory ? size_t(size) : 0;
        if (!r.memory)
            return setError(cudaErrorMemoryAllocation);
    }
    // With write-discard the read is skipped, and the block holds whatever it held before, not the
    // buffer's contents.
    if (!(r.flags & cudaGLMapFlagsWriteDiscard)) {
        // Looked up at run time because QOpenGLFunctions covers only the OpenGL ES 2.0 functions,
        // which lack this one.
        auto read = reinterpret_cast<GetBufferSubData>(context->getProcAddress("glGetBufferSubData"));
        if (!read)
            return setError(cudaErrorMapBufferObjectFailed);
        read(GL_ARRAY_BUFFER, 0, size, r.memory);
    }
    // Done only after every failure exit, so a failed map leaves neither a registered range nor
    // the mapped mark.
    registerRange(r.memory, r.bytes, MemoryKind::GLBuffer);
    r.mapped = true;
    *devPtr = r.memory;
    return cudaSuccess;
}

cudaError_t cudaGLMapBufferObject(void **devPtr, unsigned int bufObj)
{
    return cudaGLMapBufferObjectAsync(devPtr, bufObj, 0);
}

cudaError_t cudaGLUnmapBufferObjectAsync(unsigned int bufObj, cudaStream_t stream)
{
    StreamPtr state;
    if (findStream(stream, &state) != cudaSuccess)
        return setError(cudaErrorInvalidResourceHandle);
    std::lock_guard<std::mutex> lock(g_mutex);
    Registration *pRegistration = findRegistration(bufObj);
    if (!pRegistration)
        return setError(cudaErrorInvalidResourceHandle);
    Registration &r = *pRegistration;
    if (!r.mapped)
        return setError(cudaErrorNotMapped);
    QOpenGLContext *context = QOpenGLContext::currentContext();
    if (!context)
        return setError(cudaErrorInvalidGraphicsContext);
    // In stream order: what was queued before the unmap reaches the buffer.
    if (state)
        synchronizeStream(state);
    else
        synchronizeDevice();
    // The waiting above has to come first, as this copies the block into the buffer immediately.
    return unmapLocked(r, bufObj, context);
}

cudaError_t cudaGLUnmapBufferObject(unsigned int bufObj)
{
    return cudaGLUnmapBufferObjectAsync(bufObj, 0);
}
