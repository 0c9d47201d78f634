// libFuzzer entry: every input is a cache data file walked the way the data model walks it.
#include "data/quiravelDataFile.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

const QString &inputPath()
{
    static const QString sPath = QStringLiteral("/dev/shm/quiravel-fuzz-%1.mc").arg(::getpid());
    return sPath;
}

const char kUsage[] = "Usage: %s [libFuzzer flags] [CORPUS_DIR...]\n"
                       "Fuzzes the cache reader: every input is a cache data file.\n"
                       "\n"
                       "Options:\n"
                       "  -h, --help  Displays this help; -help=1 lists libFuzzer's flags (-name=value).\n";

} // namespace

// libFuzzer reads its own flags ("-name=value") afterwards; a double-dash word is none of them.
extern "C" int LLVMFuzzerInitialize(int *pArgc, char ***pArgv)
{
    char **argv = *pArgv;
    for (int i = 1; i < *pArgc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument == "-h" || argument == "--help") {
            std::printf(kUsage, argv[0]);
            std::exit(0);
        }
    }
    for (int i = 1; i < *pArgc; ++i) {
        if (QByteArray(argv[i]).startsWith("--")) {
            std::fprintf(stderr, "Unknown option '%s'.\n\n", argv[i]);
            std::fprintf(stderr, kUsage, argv[0]);
            std::exit(2);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t iSize)
{
    static const bool bInstalled = (qInstallMessageHandler(quiet), true);
    (void)bInstalled;
    {
        QFile file(inputPath());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(reinterpret_cast<const char *>(pData), static_cast<qint64>(iSize));
    }
    quiravelDataFile reader(inputPath());
    if (!reader.open())
        return 0;
    // Exactly the expected element count, so any over-long read shows up under the sanitizer.
    std::vector<float> buffer(64);
    for (int f = 0; f < 256 && reader.nextFrame(); ++f) {
        for (int c = 0; c < 64 && reader.nextChannel(); ++c) {
            if (!reader.readChannel(buffer.data(), buffer.size()) && reader.dataBytes() <= 64 * sizeof(float))
                reader.readData(buffer.data(), reader.dataBytes());
        }
    }
    return 0;
}
