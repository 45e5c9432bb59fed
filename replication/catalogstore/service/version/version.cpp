/*
 * Turns version events into records in the version index and then retires versions that are no
 * longer kept. processEvent() picks the events by type, createVersion() has the manager write the
 * record and says whether retirement should follow, and retireVersions() runs only after that.
 * Writes are queued, so a true result from processEvent() does not mean the record is committed. A
 * pending freeze is taken up between events, once the current one is finished.
 */
#include "replication/catalogstore/service/version/version.h"

#include "baselibrary/trace.h"

#define VERSION_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

Version::Version() : Service(1, 0), moManager(this) {}

Version::~Version() = default;

bool Version::commitAll()
{
    return moManager.commitAll();
}

void Version::checkFreeze()
{
    VERSION_TRACE(TraceDebug, << "IN:" << "Version::checkFreeze");
    // An event written again from the journal is committed with the rest of
    // it; the freeze comes after.
    if (state() == CMFreezing && !replayingJournal()) {
        // Committing first keeps queued records from waiting uncommitted while this thread sits in
        // waitForThaw().
        commitBatch();
        frozen();
        waitForThaw();
    }
    VERSION_TRACE(TraceDebug, << "OUT:" << "Version::checkFreeze");
}

bool Version::setup()
{
    moManager.queueWrites(true);
    batchEvents();
    if (moManager.connect())
        setValid(true);
    if (!isValid())
        VERSION_TRACE(TraceAlways, << "isValid() failed");
    return isValid();
}

void Version::hook()
{
    moManager.disconnect();
}

bool Version::databaseLost() const
{
    return !moManager.connectionsValid() || moManager.serverRefused();
}

bool Version::reconnectDatabase()
{
    // The old connections are dropped first, so connect() starts afresh even when only some of
    // them were lost.
    moManager.disconnect();
    return moManager.connect();
}

bool Version::journals(MdEvent const& event) const
{
    int const type = event.eventType();
    // These are the same three types that processEvent() writes to the index; a new type that
    // writes records must be added in both places.
    return type == MdEvent::eVersion || type == MdEvent::eVersionResync || type == MdEvent::eVersionWeak;
}

void Version::replaying(bool replay)
{
    moManager.replaceWrites(replay);
}

QList<QByteArray> Version::takeRefusedEvents()
{
    return moManager.takeRefusedEvents();
}

bool Version::createVersion(unsigned long long& familyId, bool& retire, VersionEvent& event)
{
    switch (moManager.createVersion(familyId, retire, event, moRules)) {
    case VersionManager::eCreated:
        VERSION_TRACE(TraceVerbose, << "successfully created version, object id " + event.objId());
        return true;
    case VersionManager::eDiscarded:
        VERSION_TRACE(TraceVerbose, << "version discarded, object id " + event.objId());
        // A discarded version counts as success, but nothing was added that could push an older
        // one out, so retirement is skipped.
        retire = false;
        return true;
    default:
        VERSION_TRACE(TraceAlways, << "Failed to create version");
        return false;
    }
}

bool Version::processEvent(MdEvent& event, Quarn::Buffer&)
{
    setProcessing(true);
    VERSION_TRACE(TraceVerbose, << "Processing events in version service");
    bool result = false;
    int const type = event.eventType();
    switch (type) {
    case MdEvent::eVersion:
    case MdEvent::eVersionResync:
    case MdEvent::eVersionWeak: {
        auto* const version = dynamic_cast<VersionEvent*>(&event);
        if (version == nullptr) {
            VERSION_TRACE(TraceAlways, << "Version event without its version body");
            break;
        }
        VERSION_TRACE(TraceVerbose, << "Got version event" << event.typeName() << ", type:" << type
                                    << ", handle: " + version->objId() + " previous: " + version->prevObjId());
        unsigned long long familyId = 0;
        bool retire = true;
        // For example, a created version with retire still true gives the result of
        // retireVersions(), a discarded one gives true at once, and a failed one leaves result
        // false.
        if (createVersion(familyId, retire, *version))
            result = retire ? moManager.retireVersions(*version) : true;
        break;
    }
    case MdEvent::eVersionReleased:
    case MdEvent::eVersionDeduped:
        VERSION_TRACE(TraceAlways, << "Version service ignoring version event " << type);
        result = true;
        break;
    case MdEvent::eUnknown:
        VERSION_TRACE(TraceAlways, << "Unexpected unknown repository event");
        break;
    default:
        VERSION_TRACE(TraceAlways, << "Version service is not expecting file or snapshot events");
        break;
    }
    // Cleared before checkFreeze(), so the service no longer counts as busy when it freezes. Every
    // case breaks to here, failures included.
    setProcessing(false);
    checkFreeze();
    return result;
}
