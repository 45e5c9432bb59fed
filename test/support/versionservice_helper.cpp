// Stand-in for the version service, built on the real metadata service base:
// the catalogue store starts it from "mdservices.cfg" through the hub, and
// for each version event it writes the version record and its retention
// records. A version already written (an event read again after a restart)
// replaces its records, so the index holds one record per object id and
// sequence number.
//
// It commits its two indexes in batches: once no event has come for IDLE_MS,
// after BATCH events, BATCH_MS after the oldest uncommitted one, before a
// version whose family it looks up, at a freeze and at its end.
// Before the channel gets back the buffer of an event whose records are not
// yet committed, the event is appended to its journal
// ("<service directory>/<name>_uncommitted"), and the journal is emptied only
// once both indexes have confirmed a commit. A start writes the journal's
// events again before it takes the next one. So a kill -9 of the service, or
// of the store and its search servers, loses no event: what the channel no
// longer holds, the journal does, until it is committed.
//
// Keys of its service configuration file beside the service's own, for
// tests: "RecordFile" (a file to which one line "<type> <store> <sequence>
// <1 when written, else 0>" is appended for every event it processed) and "ExitAfter" (the process
// ends abruptly after that many events, once: "<RecordFile>.exited" marks
// that it did), "WriteIndex" (false: the events are only recorded) and
// "DelaySeconds" (each event takes that long, messages being handled
// meanwhile). Its context is "versionservice_helper-<pid>" in the group
// "CatalogStore".

#include "replication/catalogstore/dbrecord.h"
#include "replication/catalogstore/mddbfields.h"
#include "replication/catalogstore/mddbindexconfig.h"
#include "replication/catalogstore/retention.h"
#include "replication/catalogstore/service/service.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/timer.h"
#include "baselibrary/trace.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QtEndian>

#include <boost/make_shared.hpp>

#include <cstdlib>
#include <memory>

#include <unistd.h>

namespace {

char const USAGE[] = "usage: versionservice_helper [--help]\n"
                     "Stand-in version service; the catalogue store starts it through the hub.\n";

class VersionServiceHelper : public Service {
public:
    // At most this many events, or this long, between two commits; a
    // commit also once no event has come for IDLE_MS.
    static constexpr unsigned BATCH = 256;
    static constexpr unsigned BATCH_MS = 1000;
    static constexpr unsigned IDLE_MS = 50;
    static inline QString const COMMIT_POST = QStringLiteral("VersionServiceHelperCommitPost");

    VersionServiceHelper() : Service(1, 0), muiExitAfter(0), muiProcessed(0) {}

    bool setup() override
    {
        moConfig.get(msRecordFile, QStringLiteral("RecordFile"));
        moConfig.get(muiExitAfter, QStringLiteral("ExitAfter"));
        moConfig.get(mbWriteIndex, QStringLiteral("WriteIndex"));
        moConfig.get(muiDelaySeconds, QStringLiteral("DelaySeconds"));
        if (!msRecordFile.isEmpty() && QFile::exists(msRecordFile + QStringLiteral(".exited")))
            muiExitAfter = 0;
        auto const condition = boost::make_shared<ConditionDone>(*this);
        MdDbIndexConfig const configuration;
        bool const connected = moVersions.indexAndPort(condition, configuration, eVersionDb) &&
                               moRetention.indexAndPort(condition, configuration, eFastRetentionDb);
        setValid(connected);
        if (!connected || !mbWriteIndex)
            return connected;
        addMsgHandler(COMMIT_POST, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([this](Quarn::Msg const&) {
                          // An event in hand commits when it is done.
                          if (!processing() && muiPending != 0) {
                              commitIdle();
                              checkFreeze();
                          }
                          return Quarn::eMsgResultHandled;
                      })));
        return replayJournal();
    }

    bool commitAll() override
    {
        if (!commitPending())
            QTRACE(Quarn::eTraceCatalogStore, TraceAlways, << "Commit failed; the journal keeps" << muiPending
                                                           << "events");
        return true;
    }

    // A freeze that comes while no event is in hand finds the indexes
    // committed; one that came while an event was in hand is completed in
    // checkFreeze().
    void checkState(bool& handled, Quarn::MsgResult& result, Quarn::Msg const& msg) override
    {
        if (state() == CMFreezing && !processing() && muiPending != 0)
            commitIdle();
        Service::checkState(handled, result, msg);
    }

    // A freeze that came while an event was in hand is completed here, once
    // the event is done: frozen until the thaw.
    void checkFreeze() override
    {
        if (!freezing())
            return;
        commitAll();
        frozen();
        waitForThaw();
    }

    // What is still uncommitted at the end is committed when the servers
    // answer; else the journal keeps it for the next start.
    void hook() override
    {
        if (muiPending != 0)
            commitPending();
    }

    // An event is given back to the channel only once its records are
    // committed or kept in the journal: when the indexes cannot be reached
    // the process ends instead, and its next start reads the event again.
    bool processEvent(MdEvent& event, Quarn::Buffer&) override
    {
        setProcessing(true);
        if (muiDelaySeconds != 0) {
            Quarn::MsgCondition never;
            Quarn::Msg::wait(never, static_cast<int>(muiDelaySeconds));
        }
        WriteE written = write(event);
        // A failure with both servers answering is the event's own.
        if (written == eUnreachable && reachable())
            written = eRefused;
        // Also while stopping: a store killed takes its servers with it, and
        // the event must stay in the channel for the next run.
        if (written == eUnreachable)
            unreachable();
        if (written == eWritten && writesIndex(event) && !keep(event))
            unreachable();
        if (muiPending != 0) {
            if (muiPending >= BATCH || moOldest.elapsed() >= static_cast<qint64>(BATCH_MS)) {
                if (!commitPending())
                    unreachable();
            } else {
                // Set again by every event: it comes once none has come for
                // that long.
                Quarn::Timer::set(COMMIT_POST, IDLE_MS, QString());
            }
        }
        setProcessing(false);
        record(event, written == eWritten);
        checkFreeze();
        return written == eWritten;
    }

private:
    enum WriteE { eWritten, eRefused, eUnreachable };

    [[noreturn]] static void unreachable()
    {
        QTRACE(Quarn::eTraceCatalogStore, TraceAlways, << "Indexes unreachable, ending with the event unread");
        std::_Exit(4);
    }

    QString journalPath() const
    {
        return Quarn::FixedPath::catalogStoreService() + QLatin1Char('/') + msServiceName +
               QStringLiteral("_uncommitted");
    }

    // True when both indexes committed and answer; the journal is then
    // emptied.
    bool commitPending()
    {
        std::uint64_t sequence = 0;
        bool const versions = moVersions.commit();
        bool const retention = moRetention.commit();
        if (!versions || !retention || !moVersions.noop(sequence) || !moRetention.noop(sequence))
            return false;
        if (muiPending != 0) {
            moJournal.resize(0);
            moJournal.seek(0);
            muiPending = 0;
        }
        return true;
    }

    // Commits while no event is in hand, marked busy meanwhile: a message
    // handled while the servers answer starts neither another commit nor a
    // freeze.
    bool commitIdle()
    {
        setProcessing(true);
        bool const committed = commitPending();
        setProcessing(false);
        return committed;
    }

    bool reachable()
    {
        std::uint64_t sequence = 0;
        return moVersions.noop(sequence) && moRetention.noop(sequence);
    }

    // Appends the event to the journal; false when it could not be kept.
    bool keep(MdEvent const& event)
    {
        QByteArray const& bytes = event.record();
        QByteArray entry(4, '\0');
        qToLittleEndian<quint32>(static_cast<quint32>(bytes.size()), entry.data());
        entry += bytes;
        if (moJournal.write(entry) != entry.size() || !moJournal.flush()) {
            QTRACE(Quarn::eTraceCatalogStore, TraceAlways, << "Cannot keep an event in" << moJournal.fileName());
            return false;
        }
        if (muiPending++ == 0)
            moOldest.start();
        return true;
    }

    // Writes the events a run before this one kept uncommitted again,
    // commits them and opens the journal empty.
    bool replayJournal()
    {
        moDeletedStores.open(deletedStoresPath(msServiceName));
        QDir().mkpath(Quarn::FixedPath::catalogStoreService());
        moJournal.setFileName(journalPath());
        if (!moJournal.open(QIODevice::ReadWrite)) {
            QTRACE(Quarn::eTraceCatalogStore, TraceAlways, << "Cannot open" << moJournal.fileName());
            return false;
        }
        QByteArray const kept = moJournal.readAll();
        qsizetype at = 0;
        unsigned replayed = 0;
        while (at + 4 <= kept.size()) {
            qsizetype const size = qFromLittleEndian<quint32>(kept.constData() + at);
            if (size == 0 || at + 4 + size > kept.size())
                break;
            // The event refers to these bytes while it is written.
            QByteArray const bytes = kept.mid(at + 4, size);
            at += 4 + size;
            MdEventPtr const event = makeEvent(bytes.constData(), static_cast<unsigned>(bytes.size()));
            if (!event || !event->isValid() || isDeletedStore(event->storeId()))
                continue;
            unsigned const ruleSet = event->ruleSet();
            bool newRules = false;
            if (ruleSet != 0 &&
                (!moRules.loadRules(ruleSet, newRules) || !moRules.loadMachine(event->storeId(), newRules)))
                continue;
            WriteE const written = write(*event);
            if (written == eUnreachable && !reachable())
                return false;
            ++replayed;
            record(*event, written == eWritten);
        }
        QTRACE(Quarn::eTraceCatalogStore, TraceNormal, << "Wrote" << replayed << "uncommitted events again");
        muiPending = kept.isEmpty() ? 0 : 1;
        return commitPending() && moJournal.seek(0);
    }

    bool writesIndex(MdEvent const& event) const
    {
        int const type = event.eventType();
        return mbWriteIndex &&
               (type == MdEvent::eVersion || type == MdEvent::eVersionResync || type == MdEvent::eVersionWeak);
    }

    WriteE write(MdEvent& event)
    {
        if (!writesIndex(event))
            return eWritten;
        auto* const version = dynamic_cast<VersionEvent*>(&event);
        if (version == nullptr)
            return eRefused;
        QString const objectId = version->objId();
        std::uint64_t familyId = event.sequence();
        if (!version->prevIsNull()) {
            // Searches see what was committed: the previous version may be
            // among the uncommitted ones.
            if (muiPending != 0 && !commitPending())
                return eUnreachable;
            bool resynced = false;
            std::uint64_t sequence = 0;
            QString path;
            std::uint64_t family = 0;
            if (moVersions.previousObjectInfo(family, resynced, sequence, path, event.storeId(), version->prevObjId()))
                familyId = family;
        }
        // What an earlier run wrote for this version goes first.
        Quarn::LuceneComm::Command query(MdDbFields().fieldOptions(eVersionDb));
        query.addField(QStringLiteral("RecordType"), static_cast<unsigned>(MdDbFields::eVersion), QString());
        query.addField(QStringLiteral("StoreId"), static_cast<unsigned>(event.storeId()), QString());
        query.addField(QStringLiteral("ObjId"), objectId, QString());
        query.addField(QStringLiteral("EventSeqNum"), static_cast<unsigned long long>(event.sequence()), QString());
        processingLucene(true);
        bool ok = moVersions.deleteCommand(query);
        processingLucene(false);
        ok = ok && Retention::deleteRecord(this, version->objectHandle(), MdDbFields::eVersionRetention, event.sequence(),
                                           moRetention);
        if (!ok)
            return eUnreachable;
        Quarn::LuceneComm::Command command(MdDbFields().fieldOptions(eVersionDb));
        VersionDbRecord composed(command, event, moRules, familyId);
        composed.compose();
        if (!composed.metadataOk())
            return eRefused;
        processingLucene(true);
        ok = moVersions.addCommand(command);
        processingLucene(false);
        if (!ok)
            return eUnreachable;
        Retention retention(this, &event, &moRules, &moRetention, familyId);
        return retention.writeRecords() ? eWritten : eUnreachable;
    }

    void record(MdEvent const& event, bool written)
    {
        if (msRecordFile.isEmpty())
            return;
        QFile file(msRecordFile);
        if (file.open(QIODevice::Append)) {
            file.write(QStringLiteral("%1 %2 %3 %4\n")
                           .arg(event.eventType())
                           .arg(event.storeId())
                           .arg(event.sequence())
                           .arg(written ? 1 : 0)
                           .toUtf8());
            file.close();
        }
        if (muiExitAfter != 0 && ++muiProcessed >= muiExitAfter) {
            QFile marker(msRecordFile + QStringLiteral(".exited"));
            marker.open(QIODevice::WriteOnly);
            marker.close();
            std::_Exit(3);
        }
    }

    MdDb moVersions;
    MdDb moRetention;
    QFile moJournal;
    unsigned muiPending = 0;
    QElapsedTimer moOldest;
    QString msRecordFile;
    unsigned muiExitAfter;
    unsigned muiProcessed;
    bool mbWriteIndex = true;
    unsigned muiDelaySeconds = 0;
};

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (Quarn::CommandLine::isHelp(argv[i])) {
            Quarn::CommandLine::printUsage(USAGE);
            return 0;
        }
        return Quarn::CommandLine::refuse(argv[i], USAGE);
    }
    bool const ran = Quarn::Context::run(
        [] {
            auto service = std::make_unique<VersionServiceHelper>();
            service->run();
        },
        Quarn::Context::eContextAttached,
        Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eNotifyReady | Quarn::Context::eWaitForDisconnect |
            Quarn::Context::ePersistent,
        QStringLiteral("Version Service Helper"),
        QStringLiteral("versionservice_helper-%1").arg(static_cast<qint64>(getpid())), QStringLiteral("CatalogStore"));
    return ran ? 0 : 1;
}
