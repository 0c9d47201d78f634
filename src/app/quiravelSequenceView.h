#pragma once

#include <QString>
#include <QWidget>

// The list of loaded runs.
class quiravelSequenceView : public QWidget
{
    Q_OBJECT

public:
    explicit quiravelSequenceView(QWidget *pParent = nullptr) : QWidget(pParent) {}

    // True when every run folder 0 .. samples - 1 exists in the project; warns once otherwise.
    static bool checkVolumeFolders(QWidget *pParent, const QString &strProjectPath, int iSamples);
};

// The run numbers below samples whose folder is missing in the project.
QList<int> missingVolumeFolders(const QString &strProjectPath, int iSamples);
