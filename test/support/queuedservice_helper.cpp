// Stand-in queued metadata service, built on the real queued service base:
// a catalogue store (or a test standing in for one) starts it through the
// hub and feeds it events on the service channel. Each event is filed under
// its store as key: its record goes to the key's event file and an item
// holding the record to the key's queue; the pool hands the items to
// writers, which only record them.
//
// Keys of its service configuration file beside the service's own:
// "RecordFile" (required; one line is appended per step, see below),
// "QueueDirectory" (the directory of the queue and event files),
// "MaxThreads" and "MaxErrors" (the pool's limits, 2 and 3 unless given).
// Lines of the record file:
//   pid <pid>                          at start
//   loaded <key> <records in event file>  for each key found at start
//   filed <key> <sequence> <records>   an event filed
//   start <key> <sequence>             a writer took an item
//   done <key> <sequence> <0|1>        and answered it
// A writer fails its item while "<RecordFile>.fail" exists, and holds it
// (serving its messages) while "<RecordFile>.hold" exists. Its context is
// "queuedservice_helper-<pid>" in the group "CatalogStore".

#include "replication/catalogstore/service/fileservicerec.h"
#include "replication/catalogstore/service/queuedservice.h"
#include "replication/catalogstore/service/threadpool.h"
#include "replication/catalogstore/service/writer.h"

#include "replication/common/alignedpackbuffer.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"
#include "baselibrary/msgcondition.h"

#include <QDir>
#include <QFile>
#include <QMutex>

#include <cstring>
#include <memory>

#include <unistd.h>

namespace {

char const USAGE[] = "usage: queuedservice_helper [--help]\n"
                     "Stand-in queued service; the catalogue store starts it through the hub.\n";

// Set once in setup, before the pool starts; read by the writers.
QString gRecordFile;
QString gQueueDirectory;
QMutex gRecordMutex;

void note(QString const& line)
{
    QMutexLocker lock(&gRecordMutex);
    QFile file(gRecordFile);
    if (file.open(QIODevice::Append))
        file.write((line + QLatin1Char('\n')).toUtf8());
}

Quarn::PagedList::CompareResult compareRecords(Quarn::Extent const& a, Quarn::Extent const& b)
{
    int const c = QByteArray(a.data(), static_cast<qsizetype>(a.size()))
                      .compare(QByteArray(b.data(), static_cast<qsizetype>(b.size())));
    return c < 0 ? Quarn::PagedList::eCompareLess
                 : c > 0 ? Quarn::PagedList::eCompareGreater : Quarn::PagedList::eCompareEqual;
}

bool equalRecords(Quarn::Extent const& a, Quarn::Extent const& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

class HelperRec : public FileServiceRec<unsigned int> {
public:
    explicit HelperRec(unsigned int key)
        : FileServiceRec<unsigned int>(gQueueDirectory + QStringLiteral("/queue_") + QString::number(key),
                                       gQueueDirectory + QStringLiteral("/events_") + QString::number(key), key,
                                       compareRecords, equalRecords)
    {
    }
    QString keyString() const override { return QString::number(mKey); }
    QString fileKeyString() const override { return QString::number(mKey); }
};

class HelperWriter : public Writer {
public:
    explicit HelperWriter(QString const& name) : Writer(name) {}
    bool commitAll() override { return true; }

protected:
    Quarn::MsgResult handleDataPost(Quarn::Msg const& msg) override
    {
        mbProcessing = true;
        AlignedPackBuffer unpack;
        unpack.fromRawData(Quarn::Extent(msg.rawData()->data(), msg.rawData()->size()));
        QByteArray const record = unpack.takeQByteArray();
        MdEvent const event(record.constData(), static_cast<unsigned>(record.size()));
        unsigned const key = event.storeId();
        unsigned long long const seq = event.sequence();
        note(QStringLiteral("start %1 %2").arg(key).arg(seq));
        while (QFile::exists(gRecordFile + QStringLiteral(".hold"))) {
            Quarn::MsgCondition never;
            Quarn::Msg::wait(never, 1);
        }
        bool const result = !QFile::exists(gRecordFile + QStringLiteral(".fail"));
        note(QStringLiteral("done %1 %2 %3").arg(key).arg(seq).arg(result ? 1 : 0));
        Quarn::XmlList extra;
        extra.clear();
        extra.set(QStringLiteral("Id"), key, Quarn::XmlList::eSetModify);
        finished(seq, result, extra);
        mbProcessing = false;
        return Quarn::eMsgResultHandled;
    }
};

class HelperPool : public ThreadPool<unsigned int, HelperRec, HelperWriter> {
public:
    using ThreadPool::ThreadPool;

protected:
    unsigned int key(Quarn::XmlList const& body) override
    {
        unsigned int id = 0;
        return body.get(id, QStringLiteral("Id")) ? id : 0;
    }
    QString keyString(unsigned int const& k) override { return QString::number(k); }
    bool eventRunnable(RecPtr&, bool inProgress) override { return !inProgress; }
    QString threadName() override { return QStringLiteral("queuedservice-helper-writer-"); }
};

class QueuedServiceHelper : public QueuedService<unsigned int, HelperRec, HelperPool> {
public:
    QueuedServiceHelper() : QueuedService(1, QString(), 0) {}

    bool setup() override
    {
        moConfig.get(gRecordFile, QStringLiteral("RecordFile"));
        moConfig.get(msQueueDirectory, QStringLiteral("QueueDirectory"));
        moConfig.get(muiMaxThreads, QStringLiteral("MaxThreads"));
        moConfig.get(muiMaxErrors, QStringLiteral("MaxErrors"));
        if (gRecordFile.isEmpty() || msQueueDirectory.isEmpty())
            return false;
        gQueueDirectory = msQueueDirectory;
        note(QStringLiteral("pid %1").arg(static_cast<qint64>(getpid())));
        return QueuedService::setup();
    }
    bool commitAll() override { return true; }
    void checkFreeze() override {}
    bool eventKey(QList<unsigned int>& keys, MdEvent const& event) override
    {
        keys.append(event.storeId());
        return true;
    }
    bool processEvent(MdEvent& event, boost::shared_ptr<HelperRec>& rec, Quarn::Buffer&) override
    {
        QByteArray const record = event.record();
        if (!rec->eventList() || !rec->eventList()->write(record))
            return false;
        ++rec->miEventCount;
        AlignedPackBuffer item;
        item.append(record);
        bool wasEmpty = false;
        if (!rec->addEvent(wasEmpty, item.extent()))
            return false;
        note(QStringLiteral("filed %1 %2 %3").arg(rec->key()).arg(event.sequence()).arg(rec->miEventCount));
        notifyPool();
        return true;
    }
    using QueuedService::processEvent;
    bool loadEventFiles() override
    {
        for (QString const& name : QDir(msQueueDirectory).entryList({QStringLiteral("events_*")}, QDir::Files)) {
            bool ok = false;
            unsigned const key = name.mid(7).toUInt(&ok);
            if (!ok)
                continue;
            boost::shared_ptr<HelperRec> const rec = mpoServiceRecs->add(key);
            note(QStringLiteral("loaded %1 %2").arg(key).arg(rec->miEventCount));
        }
        return true;
    }
    unsigned int maxThreads() override { return muiMaxThreads; }
    unsigned int maxErrors() override { return muiMaxErrors; }
    QString poolName() override { return QStringLiteral("queuedservice-helper-pool-"); }

private:
    unsigned muiMaxThreads = 2;
    unsigned muiMaxErrors = 3;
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
            auto service = std::make_unique<QueuedServiceHelper>();
            service->run();
        },
        Quarn::Context::eContextAttached,
        Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eNotifyReady | Quarn::Context::eWaitForDisconnect |
            Quarn::Context::ePersistent,
        QStringLiteral("Queued Service Helper"),
        QStringLiteral("queuedservice_helper-%1").arg(static_cast<qint64>(getpid())), QStringLiteral("CatalogStore"));
    return ran ? 0 : 1;
}
