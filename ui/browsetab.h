#ifndef QUARN_UI_BROWSETAB_H
#define QUARN_UI_BROWSETAB_H

#include "ui/basesearchtab.h"

#include "baselibrary/managemsghandlers.h"

#include <QHash>
#include <QSet>
#include <QString>

// The restore utility's "Browse Backups and Snapshots" tab: finds snapshots
// (grouped by policy and machine, newest first) and browses a snapshot's
// directories on demand. Expanding a snapshot or directory row asks the
// catalogue proxy for that directory; the reply's entries become the row's
// children. Collapsing frees a row's children once the loaded objects near
// the result cap.
//
// Invariants: the cookie map holds one entry per outstanding browse, each
// naming a live object of the plain or grouped model (entries go before
// their objects do); the browsing flag is set from the first request sent
// until the last one ends; a browse whose end came while its reply was still
// taken in is in the finished set until that reply is in, and only then. The
// cache-full flag is shared by every browse tab of the process. GUI thread
// only.
class BrowseTab : public BaseSearchTab {
    Q_OBJECT

public:
    BrowseTab();
    ~BrowseTab() override;

    void initialise() override;

    Quarn::MsgResult handleBrowseReply(Quarn::Msg const& msg);
    Quarn::MsgResult handleBrowseFinished(Quarn::Msg const& msg);
    void setBrowseStatus(int state);
    QHash<QString, RecoveryObject*>::iterator cleanupBrowseRequest(QHash<QString, RecoveryObject*>::iterator entry,
                                                                   int objectStatus, bool sendCancel);

    bool isBrowsing() const { return mbBrowsing; }
    int outstandingBrowses() const { return static_cast<int>(moCookieToObjMap.size()); }
    QList<QueryTerm> const& defaultTerms() const { return moDefaultTerms; }
    boost::shared_ptr<RestoreFieldData> browseFieldData() const { return mpoBrowseFieldData; }
    static bool isCacheFull() { return sbCacheFull; }

Q_SIGNALS:
    void browseStatusChanged(bool browsing);

public Q_SLOTS:
    void resetModel() override;
    void browse(RecoveryObject* object);
    void invalidateCacheIfFull(RecoveryObject* object, bool override);
    void invalidateCacheIfFull(RecoveryObject* object);

protected:
    boost::shared_ptr<RestoreFieldData> createFieldData() override;
    boost::shared_ptr<RecoveryObjectModelGrouped> createGroupedModel() override;
    boost::shared_ptr<RecoveryObjectModel> createModel() override;
    boost::shared_ptr<QSortFilterProxyModel> createProxyModel() override;
    int defaultSearchField() override;
    int defaultComparator() override;
    QVariant defaultSearchValue() override;
    // A whole snapshot checked for restore is browsed down the folders it
    // holds alone, so that Restore Options can offer to trim them.
    void prepareRestore(QList<RecoveryObject*> const& items) override;

protected Q_SLOTS:
    void updateResultCountLabel() override;

private:
    // Browses the object unless it has been, and waits (bounded) for the
    // browse to end; true when its entries are all in.
    bool browseAndWait(RecoveryObject* object);

    QHash<QString, RecoveryObject*> moCookieToObjMap;
    QSet<QString> mtFinishedWhileReceiving;
    bool mbBrowsing = false;
    boost::shared_ptr<RestoreFieldData> mpoBrowseFieldData;
    Quarn::ManageMsgHandlers moBrowseHandlers;

    static bool sbCacheFull;
};

#endif
