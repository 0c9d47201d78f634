#include "quiravelSequenceView.h"

#include <QDir>
#include <QMessageBox>

QList<int> missingVolumeFolders(const QString &strProjectPath, int iSamples)
{
    QList<int> listMissing;
    for (int i = 0; i < iSamples; ++i) {
        if (!QDir(strProjectPath + QLatin1Char('/') + QString::number(i)).exists())
            listMissing.append(i);
    }
    return listMissing;
}

bool quiravelSequenceView::checkVolumeFolders(QWidget *pParent, const QString &strProjectPath, int iSamples)
{
    if (missingVolumeFolders(strProjectPath, iSamples).isEmpty())
        return true;
    QMessageBox box(pParent);
    box.setWindowTitle(QStringLiteral("Warning"));
    box.setText(tr("The application could not load all volume files! \nPlease check the project structure or create the simulation again."));
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.setFont(QFont(QStringLiteral("MS Shell"), 11));
    box.setStyleSheet(QStringLiteral("QPushButton { width: 75; }"));
    box.exec();
    return false;
}
