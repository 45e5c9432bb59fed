// The search frame over the shipped backup search fields, searching through
// the real catalogue proxy and a stand-in search handler behind it.
#include "ui/basesearchtab.h"
#include "ui/guisettings.h"
#include "ui/querytermwidget.h"
#include "ui/recoveryobject.h"
#include "ui/recoveryobjectmodel.h"
#include "ui/recoveryobjectmodelgrouped.h"
#include "ui/recoveryobjecttreeview.h"
#include "ui/restorefielddata.h"
#include "ui/searchtab.h"
#include "ui/tests/consoletest.h"
#include "ui/tests/resulttree_fixture.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/results.h"
#include "baselibrary/xmllist.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QInputDialog>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

using Quarn::XmlList;
using namespace ResultTreeTest;

namespace {

// The smallest tab: the search tab's models over its field file, a search on
// the name.
class MinimalTab : public BaseSearchTab {
public:
    MinimalTab() : BaseSearchTab(false) {}

    // Calls the base first, then adds what this tab brings: a default term that is part of each
    // search, and the connection that lets clearAllResults empty the models. The term alone does
    // not count as criteria, which OnlyTheDefaultTermsAskForConfirmation relies on.
    void initialise() override
    {
        BaseSearchTab::initialise();
        QueryTerm term;
        term.luceneName = QStringLiteral("RecordType");
        term.displayName = QStringLiteral("Record type");
        term.dataType = eDataTypeNumber;
        term.comparator = eComparatorEqual;
        term.value = 1;
        addDefaultTerm(term);
        connect(this, &BaseSearchTab::clearAllResults, this, &BaseSearchTab::resetModel);
    }

    using BaseSearchTab::setStatus;

protected:
    // gsFieldFile is read when the field data is made, so a test has to set it before it creates
    // its tab; changing it later does not touch a tab that already has its fields.
    boost::shared_ptr<RestoreFieldData> createFieldData() override
    {
        if (gsFieldFile.isEmpty())
            return shipped("backupsearchfields.cfg");
        return boost::make_shared<RestoreFieldData>(gsFieldFile);
    }

public:
    // Another field file than the shipped one, when set.
    static inline QString gsFieldFile;
    // Takes its grouping key from mpoFieldData, so the field data must exist before this is
    // called. The key is one list of two fields, family id and store id together.
    boost::shared_ptr<RecoveryObjectModelGrouped> createGroupedModel() override
    {
        return boost::make_shared<RecoveryObjectModelGrouped>(
            eVersion, eVersionGroup, QList<QList<int>>{{mpoFieldData->familyIdField(), mpoFieldData->storeIdField()}});
    }
    boost::shared_ptr<RecoveryObjectModel> createModel() override { return boost::make_shared<RecoveryObjectModel>(); }
    // The plain Qt proxy with no filter set here, so it holds back no rows and the row counts in
    // the tests are those of the source model.
    boost::shared_ptr<QSortFilterProxyModel> createProxyModel() override
    {
        return boost::make_shared<QSortFilterProxyModel>();
    }
    // This field, the comparator and the null value below make up the search term the tab starts
    // with: a name prefix still to be typed. That is why search() need only set the input data.
    int defaultSearchField() override { return mpoFieldData->nameField(); }
    int defaultComparator() override { return eComparatorStartsWith; }
    QVariant defaultSearchValue() override { return QVariant(); }
    QString nothingFoundText() const override { return QStringLiteral("Nothing was found here"); }
};


// Runs processUntil with a condition that first gives the Quarn message queue a turn, without
// blocking, and then asks done(). Replies from the proxy are taken in by that call, so a plain
// wait on Qt events would not be enough. The result is false when the time runs out, hence the
// ASSERT_TRUE around its callers.
bool pump(std::function<bool()> const& done, int milliseconds = 30000)
{
    return processUntil(
        [&] {
            Quarn::Msg::wait(0);
            return done();
        },
        milliseconds);
}

// Gives each test a fresh, shown tab and known settings. The fixture has the same name as the real
// search tab class and hides it in this namespace, so the tests write ::SearchTab when they mean
// the real one.
class SearchTab : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GuiSettings is shared by all tests in the process, so what an earlier test may have
        // changed is put back before the tab is created and can read it.
        GuiSettings::setRestoreResultCap(16000);
        GuiSettings::uiConfig().remove(QStringLiteral("SearchResultsUpdateRate"));
        GuiSettings::uiConfig().remove(QStringLiteral("DebugMode"));
        tab = std::make_unique<MinimalTab>();
        tab->initialise();
        tab->resize(900, 700);
        tab->show();
    }

    // The tab goes first because its models keep recovery objects alive; only then does a count of
    // 0 show that none leaked. The cap is restored for whatever runs next.
    void TearDown() override
    {
        tab.reset();
        GuiSettings::setRestoreResultCap(16000);
        EXPECT_EQ(RecoveryObject::objectCount(), 0u);
    }

    // A name-prefix search; true once it ended in one of the final states.
    bool search(QString const& prefix = QStringLiteral("report"))
    {
        // The click has to move the tab into the searching state itself, as an idle tab would meet
        // the condition below at once. Cancelling is waited for as well, since a search stopped by
        // the cap is not over until the proxy has finished.
        tab->termWidget()->setInputData(prefix);
        tab->searchButton()->click();
        return pump([&] { return !tab->isSearching() && !tab->isCancelling(); });
    }

    // Held by pointer so that a test can destroy the tab and build another under different
    // settings.
    std::unique_ptr<MinimalTab> tab;
};

TEST_F(SearchTab, ResultsArriveInBothModelsAndEachStoreCountsOnce)
{
    BoxRecorder boxes;
    // Each string is one reply of the store: status bits, total hits, rows in this reply and,
    // where given, a database status. Bit 4 marks the last reply, so 2 leaves the search open and
    // 6 ends it. Here 3 + 4 rows make 7, and the total of 7, sent twice by the same store, must
    // count as 7 and not 14.
    setStoreScript({"2 7 3", "6 7 4"});
    // Set up before the click so that the first change, to "Searching...", is caught too.
    QSignalSpy states(tab.get(), &BaseSearchTab::statusChanged);
    ASSERT_TRUE(search());
    EXPECT_TRUE(boxes.mtTexts.isEmpty()) << boxes.mtTexts.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(tab->statusText(), QStringLiteral("Search complete!"));
    ASSERT_GE(states.count(), 2);
    EXPECT_EQ(states.at(0).at(0).toString(), QStringLiteral("Searching..."));
    EXPECT_EQ(tab->dataModel()->rowCount(), 7);
    EXPECT_EQ(tab->groupedDataModel()->rowCount(), 7);
    EXPECT_EQ(tab->totalHits(), 7u);
    EXPECT_EQ(tab->resultsBox()->title(), QStringLiteral("Results (7 of 7)"));
    EXPECT_TRUE(tab->searchButton()->isEnabled());
    EXPECT_FALSE(tab->cancelButton()->isEnabled());
    // The request carried the query and a fresh cookie of its own form.
    QByteArray const cookie = QByteArray::fromBase64(tab->searchCookie().toLatin1());
    // The cookie is base64 text. Decoded, it must start with the prefix and be at least 21 bytes
    // long, so at least 18 bytes follow the prefix.
    EXPECT_TRUE(cookie.startsWith("RC_")) << cookie.constData();
    EXPECT_GE(cookie.size(), 3 + 17 + 1);
    // Ties the two ends together: the store received the search under the very cookie the tab
    // holds, so its replies can be matched to this search.
    EXPECT_TRUE(storeSaid(QStringLiteral("search %1 2").arg(tab->searchCookie())));
    // The query names the prefix.
    EXPECT_TRUE(tab->queryWriter().toString().contains(QStringLiteral("report")))
        << tab->queryWriter().toString().toStdString();
    // Show grouped: the count follows the grouped view; the timeline is
    // offered only there.
    EXPECT_FALSE(tab->timelineCheck()->isEnabled());
    // Switching the check box must swap the model under the view, not just enable the timeline;
    // the pointers are compared because both models have 7 rows here and a count could not tell
    // them apart.
    tab->groupedCheck()->setChecked(true);
    EXPECT_TRUE(tab->timelineCheck()->isEnabled());
    EXPECT_EQ(tab->treeView()->currentModel().get(), tab->groupedDataModel().get());
    tab->groupedCheck()->setChecked(false);
    EXPECT_FALSE(tab->timelineCheck()->isEnabled());
    EXPECT_FALSE(tab->zoomInButton()->isEnabled());
    // A new search starts from empty models with a new cookie.
    QString const first = tab->searchCookie();
    // Two rows after this search, not 9, show that the 7 earlier ones were dropped.
    setStoreScript({"6 2 2"});
    ASSERT_TRUE(search());
    EXPECT_NE(tab->searchCookie(), first);
    EXPECT_EQ(tab->dataModel()->rowCount(), 2);
    EXPECT_EQ(tab->resultsBox()->title(), QStringLiteral("Results (2 of 2)"));
}

// A search that finds nothing says why and where to look instead; the next
// search that finds something takes the words away.
TEST_F(SearchTab, ASearchThatFindsNothingSaysWhereToLook)
{
    BoxRecorder boxes;
    ASSERT_NE(tab->nothingFoundLabel(), nullptr);
    // isHidden() looks at the label's own flag, so the answer does not depend on whether its
    // parents are on screen.
    EXPECT_TRUE(tab->nothingFoundLabel()->isHidden());
    // A last reply with no hits and no failure bit: the search completes normally, and the empty
    // result alone must bring up the label.
    setStoreScript({"6 0 0"});
    ASSERT_TRUE(search());
    EXPECT_EQ(tab->statusText(), QStringLiteral("Search complete!"));
    EXPECT_EQ(tab->resultsBox()->title(), QStringLiteral("Results (0 of 0)"));
    EXPECT_FALSE(tab->nothingFoundLabel()->isHidden());
    EXPECT_EQ(tab->nothingFoundLabel()->text(), QStringLiteral("Nothing was found here"));
    setStoreScript({"6 2 2"});
    ASSERT_TRUE(search());
    EXPECT_TRUE(tab->nothingFoundLabel()->isHidden());
    // The Search tab says which files have no version (those of policies
    // without a Version operation, and those deleted within the 5 seconds a
    // store parks a version) and points to the snapshots.
    EXPECT_TRUE(::SearchTab::noVersionsText().contains(QStringLiteral("Version operation")));
    // These checks hold the wording to both causes. The last one makes sure the text does not put
    // missing versions down to policies alone.
    EXPECT_TRUE(::SearchTab::noVersionsText().contains(
        QStringLiteral("a file deleted within 5 seconds of being written leaves no version")));
    EXPECT_TRUE(::SearchTab::noVersionsText().contains(QStringLiteral("Browse Backups and Snapshots")));
    EXPECT_FALSE(::SearchTab::noVersionsText().contains(QStringLiteral("only for policies")));
}

TEST_F(SearchTab, OnlyTheDefaultTermsAskForConfirmation)
{
    BoxRecorder boxes;
    // The first click sends nothing, so this script is still unused when search() runs further
    // down.
    setStoreScript({"6 1 1"});
    // With an empty input only the RecordType term from initialise() is left, which is the case
    // that must ask first.
    tab->termWidget()->setInputData(QString());
    tab->searchButton()->click();
    ASSERT_TRUE(pump([&] { return !boxes.mtTexts.isEmpty(); }));
    EXPECT_TRUE(boxes.mtTexts.first().startsWith(QStringLiteral("Confirm search: No search criteria have been set.")))
        << boxes.mtTexts.first().toStdString();
    // Not confirmed: nothing was sent.
    EXPECT_EQ(tab->statusText(), QStringLiteral("Ready"));
    // A cookie is made when a search starts, so an empty one proves that the refusal came before
    // any request.
    EXPECT_TRUE(tab->searchCookie().isEmpty());
    ASSERT_TRUE(search());
    // Still the one box from before: a name prefix is enough to search without being asked.
    EXPECT_EQ(boxes.mtTexts.size(), 1);
    EXPECT_EQ(tab->statusText(), QStringLiteral("Search complete!"));
}

TEST_F(SearchTab, TheResultCapStopsTheSearchAndWarnsOnce)
{
    // Each reply claims 12 hits and brings 4 rows, so the cap of 5 is passed by the second reply
    // at the latest, when 8 rows would be there. The replies after that go over it too, yet must
    // not raise a second warning.
    GuiSettings::setRestoreResultCap(5);
    QStringList boxes;
    // Answers the modal box from inside its own event loop; without it the click that opens the
    // box would never return. False tells the answerer that this widget was not one it deals with.
    ModalAnswerer answerer([&](QWidget* modal) {
        auto* const box = qobject_cast<QMessageBox*>(modal);
        if (!box)
            return false;
        boxes << box->windowTitle();
        for (QAbstractButton* const button : box->buttons()) {
            if (button->text() == QStringLiteral("Clear results"))
                button->click();
        }
        return true;
    });
    setStoreScript({"2 12 4", "2 12 4", "2 12 4", "6 12 0"});
    ASSERT_TRUE(search());
    // Comparing the whole list checks the count as well: a second warning would make it two
    // entries long.
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Too many results")});
    EXPECT_EQ(tab->statusText(), QStringLiteral("Search cancelled because the result cap was reached"));
    EXPECT_EQ(tab->dataModel()->rowCount(), 0);
    EXPECT_EQ(tab->groupedDataModel()->rowCount(), 0);
    // Both models were emptied while the tab is still alive, so the objects themselves must be
    // gone now and not just at teardown.
    EXPECT_EQ(RecoveryObject::objectCount(), 0u);
}

TEST_F(SearchTab, IncreasingTheCapAsksUntilTheAnswerIsAWholeNumber)
{
    GuiSettings::setRestoreResultCap(2);
    QStringList seen;
    // The first two answers must be refused, one for not being a number and the other for being 0;
    // 50 is accepted. That makes three input dialogs after the one warning.
    QStringList answers{QStringLiteral("many"), QStringLiteral("0"), QStringLiteral("50")};
    ModalAnswerer answerer([&](QWidget* modal) {
        if (auto* const box = qobject_cast<QMessageBox*>(modal)) {
            seen << box->windowTitle();
            for (QAbstractButton* const button : box->buttons()) {
                if (button->text() == QStringLiteral("Increase cap"))
                    button->click();
            }
            return true;
        }
        if (auto* const input = qobject_cast<QInputDialog*>(modal)) {
            // Records the value the dialog opens with, which shows that a refused answer has not
            // altered the cap: it reads 2 all three times.
            seen << input->windowTitle() + QStringLiteral("=") + input->textValue();
            // Should the tab ask a fourth time, 7 ends the asking, so the test fails on the list
            // of seen boxes instead of looping.
            input->setTextValue(answers.isEmpty() ? QStringLiteral("7") : answers.takeFirst());
            input->accept();
            return true;
        }
        return false;
    });
    setStoreScript({"2 9 3", "2 9 3", "6 9 3"});
    ASSERT_TRUE(search());
    EXPECT_EQ(seen, (QStringList{QStringLiteral("Too many results"), QStringLiteral("Select a new result cap=2"),
                                 QStringLiteral("Select a new result cap=2"), QStringLiteral("Select a new result cap=2")}));
    EXPECT_EQ(GuiSettings::restoreResultCap(), 50u);
    // A higher cap does not revive the search that hit the old one; it is stored for later
    // searches.
    EXPECT_EQ(tab->statusText(), QStringLiteral("Search cancelled because the result cap was reached"));
    // The results stay.
    EXPECT_EQ(tab->dataModel()->rowCount(), 3);
}

TEST_F(SearchTab, CancelWaitsForTheProxyToFinish)
{
    // No reply has bit 4, so the search stays open until it is cancelled. For the same reason
    // search() cannot be used here: it would wait until its time ran out.
    setStoreScript({"2 20 3"});
    tab->termWidget()->setInputData(QStringLiteral("report"));
    tab->searchButton()->click();
    ASSERT_TRUE(pump([&] { return tab->dataModel()->rowCount() == 3; }));
    EXPECT_TRUE(tab->isSearching());
    EXPECT_TRUE(tab->cancelButton()->isEnabled());
    // Results and a finish with the search's cookie count only when the
    // proxy sends them.
    {
        // Builds a reply that is right in all but its sender: it has the current cookie, a result
        // row and a hit count, but comes from this process's own address and not from the proxy's.
        Quarn::Results results;
        Quarn::Results::Result result;
        result.add(QStringLiteral("RecordType"), QStringLiteral("1"));
        result.add(QStringLiteral("FileName"), QStringLiteral("forged.txt"));
        results.add(result);
        XmlList body;
        body.set(QStringLiteral("status"), 2, XmlList::eSetModify);
        body.set(QStringLiteral("MetadataSearchHits"), 100u, XmlList::eSetModify);
        body.set(QStringLiteral("StoreAddr"), Quarn::Context::address().toXml(), XmlList::eSetModify);
        Quarn::Msg forged(Quarn::Authorization(), Quarn::Context::address(), Quarn::Context::address(),
                          QStringLiteral("MetadataSearchReply"), body);
        forged.setCookie(tab->searchCookie());
        forged.rawData(results.pack());
        // The handler is called directly, so its return value can be checked: a refused message is
        // reported as not handled.
        EXPECT_EQ(tab->handleSearchResults(forged), Quarn::eMsgResultNotHandled);
        XmlList finish;
        finish.set(QStringLiteral("searchErrors"), 0u, XmlList::eSetModify);
        Quarn::Msg forgedFinish(Quarn::Authorization(), Quarn::Context::address(), Quarn::Context::address(),
                                QStringLiteral("RequestorSearchFinished"), finish);
        forgedFinish.setCookie(tab->searchCookie());
        EXPECT_EQ(tab->handleSearchFinished(forgedFinish), Quarn::eMsgResultNotHandled);
        // Had either message been taken, there would be a fourth row, a hit total other than 20,
        // or a search already over.
        EXPECT_EQ(tab->dataModel()->rowCount(), 3);
        EXPECT_EQ(tab->totalHits(), 20u);
        EXPECT_TRUE(tab->isSearching());
    }
    // Created after the search began, so the first change it sees is the one made by the cancel
    // button.
    QSignalSpy states(tab.get(), &BaseSearchTab::statusChanged);
    tab->cancelButton()->click();
    ASSERT_GE(states.count(), 1);
    EXPECT_EQ(states.first().first().toString(), QStringLiteral("Cancelling search..."));
    // The click only starts the cancelling. The tab stays in this state until the proxy reports
    // its finish, and only then shows the final text.
    EXPECT_TRUE(tab->isCancelling());
    ASSERT_TRUE(pump([&] { return !tab->isCancelling(); }));
    EXPECT_EQ(tab->statusText(), QStringLiteral("The search was cancelled"));
    EXPECT_TRUE(storeSaid(QStringLiteral("stop %1").arg(tab->searchCookie())));
}

TEST_F(SearchTab, StoreFailuresThroughTheProxy)
{
    // The status is a sum of bits: 1 is a failure, 2 comes with hits, 4 marks the last reply and
    // 0x80 a retired item. So 7 is a failure with hits in the last reply, and 0x86 a retired item
    // with hits. The fourth number explains the failure: 2 is too general, 1 an ordinary error. In
    // the two-reply scripts a clean last reply must not cover up the earlier failure.
    struct Case {
        QStringList script;
        char const* status;
    };
    // The store's failure bits reach the tab, with hits or without: a
    // search too general and a retired item say so; any other failure is a
    // search error.
    for (Case const& c : {Case{{"5 0 0 2"}, "A wildcard search was too general. Try narrowing its scope."},
                          Case{{"5 0 0 1"}, "An error occurred while searching"},
                          Case{{"0x84 0 0"}, "Search could not be completed as an item was retired."},
                          Case{{"1 0 0 2", "6 0 0"}, "A wildcard search was too general. Try narrowing its scope."},
                          Case{{"0x80 0 0", "6 0 0"}, "Search could not be completed as an item was retired."},
                          Case{{"7 3 1 2"}, "A wildcard search was too general. Try narrowing its scope."},
                          Case{{"7 3 1 1"}, "An error occurred while searching"},
                          Case{{"0x86 3 1"}, "Search could not be completed as an item was retired."}}) {
        setStoreScript(c.script);
        // The same tab runs all the cases, so each one also shows that the failure before it was
        // forgotten when the new search began.
        ASSERT_TRUE(search());
        EXPECT_EQ(tab->statusText(), QString::fromUtf8(c.status)) << c.script.join(' ').toStdString();
    }
}

TEST_F(SearchTab, RepliesAreReadByTheirStatusBits)
{
    // withDbStatus keeps a missing dbstatus apart from one that is 0; a failure without the field
    // is a plain search error.
    struct Case {
        int status;
        int dbStatus;
        bool withDbStatus;
        BaseSearchTab::State state;
    };
    // With the failure bit set, dbstatus picks the state: 2 is too general, 100 a restarting
    // catalogue, 3 an ordinary error. In 0x81 both the failure and the retired bit are set, and
    // too general wins. A status of 0 leaves the search running.
    for (Case const& c : {Case{1, 2, true, BaseSearchTab::eStateSearchTooGeneral},
                          Case{1, 0, false, BaseSearchTab::eStateSearchError},
                          Case{1, 3, true, BaseSearchTab::eStateSearchError},
                          Case{1, 100, true, BaseSearchTab::eStateCatalogueRestarting},
                          Case{0x80, 0, false, BaseSearchTab::eStateSearchItemRetired},
                          Case{0x81, 2, true, BaseSearchTab::eStateSearchTooGeneral},
                          Case{0, 0, false, BaseSearchTab::eStateSearching}}) {
        XmlList body;
        body.set(QStringLiteral("status"), c.status, XmlList::eSetModify);
        if (c.withDbStatus)
            body.set(QStringLiteral("dbstatus"), c.dbStatus, XmlList::eSetModify);
        // The reply is never sent; it goes straight into the function that reads it, so no search
        // has to run and the returned state can be compared.
        Quarn::Msg reply(Quarn::Authorization(), GuiSettings::catalogProxyAddress(), Quarn::Context::address(),
                         QStringLiteral("MetadataSearchReply"), body);
        EXPECT_EQ(tab->populateModelWithResults(reply, tab->fieldData()), c.state) << c.status;
    }
    EXPECT_EQ(tab->dataModel()->rowCount(), 0);
}

TEST_F(SearchTab, AnUpdateRateOfZeroIsTakenAsOne)
{
    GuiSettings::uiConfig().set(QStringLiteral("SearchResultsUpdateRate"), 0u, XmlList::eSetModify);
    // Checks that the setting itself passes 0 through. Otherwise the rest would pass without the
    // tab ever having met a zero rate.
    ASSERT_EQ(GuiSettings::searchResultsUpdateRate(), 0u);
    setStoreScript({"6 4 4"});
    ASSERT_TRUE(search());
    EXPECT_EQ(tab->statusText(), QStringLiteral("Search complete!"));
    EXPECT_EQ(tab->dataModel()->rowCount(), 4);
    EXPECT_EQ(tab->resultsBox()->title(), QStringLiteral("Results (4 of 4)"));
}

TEST_F(SearchTab, StatesOutsideTheTableChangeNothing)
{
    QSignalSpy states(tab.get(), &BaseSearchTab::statusChanged);
    // One past the last state and one before the first, the two nearest values outside the table.
    // Neither may emit a signal or change the text.
    tab->setStatus(static_cast<BaseSearchTab::State>(BaseSearchTab::eStateCatalogueRestarting + 1));
    tab->setStatus(static_cast<BaseSearchTab::State>(-1));
    EXPECT_EQ(states.count(), 0);
    EXPECT_EQ(tab->statusText(), QStringLiteral("Ready"));
    QSignalSpy searching(tab.get(), &BaseSearchTab::searchStatusChanged);
    tab->setStatus(BaseSearchTab::eStateSearching);
    tab->setStatus(BaseSearchTab::eStateSearchComplete);
    // One signal for entering the search and one for leaving it. The restore states below are
    // counted the same way on a signal of their own.
    EXPECT_EQ(searching.count(), 2);
    QSignalSpy restoring(tab.get(), &BaseSearchTab::restoreStatusChanged);
    tab->setStatus(BaseSearchTab::eStateRestoring);
    EXPECT_FALSE(tab->searchButton()->isEnabled());
    tab->setStatus(BaseSearchTab::eStateRestoreFinished);
    EXPECT_EQ(restoring.count(), 2);
    EXPECT_TRUE(tab->searchButton()->isEnabled());
}

// Categories of the information table in the order of their first field,
// each once, with its fields below it.
QStringList tableRows(BaseSearchTab const& tab)
{
    // Reads the first column from top to bottom, where both headings and field names stand. A grid
    // may report rows with nothing in that column, so empty cells and widgets other than labels
    // are passed over.
    QStringList rows;
    QGridLayout* const grid = tab.informationGrid();
    for (int row = 0; row < grid->rowCount(); ++row) {
        QLayoutItem* const item = grid->itemAtPosition(row, 0);
        auto* const label = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
        if (label)
            rows << label->text();
    }
    return rows;
}

// The shipped search fields with categories of the test's own: the first
// fields in the file get these categories in turn, the others keep theirs.
QString fieldFileWithCategories(QStringList const& categories)
{
    QFile shippedFile(QStringLiteral(QUARN_SOURCE_DIR) + QStringLiteral("/config/backupsearchfields.cfg"));
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(shippedFile.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(shippedFile.readAll());
    QString const marker = QStringLiteral("<item name=\"Category\" argtype=\"single\">");
    QString const value = QStringLiteral("<value type=\"string\">General</value>");
    qsizetype from = 0;
    for (QString const& category : categories) {
        // Finds the next Category item first and then the value after it, so that the same value
        // under some other item is not replaced by mistake.
        qsizetype const at = text.indexOf(value, text.indexOf(marker, from));
        EXPECT_GE(at, 0);
        QString const replacement = QStringLiteral("<value type=\"string\">%1</value>").arg(category);
        text.replace(at, value.size(), replacement);
        // Goes on behind the new text, counted by its own length: "Where" is two characters
        // shorter than "General", so the old length would land in the wrong place.
        from = at + replacement.size();
    }
    // The file is closed, and so written out in full, when out goes out of scope on return; the
    // caller can load it straight away.
    QString const path = suite().home() + QStringLiteral("/categories.cfg");
    QFile out(path);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(text.toUtf8());
    return path;
}

TEST_F(SearchTab, TheInformationTableGroupsFieldsUnderTheirCategories)
{
    // Destroys the old tab before the new one is built. Assignment alone would construct the
    // second while the first still existed.
    tab.reset();
    // "Where" is given to the first and the fourth field, so the table has to bring together
    // fields that are apart in the file. The empty category in between must get no heading.
    MinimalTab::gsFieldFile = fieldFileWithCategories(
        {QStringLiteral("Where"), QString(), QStringLiteral("What"), QStringLiteral("Where")});
    tab = std::make_unique<MinimalTab>();
    tab->initialise();
    // A shared pointer of the test's own, still needed after this tab is destroyed below.
    boost::shared_ptr<RestoreFieldData> const data = tab->fieldData();
    QStringList expected;
    QStringList categories;
    for (int const id : data->fieldList()) {
        FieldDefinition const& field = data->fieldData(id);
        // Only displayable fields count here: a category whose fields are all hidden must not
        // leave a heading with nothing under it.
        if (field.isDisplayable && !categories.contains(field.category))
            categories << field.category;
    }
    int displayable = 0;
    for (QString const& category : categories) {
        if (!category.isEmpty())
            expected << QStringLiteral("<b>") + category + QStringLiteral("</b>");
        for (int const id : data->fieldList()) {
            FieldDefinition const& field = data->fieldData(id);
            if (field.isDisplayable && field.category == category) {
                expected << field.displayName + QStringLiteral(":");
                ++displayable;
            }
        }
    }
    // "Where", the empty one and "What" make three, which proves that the rewritten file was
    // really loaded.
    ASSERT_GE(categories.size(), 3);
    EXPECT_TRUE(categories.contains(QString()));
    EXPECT_EQ(tableRows(*tab), expected);
    EXPECT_EQ(tab->informationLabels().size(), displayable);
    EXPECT_TRUE(tab->informationWidget()->isHidden());

    // A current result fills the value labels.
    setStoreScript({"6 1 1"});
    ASSERT_TRUE(search());
    // Making a row current is what shows the panel and fills it; until then it stays hidden, as
    // checked above.
    tab->treeView()->setCurrentIndex(tab->treeView()->model()->index(0, 0));
    EXPECT_FALSE(tab->informationWidget()->isHidden());
    // The labels are looked up by field id. An id without a label gives a null pointer, so that is
    // asserted before the text is read.
    QLabel* const name = tab->informationLabels().value(static_cast<unsigned>(data->nameField()));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), QStringLiteral("report-1.txt"));

    // In debug mode the fields that are not displayable show too.
    tab.reset();
    // Set before the tab is built, because the labels are created along with it.
    GuiSettings::uiConfig().set(QStringLiteral("DebugMode"), true, XmlList::eSetModify);
    tab = std::make_unique<MinimalTab>();
    tab->initialise();
    EXPECT_EQ(tab->informationLabels().size(), data->fieldList().size());
    // Makes sure the file has at least one field that is not displayable; if it had none, the
    // check before this would pass without debug mode doing anything.
    EXPECT_GT(data->fieldList().size(), displayable);
    GuiSettings::uiConfig().remove(QStringLiteral("DebugMode"));
    // The path is static and SetUp does not reset it, so left in place it would give later tabs
    // this test's fields.
    MinimalTab::gsFieldFile.clear();
}

// Last: it stops the proxy, and starts it again afterwards.
TEST_F(SearchTab, ZZAnUnreachableProxyShowsTheBox)
{
    BoxRecorder boxes;
    ASSERT_TRUE(stopProxy());
    setStoreScript({"6 1 1"});
    tab->termWidget()->setInputData(QStringLiteral("report"));
    tab->searchButton()->click();
    // The box and the end of the search are awaited one after the other, as the text may appear
    // before the tab has left the searching state.
    ASSERT_TRUE(pump([&] { return !boxes.mtTexts.isEmpty(); }));
    EXPECT_EQ(boxes.mtTexts.first(), QStringLiteral("Destination not contactable: The request could not be delivered "
                                                    "to the destination."));
    ASSERT_TRUE(pump([&] { return !tab->isSearching(); }));
    EXPECT_EQ(tab->statusText(), QStringLiteral("Could not start search"));
    EXPECT_TRUE(tab->searchButton()->isEnabled());
    // An undeliverable post from anyone but the router is not taken.
    XmlList body;
    // The body names the request and the current cookie as a genuine notice would, so the sender,
    // here the proxy's address, is the one thing left to refuse it for.
    body.set(QStringLiteral("Name"), QStringLiteral("MetadataSearchReq"), XmlList::eSetModify);
    body.set(QStringLiteral("Cookie"), tab->searchCookie(), XmlList::eSetModify);
    Quarn::Msg forged(Quarn::Authorization(), GuiSettings::catalogProxyAddress(), Quarn::Context::address(),
                      QStringLiteral("HubRtrUndeliverableMessagePost"), body);
    EXPECT_EQ(tab->handleUndeliverableMsg(forged), Quarn::eMsgResultNotHandled);
    ASSERT_TRUE(startProxy());
    // The same tab must be able to search again once the proxy is back, with nothing left over
    // from the failed start.
    ASSERT_TRUE(search());
    EXPECT_EQ(tab->statusText(), QStringLiteral("Search complete!"));
}

} // namespace
