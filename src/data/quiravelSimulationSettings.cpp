/*
 * Computes values derived from stored settings: the camera's rotation steps and the folder a load
 * reads.
 */
#include "quiravelSimulationSettings.h"

#include <QDir>

int rotationStepsForAngle(int iAngle)
{
    if (iAngle < 11 || iAngle > 189)
        return -1;
    int n = 0;
    for (int iSum = 0; iSum < 360; iSum += iAngle)
        ++n;
    // For 90 the sums 0, 90, 180 and 270 count 4, so 3 is returned.
    return n - 1;
}

void quiravelSimulationSettings::computeRotationSteps()
{
    const int iSteps = rotationStepsForAngle(m_iRotationCamera);
    if (iSteps >= 0)
        m_iRotationSteps = iSteps;
}

QString quiravelSimulationSettings::dataPath() const
{
    const QString strFolder = m_strDataFolder.trimmed();
    if (strFolder.isEmpty())
        return m_strProjectPath;
    return QDir::cleanPath(QDir(m_strProjectPath).absoluteFilePath(strFolder));
}
