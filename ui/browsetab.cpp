/*
 * Turns the expanding and collapsing of tree rows into requests to the catalogue proxy, and the
 * replies into child rows. A request goes out under a new cookie that maps to its row; replies and
 * the end notice find the row by that cookie, and one cleanup routine takes the entry out again.
 * The row's own browse status tells whether it may be browsed, is waiting or is being filled.
 * Taking in a reply can let other events run, so browsing, freeing and resetting put themselves
 * off meanwhile and check afterwards that their row still exists.
 */
#include "ui/browsetab.h"

#include "ui/guisettings.h"
#include "ui/recoveryobject.h"
#include "ui/recoveryobjectmodel.h"
#include "ui/recoveryobjectmodelgrouped.h"
#include "ui/recoveryobjecttreeview.h"
#include "ui/restorefielddata.h"
#include "ui/snapshotproxymodel.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllistnested.h"

#include <QCheckBox>
#include <QGroupBox>

#include <boost/make_shared.hpp>

#include <functional>
#include <utility>

using Quarn::Msg;
using Quarn::MsgResult;
using Quarn::XmlList;

bool BrowseTab::sbCacheFull = false;

namespace {

// How deep a whole snapshot is followed down folders it holds alone, and how
// long one browse of it may take.
int const SOLE_FOLDER_DEPTH = 64;
int const BROWSE_WAIT_SECONDS = 30;

// Met once a browse has ended (or its object has left the tab's models).
class BrowseEnded : public Quarn::MsgCondition {
public:
    explicit BrowseEnded(std::function<bool()> ended) : mfEnded(std::move(ended)) {}

    // The function is not called again once mbDone is set. Otherwise it is asked afresh each time,
    // so it has to cope with the browsed object having gone.
    bool done() override { return mbDone || mfEnded(); }

private:
    std::function<bool()> mfEnded;
};

} // namespace

BrowseTab::BrowseTab()
    : BaseSearchTab(false),
      mpoBrowseFieldData(boost::make_shared<RestoreFieldData>(Quarn::FixedPath::config() +
                                                              QStringLiteral("/snapshotbrowsefields.cfg")))
{
    mpoTreeView->setObjectName(QStringLiteral("BrowseTree"));
    // Both handlers capture this, which is why the destructor removes them before it does anything
    // else.
    moBrowseHandlers.add(QStringLiteral("MetaDataSnapShotBrowseReply"),
                         Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                             [this](Msg const& msg) { return handleBrowseReply(msg); })));
    moBrowseHandlers.add(QStringLiteral("RequestorSearchFinished"),
                         Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                             [this](Msg const& msg) { return handleBrowseFinished(msg); })));
    connect(mpoTreeView, &RecoveryObjectTreeView::itemExpanded, this, &BrowseTab::browse);
    // The overload with one argument passes override as false, so a collapsed row keeps its
    // children while the cache is not full and opens again without a new request.
    connect(mpoTreeView, &RecoveryObjectTreeView::itemCollapsed, this,
            qOverload<RecoveryObject*>(&BrowseTab::invalidateCacheIfFull));
}

BrowseTab::~BrowseTab()
{
    // Cancelling sends messages, and a send can hand in replies that are waiting. With the
    // handlers gone first, none of those can reach the map while the loop below walks it.
    moBrowseHandlers.removeAll();
    // Outstanding browses end before their objects go.
    for (auto entry = moCookieToObjMap.begin(); entry != moCookieToObjMap.end();)
        entry = cleanupBrowseRequest(entry, eBrowseFailed, true);
}

// The fixed terms are added before the base class initialises, so they are already in place when
// it does.
void BrowseTab::initialise()
{
    for (unsigned type : {3u, 7u}) {
        QueryTerm term;
        term.luceneName = QStringLiteral("RecordType");
        term.dataType = eDataTypeString;
        term.comparator = eComparatorEqual;
        term.value = type;
        addDefaultTerm(term);
    }
    // Where this is not a master, the search is narrowed to the full name of the machine the
    // program runs on.
    if (!GuiSettings::isMaster()) {
        QueryTerm machine;
        machine.luceneName = QStringLiteral("Machine");
        machine.dataType = eDataTypeMachine;
        machine.comparator = eComparatorEqual;
        machine.value = Quarn::Context::address().machine().fullName();
        addDefaultTerm(machine);
    }
    BaseSearchTab::initialise();
}

// Two field sets are in play. This one serves the snapshot search; the models get
// mpoBrowseFieldData, which the constructor loads from a file of its own.
boost::shared_ptr<RestoreFieldData> BrowseTab::createFieldData()
{
    return boost::make_shared<RestoreFieldData>(Quarn::FixedPath::config() +
                                                QStringLiteral("/snapshotsearchfields.cfg"));
}

// Groups by policy name first and by source name below it. The field numbers come from
// mpoFieldData, so that must exist before this is called, although the model itself shows the
// browse fields.
boost::shared_ptr<RecoveryObjectModelGrouped> BrowseTab::createGroupedModel()
{
    auto const model = boost::make_shared<RecoveryObjectModelGrouped>(
        eSnapshot, eGrouper,
        QList<QList<int>>{{mpoFieldData->policyNameField()}, {mpoFieldData->sourceNameField()}});
    model->setFieldData(mpoBrowseFieldData);
    return model;
}

boost::shared_ptr<RecoveryObjectModel> BrowseTab::createModel()
{
    auto const model = boost::make_shared<RecoveryObjectModel>();
    model->setFieldData(mpoBrowseFieldData);
    return model;
}

boost::shared_ptr<QSortFilterProxyModel> BrowseTab::createProxyModel()
{
    auto const proxy = boost::make_shared<SnapshotProxyModel>();
    proxy->setSortCaseSensitivity(Qt::CaseInsensitive);
    return proxy;
}

int BrowseTab::defaultSearchField() { return mpoFieldData->mTimeField(); }

int BrowseTab::defaultComparator() { return eComparatorGreater; }

QVariant BrowseTab::defaultSearchValue() { return QVariant(); }

// Starts a browse of one row unless it is under way or done. A failed row passes the status test,
// so expanding it again retries. The result arrives later through handleBrowseReply and
// handleBrowseFinished; a caller that needs it at once uses browseAndWait.
void BrowseTab::browse(RecoveryObject* object)
{
    // While a reply is being taken in, the call is kept for later and this one returns. The row
    // may be freed before the kept call runs, hence the holds test ahead of any use of the
    // pointer.
    if (deferWhileTakingIn([this, object] {
            if (holds(object))
                browse(object);
        }))
        return;
    if (!object) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Tree structure is broken");
        return;
    }
    int const kind = object->effectiveType();
    if (kind != eBackupDirectory && kind != eSnapshot) {
        QTRACE(Quarn::eTraceApplication, TraceTesting, << "Cannot browse something that is not a snapshot dir");
        return;
    }
    int const status = object->effectiveStatus();
    if (status == eBrowseInProgress || status == eBrowseComplete) {
        QTRACE(Quarn::eTraceApplication, TraceTesting, << "Have already browsed this item");
        return;
    }
    // A cap of 0 means no limit. With a cap of 1000, a browse still starts at 999 loaded objects
    // and is refused at 1000.
    unsigned const cap = GuiSettings::restoreResultCap();
    if (cap != 0 && RecoveryObject::objectCount() >= cap) {
        displayResultsCapWarning();
        return;
    }
    // Clears leftovers of an earlier attempt and cancels browses still running at or below this
    // row. It must come before the new cookie enters the map, or it would cancel the very browse
    // being started.
    invalidateCacheIfFull(object, true);
    QString const cookie = makeCookie();
    QTRACE(Quarn::eTraceApplication, TraceTesting, << "Set new accepting cookie:" << cookie);
    XmlList body = Quarn::emptyXmlList();
    body.set(QStringLiteral("snap_id"), object->rootRecordId(), XmlList::eSetModify);
    body.set(QStringLiteral("node"), object->fullPath(), XmlList::eSetModify);
    body.set(QStringLiteral("CatalogProxyReqTarget"), object->repositoryMachine().fullName(), XmlList::eSetModify);
    Msg request(GuiSettings::catalogProxyAddress(), QStringLiteral("MetaDataSnapShotBrowseReq"), body);
    request.setCookie(cookie);
    // The entry has to be there before the send, because a reply whose cookie is not in the map is
    // turned away.
    moCookieToObjMap.insert(cookie, object);
    QTRACE(Quarn::eTraceApplication, TraceDebug, << "Browse" << cookie << object->fullPath() << body.toBinary().size());
    // Browsing before the send: its flush hands in what waits, and a fast
    // proxy's reply may be among it.
    object->setBrowseStatus(eBrowseInProgress);
    setBrowseStatus(eStateSearching);
    if (request.send(true)) {
        QTRACE(Quarn::eTraceApplication, TraceTesting, << "Browse request sent");
    } else {
        // Undoes the steps taken ahead of the send, leaving the row failed so that it can be
        // browsed again.
        object->setBrowseStatus(eBrowseFailed);
        moCookieToObjMap.remove(cookie);
        setBrowseStatus(eStateSearchError);
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Could not browse");
    }
}

// Walks down from each checked snapshot while a level holds exactly one child and that child is a
// directory. If a snapshot holds only "data", and "data" holds two folders, the snapshot and
// "data" are browsed and the walk stops there. A browse that fails or times out also ends it, as
// does the depth limit of 64. Items that are not whole snapshots are skipped.
void BrowseTab::prepareRestore(QList<RecoveryObject*> const& items)
{
    for (RecoveryObject* const item : items) {
        if (item->effectiveType() != eSnapshot)
            continue;
        RecoveryObject* level = item;
        for (int depth = 0; depth < SOLE_FOLDER_DEPTH && browseAndWait(level); ++depth) {
            if (level->childCount() != 1 || level->child(0)->effectiveType() != eBackupDirectory)
                break;
            level = level->child(0);
        }
    }
}

bool BrowseTab::browseAndWait(RecoveryObject* object)
{
    // Tests holds before reading the status, since the row can be freed while messages are handled
    // during the wait. A freed row counts as no longer pending, which ends the wait.
    auto const pending = [this, object] {
        if (!holds(object))
            return false;
        int const status = object->effectiveStatus();
        return status == eBrowseInProgress || status == eBrowseReceiving;
    };
    // A row already being browsed is not asked for twice; the code below then waits for the browse
    // that is running.
    if (holds(object) && object->effectiveStatus() != eBrowseComplete && !pending())
        browse(object);
    if (pending()) {
        BrowseEnded ended([&pending] { return !pending(); });
        Msg::wait(ended, BROWSE_WAIT_SECONDS);
    }
    // Asks again rather than relying on the wait having succeeded: after a timeout the status is
    // still in progress, and after a reset the row may be gone. Both give false.
    return holds(object) && object->effectiveStatus() == eBrowseComplete;
}

// Takes one batch of entries into the row its cookie names. A browse can bring several such
// replies, so the row goes back to eBrowseInProgress after each good one and becomes complete only
// with the finish message.
MsgResult BrowseTab::handleBrowseReply(Msg const& msg)
{
    auto const entry = moCookieToObjMap.find(msg.getCookie());
    if (entry == moCookieToObjMap.end()) {
        QTRACE(Quarn::eTraceApplication, TraceTesting, << "Invalid cookie:" << msg.getCookie());
        return Quarn::eMsgResultNotHandled;
    }
    // Knowing the cookie is not enough; the sender must be the catalogue proxy as well.
    if (!fromCatalogProxy(msg.source())) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Browse reply refused from" << msg.source());
        return Quarn::eMsgResultNotHandled;
    }
    if (!mbBrowsing) {
        QTRACE(Quarn::eTraceApplication, TraceTesting, << "Discard results we do not care about");
        return Quarn::eMsgResultNotHandled;
    }
    RecoveryObject* const object = entry.value();
    QTRACE(Quarn::eTraceApplication, TraceDebug,
           << "Prospective parent (" << object->rootRecordId() << ") with name" << object->fullPath());
    // The cap is tested before each batch, so a batch that starts below it is taken in whole. Once
    // it is reached, a row still in progress is cancelled at the proxy and marked failed, and the
    // batch is dropped.
    unsigned const cap = GuiSettings::restoreResultCap();
    if (cap != 0 && RecoveryObject::objectCount() >= cap) {
        if (object->effectiveStatus() == eBrowseInProgress)
            cleanupBrowseRequest(entry, eBrowseFailed, true);
        displayResultsCapWarning();
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Reached results cap of" << cap);
        return Quarn::eMsgResultHandled;
    }
    QString const cookie = msg.getCookie();
    // Marks the row as being filled. If the finish message is handled during the call below,
    // handleBrowseFinished sees this status and only notes the cookie instead of ending the
    // browse.
    object->setBrowseStatus(eBrowseReceiving);
    State const state = populateModelWithResults(msg, mpoBrowseFieldData);
    // What the user did meanwhile ran after the entries were taken in; it
    // may have ended this browse and freed the object.
    auto const taken = moCookieToObjMap.find(cookie);
    if (taken == moCookieToObjMap.end())
        return Quarn::eMsgResultHandled;
    if (state != eStateSearching) {
        setBrowseStatus(state);
        object->setBrowseStatus(eBrowseFailed);
    } else {
        object->setBrowseStatus(eBrowseInProgress);
    }
    // Carries out the end that was put off. A row marked failed just above stays failed, because
    // cleanupBrowseRequest replaces only eBrowseInProgress.
    if (mtFinishedWhileReceiving.contains(cookie))
        cleanupBrowseRequest(taken, eBrowseComplete, false);
    return Quarn::eMsgResultHandled;
}

MsgResult BrowseTab::handleBrowseFinished(Msg const& msg)
{
    auto const entry = moCookieToObjMap.find(msg.getCookie());
    if (entry == moCookieToObjMap.end()) {
        QTRACE(Quarn::eTraceApplication, TraceTesting, << "Invalid cookie:" << msg.getCookie());
        return Quarn::eMsgResultNotHandled;
    }
    if (!fromCatalogProxy(msg.source()))
        return Quarn::eMsgResultNotHandled;
    // Taking in a reply lets queued events run, and the end of the browse
    // can come among them: it ends the browse once that reply is in.
    if (entry.value()->effectiveStatus() == eBrowseReceiving) {
        QTRACE(Quarn::eTraceApplication, TraceTesting, << "Browse finished while its reply is taken in");
        mtFinishedWhileReceiving.insert(entry.key());
        return Quarn::eMsgResultHandled;
    }
    if (entry.value()->effectiveStatus() == eBrowseInProgress)
        cleanupBrowseRequest(entry, eBrowseComplete, false);
    return Quarn::eMsgResultHandled;
}

// The one place where a browse's entry, its early finish mark and the busy state are wound up
// together. It returns the iterator after the erased entry; QHash does not rehash on erase, so
// callers can go on looping with it.
QHash<QString, RecoveryObject*>::iterator BrowseTab::cleanupBrowseRequest(QHash<QString, RecoveryObject*>::iterator entry,
                                                                          int objectStatus, bool sendCancel)
{
    RecoveryObject* const object = entry.value();
    // Only a row still in progress takes the new status, so an outcome already recorded is kept.
    if (object->effectiveStatus() == eBrowseInProgress)
        object->setBrowseStatus(objectStatus);
    if (sendCancel) {
        Msg stop(GuiSettings::catalogProxyAddress(), QStringLiteral("MetadataStopSearchReq"), Quarn::emptyXmlList());
        stop.setCookie(entry.key());
        stop.send(true);
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Browse is cancelling.");
    }
    // The key is read from the entry, so this has to come before the erase.
    mtFinishedWhileReceiving.remove(entry.key());
    auto const next = moCookieToObjMap.erase(entry);
    if (mbBrowsing && moCookieToObjMap.isEmpty())
        setBrowseStatus(eStateReady);
    return next;
}

void BrowseTab::invalidateCacheIfFull(RecoveryObject* object) { invalidateCacheIfFull(object, false); }

// Frees a row's children when the cache is full, or in any case when override is set, as browse
// and resetModel do. Browses at or below the row are cancelled first, since their objects are
// about to be deleted.
void BrowseTab::invalidateCacheIfFull(RecoveryObject* object, bool override)
{
    if (deferWhileTakingIn([this, object, override] {
            if (holds(object))
                invalidateCacheIfFull(object, override);
        }))
        return;
    if (!object)
        return;
    unsigned const cap = GuiSettings::restoreResultCap();
    if (cap != 0) {
        // Two limits keep the flag from flickering. With a cap of 1000 it turns on above 900
        // objects and off below 500; at 700 it keeps whatever value it had.
        double const ratio = static_cast<double>(RecoveryObject::objectCount()) / static_cast<double>(cap);
        if (ratio < 0.5)
            sbCacheFull = false;
        else if (ratio > 0.9)
            sbCacheFull = true;
    } else {
        sbCacheFull = false;
    }
    if (!sbCacheFull && !override)
        return;
    for (auto entry = moCookieToObjMap.begin(); entry != moCookieToObjMap.end();) {
        QTRACE(Quarn::eTraceApplication, TraceTesting, << "Evaluating browse-in-progress");
        RecoveryObject* const pending = entry.value();
        // A pending row is also affected through its redirect target: when both rows have one, the
        // same target or one below it counts as a match.
        if (pending == object || pending->isDescendantOf(object) ||
            (pending->redirectTarget() && object->redirectTarget() &&
             (pending->redirectTarget() == object->redirectTarget() ||
              pending->redirectTarget()->isDescendantOf(object->redirectTarget())))) {
            QTRACE(Quarn::eTraceApplication, TraceTesting, << "Cancelling browse-in-progress");
            entry = cleanupBrowseRequest(entry, eBrowseFailed, true);
        } else {
            QTRACE(Quarn::eTraceApplication, TraceTesting, << "Ignoring browse-in-progress");
            ++entry;
        }
    }
    QTRACE(Quarn::eTraceApplication, TraceTesting, << "reset browse status (thus deleting children)");
    object->setBrowseStatus(eBrowseNone);
}

// Sets the status text and the browsing flag together. States without a case here go to the base
// status only and leave the flag alone. browseStatusChanged is sent only when the flag really
// flips, so a second browse started during a first does not repeat it.
void BrowseTab::setBrowseStatus(int state)
{
    bool const before = mbBrowsing;
    switch (state) {
    case eStateReady:
        setStatus(eStateReady);
        mbBrowsing = false;
        break;
    case eStateSearching:
        msStatusText = tr("Retrieving file list...");
        mbBrowsing = true;
        break;
    case eStateSearchError:
        msStatusText = tr("An error occurred while browsing a snapshot");
        mbBrowsing = false;
        break;
    case eStateSearchItemRetired:
        msStatusText = tr("The snapshot has been retired from the repository");
        mbBrowsing = false;
        break;
    default:
        setStatus(static_cast<State>(state));
        return;
    }
    Q_EMIT statusChanged(msStatusText);
    if (before != mbBrowsing)
        Q_EMIT browseStatusChanged(mbBrowsing);
}

void BrowseTab::resetModel()
{
    if (deferWhileTakingIn([this] { resetModel(); }))
        return;
    // Both roots are cleared with override set, which cancels the browses below them before the
    // base class resets the models. The map should be empty after that, and the trace below
    // reports it if not.
    if (mpoGroupedDataModel)
        invalidateCacheIfFull(&mpoGroupedDataModel->root(), true);
    if (mpoDataModel)
        invalidateCacheIfFull(&mpoDataModel->root(), true);
    setBrowseStatus(eStateReady);
    if (!moCookieToObjMap.isEmpty())
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Error: `moCookieToObjMap.isEmpty()' failed.");
    BaseSearchTab::resetModel();
}

void BrowseTab::updateResultCountLabel()
{
    if (!mpoShowGrouped->isChecked()) {
        BaseSearchTab::updateResultCountLabel();
        return;
    }
    // The row count without a parent index covers top-level rows only, which in the grouped view
    // are the policies.
    QAbstractItemModel const* const model = mpoTreeView->model();
    mpoResultsBox->setTitle(tr("%1 policies").arg(model != nullptr ? model->rowCount() : 0));
}
