/*
 * Gives tests their own port, socket name and settings file, collects log output, and answers
 * modal dialogs that would otherwise block. The log capture swaps Qt's message handler and shares
 * one mutex-guarded list across the process, so a new capture starts by emptying it. The two
 * answerers poll with a timer for the active modal widget, record what they find and then close
 * it. They must exist before the dialog opens, since its exec() returns only once it is closed.
 */
#include "support/quiravelTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QMutex>
#include <QTimer>

quint16 quiravelTestPort(int iOffset)
{
    bool bOk = false;
    int iBase = qEnvironmentVariableIntValue("QUIRAVEL_TEST_PORT_BASE", &bOk);
    // A missing or non-numeric variable falls back to the process id, which keeps the base within
    // 20000 to 39999: process 45678 gives 25678.
    if (!bOk)
        iBase = 20000 + (QCoreApplication::applicationPid() % 20000);
    return static_cast<quint16>(iBase + iOffset);
}

QString quiravelTestSocketName(const QString &strSuffix)
{
    QString strName = qEnvironmentVariable("QUIRAVEL_TEST_NAME", QStringLiteral("quiravel-test"));
    strName += QLatin1Char('-') + QString::number(QCoreApplication::applicationPid());
    // With no variable set, process 4711 and suffix "2" give "quiravel-test-4711-2".
    if (!strSuffix.isEmpty())
        strName += QLatin1Char('-') + strSuffix;
    return strName;
}

void useTestCommandChannel(int iOffset)
{
    qputenv("QUIRAVEL_PORT", QByteArray::number(quiravelTestPort(iOffset)));
    qputenv("QUIRAVEL_SOCKET", quiravelTestSocketName(QString::number(iOffset)).toLocal8Bit());
}

void useNextTestCommandChannel()
{
    static int s_iOffset = 0;
    // Counting starts at 1, so offset 0, the default of useTestCommandChannel, is not handed out
    // here.
    useTestCommandChannel(++s_iOffset);
}

QString quiravelBinDir()
{
    const QString strDir = qEnvironmentVariable("QUIRAVEL_BIN_DIR");
    return strDir.isEmpty() ? QCoreApplication::applicationDirPath() : strDir;
}

QProcessEnvironment quiravelSystemToolEnvironment(QProcessEnvironment env)
{
    env.remove(QStringLiteral("LD_PRELOAD"));
    return env;
}

namespace {
QMutex g_logMutex;
QStringList g_logLines;
QtMessageHandler g_previousHandler = nullptr;

// Runs on whichever thread logs, hence the mutex. Critical and fatal messages also reach the
// earlier handler; lower levels are only collected.
void captureHandler(QtMsgType type, const QMessageLogContext &context, const QString &strMessage)
{
    {
        QMutexLocker lock(&g_logMutex);
        g_logLines.append(strMessage);
    }
    if (type == QtCriticalMsg || type == QtFatalMsg) {
        if (g_previousHandler)
            g_previousHandler(type, context, strMessage);
    }
}
} // namespace

quiravelLogCapture::quiravelLogCapture()
{
    // Holding the mutex across the swap makes a message from another thread wait in captureHandler
    // until g_previousHandler is set.
    QMutexLocker lock(&g_logMutex);
    g_logLines.clear();
    g_previousHandler = qInstallMessageHandler(captureHandler);
    m_pPrevious = reinterpret_cast<void *>(g_previousHandler);
}

quiravelLogCapture::~quiravelLogCapture()
{
    qInstallMessageHandler(reinterpret_cast<QtMessageHandler>(m_pPrevious));
}

QStringList quiravelLogCapture::lines() const
{
    QMutexLocker lock(&g_logMutex);
    return g_logLines;
}

bool quiravelLogCapture::contains(const QString &strText) const
{
    const QStringList all = lines();
    for (const QString &str : all)
        if (str.contains(strText))
            return true;
    return false;
}

struct quiravelModalAnswerer::Private {
    QTimer timer;
    int iAnswered = 0;
    QStringList listTexts;
};

quiravelModalAnswerer::quiravelModalAnswerer() : d(new Private)
{
    d->timer.setInterval(20);
    // The timer is the sender and lives in d, so deleting d ends the ticks before the captured
    // pointer goes stale.
    QObject::connect(&d->timer, &QTimer::timeout, [this] {
        QWidget *pModal = QApplication::activeModalWidget();
        if (!pModal)
            return;
        if (auto *pBox = qobject_cast<QMessageBox *>(pModal))
            d->listTexts.append(pBox->text());
        // Counts modal widgets of all kinds, while texts() has entries for message boxes only, so
        // the two can differ in length.
        ++d->iAnswered;
        if (auto *pDialog = qobject_cast<QDialog *>(pModal))
            pDialog->accept();
        else
            pModal->close();
    });
    d->timer.start();
}

quiravelModalAnswerer::~quiravelModalAnswerer()
{
    delete d;
}

int quiravelModalAnswerer::answered() const
{
    return d->iAnswered;
}

QStringList quiravelModalAnswerer::texts() const
{
    return d->listTexts;
}

struct quiravelFileDialogAnswerer::Private {
    QTimer timer;
    QStringList listSuggestions;
};

quiravelFileDialogAnswerer::quiravelFileDialogAnswerer(const QString &strAnswer) : d(new Private)
{
    d->timer.setInterval(20);
    QObject::connect(&d->timer, &QTimer::timeout, [this, strAnswer] {
        auto *pDialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!pDialog)
            return;
        const QStringList selected = pDialog->selectedFiles();
        // Noted before the dialog is changed. An empty entry stands for no selection, which keeps
        // answered() equal to the number of answers.
        d->listSuggestions.append(selected.isEmpty() ? QString() : selected.first());
        if (strAnswer.isEmpty()) {
            QMetaObject::invokeMethod(pDialog, "reject");
            return;
        }
        // Typed into its name field, as a user would.
        pDialog->setDirectory(QFileInfo(strAnswer).absolutePath());
        // The folder is already set, so the bare name resolves there: /tmp/a/out.csv becomes
        // folder /tmp/a and name out.csv. A dialog without this field gets the whole path.
        if (auto *pName = pDialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
            pName->setText(QFileInfo(strAnswer).fileName());
        else
            pDialog->selectFile(strAnswer);
        // As a press of its accept button: the dialog checks the name and finishes.
        QMetaObject::invokeMethod(pDialog, "accept");
    });
    d->timer.start();
}

quiravelFileDialogAnswerer::~quiravelFileDialogAnswerer()
{
    delete d;
}

int quiravelFileDialogAnswerer::answered() const
{
    return d->listSuggestions.size();
}

QStringList quiravelFileDialogAnswerer::suggestions() const
{
    return d->listSuggestions;
}

QString writeSettingsFile(const QString &strDir, int iSamples, int iFrames, bool bImageView, const QString &strExtra)
{
    QDir().mkpath(strDir);
    const QString strPath = QDir(strDir).filePath(QStringLiteral("project.xml"));
    QFile file(strPath);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    // strExtra goes in unescaped, so it must be well-formed XML. It is substituted last, so a %1
    // inside it stays as it is.
    file.write(QStringLiteral("<Project><GlobalSettings><Samples>%1</Samples><NumberOfFrames>%2</NumberOfFrames>"
                              "<ImageView>%3</ImageView>%4</GlobalSettings></Project>\n")
                   .arg(iSamples)
                   .arg(iFrames)
                   .arg(bImageView ? 1 : 0)
                   .arg(strExtra)
                   .toUtf8());
    return strPath;
}

QByteArray quiravelFileBytes(const QString &strPath)
{
    QFile file(strPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
