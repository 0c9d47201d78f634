/*
 * Shows the loaded runs as a vertical list of rows and turns mouse input on them into a blend, a
 * map from run to weight that the environment holds. A click, a weight drag or a wheel turn
 * computes new weights and hands them to the environment; its queued announcement comes back to
 * the slots here, which select the matching rows. m_bFollowing marks that way back, so that the
 * selection it causes is not sent out again. Rows enter through addSequence and leave through
 * clearSequences, which keep layout and hash in step. The free functions hold the click rules and
 * the run folder check and need no view.
 */
#include "quiravelSequenceView.h"

#include "app/quiravelGraphicsItemPopup.h"
#include "app/quiravelGraphicsSequenceItem.h"
#include "data/quiravelDataModel.h"
#include "render/quiravelDataPreviewer.h"
#include "data/quiravelEnvironment.h"
#include "data/quiravelSimulationSettingsReader.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QGraphicsLinearLayout>
#include <QGraphicsScene>
#include <QGraphicsWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

// Subtracts the folders found from the run numbers expected: 10 samples with 7 folders give 3.
// This counts on runFolderNumbers returning distinct numbers below iSamples.
qint64 missingVolumeFolderCount(const QString &strProjectPath, int iSamples)
{
    if (iSamples <= 0)
        return 0;
    return qint64(iSamples) - runFolderNumbers(strProjectPath, iSamples).size();
}

// Walks the run numbers and the sorted folder list side by side. With 6 samples and folders 0, 2
// and 3 the count is 3 and the list 1, 4, 5; with iFirst = 2 the list stops at 1, 4 while the
// count stays 3.
quiravelMissingRunFolders missingVolumeFolders(const QString &strProjectPath, int iSamples, int iFirst)
{
    quiravelMissingRunFolders missing;
    if (iSamples <= 0)
        return missing;
    // The folders there are, in order: the gaps between them are the missing ones.
    const QList<int> present = runFolderNumbers(strProjectPath, iSamples);
    missing.count = qint64(iSamples) - present.size();
    qsizetype i = 0;
    // Ends as soon as iFirst numbers are listed or no gap is left, so a large sample count is not
    // walked to its end without need.
    for (int n = 0; n < iSamples && missing.first.size() < iFirst && missing.first.size() < missing.count; ++n) {
        if (i < present.size() && present.at(i) == n)
            ++i;
        else
            missing.first.append(n);
    }
    return missing;
}

QString missingVolumeFoldersText(const quiravelMissingRunFolders &missing, int iSamples,
                                 const QString &strProjectPath)
{
    QStringList names;
    for (int n : missing.first)
        names.append(QString::number(n));
    QString strNames = names.join(QStringLiteral(", "));
    // The list may be shorter than the count: 8 missing with 5 listed gives " and 3 more".
    const qint64 iMore = missing.count - missing.first.size();
    if (iMore > 0)
        strNames += quiravelSequenceView::tr(" and %1 more").arg(iMore);
    const QString strWhat = missing.count == 1 ? quiravelSequenceView::tr("%1 of %2 run folders is missing in %3: %4")
                                               : quiravelSequenceView::tr("%1 of %2 run folders are missing in %3: %4");
    // Path and names go in with one arg() call, which replaces both markers in a single pass. In
    // two calls, a path containing something like "%4" would be taken for a marker.
    return strWhat.arg(missing.count).arg(iSamples).arg(QDir::toNativeSeparators(strProjectPath), strNames);
}

// Works on the path text alone: "/data/12/run.xml" gives "12".
QString sequenceFolderName(const QString &strDescriptionPath)
{
    return QFileInfo(strDescriptionPath).dir().dirName();
}

int imageSequenceNumber(const QString &strFolderName)
{
    bool bOk = false;
    // Base 10 is fixed, so leading zeros do not matter: "0012" gives 12. "run7" gives 0, which a
    // caller cannot tell from a folder really named "0".
    const int iNumber = strFolderName.toInt(&bOk, 10);
    return bOk ? iNumber : 0;
}

// Besides the left button this lets the extra buttons, such as back and forward, select a row.
bool sequenceViewTakesPress(bool bReady, Qt::MouseButton button)
{
    return bReady && button != Qt::RightButton && button != Qt::MiddleButton;
}

// Qt delivers the second press of a fast pair as a double click instead of a press. Since the left
// button is refused here, a fast Ctrl double click toggles a run once and not back again.
bool sequenceViewTakesDoubleClick(Qt::MouseButton button)
{
    return button != Qt::LeftButton && button != Qt::RightButton && button != Qt::MiddleButton;
}

// Works on copies and changes nothing itself. Take a blend of run 2 at 0.4 and run 5 at 1. A plain
// click on 2 gives run 2 at 1, Shift with the range 2, 3 gives 2 at 0.4 and 3 at 1, and Ctrl+Shift
// with that range gives these two and 5 at 1.
quiravelWeights sequenceViewClickWeights(const quiravelWeights &current, int iRun, Qt::KeyboardModifiers modifiers,
                                         const QList<int> &listRange)
{
    const bool bControl = modifiers & Qt::ControlModifier;
    const bool bShift = modifiers & Qt::ShiftModifier;
    // Looks the weight up in the old blend, not in the one being built, so a run keeps its weight
    // even when Shift alone starts from an empty result.
    const auto keep = [&current](quiravelWeights &weights, int iKey) {
        weights.insert(iKey, current.contains(iKey) ? current.value(iKey) : 1.0);
    };
    quiravelWeights weights;
    if (bShift) {
        if (bControl)
            weights = current;
        for (int iKey : listRange)
            keep(weights, iKey);
        // The range is empty when the anchor has no row in the list; the click then counts for its
        // own run alone.
        if (listRange.isEmpty())
            keep(weights, iRun);
    } else if (bControl) {
        weights = current;
        if (weights.contains(iRun)) {
            // Removing the last run would leave an empty blend, so a Ctrl click on the only run
            // changes nothing.
            if (weights.size() > 1)
                weights.remove(iRun);
        } else {
            weights.insert(iRun, 1.0);
        }
    } else {
        weights.insert(iRun, 1.0);
    }
    return weights;
}

// Goes by the count, not by the list of names, so zero or negative samples pass as complete. The
// message box is modal: the call returns false only after the user has closed it.
bool quiravelSequenceView::checkVolumeFolders(QWidget *pParent, const QString &strProjectPath, int iSamples)
{
    const quiravelMissingRunFolders missing = missingVolumeFolders(strProjectPath, iSamples);
    if (missing.count == 0)
        return true;
    // Which folders, so that the user knows what to look for.
    const QString strMissing = missingVolumeFoldersText(missing, iSamples, strProjectPath);
    qCritical().noquote() << "ERROR:" << strMissing;
    QMessageBox box(pParent);
    box.setWindowTitle(QStringLiteral("Warning"));
    box.setText(tr("The application could not load all volume files! \nPlease check the project structure or create the simulation again.") +
                QStringLiteral("\n\n") + strMissing + QLatin1Char('.'));
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.setFont(QFont(QStringLiteral("MS Shell"), 11));
    box.setStyleSheet(QStringLiteral("QPushButton { width: 75; }"));
    box.exec();
    return false;
}

// Builds scene, list widget and layout, which the other methods use without a null check. The
// environment may be null: nothing is connected then, and the slots and event handlers that need
// it test for that.
quiravelSequenceView::quiravelSequenceView(quiravelEnvironment *pEnvironment, QWidget *pParent)
    : QGraphicsView(pParent)
    , m_pEnvironment(pEnvironment)
{
    viewport()->setAutoFillBackground(false);
    setFrameShape(QFrame::NoFrame);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);

    auto *pScene = new QGraphicsScene(this);
    setScene(pScene);
    connect(pScene, &QGraphicsScene::selectionChanged, this, &quiravelSequenceView::selectionChanged);

    if (m_pEnvironment) {
        // Queued slots run from the event loop, after the code that changed the environment has
        // returned. A notice can therefore be out of date on arrival, which is why the slots look
        // at the environment's present state or check the index first.
        connect(m_pEnvironment, &quiravelEnvironment::currentTimeChanged, this, &quiravelSequenceView::setCurrentTime,
                Qt::QueuedConnection);
        connect(m_pEnvironment, &quiravelEnvironment::currentSequenceIndexChanged, this,
                &quiravelSequenceView::setCurrentSequenceIndex, Qt::QueuedConnection);
        connect(m_pEnvironment, &quiravelEnvironment::currentSequenceWeightsChanged, this,
                &quiravelSequenceView::setCurrentSequenceWeights, Qt::QueuedConnection);
        connect(m_pEnvironment->dataModel(), &quiravelDataModel::sequenceAdded, this, &quiravelSequenceView::addSequence,
                Qt::QueuedConnection);
        connect(m_pEnvironment->dataPreviewer(), &quiravelDataPreviewer::previewUpdated, this,
                &quiravelSequenceView::updateItemPreview, Qt::QueuedConnection);
        connect(m_pEnvironment, &quiravelEnvironment::interactionFinished, this,
                &quiravelSequenceView::interactionFinished, Qt::QueuedConnection);
        // Queued like the announcements, so that those of an earlier load still arrive before.
        connect(m_pEnvironment->dataModel(), &quiravelDataModel::cleared, this, &quiravelSequenceView::clearSequences,
                Qt::QueuedConnection);
    }

    // The scene owns the widget once it is added, and the widget owns its layout, so neither is
    // deleted by hand.
    m_pListWidget = new QGraphicsWidget();
    pScene->addItem(m_pListWidget);
    m_pLayout = new QGraphicsLinearLayout(Qt::Vertical);
    // Takes up the space below the rows; without it a few rows would be spread over the full
    // height.
    m_pLayout->addStretch(1);
    m_pListWidget->setLayout(m_pLayout);

    setInteractive(true);
    m_pItemPopup = new quiravelGraphicsItemPopup(this);
    m_pItemPopup->setSide(0);
    m_pItemPopup->setAnchorFlags(0x21);
    m_pItemPopup->setClampFlags(0x60);
    // With the bar always there, the width left for the rows does not jump when the list outgrows
    // the view.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

quiravelSequenceView::~quiravelSequenceView()
{
    // The scene goes with the base class and reports its rows' removal then, when this is no
    // longer a run list.
    if (QGraphicsScene *pScene = scene())
        disconnect(pScene, nullptr, this, nullptr);
    // Only the lookup goes here; the rows themselves belong to the scene.
    m_hashRows.clear();
}

void quiravelSequenceView::setCurrentTime(int)
{
}

void quiravelSequenceView::resizeDone()
{
}

// Removes the rows from hash, layout and scene together. No pointer to a row may outlive this, so
// the hash and the dragged row are reset before anything is deleted.
void quiravelSequenceView::clearSequences()
{
    m_hashRows.clear();
    m_pWeightRow = nullptr;
    // Goes from the end, because removeAt shifts the later items down by one.
    for (int i = m_pLayout->count() - 1; i >= 0; --i) {
        QGraphicsLayoutItem *pItem = m_pLayout->itemAt(i);
        m_pLayout->removeAt(i);
        // removeAt hands the item over without deleting it. The cast holds because addSequence
        // puts nothing but rows into the layout, and deleting a row also takes it out of the
        // scene.
        delete static_cast<quiravelGraphicsSequenceItem *>(pItem);
    }
    m_pListWidget->resize(width(), height());
    // The scene rectangle decides how far the view scrolls, so it is set again whenever the list
    // changes its size.
    scene()->setSceneRect(m_pListWidget->geometry());
}

// Enters the new row in the hash for lookup by run, in the layout for its place and in the scene
// for display. Rows stand in the order of the calls, which need not be the order of the indexes.
void quiravelSequenceView::addSequence(int iSequenceIndex)
{
    auto *pRow = new quiravelGraphicsSequenceItem(m_pEnvironment, iSequenceIndex);
    m_hashRows.insert(iSequenceIndex, pRow);
    // The stretch is no layout item: count() is the rows so far, so the row goes above it.
    m_pLayout->insertItem(m_pLayout->count(), pRow);
    scene()->addItem(pRow);
    pRow->update();
    m_pListWidget->resize(width(), height());
    scene()->setSceneRect(m_pListWidget->geometry());
    // After a new load the blend stays and nothing announces it again: the new rows of its runs
    // take the selection the old ones had.
    if (m_pEnvironment && m_pEnvironment->getCurrentSequenceWeights().contains(iSequenceIndex)) {
        // setSelected emits the scene's selectionChanged before it returns, so the flag has to be
        // up around the call and down right after it.
        m_bFollowing = true;
        pRow->setSelected(true);
        m_bFollowing = false;
    }
}

// Goes through every row, so rows that left the blend are deselected as well. Each setSelected can
// emit selectionChanged; without the flag, a half updated selection would be sent to the
// environment as a new blend.
void quiravelSequenceView::followWeights()
{
    if (!m_pEnvironment)
        return;
    const quiravelWeights &weights = m_pEnvironment->getCurrentSequenceWeights();
    m_bFollowing = true;
    for (auto it = m_hashRows.cbegin(); it != m_hashRows.cend(); ++it)
        it.value()->setSelected(weights.contains(it.key()));
    m_bFollowing = false;
    // The weight controls show the new weights.
    scene()->update();
}

// Leaves the argument aside and reads the environment, since a queued notice may carry weights
// that have been replaced since. Several waiting notices thus all end in the newest state.
void quiravelSequenceView::setCurrentSequenceWeights(const quiravelWeights &)
{
    followWeights();
}

// Finds both rows by position, not by index: with rows 3, 1, 2 the range from 2 to 3 is 3, 1, 2.
// The two ends may come in either order. If one of them has no row the list is empty, which
// sequenceViewClickWeights handles.
QList<int> quiravelSequenceView::runsBetween(int iFrom, int iTo) const
{
    QList<int> listRuns;
    int iStart = -1, iEnd = -1;
    for (int i = 0; i < m_pLayout->count(); ++i) {
        const int iRun = static_cast<quiravelGraphicsSequenceItem *>(m_pLayout->itemAt(i))->getSequenceIndex();
        if (iRun == iFrom && iStart < 0)
            iStart = i;
        if (iRun == iTo && iEnd < 0)
            iEnd = i;
    }
    if (iStart < 0 || iEnd < 0)
        return listRuns;
    for (int i = std::min(iStart, iEnd); i <= std::max(iStart, iEnd); ++i)
        listRuns.append(static_cast<quiravelGraphicsSequenceItem *>(m_pLayout->itemAt(i))->getSequenceIndex());
    return listRuns;
}

// Looks through all items under the point, so an item drawn on top of a row does not hide it. The
// type test is what makes the cast valid.
quiravelGraphicsSequenceItem *quiravelSequenceView::rowAt(const QPoint &pos) const
{
    for (QGraphicsItem *pItem : items(pos))
        if (pItem->type() == quiravelGraphicsSequenceItem::Type)
            return static_cast<quiravelGraphicsSequenceItem *>(pItem);
    return nullptr;
}

// Needs a non-null environment, which mousePressEvent has checked before a drag can start. Only x
// counts, so the pointer may leave the bar upwards or downwards during a drag.
void quiravelSequenceView::setWeightFromBar(quiravelGraphicsSequenceItem *pRow, const QPoint &pos)
{
    quiravelWeights weights = m_pEnvironment->getCurrentSequenceWeights();
    const int iRun = pRow->getSequenceIndex();
    // The run may have left the blend while the drag was going on; inserting it would bring it
    // back.
    if (!weights.contains(iRun))
        return;
    const QPointF ptItem = pRow->mapFromScene(mapToScene(pos));
    weights.insert(iRun, filmStripWeightAt(pRow->weightBarRect(), ptItem.x()));
    m_pEnvironment->setCurrentSequenceWeights(weights);
    // The announcement of the new weights comes queued; repainting now lets the bar keep up with
    // the pointer.
    pRow->update();
}

// Brings the list, the status bar, the stored selection and the listening views to the new run. An
// index without a row or beyond the loaded runs is dropped, as a late notice may belong to an
// earlier load.
void quiravelSequenceView::setCurrentSequenceIndex(int iSequenceIndex)
{
    if (!m_pEnvironment)
        return;
    const QList<quiravelCacheDescription> &sequences = m_pEnvironment->dataModel()->ensemble().sequences;
    quiravelGraphicsSequenceItem *pRow = m_hashRows.value(iSequenceIndex);
    if (!pRow || iSequenceIndex < 0 || iSequenceIndex >= sequences.size())
        return;
    const QString strName = sequenceFolderName(sequences.at(iSequenceIndex).xmlPath);

    // Every run of the blend is selected; the list scrolls to the dominant one.
    followWeights();
    // The current run's row is selected even if the weights do not contain it.
    if (!pRow->isSelected()) {
        m_bFollowing = true;
        pRow->setSelected(true);
        m_bFollowing = false;
    }
    ensureVisible(pRow, 50, 50);

    // Read before the signals go out, because their receivers may move the time; the value is put
    // back below when nothing is playing.
    const int iTime = m_pEnvironment->getCurrentTime();
    Q_EMIT changeSequenceFromSeqView(m_pEnvironment->sequenceNumber(0));
    m_pEnvironment->updateStatusBarCurrentSeqText(strName);
    quiravelEnvironment::saveCurrentSelection(QStringLiteral("quiravel.currentselection"), strName);

    // With render index 1 the folder name gives the number, so folder "12" sends 12. With render
    // index 0 the data's own run number goes out, unless it is -1, and a running playback starts
    // again at time 0.
    if (m_pEnvironment->getRenderIndex() == 1) {
        Q_EMIT changeSequenceFromSeqView(imageSequenceNumber(strName));
    } else if (m_pEnvironment->getRenderIndex() == 0) {
        const int iNumber = m_pEnvironment->sequenceNumber(iSequenceIndex);
        if (iNumber != -1)
            Q_EMIT favoritesButtonChangeSignalVolume(iNumber);
        m_pEnvironment->setCurrentTime(m_pEnvironment->isPlaying() ? 0 : iTime);
    }
}

// The pixmap is not used: the row is only asked to paint itself again. A preview for a run without
// a row is ignored.
void quiravelSequenceView::updateItemPreview(quiravelDataIndex index, QPixmap)
{
    if (quiravelGraphicsSequenceItem *pRow = m_hashRows.value(index.getSequence()))
        pRow->update();
}

// Carries selections made through the scene to the environment. Presses on rows do not come this
// way, since mousePressEvent sets the weights itself.
void quiravelSequenceView::selectionChanged()
{
    // The list following the current run asks for nothing: a notice that is already stale
    // would otherwise set an older run again, and two such notices would chase each other.
    if (m_bFollowing || !m_pEnvironment)
        return;
    const QList<QGraphicsItem *> listSelected = scene()->selectedItems();
    QList<int> listRuns;
    for (QGraphicsItem *pItem : listSelected)
        if (pItem->type() == quiravelGraphicsSequenceItem::Type)
            listRuns.append(static_cast<quiravelGraphicsSequenceItem *>(pItem)->getSequenceIndex());
    if (listRuns.isEmpty())
        return;
    // A single row makes its run the current one, without looking at the weight it had in the
    // blend.
    if (listRuns.size() == 1) {
        m_pEnvironment->setCurrentSequenceIndex(listRuns.first());
        return;
    }
    // Several rows: a blend of them, keeping the weights of those already in it.
    m_pEnvironment->setCurrentSequenceWeights(weightsKeeping(m_pEnvironment->getCurrentSequenceWeights(), listRuns));
}

void quiravelSequenceView::interactionFinished()
{
    scene()->update();
}

// Tries three cases in order: no row under the pointer goes to the base class, a weight bar starts
// a drag, and the rest of a row changes the blend. For rows the base class is not called, so the
// scene does not select by its own rules; the selection comes back through the announced weights.
void quiravelSequenceView::mousePressEvent(QMouseEvent *pEvent)
{
    if (!m_pEnvironment || !sequenceViewTakesPress(m_pEnvironment->isReady(), pEvent->button())) {
        pEvent->ignore();
        return;
    }
    const QPoint pos = pEvent->position().toPoint();
    quiravelGraphicsSequenceItem *pRow = rowAt(pos);
    if (!pRow) {
        QGraphicsView::mousePressEvent(pEvent);
        return;
    }
    pEvent->accept();
    const int iRun = pRow->getSequenceIndex();
    // A press on the weight control of a run in the blend sets its weight and may drag it on.
    const QPointF ptItem = pRow->mapFromScene(mapToScene(pos));
    if (pEvent->button() == Qt::LeftButton && m_pEnvironment->getCurrentSequenceWeights().contains(iRun) &&
        pRow->weightBarRect().contains(ptItem)) {
        m_pWeightRow = pRow;
        setWeightFromBar(pRow, pos);
        return;
    }
    // Before the first click there is no anchor, and a Shift click extends from the current run.
    const int iAnchor = m_iAnchor >= 0 ? m_iAnchor : m_pEnvironment->getCurrentSequenceIndex();
    const Qt::KeyboardModifiers modifiers = pEvent->modifiers();
    const quiravelWeights weights = sequenceViewClickWeights(m_pEnvironment->getCurrentSequenceWeights(), iRun,
                                                             modifiers, runsBetween(iAnchor, iRun));
    // Shift leaves the anchor where it is, so repeated Shift clicks start from the same row. In a
    // list in index order, a click on 2, then Shift on 5, then Shift on 3 selects 2 to 5 and after
    // that 2 and 3.
    if (!(modifiers & Qt::ShiftModifier))
        m_iAnchor = iRun;
    m_pEnvironment->setCurrentSequenceWeights(weights);
}

void quiravelSequenceView::mouseMoveEvent(QMouseEvent *pEvent)
{
    // A move event has no button of its own, so the held ones are asked for.
    if (m_pWeightRow && (pEvent->buttons() & Qt::LeftButton)) {
        setWeightFromBar(m_pWeightRow, pEvent->position().toPoint());
        pEvent->accept();
        return;
    }
    QGraphicsView::mouseMoveEvent(pEvent);
}

void quiravelSequenceView::mouseReleaseEvent(QMouseEvent *pEvent)
{
    // The release of any button ends the drag.
    if (m_pWeightRow) {
        m_pWeightRow = nullptr;
        pEvent->accept();
        return;
    }
    QGraphicsView::mouseReleaseEvent(pEvent);
}

void quiravelSequenceView::wheelEvent(QWheelEvent *pEvent)
{
    // Over a weight control the wheel turns the weight in steps of 0.05; elsewhere it scrolls.
    const QPoint pos = pEvent->position().toPoint();
    quiravelGraphicsSequenceItem *pRow = rowAt(pos);
    const int iDelta = pEvent->angleDelta().y();
    if (m_pEnvironment && m_pEnvironment->isReady() && pRow && iDelta != 0 &&
        m_pEnvironment->getCurrentSequenceWeights().contains(pRow->getSequenceIndex()) &&
        pRow->weightBarRect().contains(pRow->mapFromScene(mapToScene(pos)))) {
        quiravelWeights weights = m_pEnvironment->getCurrentSequenceWeights();
        const int iRun = pRow->getSequenceIndex();
        // Counts in twentieths and rounds, so that odd weights land on the grid: 0.37 is 7.4
        // twentieths, one step up gives 8.4, rounded 8, thus 0.40, and one step down gives 0.30.
        // Only the sign of the wheel movement counts, not its size.
        const double dWeight = std::round(weights.value(iRun) * 20.0 + (iDelta > 0 ? 1.0 : -1.0)) / 20.0;
        // The floor of 0.05 keeps the wheel from turning a run down to nothing; a run leaves the
        // blend by a Ctrl click.
        weights.insert(iRun, std::clamp(dWeight, 0.05, 1.0));
        m_pEnvironment->setCurrentSequenceWeights(weights);
        pRow->update();
        pEvent->accept();
        return;
    }
    QGraphicsView::wheelEvent(pEvent);
}

void quiravelSequenceView::mouseDoubleClickEvent(QMouseEvent *pEvent)
{
    if (sequenceViewTakesDoubleClick(pEvent->button()))
        QGraphicsView::mousePressEvent(pEvent);
    else
        pEvent->ignore();
}

// The list takes the view's new width and height first, so the base class already works with the
// new scene rectangle.
void quiravelSequenceView::resizeEvent(QResizeEvent *pEvent)
{
    m_pListWidget->resize(pEvent->size());
    scene()->setSceneRect(m_pListWidget->geometry());
    QGraphicsView::resizeEvent(pEvent);
}

void quiravelSequenceView::scrollContentsBy(int dx, int dy)
{
    QGraphicsView::scrollContentsBy(dx, dy);
}
