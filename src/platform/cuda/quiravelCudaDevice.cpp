#include "cuda_runtime.h"

#include <QByteArray>
#include <QtGlobal>

cudaError_t cudaGetDeviceCount(int *count)
{
    if (!count)
        return cudaErrorNoDevice;
    bool bOk = false;
    const int iForced = qEnvironmentVariableIntValue("QUIRAVEL_CUDA_DEVICES", &bOk);
    const int iDevices = bOk ? qMax(0, iForced) : 1;
    if (iDevices == 0)
        return cudaErrorNoDevice; // the count is left untouched, as CUDA does
    *count = iDevices;
    return cudaSuccess;
}
