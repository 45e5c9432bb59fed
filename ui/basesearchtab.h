#ifndef QUARN_UI_BASESEARCHTAB_H
#define QUARN_UI_BASESEARCHTAB_H

#include "ui/lucenequerywriter.h"
#include "ui/querywriter.h"

#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/xmllist.h"

#include <QDialog>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSortFilterProxyModel>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <boost/shared_ptr.hpp>

#include <functional>

class QCheckBox;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QMessageBox;
class QPushButton;
class QScrollArea;
class QSplitter;
class QToolButton;
class QVBoxLayout;
class QueryBuilderWidget;
class QueryTermWidget;
class RecoveryObject;
class RecoveryObjectModel;
class RecoveryObjectModelGrouped;
class RecoveryObjectTreeView;
class RestoreFieldData;
class RestoreProgressWidget;

// The common frame of the restore utility's search and browse tabs: the query
// controls, the result tree and its timeline controls, the information table
// of the current result, the restore buttons and progress window, and the
// status state machine that drives them; it also runs the search exchange
// with the catalogue proxy. Subclasses supply the field data, the models and
// the default query.
//
// Invariants: the searching, restoring and cancelling flags change only in
// setStatus, which signals each change; a message with another cookie than
// the running search's, or from another context than the catalogue proxy,
// is not this search's; every result is held twice, once in each model.
// A restore's status and progress count only from the controller the tab
// started, with its cookie; the restore ends only on that controller's final
// status or exit (a cancel waits for either).
// GUI thread only; the handlers run from the console's message dispatch.
class BaseSearchTab : public QWidget {
    Q_OBJECT

public:
    enum State {
        eStateNotInitialised = 0,
        eStateReady = 1,
        eStateSearching = 2,
        eStateSearchNotStarted = 3,
        eStateSearchError = 4,
        eStateSearchTooGeneral = 5,
        eStateSearchItemRetired = 6,
        eStateSearchCapReached = 7,
        eStateCancellingSearch = 8,
        eStateSearchCancelled = 9,
        eStateSearchComplete = 10,
        eStateRestoring = 11,
        eStateRestoreNotStarted = 12,
        eStateRestoreError = 13,
        eStateRestoreCancelled = 14,
        eStateRestoreFinished = 15,
        eStateRestoreFinishedWithErrors = 16,
        eStateCatalogueRestarting = 17
    };
    Q_ENUM(State)

    explicit BaseSearchTab(bool autoStart);
    ~BaseSearchTab() override;

    virtual void activate();
    virtual void initialise();
    virtual Quarn::MsgResult handleUndeliverableMsg(Quarn::Msg const& msg);

    Quarn::MsgResult handleSearchResults(Quarn::Msg const& msg);
    Quarn::MsgResult handleSearchFinished(Quarn::Msg const& msg);
    Quarn::MsgResult handleRestoreManagerStatusUpdate(Quarn::Msg const& msg);
    Quarn::MsgResult handleControllerExit(Quarn::Msg const& msg);
    State populateModelWithResults(Quarn::Msg const& msg, boost::shared_ptr<RestoreFieldData> fieldData);
    bool displayResultsCapWarning();
    void addDefaultTerm(QueryTerm term);
    static QString makeCookie();

    // State and parts, for the subclasses and for tests.
    QString statusText() const { return msStatusText; }
    bool isSearching() const { return mbSearching; }
    bool isRestoring() const { return mbRestoring; }
    bool isCancelling() const { return mbCancelling; }
    QString searchCookie() const { return msSearchCookie; }
    QString restoreCookie() const { return msRestoreCookie; }
    Quarn::MsgAddress const& controllerAddress() const { return moControllerAddress; }
    bool isCancellingRestore() const { return mbCancellingRestore; }
    // A reply's results are being taken in.
    bool isTakingIn() const { return mbTakingIn; }
    QPushButton* restoreButton() const { return mpoRestoreButton; }
    QPushButton* cancelRestoreButton() const { return mpoCancelRestoreButton; }
    QDialog* progressWindow() { return &moProgressWindow; }
    // The summary box of the last restore that ended (items, bytes,
    // destination), while it is open.
    QMessageBox* restoreSummary() const;
    unsigned totalHits() const { return muiTotalHits; }
    boost::shared_ptr<RecoveryObjectModel> dataModel() const { return mpoDataModel; }
    boost::shared_ptr<RecoveryObjectModelGrouped> groupedDataModel() const { return mpoGroupedDataModel; }
    boost::shared_ptr<RestoreFieldData> fieldData() const { return mpoFieldData; }
    RecoveryObjectTreeView* treeView() const { return mpoTreeView; }
    QueryTermWidget* termWidget() const { return mpoTermWidget; }
    QueryBuilderWidget* queryBuilder() const { return mpoQueryBuilder; }
    QGroupBox* resultsBox() const { return mpoResultsBox; }
    QPushButton* searchButton() const { return mpoSearchButton; }
    QLabel* nothingFoundLabel() const { return mpoNothingFoundLabel; }
    QPushButton* cancelButton() const { return mpoCancelButton; }
    QPushButton* resetButton() const { return mpoResetButton; }
    QCheckBox* groupedCheck() const { return mpoShowGrouped; }
    QCheckBox* timelineCheck() const { return mpoEnableTimeline; }
    QToolButton* zoomInButton() const { return mpoZoomIn; }
    QToolButton* zoomOutButton() const { return mpoZoomOut; }
    QToolButton* scrollLeftButton() const { return mpoScrollLeft; }
    QToolButton* scrollRightButton() const { return mpoScrollRight; }
    QToolButton* resetViewButton() const { return mpoResetView; }
    QWidget* informationWidget() const { return mpoInfoWidget; }
    QGridLayout* informationGrid() const { return mpoInfoGrid; }
    QHash<unsigned, QLabel*> const& informationLabels() const { return moInfoLabels; }
    RestoreProgressWidget* progressWidget() const { return mpoProgressWidget; }
    LuceneQueryWriter const& queryWriter() const { return moQueryWriter; }

Q_SIGNALS:
    void restoreStatusChanged(bool restoring);
    void searchStatusChanged(bool searching);
    void statusChanged(QString sStatusText);
    void clearAllResults();

public Q_SLOTS:
    void cancelRestore();
    void resetControls();
    virtual void resetModel();
    void startNewRestore();
    void stopSearch();
    void triggerSearch();
    void updateInformationTable(RecoveryObject* poObj);
    void updateInformationTable();

protected:
    virtual boost::shared_ptr<RestoreFieldData> createFieldData() = 0;
    virtual boost::shared_ptr<RecoveryObjectModelGrouped> createGroupedModel() = 0;
    virtual boost::shared_ptr<RecoveryObjectModel> createModel() = 0;
    virtual boost::shared_ptr<QSortFilterProxyModel> createProxyModel() = 0;
    virtual int defaultSearchField() = 0;
    virtual int defaultComparator() = 0;
    virtual QVariant defaultSearchValue() = 0;
    virtual void startSearch(Quarn::XmlList& body);
    // Called with the checked items before Restore Options opens, so that
    // the options can offer what is learnt here; does nothing by default.
    virtual void prepareRestore(QList<RecoveryObject*> const& items);

    // Whether a message comes from the catalogue proxy this console addresses.
    static bool fromCatalogProxy(Quarn::MsgAddress const& source);
    // While a reply's results are taken in, the event loop runs so that the
    // window stays alive; what the user asks meanwhile (a reset, a collapse,
    // a new browse) could free the very objects being filled, so it is kept
    // and carried out once the reply is taken in. True when kept.
    bool deferWhileTakingIn(std::function<void()> const& action);
    // Whether the object is still in one of the models (pointers compared,
    // never followed).
    bool holds(RecoveryObject const* object) const;
    // Whether a message comes from the restore controller this tab started.
    bool fromController(Quarn::MsgAddress const& source) const;
    // The end of the running restore; the exit watch of its controller goes.
    void endRestore(State state);
    void showRestoreSummary(bool withErrors);
    void logRestore(QString const& text, QString const& machine = QString());

protected Q_SLOTS:
    void showProgressWindow();
    virtual void toggleAdvanced();
    void setStatus(BaseSearchTab::State iSearchState);
    void enableOrDisableRestoreButton();
    virtual void updateResultCountLabel();
    // What the results box says under an empty list after a search that
    // found nothing; empty: nothing is said.
    virtual QString nothingFoundText() const;
    void updateTimelineControls();

protected:
    QVBoxLayout* mpoMainLayout;
    QString msStatusText;
    bool mbSearching = false;
    bool mbRestoring = false;
    bool mbCancelling = false;
    bool mbCapWarningShown = false;
    boost::shared_ptr<RecoveryObjectModel> mpoDataModel;
    boost::shared_ptr<RecoveryObjectModelGrouped> mpoGroupedDataModel;
    boost::shared_ptr<QSortFilterProxyModel> mpoProxyModel;
    RecoveryObjectTreeView* mpoTreeView;
    QGroupBox* mpoCriteriaBox;
    QGroupBox* mpoInfoBox;
    QGroupBox* mpoResultsBox;
    QGroupBox* mpoActionsBox;
    QHBoxLayout* mpoTimelineRow;
    QString msSearchCookie;
    QString msRestoreCookie;
    QSplitter* mpoSplitter;
    bool mbAutoStart;
    unsigned muiTotalHits = 0;
    QList<Quarn::MsgAddress> mtCountedStores;
    boost::shared_ptr<RestoreFieldData> mpoFieldData;
    LuceneQueryWriter moQueryWriter;
    QueryTermWidget* mpoTermWidget;
    QueryBuilderWidget* mpoQueryBuilder;
    QList<QueryTerm> moDefaultTerms;
    QPushButton* mpoSearchButton;
    QPushButton* mpoCancelButton;
    QPushButton* mpoResetButton;
    QPushButton* mpoExpandButton;
    QScrollArea* mpoInfoArea;
    QWidget* mpoInfoWidget;
    QGridLayout* mpoInfoGrid;
    QHash<unsigned, QLabel*> moInfoLabels;
    QPushButton* mpoCancelRestoreButton;
    QPushButton* mpoRestoreButton;
    QPushButton* mpoShowProgressButton;
    QDialog moProgressWindow;
    RestoreProgressWidget* mpoProgressWidget;
    Quarn::MsgAddress moControllerAddress;
    // The user asked the controller to stop; the restore runs until it
    // confirms or ends.
    bool mbCancellingRestore = false;
    // The router reports the controller's exit while this is set.
    bool mbWatchingController = false;
    // Counts the restores started, so that a late check of an earlier
    // controller's end leaves a later restore alone.
    unsigned muiRestoreNumber = 0;
    // What the running restore was asked for, for its summary: how many
    // items, their size as the search knew it, the destination folder
    // (empty: the original locations) and the receiving machine.
    int miRestoreItems = 0;
    unsigned long long mulRestoreTotal = 0;
    QString msRestoreDestination;
    QString msRestoreMachine;
    QPointer<QMessageBox> mpoRestoreSummary;
    QLabel* mpoNothingFoundLabel = nullptr;
    bool mbTakingIn = false;
    QList<std::function<void()>> mtDeferred;
    QCheckBox* mpoShowGrouped;
    QCheckBox* mpoEnableTimeline;
    QToolButton* mpoZoomIn;
    QToolButton* mpoZoomOut;
    QToolButton* mpoScrollLeft;
    QToolButton* mpoScrollRight;
    QToolButton* mpoResetView;
    Quarn::ManageMsgHandlers moHandlers;

private:
    void connectSignalsAndSlots();
    void createCriteriaBox();
    void createResultsBox();
    void createInfoBox();
    void createRestoreBox();
    void buildInformationTable();
};

#endif
