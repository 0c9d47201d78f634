#pragma once

#include "data/quiravelVdbReader.h"

#include <QString>
#include <QStringList>

// How run folders of OpenVDB frames become runs, from the project settings' "Vdb..." entries:
// the grid to read, the time of frame number f (f x timePerFrame), a fixed box instead of the
// union of the frames' active voxels, and the render values a cache description would give.
struct quiravelVdbSettings
{
    QString gridName = QStringLiteral("density");
    // The generator's time per frame of cache runs.
    int32_t timePerFrame = 250;
    // Empty: the union of the active boxes of every frame of every run.
    quiravelVdbBox box;
    double densityScale = 1.0;
    double opacityInputBias = 0.0;
};

// The values of a project settings file.
class quiravelSimulationSettings
{
public:
    const QString &projectName() const { return m_strProjectName; }
    void setProjectName(const QString &str) { m_strProjectName = str; }
    const QString &projectPath() const { return m_strProjectPath; }
    void setProjectPath(const QString &str) { m_strProjectPath = str; }
    int samples() const { return m_iSamples; }
    void setSamples(int i) { m_iSamples = i; }
    int numberOfFrames() const { return m_iNumberOfFrames; }
    void setNumberOfFrames(int i) { m_iNumberOfFrames = i; }
    bool imageView() const { return m_bImageView; }
    void setImageView(bool b) { m_bImageView = b; }
    bool perspectiveCamera() const { return m_bPerspectiveCamera; }
    void setPerspectiveCamera(bool b) { m_bPerspectiveCamera = b; }
    bool viewCubeCamera() const { return m_bViewCubeCamera; }
    void setViewCubeCamera(bool b) { m_bViewCubeCamera = b; }
    const QString &customCamera() const { return m_strCustomCamera; }
    void setCustomCamera(const QString &str) { m_strCustomCamera = str; }
    int rotationCamera() const { return m_iRotationCamera; }
    void setRotationCamera(int i) { m_iRotationCamera = i; }
    const QStringList &sampledValuesNameRange() const { return m_listSampledValuesNameRange; }
    void setSampledValuesNameRange(const QStringList &list) { m_listSampledValuesNameRange = list; }
    int rotationSteps() const { return m_iRotationSteps; }
    void setRotationSteps(int i) { m_iRotationSteps = i; }
    const QString &cacheDescriptionPath() const { return m_strCacheDescriptionPath; }
    void setCacheDescriptionPath(const QString &str) { m_strCacheDescriptionPath = str; }
    const quiravelVdbSettings &vdbSettings() const { return m_vdbSettings; }
    void setVdbSettings(const quiravelVdbSettings &settings) { m_vdbSettings = settings; }
    // "DataFolder": where the runs to load lie, when not in the project folder itself.
    const QString &dataFolder() const { return m_strDataFolder; }
    void setDataFolder(const QString &str) { m_strDataFolder = str; }
    // The folder a load of this project reads: "DataFolder" (relative to the project folder when
    // not absolute), else the project folder.
    QString dataPath() const;

    // Derives the rotation steps from the rotation camera's angle; other angles keep the value.
    void computeRotationSteps();

private:
    QString m_strProjectName;
    QString m_strProjectPath;
    int m_iSamples = 0;
    int m_iNumberOfFrames = 0;
    bool m_bImageView = false;
    bool m_bPerspectiveCamera = false;
    bool m_bViewCubeCamera = false;
    QString m_strCustomCamera;
    int m_iRotationCamera = 0;
    QStringList m_listSampledValuesNameRange;
    int m_iRotationSteps = 0;
    QString m_strCacheDescriptionPath;
    quiravelVdbSettings m_vdbSettings;
    QString m_strDataFolder;
};

// Smallest n with n * angle >= 360, minus one, for 11 <= angle <= 189; -1 otherwise.
int rotationStepsForAngle(int iAngle);
