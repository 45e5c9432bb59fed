#ifndef QUARN_UI_LOGMSGVIEWER_H
#define QUARN_UI_LOGMSGVIEWER_H

#include "ui/logfielddata.h"
#include "ui/logmsgmodel.h"
#include "ui/logquerywriter.h"
#include "ui/querywriter.h"

#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"

#include <QList>
#include <QString>
#include <QWidget>

class ColumnContextMenu;
class QAction;
class QGroupBox;
class QLabel;
class QPushButton;
class QSortFilterProxyModel;
class QTableView;
class QTimer;
class QueryBuilderWidget;
class QueryTermWidget;
class SizedColumns;

// The console's viewer of the system log: a criteria area (one term row and
// a collapsible query builder) over a table of records, as a client of the
// log keeper's reader protocol. The first search asks the log keeper for a
// reader; that reader then serves every search of this viewer page by page
// (each page acknowledged before the next comes) and afterwards forwards
// new matching records live.
//
// The reader's address is taken from the first start reply that carries the
// viewer's cookie and comes from the log keeper's machine; pages, live
// batches and ends of search are taken only from that address, whatever
// their cookie. A start request left unanswered for the reader wait bound
// ends the search: the viewer is idle again and says the log keeper does
// not answer. Used on the GUI thread only.
class LogMsgViewer : public QWidget {
    Q_OBJECT
public:
    // How long a first search waits for the log keeper's reader.
    static int const READER_WAIT_MS = 30000;

    LogMsgViewer(QString const& fieldConfig, QString const& notificationFieldConfig, int callerNumber,
                 QWidget* parent);
    ~LogMsgViewer() override;

    bool changeConfig(QString const& path);
    void saveHeaderState();
    void clearFixedTerms();
    void addFixedTerm(QueryTerm const& term);
    void addFixedTerms(QList<QueryTerm> const& terms);
    void clearDefaultTerms();
    void addDefaultTerm(QueryTerm const& term);
    void addDefaultTerms(QList<QueryTerm> const& terms);

    virtual void initialise();

    LogMsgModel* model() const { return mpoModel; }
    LogFieldDataPtr fieldData() const { return mpoFieldData; }
    QTableView* table() const { return mpoTable; }
    QSortFilterProxyModel* proxy() const { return mpoProxy; }
    QPushButton* searchButton() const { return mpoSearchButton; }
    QPushButton* cancelButton() const { return mpoCancelButton; }
    QPushButton* resetButton() const { return mpoResetButton; }
    QPushButton* expandButton() const { return mpoExpandButton; }
    QGroupBox* criteriaBox() const { return mpoCriteriaBox; }
    QGroupBox* resultsBox() const { return mpoResultsBox; }
    QueryBuilderWidget* queryBuilder() const { return mpoQueryBuilder; }
    QueryTermWidget* termRow() const { return mpoTermRow; }
    QAction* createNotificationAction() const { return mpoCreateNotificationAction; }
    QList<QueryTerm> const& fixedTerms() const { return mtFixedTerms; }
    QList<QueryTerm> const& defaultTerms() const { return mtDefaultTerms; }
    Quarn::MsgAddress const& logKeeperAddress() const { return moLogKeeperAddress; }
    void setLogKeeperAddress(Quarn::MsgAddress const& address) { moLogKeeperAddress = address; }
    Quarn::MsgAddress const& readerAddress() const { return moReaderAddress; }
    // Takes one packed page (at the top) or live batch (at the end) into the
    // table, keeping to the row cap; false when it does not unpack.
    bool populate(boost::shared_ptr<Quarn::Buffer> const& data, bool live);
    // For tests: the bound on the wait for a reader.
    void setReaderWait(int milliseconds) { miReaderWaitMs = milliseconds; }

    QString msCookie;
    bool mbSearching;

Q_SIGNALS:
    void startedRetrieving();
    void finishedRetrieving();

public Q_SLOTS:
    virtual void reset();
    void toggleAdvancedQueryBuilder();
    void searchLogs();
    void itemDoubleClicked(QModelIndex const& index);
    void errorClear(LogMsgObjectPtr poLog);
    void exportLogs();
    void cancelRequest();
    void createNotificationCriteria();

protected:
    // The terms of the field definitions with a default value and a default
    // comparator: non-searchable ones when `searchable` is false.
    QList<QueryTerm> termsFromDefinitions(bool searchable) const;
    QueryTerm fieldTerm(int fieldId) const;
    void updateResultsTitle();
    // The message column stretches over the width the others leave.
    void stretchMessageColumn();
    // The other columns take the width of what they show, as entries come.
    void fitColumns();
    // "No entries match the search" over an empty table once a search ended.
    void showNoEntries();

private:
    void changeFilter();
    void requestReturnFields();
    bool fromLogKeeperMachine(Quarn::MsgAddress const& source) const;
    bool fromReader(Quarn::MsgAddress const& source) const;
    void readerWaitExpired();

    Quarn::MsgResult handleStartReaderReply(Quarn::Msg const& msg);
    Quarn::MsgResult handleLogPost(Quarn::Msg const& msg);
    Quarn::MsgResult handleLiveLog(Quarn::Msg const& msg);
    Quarn::MsgResult handleFinishedSendingMessages(Quarn::Msg const& msg);
    Quarn::MsgResult handleFinishedUpdate(Quarn::Msg const& msg);
    Quarn::MsgResult handlePurgedLogs(Quarn::Msg const& msg);

    // Whether the user has sized a column with the mouse (fitColumns then
    // leaves the widths alone).
    SizedColumns* mpoSizedColumns = nullptr;
    // Whether a search was sent, and the line that says it found nothing.
    bool mbSearched = false;
    QLabel* mpoNoEntries = nullptr;
    LogFieldDataPtr mpoFieldData;
    LogMsgModel* mpoModel = nullptr;
    QTableView* mpoTable;
    QPushButton* mpoSearchButton;
    QPushButton* mpoCancelButton;
    QPushButton* mpoResetButton;
    QPushButton* mpoExpandButton;
    QGroupBox* mpoCriteriaBox;
    QGroupBox* mpoResultsBox;
    QueryBuilderWidget* mpoQueryBuilder;
    QueryTermWidget* mpoTermRow;
    LogQueryWriter moQueryWriter;
    Quarn::MsgAddress moLogKeeperAddress;
    Quarn::MsgAddress moReaderAddress;
    QString msNotificationFieldConfig;
    QList<QueryTerm> mtFixedTerms;
    QList<QueryTerm> mtDefaultTerms;
    ColumnContextMenu* mpoColumnMenu;
    QAction* mpoCreateNotificationAction;
    QSortFilterProxyModel* mpoProxy = nullptr;
    QTimer* mpoReaderWait;
    int miReaderWaitMs = READER_WAIT_MS;
    // A start request is out and unanswered.
    bool mbWaitingForReader = false;
    Quarn::ManageMsgHandlers moHandlers;
};

#endif
