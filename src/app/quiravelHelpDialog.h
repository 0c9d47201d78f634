#pragma once

#include <QDialog>
#include <QList>
#include <QString>

class QTextBrowser;

// One line of the help: what to press or do, and what it does.
struct quiravelHelpEntry
{
    QString keys;
    QString action;
};

// A group of help lines under the view they belong to.
struct quiravelHelpSection
{
    QString title;
    QList<quiravelHelpEntry> entries;
};

// The program's version, as the build gives it.
QString quiravelVersion();
// The mouse and keys of every view, in the order the help shows them.
QList<quiravelHelpSection> quiravelHelpSections();
// The help as rich text: version, what the window shows, the sections, where pictures go.
QString quiravelHelpHtml();

// The About/Help box: the version and every shortcut, reachable from the window's Help menu
// and the settings view's help button.
class quiravelHelpDialog : public QDialog
{
    Q_OBJECT

public:
    explicit quiravelHelpDialog(QWidget *pParent = nullptr);

    QTextBrowser *browser() const { return m_pBrowser; }

    // Shows the one box of pParent's window, making it first.
    static quiravelHelpDialog *showHelp(QWidget *pParent);

private:
    QTextBrowser *m_pBrowser;
};
