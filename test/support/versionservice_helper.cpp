// Stand-in for the version service, built on the real metadata service base:
// the catalogue store starts it from "mdservices.cfg" through the hub, and
// for each version event it writes the version record and its retention
// records. A version already written (an event read again after a restart)
// replaces its records, so the index holds one record per object id and
// sequence number.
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

#include "baselibrary/context.h"
#include "baselibrary/trace.h"

#include <QFile>

#include <boost/make_shared.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <unistd.h>

namespace {

char const USAGE[] = "usage: versionservice_helper [--help]\n"
                     "Stand-in version service; the catalogue store starts it through the hub.\n";

class VersionServiceHelper : public Service {
public:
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
        return connected;
    }

    bool commitAll() override
    {
        moVersions.commit();
        moRetention.commit();
        return true;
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

    // An event is given back to the channel only once its records are
    // committed: when the indexes cannot be reached the process ends instead,
    // and its next start reads the event again.
    bool processEvent(MdEvent& event, Quarn::Buffer&) override
    {
        setProcessing(true);
        if (muiDelaySeconds != 0) {
            Quarn::MsgCondition never;
            Quarn::Msg::wait(never, static_cast<int>(muiDelaySeconds));
        }
        WriteE written = write(event);
        // A failure with both servers answering is the event's own.
        if (mbWriteIndex && !committed())
            written = eUnreachable;
        else if (written == eUnreachable)
            written = eRefused;
        setProcessing(false);
        // Also while stopping: a store killed takes its servers with it, and
        // the event must stay in the channel for the next run.
        if (written == eUnreachable) {
            QTRACE(Quarn::eTraceCatalogStore, TraceAlways, << "Indexes unreachable, ending with the event unread");
            std::_Exit(4);
        }
        record(event, written == eWritten);
        checkFreeze();
        return written == eWritten;
    }

private:
    enum WriteE { eWritten, eRefused, eUnreachable };

    bool committed()
    {
        std::uint64_t sequence = 0;
        commitAll();
        return moVersions.noop(sequence) && moRetention.noop(sequence);
    }

    WriteE write(MdEvent& event)
    {
        int const type = event.eventType();
        if (!mbWriteIndex ||
            (type != MdEvent::eVersion && type != MdEvent::eVersionResync && type != MdEvent::eVersionWeak))
            return eWritten;
        auto* const version = dynamic_cast<VersionEvent*>(&event);
        if (version == nullptr)
            return eRefused;
        QString const objectId = version->objId();
        std::uint64_t familyId = event.sequence();
        if (!version->prevObjId().isEmpty()) {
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
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        std::fprintf(stderr, "Invalid argument: %s\n%s", argv[i], USAGE);
        return 2;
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
