// Arrays, channel descriptors and texture objects of the CPU-backed CUDA runtime.

#include "quiravelCudaInternal.h"

#include <limits>
#include <set>

namespace quiravelCuda {
namespace {

// Guards g_arrays, g_textures and g_retired. findArray and findTexture lock it themselves and
// std::mutex is not recursive, so they must not be called while it is held.
std::mutex g_mutex;
// Membership is what makes an array handle valid: a handle is looked up by its address alone and
// dereferenced only after it was found.
std::set<const cudaArray *> g_arrays;

struct TextureObject {
    detail::TextureData data; // first: the handle points here
    // This and the next member keep the descriptions as the caller gave them, so the two getters
    // can return them unchanged.
    cudaResourceDesc resource;
    cudaTextureDesc texture;
};
std::set<const TextureObject *> g_textures;

// Destroyed texture objects wait here until the work queued before their destruction ends.
struct Retired {
    // Owned by the list from the moment cudaDestroyTextureObject has taken it out of g_textures;
    // findTexture no longer finds it.
    TextureObject *object;
    // What currentPoints() returned at destruction. The object may go once every point is reached;
    // an empty list counts as reached.
    std::vector<StreamPoint> points;
};
// Whatever is still waiting when the program ends goes with it: the work is long over by then.
struct RetiredList : std::vector<Retired> {
    ~RetiredList()
    {
        for (const Retired &retired : *this)
            delete retired.object;
    }
};
RetiredList g_retired;

} // namespace

// Frees the retired texture objects whose points have all been reached and keeps the others for a
// later call. Creating and destroying texture objects both call it, so the list shrinks without a
// thread of its own.
void purgeRetiredTextures()
{
    // Collected under the lock and deleted after it is released, which keeps the locked section
    // short.
    std::vector<TextureObject *> done;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto it = g_retired.begin(); it != g_retired.end();) {
            bool reached = true;
            // Once one point is not reached, the && stops pointReached from being called for the
            // rest of this object.
            for (const auto &point : it->points)
                reached = reached && pointReached(point, nullptr);
            if (reached) {
                done.push_back(it->object);
                // erase already returns the next element, so only the other branch advances the
                // iterator; advancing here too would skip an entry.
                it = g_retired.erase(it);
                countObject(Counter::RetiredTextures, -1);
            } else {
                ++it;
            }
        }
    }
    for (TextureObject *object : done)
        delete object;
}

namespace {

// Turns a handle back into its object, or null for a handle that is zero, already destroyed or
// never issued. The cast works because data is the first member, so its address is that of the
// object.
TextureObject *findTexture(cudaTextureObject_t handle)
{
    auto *object = reinterpret_cast<TextureObject *>(static_cast<uintptr_t>(handle));
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_textures.count(object) ? object : nullptr;
}

// Relies on the four modes being numbered consecutively from wrap to border. Taking an int lets it
// test values that match no enumerator.
bool validAddressMode(int mode) { return mode >= cudaAddressModeWrap && mode <= cudaAddressModeBorder; }

} // namespace

// Accepts one, two or four components of equal size and writes the outputs only on success. For
// example, x = 16, y = 16, z = 0, w = 0 gives 2 channels of 2 bytes.
bool channelLayout(const cudaChannelFormatDesc &desc, int *channels, int *componentBytes)
{
    const int bits = desc.x;
    // Also turns away the all-zero descriptor that the unspecialised cudaCreateChannelDesc<T>()
    // returns.
    if (bits != 8 && bits != 16 && bits != 32)
        return false;
    int n;
    if (desc.y == 0 && desc.z == 0 && desc.w == 0)
        n = 1;
    else if (desc.y == bits && desc.z == 0 && desc.w == 0)
        n = 2;
    else if (desc.y == bits && desc.z == bits && desc.w == bits)
        n = 4;
    else
        return false; // three components, or mixed sizes
    // Float is accepted with 32 bits only; any other width must be signed or unsigned integer, so
    // cudaChannelFormatKindNone always fails.
    if (desc.f == cudaChannelFormatKindFloat ? bits != 32
                                             : (desc.f != cudaChannelFormatKindSigned &&
                                                desc.f != cudaChannelFormatKindUnsigned))
        return false;
    *channels = n;
    *componentBytes = bits / 8;
    return true;
}

// Returns null for a null or unknown handle. The const_cast only undoes the const of the handle
// type: allocateArray creates the objects as non-const.
cudaArray *findArray(cudaArray_const_t array)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_arrays.count(array) ? const_cast<cudaArray *>(array) : nullptr;
}

} // namespace quiravelCuda

using namespace quiravelCuda;

cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, cudaChannelFormatKind f)
{
    cudaChannelFormatDesc desc;
    desc.x = x;
    desc.y = y;
    desc.z = z;
    desc.w = w;
    desc.f = f;
    return desc;
}

// Common path of both allocation calls. A depth of 0 means no third dimension, and a height of 0
// as well means one dimension. Once the pointers are checked, *out is null on every failure.
static cudaError_t allocateArray(cudaArray_t *out, const cudaChannelFormatDesc *desc,
                                 cudaExtent extent, unsigned int flags)
{
    if (!out || !desc)
        return setError(cudaErrorInvalidValue);
    *out = nullptr;
    int channels = 0, componentBytes = 0;
    if (!channelLayout(*desc, &channels, &componentBytes))
        return setError(cudaErrorInvalidChannelDescriptor);
    // (64, 0, 0) is a 1D array, (64, 32, 0) 2D and (64, 32, 8) 3D; a depth without a height
    // describes nothing.
    if (extent.width == 0 || (extent.height == 0 && extent.depth != 0))
        return setError(cudaErrorInvalidValue);
    // The limits of a compute capability 7.5 device, so that sizes fail here as they would there.
    const bool fits = extent.depth ? (extent.width <= 16384 && extent.height <= 16384 &&
                                      extent.depth <= 16384)
                                   : extent.height ? (extent.width <= 131072 && extent.height <= 65536)
                                                   : extent.width <= 131072;
    // Depth 0 and depth 1 are different here: 20000 x 100 passes as a 2D array, but with depth 1
    // the 3D limit of 16384 refuses it.
    if (!fits)
        return setError(cudaErrorInvalidValue);
    auto *array = new cudaArray{};
    array->desc = *desc;
    // Keeps the zeros of missing dimensions for cudaArrayGetInfo, while height and depth below
    // turn them into 1 so that the size products work.
    array->extent = extent;
    array->flags = flags;
    array->width = extent.width;
    array->height = extent.height ? extent.height : 1;
    array->depth = extent.depth ? extent.depth : 1;
    // Rows are packed without padding. A 100 x 50 float4 array has 16-byte elements, a pitch of
    // 1600 and a slice pitch of 80000, which is also its total size.
    array->elementBytes = size_t(channels) * size_t(componentBytes);
    array->pitch = array->width * array->elementBytes;
    array->slicePitch = array->pitch * array->height;
    array->bytes = array->slicePitch * array->depth;
    void *storage = nullptr;
    const cudaError_t error = allocateArrayStorage(&storage, array->bytes);
    if (error != cudaSuccess) {
        // The array is not registered yet, so deleting the record undoes everything.
        delete array;
        return setError(error);
    }
    array->data = static_cast<unsigned char *>(storage);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Registered only when all fields and the storage are set, so another thread cannot look
        // up a half-built array.
        g_arrays.insert(array);
    }
    countObject(Counter::Arrays, 1);
    *out = array;
    arrayContentsChanged();
    return cudaSuccess;
}

cudaError_t cudaMallocArray(cudaArray_t *array, const cudaChannelFormatDesc *desc, size_t width,
                            size_t height, unsigned int flags)
{
    return allocateArray(array, desc, make_cudaExtent(width, height, 0), flags);
}

cudaError_t cudaMalloc3DArray(cudaArray_t *array, const cudaChannelFormatDesc *desc,
                              cudaExtent extent, unsigned int flags)
{
    return allocateArray(array, desc, extent, flags);
}

// Freeing null succeeds. A handle that is not registered, such as one already freed, is refused
// before anything is touched.
cudaError_t cudaFreeArray(cudaArray_t array)
{
    if (!array)
        return cudaSuccess;
    if (!findArray(array))
        return setError(cudaErrorInvalidResourceHandle);
    synchronizeDevice(); // as CUDA's: no queued work still uses it
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Taken out of the set before its storage goes, so no later lookup returns an array whose
        // memory has been released.
        g_arrays.erase(array);
    }
    // Must come before the delete, since it still reads data and bytes from the record.
    freeArrayStorage(array->data, array->bytes);
    delete array;
    countObject(Counter::Arrays, -1);
    arrayContentsChanged();
    return cudaSuccess;
}

cudaError_t cudaGetChannelDesc(cudaChannelFormatDesc *desc, cudaArray_const_t array)
{
    // A null array is simply not found. When both arguments are bad, the missing output pointer
    // decides the error code.
    const cudaArray *a = findArray(array);
    if (!desc || !a)
        return setError(!desc ? cudaErrorInvalidValue : cudaErrorInvalidResourceHandle);
    *desc = a->desc;
    return cudaSuccess;
}

// Each output is optional and skipped when null. The extent is the one passed at allocation, so a
// 2D array reports depth 0.
cudaError_t cudaArrayGetInfo(cudaChannelFormatDesc *desc, cudaExtent *extent, unsigned int *flags,
                             cudaArray_t array)
{
    const cudaArray *a = findArray(array);
    if (!a)
        return setError(cudaErrorInvalidResourceHandle);
    if (desc)
        *desc = a->desc;
    if (extent)
        *extent = a->extent;
    if (flags)
        *flags = a->flags;
    return cudaSuccess;
}

// Checks the sampling settings, resolves the resource into a TextureData, derives the sampling
// fields and registers the object last. *pTexObject is written only on success. The texels are
// referenced, not copied, so the array or memory must outlive the texture object.
cudaError_t cudaCreateTextureObject(cudaTextureObject_t *pTexObject, const cudaResourceDesc *pResDesc,
                                    const cudaTextureDesc *pTexDesc,
                                    const cudaResourceViewDesc *pResViewDesc)
{
    purgeRetiredTextures();
    if (!pTexObject || !pResDesc || !pTexDesc)
        return setError(cudaErrorInvalidValue);
    // A view is tolerated only when it asks for no reinterpretation; its other fields are not
    // looked at.
    if (pResViewDesc && pResViewDesc->format != cudaResViewFormatNone)
        return setError(cudaErrorNotSupported);
    const cudaTextureDesc &td = *pTexDesc;
    // All three axes are checked even for a 1D or 2D resource, so unused entries need a valid mode
    // too. Zeroed ones count as wrap.
    for (int i = 0; i < 3; ++i)
        if (!validAddressMode(td.addressMode[i]))
            return setError(cudaErrorInvalidValue);
    if (td.filterMode != cudaFilterModePoint && td.filterMode != cudaFilterModeLinear)
        return setError(cudaErrorInvalidValue);
    if (td.readMode != cudaReadModeElementType && td.readMode != cudaReadModeNormalizedFloat)
        return setError(cudaErrorInvalidValue);

    detail::TextureData t{};
    cudaChannelFormatDesc format{};
    switch (pResDesc->resType) {
    case cudaResourceTypeArray: {
        const cudaArray *a = findArray(pResDesc->res.array.array);
        if (!a)
            return setError(cudaErrorInvalidResourceHandle);
        format = a->desc;
        t.data = a->data;
        t.pitch = a->pitch;
        t.slicePitch = a->slicePitch;
        t.size[0] = int(a->width);
        t.size[1] = int(a->height);
        t.size[2] = int(a->depth);
        t.elements = a->width * a->height * a->depth;
        break;
    }
    case cudaResourceTypeLinear: {
        const auto &r = pResDesc->res.linear;
        format = r.desc;
        int channels = 0, componentBytes = 0;
        if (!channelLayout(format, &channels, &componentBytes))
            return setError(cudaErrorInvalidChannelDescriptor);
        if (!r.devPtr || !isDeviceRange(r.devPtr, r.sizeInBytes))
            return setError(cudaErrorInvalidValue);
        t.data = static_cast<const unsigned char *>(r.devPtr);
        // The division drops an incomplete last element: 1030 bytes of float4 give 64 elements.
        t.elements = r.sizeInBytes / (size_t(channels) * componentBytes);
        t.pitch = r.sizeInBytes;
        t.slicePitch = r.sizeInBytes;
        // The size is held as an int and is capped there; elements keeps the full count.
        t.size[0] = int(std::min<size_t>(t.elements, size_t(std::numeric_limits<int>::max())));
        t.size[1] = t.size[2] = 1;
        break;
    }
    case cudaResourceTypePitch2D: {
        const auto &r = pResDesc->res.pitch2D;
        format = r.desc;
        int channels = 0, componentBytes = 0;
        if (!channelLayout(format, &channels, &componentBytes))
            return setError(cudaErrorInvalidChannelDescriptor);
        const size_t rowBytes = r.width * size_t(channels) * componentBytes;
        // The zero height test must precede the range test, which computes height - 1. The last
        // row needs only its used bytes: 100 floats by 4 rows at pitch 512 need 3 * 512 + 400 =
        // 1936 bytes.
        if (!r.devPtr || r.width == 0 || r.height == 0 || r.pitchInBytes < rowBytes ||
            r.pitchInBytes % 32 != 0 || r.width > 131072 || r.height > 65536 ||
            !isDeviceRange(r.devPtr, (r.height - 1) * r.pitchInBytes + rowBytes))
            return setError(cudaErrorInvalidValue);
        t.data = static_cast<const unsigned char *>(r.devPtr);
        t.pitch = r.pitchInBytes;
        t.slicePitch = r.pitchInBytes * r.height;
        t.size[0] = int(r.width);
        t.size[1] = int(r.height);
        t.size[2] = 1;
        t.elements = r.width * r.height;
        break;
    }
    default:
        return setError(cudaErrorNotSupported);
    }
    // Done for all resource kinds here, because the array case sets only the format and the other
    // two keep their results local.
    int channels = 0, componentBytes = 0;
    if (!channelLayout(format, &channels, &componentBytes))
        return setError(cudaErrorInvalidChannelDescriptor);
    const bool isFloat = format.f == cudaChannelFormatKindFloat;
    // Normalised reading exists for 8 and 16 bit integers only.
    if (td.readMode == cudaReadModeNormalizedFloat && (isFloat || componentBytes == 4))
        return setError(cudaErrorInvalidNormSetting);
    // Linear filtering needs float values to blend: uchar4 passes when read as normalised float
    // and fails when read as element type.
    if (td.filterMode == cudaFilterModeLinear && !isFloat && td.readMode != cudaReadModeNormalizedFloat)
        return setError(cudaErrorInvalidFilterSetting);

    t.channels = channels;
    t.componentBytes = componentBytes;
    t.kind = format.f;
    t.elementBytes = channels * componentBytes;
    for (int i = 0; i < 3; ++i) {
        t.address[i] = td.addressMode[i];
        t.fsize[i] = float(t.size[i]);
    }
    t.filter = td.filterMode;
    t.readMode = td.readMode;
    t.normalized = td.normalizedCoords ? 1 : 0;
    bool allClamp = true;
    for (int i = 0; i < 3; ++i) {
        // For a width of 256, clampMax is 255, the last texel index, and scale is 256 with
        // normalised coordinates or 1 without.
        t.clampMax[i] = float(t.size[i] - 1);
        t.scale[i] = t.normalized ? t.fsize[i] : 1.0f;
        allClamp = allClamp && td.addressMode[i] == cudaAddressModeClamp;
    }
    t.fastPath = detail::FastNone;
    const bool linear = td.filterMode == cudaFilterModeLinear;
    // The short cuts cover float arrays and pitched memory with one or four channels and clamping
    // on all three axes. Wrap on an unused third axis, or two channels, leaves FastNone. Only the
    // point variants are split by normalised coordinates.
    if (isFloat && allClamp && pResDesc->resType != cudaResourceTypeLinear) {
        if (channels == 1)
            t.fastPath = linear ? detail::FastLinear1
                                : (t.normalized ? detail::FastPoint1Normalized : detail::FastPoint1);
        else if (channels == 4)
            t.fastPath = linear ? detail::FastLinear4
                                : (t.normalized ? detail::FastPoint4Normalized : detail::FastPoint4);
    }
    for (int i = 0; i < 4; ++i)
        t.border[i] = td.borderColor[i];

    auto *object = new TextureObject{t, *pResDesc, td};
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_textures.insert(object);
    }
    countObject(Counter::Textures, 1);
    *pTexObject = static_cast<cudaTextureObject_t>(reinterpret_cast<uintptr_t>(&object->data));
    return cudaSuccess;
}

// The handle becomes invalid at once, but the object lives on until the work queued so far has
// passed, because that work may still sample through it. Destroying handle 0 succeeds.
cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texObject)
{
    if (texObject == 0)
        return cudaSuccess;
    TextureObject *object = findTexture(texObject);
    if (!object)
        return setError(cudaErrorInvalidResourceHandle);
    std::vector<StreamPoint> points = currentPoints();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Both lists change under one lock, so no other thread can find the object in both or in
        // neither.
        g_textures.erase(object);
        g_retired.push_back(Retired{object, std::move(points)});
    }
    countObject(Counter::Textures, -1);
    countObject(Counter::RetiredTextures, 1);
    // If nothing is pending, this already frees the object just retired.
    purgeRetiredTextures();
    return cudaSuccess;
}

// Returns the resource description given at creation, including its array handle or device
// pointer. A missing output is reported ahead of a bad handle.
cudaError_t cudaGetTextureObjectResourceDesc(cudaResourceDesc *pResDesc, cudaTextureObject_t texObject)
{
    const TextureObject *object = findTexture(texObject);
    if (!pResDesc || !object)
        return setError(!pResDesc ? cudaErrorInvalidValue : cudaErrorInvalidResourceHandle);
    *pResDesc = object->resource;
    return cudaSuccess;
}

// Returns the caller's settings rather than the derived ones: a normalizedCoords of 5 comes back
// as 5, although sampling data stores 1.
cudaError_t cudaGetTextureObjectTextureDesc(cudaTextureDesc *pTexDesc, cudaTextureObject_t texObject)
{
    const TextureObject *object = findTexture(texObject);
    if (!pTexDesc || !object)
        return setError(!pTexDesc ? cudaErrorInvalidValue : cudaErrorInvalidResourceHandle);
    *pTexDesc = object->texture;
    return cudaSuccess;
}
