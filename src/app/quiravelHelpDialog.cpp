/*
 * Keeps the help as a list of plain-text sections, turns it into rich text and shows that in a
 * dialog. quiravelHelpSections() supplies the lines, quiravelHelpHtml() escapes them and wraps
 * them in tables, and the dialog's constructor loads the result once. showHelp() is the way in
 * that reuses a window's existing box, which works because closing the box only hides it.
 */
#include "app/quiravelHelpDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

#ifndef QUIRAVEL_VERSION
// Used when the build defines no version. A build that does must pass a quoted string, since
// QStringLiteral() below accepts only a literal.
#define QUIRAVEL_VERSION "unknown"
#endif

QString quiravelVersion()
{
    return QStringLiteral(QUIRAVEL_VERSION);
}

QList<quiravelHelpSection> quiravelHelpSections()
{
    // Shadows the usual name so that the table stays short, and looks the texts up in the dialog's
    // translation context although this is a free function.
    const auto tr = [](const char *pText) { return quiravelHelpDialog::tr(pText); };
    // The entries are only text: no key or mouse action is bound here, so a shortcut changed
    // elsewhere has to be changed in this list as well. Write them without markup, because
    // quiravelHelpHtml() escapes them; the > in "File > Recent Projects" becomes &gt; there. The
    // list is built anew on each call and so follows the translator installed at that time.
    return {
        {tr("Window"),
         {{tr("Ctrl+O"), tr("Open a project: pick its project.xml")},
          {tr("File > Recent Projects"), tr("Open one of the last projects again")},
          {tr("F1"), tr("This help")}}},
        {tr("3D view (click it first to give it the keys)"),
         {{tr("Left drag"), tr("Rotate")},
          {tr("Middle drag"), tr("Pan")},
          {tr("Right drag"), tr("Zoom (up or right: in)")},
          {tr("Mouse wheel"), tr("Zoom, 10 % a notch (away from you: in)")},
          {tr("+ / -"), tr("Zoom in / out")},
          {tr("Left / Right"), tr("Turn 45 degrees about the vertical axis")},
          {tr("Up / Down"), tr("Turn 45 degrees about the horizontal axis")},
          {tr("Home, Ctrl+H"), tr("Back to the home view")},
          {tr("Ctrl+G"), tr("Save a picture of the 3D view")},
          {tr("Ctrl+B"), tr("Choose the background colour")},
          {tr("Ctrl+D"), tr("Bookmark the shown run (favourites)")},
          {tr("Mean / Spread button"), tr("Show the blended runs' weighted mean, or their weighted standard "
                                           "deviation voxel by voxel: where they disagree")},
          {tr("Any drag in 3D Cuda"), tr("Smaller pictures while the camera moves (about 30 per second), "
                                         "the full picture once the mouse is released")}}},
        {tr("Clusters"),
         {{tr("Click"), tr("Select a cluster item; all runs through the selected items are blended in equal parts")},
          {tr("Ctrl+click, drag a rectangle"), tr("Select several cluster items")},
          {tr("Double click"), tr("Jump to the time window of the item")},
          {tr("Right click"), tr("Ring of the nearest variants; click one to show its run")},
          {tr("Mouse at the left edge"), tr("Slider for the window length (temporal compression)")},
          {tr("Return, Show cluster"), tr("Blend all runs of the clicked item's window (the time moves into it)")},
          {tr("K, + Keyframe"), tr("Keep the current blend as a keyframe at the clicked item's time")},
          {tr("Shift+K, - Keyframe"), tr("Remove the keyframe at the clicked item's time")},
          {tr("A, Animate"), tr("Let the time blend the runs along the keyframes (off: back to the largest run)")},
          {tr("P, Play keyframes"), tr("Play the time from the first keyframe to the last")},
          {tr("L, Legend"), tr("What squares, colours and lines mean")},
          {tr("Don't show hints again"), tr("Closes the usage hint for good")}}},
        {tr("Parameter space"),
         {{tr("Click a point"), tr("Show that run")},
          {tr("Ctrl+click, Shift+click"), tr("Add the run to the blend or take it out (the others keep their weights)")},
          {tr("Drag around points"), tr("Lasso: blend the runs inside with equal weights (Ctrl, Shift: add them)")},
          {tr("Rest on a point"), tr("The run's parameter values and cluster")}}},
        {tr("Sequences, timeline, images"),
         {{tr("Click a run"), tr("Show that run")},
          {tr("Ctrl+click a run"), tr("Add it to the blend or take it out")},
          {tr("Shift+click a run"), tr("Blend the runs from the last clicked one to it (Ctrl+Shift: add them)")},
          {tr("Press or drag on a weight bar"), tr("Set that run's weight in the blend (wheel: 0.05 a notch)")},
          {tr("Click on the timeline's groove"), tr("Jump to the nearest frame there")},
          {tr("Timeline buttons"), tr("First, previous, play/pause, next, last frame, stop")},
          {tr("Ctrl+D in the image view"), tr("Bookmark the shown run")}}},
    };
}

QString quiravelHelpHtml()
{
    QString strHtml;
    strHtml += QStringLiteral("<h2>Quiravel %1</h2>").arg(quiravelVersion().toHtmlEscaped());
    // This paragraph goes in unescaped, so the text and its translations must be valid rich text:
    // a literal < or & has to be written as an entity.
    strHtml += QStringLiteral("<p>%1</p>").arg(quiravelHelpDialog::tr(
        "Quiravel shows how the runs of an ensemble of fluid simulations group over time: the clusters "
        "of similar states along the time axis, the list of runs, the runs' parameters beside their "
        "clusters, and a 3D view of the selected runs blended through the transfer function."));
    for (const quiravelHelpSection &section : quiravelHelpSections()) {
        strHtml += QStringLiteral("<h3>%1</h3><table cellspacing=\"2\" cellpadding=\"2\">").arg(section.title.toHtmlEscaped());
        // One row per entry. Passing both texts to a single arg() call fills the two places at
        // once, so a %1 or %2 inside the first text would not be taken for a placeholder.
        for (const quiravelHelpEntry &entry : section.entries)
            strHtml += QStringLiteral("<tr><td width=\"38%\"><b>%1</b></td><td>%2</td></tr>")
                           .arg(entry.keys.toHtmlEscaped(), entry.action.toHtmlEscaped());
        strHtml += QStringLiteral("</table>");
    }
    // Only the heading is escaped. The paragraph already holds entities such as &lt;date&gt;, and
    // escaping it again would show them literally.
    strHtml += QStringLiteral("<h3>%1</h3><p>%2</p>")
                   .arg(quiravelHelpDialog::tr("Files").toHtmlEscaped(),
                        quiravelHelpDialog::tr(
                            "Pictures (Ctrl+G) are saved as quiravel-&lt;date&gt;-&lt;number&gt;.png in the data "
                            "folder of the loaded project; the transfer function (Save Settings), favourites and "
                            "the stored analysis are kept there too. README.md, section \"Using the window\", "
                            "describes how to lay out your own data."));
    return strHtml;
}

quiravelHelpDialog::quiravelHelpDialog(QWidget *pParent)
    : QDialog(pParent)
{
    setWindowTitle(tr("About Quiravel"));
    // Giving the layout, browser and button box this dialog as parent makes Qt delete them along
    // with it.
    auto *pLayout = new QVBoxLayout(this);
    m_pBrowser = new QTextBrowser(this);
    // Keeps the browser from leaving the help text when a link is clicked.
    m_pBrowser->setOpenLinks(false);
    m_pBrowser->setHtml(quiravelHelpHtml());
    pLayout->addWidget(m_pBrowser);
    auto *pButtons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // The Close button has the reject role, so the box reports it through rejected(). Nothing here
    // sets the dialog to delete itself on close, so it stays a child of its window, ready to be
    // shown again.
    connect(pButtons, &QDialogButtonBox::rejected, this, &QDialog::close);
    pLayout->addWidget(pButtons);
    resize(620, 640);
}

quiravelHelpDialog *quiravelHelpDialog::showHelp(QWidget *pParent)
{
    QWidget *pWindow = pParent ? pParent->window() : nullptr;
    // An empty name matches any child of this type, and the search stops at direct children
    // because the box is created with the window itself as parent. With a null pParent there is no
    // window to search, and the call makes a new box without a parent.
    quiravelHelpDialog *pDialog = pWindow ? pWindow->findChild<quiravelHelpDialog *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    if (!pDialog)
        pDialog = new quiravelHelpDialog(pWindow);
    // show() alone does nothing for a box that is already open; the two calls after it bring such
    // a box out from behind other windows and ask for the focus.
    pDialog->show();
    pDialog->raise();
    pDialog->activateWindow();
    return pDialog;
}
