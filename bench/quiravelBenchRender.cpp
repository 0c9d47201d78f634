// quiravel-bench-render: the CUDA ray caster alone, from the command line, so that it can be
// run side by side with other renderers on the same volume, camera and lookup table.
//
//   quiravel-bench-render [--volume FILE | --generate waves|sphere] [--size N|WxHxD]
//                         [--camera home | --modelview m00,m01,...,m33]
//                         [--lut FILE | --ramp through|linear|opaque] [--scale S] [--bias B]
//                         [--image WxH] [--frames N] [--warmup N] [--threads N] [--plain]
//                         [--png FILE]
//
// - A volume file holds W x H x D 32-bit floats, x fastest (its size from --size).
// - The camera is the viewer's: perspective(45, image aspect, 0.125, 128) times the
//   model-view, which is the home view (eye at (0, 0, 2 sqrt 3), the volume fitted into a
//   cube of side 2) or the given matrix, row-major.
// - A lookup-table file has one entry per line, "r g b a" (lines starting with # skipped).
//   Named ramps over 512 entries: "through" (alpha up to 0.01: rays run through the box),
//   "linear" (alpha = the entry's position), "opaque" (alpha 1).
// - --threads sets QUIRAVEL_CUDA_THREADS (the runtime's compute threads), --plain sets
//   QUIRAVEL_RAYCAST_SIMD=0 (one pixel per kernel thread, no block path).
//
// Prints the milliseconds per frame (median and 90th percentile of --frames renders, each
// to completion), the samples per second (samples counted once on the host by the kernel's
// own per-pixel functions) and the thread count; --png writes the last image, top row first.

#include "render/quiravelCudaRendererBlock.h"
#include "render/quiravelCudaRendererContext.h"
#include "render/quiravelCudaRendererDevice.h"
#include "quiravelCommandLine.h"

#include <cuda_runtime.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QMatrix4x4>
#include <QRegularExpression>
#include <QStringList>
#include <QTextStream>
#include <QVector3D>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Renders one volume over and over with the CUDA ray caster and reports the time per frame and the
// sample throughput. The command line becomes one Options value, from which the volume, the lookup
// table and the camera matrix are built on the host. main copies the volume into a CUDA array,
// gives matrix, box, scale and table to a renderer context and times renders into one device
// buffer. The samples are counted after the timed loop from the same context, so the counting
// threads take no time from the renders. Parsing has to come first, because some options are
// passed on as environment variables.
struct Options {
    QString volumeFile;
    QString generate = "waves";
    unsigned int w = 256, h = 256, d = 256;
    bool homeView = true;
    QMatrix4x4 modelView;
    QString lutFile;
    QString ramp = "through";
    double scale = 1.0, bias = 0.0;
    unsigned int imageWidth = 512, imageHeight = 512;
    int frames = 30, warmup = 3;
    QString png;
};

// Ends the process with status 2. Being noreturn lets callers use it in a branch that sets no
// value, as loadTable does for an unknown ramp, where alpha would otherwise be read unset.
[[noreturn]] void fail(const QString &message)
{
    std::fprintf(stderr, "quiravel-bench-render: %s\n", qPrintable(message));
    std::exit(2);
}

// Reads "256" or "256x128x64" into the n values of a. A single number fills all of them, so "512"
// with n = 2 gives 512 x 512. Any part count other than 1 or n is refused, as are zero, negative
// and empty parts. On false, a may be partly written and must not be used.
bool parseSize(const QString &text, unsigned int *a, int n)
{
    const QStringList parts = text.split('x');
    if (parts.size() != 1 && parts.size() != n)
        return false;
    for (int i = 0; i < n; ++i) {
        bool ok = false;
        const uint v = parts[parts.size() == 1 ? 0 : i].toUInt(&ok);
        if (!ok || v == 0)
            return false;
        a[i] = v;
    }
    return true;
}

// Starts from the defaults in Options and overwrites them one option at a time. A file and a named
// source go to separate fields, and the file wins in loadVolume and loadTable whatever the order
// on the command line. The names for --generate and --ramp are checked there too, not here.
Options parse(const QStringList &args)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The CUDA ray caster alone: renders one volume with one camera and lookup table and prints the\n"
        "milliseconds per frame (median, 90th percentile), the samples per second and the thread count."));
    parser.addOptions({
        {"volume", "W x H x D 32-bit floats, x fastest (size from --size).", "FILE"},
        {"generate", "Generated volume instead: waves or sphere (default waves).", "NAME"},
        {"size", "Volume size (default 256).", "N|WxHxD"},
        {"camera", "The viewer's home view (the default).", "home"},
        {"modelview", "Model-view matrix instead, 16 comma-separated numbers, row-major.", "m00,...,m33"},
        {"lut", "Lookup table, one \"r g b a\" entry per line (# comments).", "FILE"},
        {"ramp", "Named table instead: through, linear or opaque (default through).", "NAME"},
        {"scale", "Scale of the voxel values (default 1).", "S"},
        {"bias", "Bias of the voxel values (default 0).", "B"},
        {"image", "Image size (default 512x512).", "WxH"},
        {"frames", "Timed renders (default 30).", "N"},
        {"warmup", "Renders before the timed ones (default 3).", "N"},
        {"threads", "Compute threads (sets QUIRAVEL_CUDA_THREADS).", "N"},
        {"plain", "One pixel per kernel thread (sets QUIRAVEL_RAYCAST_SIMD=0)."},
        {"png", "Writes the last image, top row first.", "FILE"},
    });
    quiravelCommandLine commandLine(parser);
    commandLine.read(args);

    Options o;
    // The options in the order given, so that a later one overrides an earlier one as written.
    QHash<QString, int> seen;
    for (const QString &name : parser.optionNames()) {
        const QString a = "--" + name;
        // optionNames() lists a name once per occurrence and values() holds all its values, so
        // seen pairs the two up. With --size 64 --size 128, index 0 gives 64, then index 1 gives
        // 128, which stays. --plain has no values, and value() then returns an empty string.
        const QString v = parser.values(name).value(seen[name]++);
        // Converts v only when a numeric option calls it, so file names and ramp names never reach
        // the check. The int casts at --frames and --warmup cut fractions: 2.7 becomes 2.
        auto number = [&] {
            bool ok = false;
            const double x = v.toDouble(&ok);
            if (!ok)
                commandLine.fail(a + ": not a number: " + v);
            return x;
        };
        if (name == "volume")
            o.volumeFile = v;
        else if (name == "generate")
            o.generate = v;
        else if (name == "size") {
            unsigned int s[3];
            if (!parseSize(v, s, 3))
                commandLine.fail("--size wants N or WxHxD");
            o.w = s[0], o.h = s[1], o.d = s[2];
        } else if (name == "camera") {
            if (v != "home")
                commandLine.fail("--camera knows only home (or use --modelview)");
            o.homeView = true;
        } else if (name == "modelview") {
            const QStringList parts = v.split(',');
            float m[16];
            bool ok = parts.size() == 16;
            // ok starts false on a wrong part count and turns false at the first bad number, so
            // parts[k] is never read out of range.
            for (int k = 0; ok && k < 16; ++k)
                m[k] = parts[k].toFloat(&ok);
            if (!ok)
                commandLine.fail("--modelview wants 16 comma-separated numbers, row-major");
            o.modelView = QMatrix4x4(m);
            // The flag alone decides which camera is used: a later --camera home sets it back, and
            // the matrix stored here is then ignored.
            o.homeView = false;
        } else if (name == "lut")
            o.lutFile = v;
        else if (name == "ramp")
            o.ramp = v;
        else if (name == "scale")
            o.scale = number();
        else if (name == "bias")
            o.bias = number();
        else if (name == "image") {
            unsigned int s[2];
            if (!parseSize(v, s, 2))
                commandLine.fail("--image wants WxH");
            o.imageWidth = s[0], o.imageHeight = s[1];
        } else if (name == "frames")
            o.frames = std::max(1, int(number()));
        else if (name == "warmup")
            o.warmup = std::max(0, int(number()));
        else if (name == "threads")
            qputenv("QUIRAVEL_CUDA_THREADS", v.toLatin1());
        else if (name == "plain")
            qputenv("QUIRAVEL_RAYCAST_SIMD", "0");
        else if (name == "png")
            o.png = v;
    }
    return o;
}

std::vector<float> loadVolume(const Options &o)
{
    // Widening the first factor makes the whole product size_t. The default 256^3 is 16,777,216
    // floats, or 67,108,864 bytes.
    const size_t n = size_t(o.w) * o.h * o.d;
    std::vector<float> v(n);
    if (!o.volumeFile.isEmpty()) {
        QFile file(o.volumeFile);
        // Exactly n * 4 bytes must be there. A shorter file ends the program, while bytes after
        // them are not read, so a --size smaller than the file's real size goes unnoticed.
        if (!file.open(QIODevice::ReadOnly) || file.read(reinterpret_cast<char *>(v.data()), qint64(n * 4)) != qint64(n * 4))
            fail("cannot read " + QString::number(n) + " floats from " + o.volumeFile);
        return v;
    }
    const float cx = 0.5f * o.w, cy = 0.5f * o.h, cz = 0.5f * o.d;
    // The smallest half-edge, so that the sphere fits into a box of unequal sides: 256 x 128 x 64
    // gives a radius of 32.
    const float radius = std::min({cx, cy, cz});
    for (unsigned int z = 0; z < o.d; ++z)
        for (unsigned int y = 0; y < o.h; ++y)
            for (unsigned int x = 0; x < o.w; ++x) {
                float f;
                if (o.generate == "sphere") {
                    const float r = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz));
                    // 1 at the centre, falling linearly to 0 at the radius and clamped beyond it.
                    // In a 256^3 volume the centre is 128, so voxel (128, 128, 128) gets 1, (64,
                    // 128, 128) gets 0.5 and the corners 0.
                    f = std::max(0.0f, 1.0f - r / radius);
                } else if (o.generate == "waves") {
                    // The product of the three waves lies in -1 to 1, so the value stays in 0 to
                    // 1, the same range as the sphere's.
                    f = 0.5f + 0.5f * std::sin(0.061f * x + 0.3f) * std::sin(0.047f * y) * std::cos(0.053f * z - 0.2f);
                } else {
                    fail("--generate knows waves and sphere");
                }
                // x runs fastest, then y, then z, the same layout as a volume file and the one the
                // pitched copy in main relies on.
                v[(size_t(z) * o.h + y) * o.w + x] = f;
            }
    return v;
}

// Returns the entries in file order, or 512 generated ones. The table is never empty, and a file
// may have any other number of entries, as main passes the size along with the data.
std::vector<float4> loadTable(const Options &o)
{
    std::vector<float4> table;
    if (!o.lutFile.isEmpty()) {
        QFile file(o.lutFile);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            fail("cannot open " + o.lutFile);
        QTextStream in(&file);
        while (!in.atEnd()) {
            const QString line = in.readLine().trimmed();
            if (line.isEmpty() || line.startsWith('#'))
                continue;
            const QStringList p = line.split(QRegularExpression("\\s+"));
            // A line needs exactly four numbers, so a comment after the values on the same line
            // makes it fail instead of being skipped.
            bool ok = p.size() == 4;
            float c[4] = {};
            for (int k = 0; ok && k < 4; ++k)
                c[k] = p[k].toFloat(&ok);
            if (!ok)
                fail("bad lookup-table line: " + line);
            table.push_back(make_float4(c[0], c[1], c[2], c[3]));
        }
        if (table.empty())
            fail("no entries in " + o.lutFile);
        return table;
    }
    table.resize(512);
    for (int i = 0; i < 512; ++i) {
        // Divided by 511, not 512, so that the first entry is exactly 0 and the last exactly 1.
        const float f = i / 511.0f;
        float alpha;
        // The ramps share their colours and differ only in alpha, which decides how soon a ray can
        // become opaque. At the last entry "through" has 0.01 and the other two have 1.
        if (o.ramp == "through")
            alpha = 0.01f * f;
        else if (o.ramp == "linear")
            alpha = f;
        else if (o.ramp == "opaque")
            alpha = 1.0f;
        else
            fail("--ramp knows through, linear and opaque");
        table[i] = make_float4(f, 1.0f - f, 0.5f + 0.5f * f, alpha);
    }
    return table;
}

// Maps voxel coordinates to clip space. The given model-view replaces both the view and the fit,
// so it must start from voxel coordinates as well. main passes the inverse to the renderer.
QMatrix4x4 viewProjection(const Options &o)
{
    QMatrix4x4 projection;
    projection.perspective(45.0f, float(o.imageWidth) / float(o.imageHeight), 0.125f, 128.0f);
    if (!o.homeView)
        return projection * o.modelView;
    QMatrix4x4 view, fit;
    view.lookAt(QVector3D(0, 0, 2.0f * std::sqrt(3.0f)), QVector3D(0, 0, 0), QVector3D(0, 1, 0));
    const float m = float(std::max({o.w, o.h, o.d}));
    // Qt multiplies on the right, so the translation written second acts first: the volume is
    // centred, then scaled by its longest edge. For 256 x 128 x 64 the corner (256, 128, 64) goes
    // to (128, 64, 32) and then to (1, 0.5, 0.25), which keeps the proportions.
    fit.scale(1.0f / (m * 0.5f));
    fit.translate(-0.5f * o.w, -0.5f * o.h, -0.5f * o.d);
    return projection * view * fit;
}

// The samples of one frame, by the kernel's per-pixel functions on the host's threads.
double countSamples(const quiravelCudaRendererContext &context, const Options &o)
{
    // Filled from the context and not from the options, so that the counted rays use the matrix,
    // box, scale and bias set for the renders.
    quiravelCudaRendererConstants c;
    std::copy(context.afInverseMatrix, context.afInverseMatrix + 16, c.afInverseMatrix);
    c.vMinimum = context.vfBoundingBoxMinimum;
    c.vMaximum = context.vfBoundingBoxMaximum;
    c.fScale = context.fScale;
    c.fBias = context.fBias;
    std::atomic<unsigned int> nextRow{0};
    std::atomic<unsigned long long> total{0};
    std::vector<std::thread> team;
    // hardware_concurrency() may return 0 when the number is unknown; at least one thread must run
    // or the count would be 0.
    for (unsigned int t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
        team.emplace_back([&] {
            unsigned long long local = 0;
            // Each thread claims the next unclaimed row, which evens out rows of very different
            // cost. The fetch and increment is atomic, so no row is counted twice, and a thread
            // stops at the first number past the last row.
            for (unsigned int y; (y = nextRow++) < o.imageHeight;)
                for (unsigned int x = 0; x < o.imageWidth; ++x) {
                    quiravelCudaRendererRay ray;
                    // A pixel whose setup returns false adds no samples.
                    if (!rayCastSetup(c, x, y, o.imageWidth, o.imageHeight, &ray))
                        continue;
                    unsigned int steps = 0;
                    rayCastMarch(c, context.texRegionVolume, context.texTransferFunction, ray, &steps);
                    local += steps;
                }
            // Added once per thread, so the threads do not contend for the shared total at every
            // pixel.
            total += local;
        });
    for (auto &t : team)
        t.join();
    return double(total.load());
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(std::ceil(p * double(v.size())) - 1));
    return v[i];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const Options o = parse(app.arguments());
    const std::vector<float> volume = loadVolume(o);
    const std::vector<float4> table = loadTable(o);

    cudaArray_t array = nullptr;
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
    if (cudaMalloc3DArray(&array, &desc, make_cudaExtent(o.w, o.h, o.d)) != cudaSuccess)
        fail("cannot allocate the volume");
    cudaMemcpy3DParms copy = {};
    // The pitch is given in bytes, while the copy's extent counts elements because a CUDA array
    // takes part. The const_cast is only for the parameter type, as the host memory is the source.
    copy.srcPtr = make_cudaPitchedPtr(const_cast<float *>(volume.data()), size_t(o.w) * 4, o.w, o.h);
    copy.dstArray = array;
    copy.extent = make_cudaExtent(o.w, o.h, o.d);
    copy.kind = cudaMemcpyHostToDevice;
    cudaMemcpy3D(&copy);

    quiravelCudaRendererContext *context = rendererCreate();
    rendererSetInverseMatrix(context, viewProjection(o).inverted());
    // The box is in voxel coordinates, the same space that viewProjection starts from. Changing
    // one without the other would move the volume out of the camera's view.
    rendererSetBoundingBox(context, QVector3D(0, 0, 0), QVector3D(o.w, o.h, o.d));
    rendererSetScaleBias(context, o.scale, o.bias);
    if (rendererSetTransferFunction(context, table.data(), int(table.size()), 1) != cudaSuccess)
        fail("cannot upload the lookup table");

    const size_t pixels = size_t(o.imageWidth) * o.imageHeight;
    unsigned int *image = nullptr;
    cudaMalloc(&image, pixels * 4);
    cudaStream_t stream = nullptr;
    cudaStreamCreate(&stream);

    std::vector<double> ms;
    // With the defaults this makes 33 renders, of which the last 30 are kept, so ms ends up with
    // exactly o.frames values.
    for (int f = 0; f < o.warmup + o.frames; ++f) {
        const auto start = std::chrono::steady_clock::now();
        const cudaError_t status = rendererRenderBuffer(context, array, image, o.imageWidth, o.imageHeight, stream);
        // The wait belongs inside the timed span: work queued on a stream may still be running
        // when the call returns, and the clock would then show only the time to submit it.
        cudaStreamSynchronize(stream);
        const auto end = std::chrono::steady_clock::now();
        if (status != cudaSuccess)
            fail(QString("render failed: ") + cudaGetErrorString(status));
        if (f >= o.warmup)
            ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }

    cudaDeviceProp properties = {};
    cudaGetDeviceProperties(&properties, 0);
#if defined(QUIRAVEL_CPU_CUDA)
    // Asks for the block function with the context's own textures, so the printed path depends on
    // this volume and table, not just on the build.
    const char *path = rendererBlockFunction(context->texRegionVolume, context->texTransferFunction)
                           ? "8-wide blocks (AVX2)"
                           : "one pixel per thread";
#else
    const char *path = "CUDA device";
#endif
    const double samples = countSamples(*context, o);
    const double median = percentile(ms, 0.5), p90 = percentile(ms, 0.9);
    std::printf("volume %ux%ux%u (%s), image %ux%u, %s, lookup table %s (%zu entries), scale %g, bias %g\n",
                o.w, o.h, o.d, o.volumeFile.isEmpty() ? qPrintable(o.generate) : qPrintable(o.volumeFile),
                o.imageWidth, o.imageHeight, o.homeView ? "home view" : "given model-view",
                o.lutFile.isEmpty() ? qPrintable(o.ramp) : qPrintable(o.lutFile), table.size(), o.scale, o.bias);
    std::printf("threads %d, %s\n", properties.multiProcessorCount, path);
    std::printf("ms per frame: median %.2f, p90 %.2f (%d frames; %.1f frames per second at the median)\n", median,
                p90, o.frames, 1000.0 / median);
    // The median is in ms, so samples / (median * 1e-3) / 1e9 shortens to the factor 1e-6: 10
    // million samples in 5 ms are 2 G per second.
    std::printf("samples per frame %.1f M, samples per second %.3f G (at the median)\n", samples * 1e-6,
                samples / median * 1e-6);

    if (!o.png.isEmpty()) {
        std::vector<unsigned int> host(pixels);
        cudaMemcpy(host.data(), image, pixels * 4, cudaMemcpyDeviceToHost);
        // QImage uses the memory of host without copying it, so host must outlive picture.
        const QImage picture(reinterpret_cast<const uchar *>(host.data()), int(o.imageWidth), int(o.imageHeight),
                             QImage::Format_ARGB32);
        // The renderer's first row is the bottom of the picture, while QImage's is the top, hence
        // the vertical flip.
        if (!picture.mirrored().save(o.png))
            fail("cannot write " + o.png);
        std::printf("wrote %s\n", qPrintable(o.png));
    }
    cudaFree(image);
    cudaStreamDestroy(stream);
    rendererDestroy(context);
    cudaFreeArray(array);
    return 0;
}
