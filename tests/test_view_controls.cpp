// The button row under the 3D viewer.

#include "data/quiravelEnvironment.h"
#include "render/quiravelRenderViewControls.h"
#include "render/quiravelViewerWidget.h"
#include "support/quiravelTestSupport.h"
#include "support/quiravelTransferFunctionTestSupport.h"
#include "support/quiravelViewerTestSupport.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QSignalMapper>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>
#include <gtest/gtest.h>

#include <memory>

namespace {

// Each test gets its own environment, a viewer on it and the button row under test, which takes
// pointers to both. The helpers read the row through its layout and find buttons by tool tip, so a
// test sees order and wording as a user would.
class ViewControlsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Keeps Qt on its own widget dialogs, which live in this process and can be answered from
        // test code, instead of the platform's.
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        useTestCommandChannel();
        m_environment = std::make_unique<quiravelEnvironment>();
        m_viewer = std::make_unique<quiravelViewerWidget>(m_environment.get(), nullptr);
        m_controls = std::make_unique<quiravelRenderViewControls>(m_environment.get(), m_viewer.get(),
                                                                  QStringLiteral("QToolButton{ padding: 1px; }"));
    }
    void TearDown() override
    {
        // Torn down against the order of construction: the controls were given raw pointers to the
        // viewer and the environment, and the viewer one to the environment.
        m_controls.reset();
        m_viewer.reset();
        m_environment.reset();
    }

    // The row's entries from left to right: tool tips, "|" for a stretch.
    QStringList rowEntries() const
    {
        // A layout item without a widget counts as a stretch; plain spacing would read as "|" too.
        QStringList list;
        QHBoxLayout *pRow = m_controls->buttonRow();
        for (int i = 0; i < pRow->count(); ++i)
            list.append(pRow->itemAt(i)->widget() ? pRow->itemAt(i)->widget()->toolTip() : QStringLiteral("|"));
        return list;
    }
    // The cast gives null for a stretch or another kind of widget, so the list holds the tool
    // buttons alone, still from left to right.
    QList<QToolButton *> buttons() const
    {
        QList<QToolButton *> list;
        QHBoxLayout *pRow = m_controls->buttonRow();
        for (int i = 0; i < pRow->count(); ++i)
            if (auto *pButton = qobject_cast<QToolButton *>(pRow->itemAt(i)->widget()))
                list.append(pButton);
        return list;
    }
    // Matches the whole tool tip, trailing blank included, and returns null when no button has it.
    QToolButton *button(const QString &strToolTip) const
    {
        for (QToolButton *pButton : buttons())
            if (pButton->toolTip() == strToolTip)
                return pButton;
        return nullptr;
    }
    // QIcon has no comparison of its own, so icons are compared as images drawn at 22 x 22, the
    // icon size of the buttons.
    static QImage iconImage(const QIcon &icon) { return icon.pixmap(22, 22).toImage(); }
    bool showsBookmark(bool bOn) const
    {
        const QString strIcon = bOn ? QStringLiteral(":/quiravelLibrary/favorites_on.png")
                                    : QStringLiteral(":/quiravelLibrary/favorites_off.png");
        return iconImage(m_controls->bookmarkButton()->icon()) == iconImage(QIcon(strIcon));
    }

    std::unique_ptr<quiravelEnvironment> m_environment;
    std::unique_ptr<quiravelViewerWidget> m_viewer;
    std::unique_ptr<quiravelRenderViewControls> m_controls;
};

} // namespace

TEST_F(ViewControlsTest, TheRowHoldsTheNineButtonsInOrder)
{
    // This tool tip goes on after the prefix, so the list below takes it from the button itself
    // and checks its place, not its wording.
    const QString strSpread = m_controls->spreadButton()->toolTip();
    EXPECT_TRUE(strSpread.startsWith(QStringLiteral("Mean / Spread: "))) << strSpread.toStdString();
    // The texts are compared letter for letter, "CRTL" and trailing blanks included. Other tests
    // look buttons up by the same strings, so a changed tool tip has to be changed there as well.
    EXPECT_EQ(rowEntries(), QStringList({"Change Background: CRTL + B ", "Zoom In: PLUS Key ", "Zoom Out: MINUS Key ",
                                         "Save Picture: CTRL + G saves it in the data folder ", "|",
                                         "Add / Remove Bookmark: CRTL + D ", strSpread, "|",
                                         "Rotate Left: Left Arrow ", "Rotate Right: Right Arrow ",
                                         "Home View: CRTL + H "}));
    for (QToolButton *pButton : buttons()) {
        EXPECT_EQ(pButton->iconSize(), QSize(22, 22));
        EXPECT_EQ(pButton->minimumSize(), QSize(38, 38));
        EXPECT_EQ(pButton->styleSheet(), QStringLiteral("QToolButton{ padding: 1px; }"));
        EXPECT_FALSE(pButton->icon().isNull()) << pButton->toolTip().toStdString();
    }
    EXPECT_TRUE(showsBookmark(false));

    // Off first, then on: buttons start enabled, so checking the enabled state alone would prove
    // nothing about the call.
    m_controls->setButtonsEnabled(false);
    for (QToolButton *pButton : buttons())
        EXPECT_FALSE(pButton->isEnabled());
    m_controls->setButtonsEnabled(true);
    for (QToolButton *pButton : buttons())
        EXPECT_TRUE(pButton->isEnabled());
}

TEST_F(ViewControlsTest, CameraButtonsMapToThePresetsAndFillAsksForAColour)
{
    QSignalSpy spy(m_controls->signalMapper(), &QSignalMapper::mappedInt);
    // The numbers are what the mapper sends for each button. Home is 1, the same value that Ctrl+H
    // sends in the viewer's tests.
    const struct {
        const char *pToolTip;
        int iPreset;
    } cases[] = {{"Home View: CRTL + H ", 1},
                 {"Zoom In: PLUS Key ", 2},
                 {"Zoom Out: MINUS Key ", 3},
                 {"Rotate Left: Left Arrow ", 4},
                 {"Rotate Right: Right Arrow ", 5}};
    for (const auto &c : cases) {
        QToolButton *pButton = button(QLatin1String(c.pToolTip));
        ASSERT_NE(pButton, nullptr) << c.pToolTip;
        pButton->click();
        ASSERT_EQ(spy.count(), 1) << c.pToolTip;
        // Taking the entry empties the spy, so each round expects a count of 1 again and the
        // background button below can be held to 0.
        EXPECT_EQ(spy.takeFirst().at(0).toInt(), c.iPreset);
    }

    // Blue is offered but not accepted. The answer has to exist before the click, which opens the
    // dialog; the background button must not send a camera preset.
    quiravelColorDialogAnswer answer(Qt::blue, false);
    button(QStringLiteral("Change Background: CRTL + B "))->click();
    EXPECT_EQ(answer.startColors(), QList<QColor>({QColor(Qt::red)}));
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(ViewControlsTest, TheBookmarkTogglesTheShownRun)
{
    QTemporaryDir project;
    quiravelCurrentDirectoryGuard guard;
    // Six entries cover runs 0 to 5, so run 5 is the last one that can be bookmarked here.
    m_environment->loadFavorites(6, project.path());
    // The result holds sequence indices, which differ from the run numbers 3 and 5 in the folder
    // names; -1 would mark a folder that did not load.
    const QList<int> indices = loadRunFolders(m_environment.get(), project.path(), {"3", "5", "notes"});
    ASSERT_FALSE(indices.contains(-1));
    // Both objects live in the same thread, so the environment's list is already updated when
    // click() returns.
    QObject::connect(m_controls.get(), &quiravelRenderViewControls::updateFavoritesListSignal, m_environment.get(),
                     &quiravelEnvironment::updateFavoritesListSlot);
    QSignalSpy spy(m_controls.get(), &quiravelRenderViewControls::updateFavoritesListSignal);

    // Run 5 dominates a blend with run 3.
    quiravelWeights weights;
    // Weights are keyed by sequence index: run 3 gets 0.25 and run 5 gets 0.75, so the bookmark
    // goes to run 5.
    weights.insert(indices.at(0), 0.25);
    weights.insert(indices.at(1), 0.75);
    m_environment->setCurrentSequenceWeights(weights);
    m_controls->bookmarkButton()->click();
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0), QVariantList({5, true}));
    EXPECT_TRUE(showsBookmark(true));
    EXPECT_EQ(m_environment->favorites(), QList<bool>({false, false, false, false, false, true}));
    m_controls->bookmarkButton()->click();
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(1), QVariantList({5, false}));
    EXPECT_TRUE(showsBookmark(false));

    // A folder not named by a number is no run of the favourites, run 0 least of all.
    m_environment->setCurrentSequenceIndex(indices.at(2));
    m_controls->bookmarkButton()->click();
    // An empty blend has no heaviest run, so this click has nothing to toggle. The spy stays at
    // the two signals from run 5.
    m_environment->setCurrentSequenceWeights(quiravelWeights());
    m_controls->bookmarkButton()->click();
    EXPECT_EQ(spy.count(), 2);
    EXPECT_FALSE(m_environment->favorites().contains(true));
}

TEST_F(ViewControlsTest, TheBookmarkShowsTheStateOfARunNumber)
{
    QTemporaryDir project;
    // Three entries make 0 to 2 the valid run numbers; 3 is the first past the end and -1 lies
    // before the start.
    m_environment->loadFavorites(3, project.path());
    // The slot below gets a run number without a state, so the state must be in the environment
    // first.
    m_environment->updateFavoritesListSlot(2, true);
    m_controls->favoritesButtonStateSlot(2);
    EXPECT_TRUE(showsBookmark(true));
    // Numbers out of range leave the icon as it was. It is on at this point, so a reset to off
    // would be noticed.
    for (int n : {3, -1}) {
        m_controls->favoritesButtonStateSlot(n);
        EXPECT_TRUE(showsBookmark(true)) << n;
    }
    // Run 0 is valid and not bookmarked: the icon goes off, which shows it was not merely stuck on
    // above.
    m_controls->favoritesButtonStateSlot(0);
    EXPECT_TRUE(showsBookmark(false));
}

// The spread button is a switch: a click says what the user wants, the renderer's answer sets
// it without saying so again.
TEST_F(ViewControlsTest, TheSpreadButtonSwitchesBetweenMeanAndSpread)
{
    QToolButton *pSpread = m_controls->spreadButton();
    ASSERT_NE(pSpread, nullptr);
    EXPECT_TRUE(pSpread->isCheckable());
    EXPECT_FALSE(pSpread->isChecked());
    EXPECT_TRUE(pSpread->toolTip().contains(QStringLiteral("from 0 to the largest spread of the blend")));
    QSignalSpy spy(m_controls.get(), &quiravelRenderViewControls::spreadShownChanged);
    pSpread->click();
    pSpread->click();
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(0), QVariantList({true}));
    EXPECT_EQ(spy.at(1), QVariantList({false}));
    // Set from code, the button changes its check mark without a signal. The count stays at the
    // two clicks; otherwise the renderer's answer would come back to it as a new request.
    m_controls->setSpreadShown(true);
    EXPECT_TRUE(pSpread->isChecked());
    m_controls->setSpreadShown(false);
    EXPECT_FALSE(pSpread->isChecked());
    EXPECT_EQ(spy.count(), 2);
}
