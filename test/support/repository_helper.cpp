// A stand-in repository for tests (see freezablestandin.h): the context
// "Repository" in group "Repository", which the node manager freezes and
// thaws, and a destination for a distributor's dispatcher. Started by a hub
// for a logical name with a context name of its own (QUARN_CONTEXT_NAME, as
// the hub starts a mirror process), it runs under that name instead.
//
// As a destination it answers "DispatcherSourceData" as a replay process
// does: a receiver thread opens the receiving end of the offered data
// channel, replies "DispatcherMirrorData" from its own address, reads the
// framed entries and applies each (source, policy, sequence) once, appending
// "<source> <policy> <sequence>" to "<home>/<context name>.applied" (read
// back at start, so a restarted helper applies nothing twice; every entry
// received, a repeat too, goes to "<home>/<context name>.received" and to
// "<home>/<context name>.received.<n>" of the n-th receiver of this run, so that
// a test tells apart what each sender sent), then sends
// "AckLog" for the entry's policies to the dispatcher: once the data in hand
// is used up or 256 entries wait, one message per policy for the last
// sequence applied. Requests to the
// context:
//   "RepositoryHelperStall" {"Stall": bool}   stop (or go on) reading entries
//   "RepositoryHelperExit" {"ExitCode": int}  end the process at once
// The account names that WIN CREATE records carry are appended, as
// "<source> <sequence> <owner name>|<user name>", to "<home>/<context
// name>.names".
// QUARN_HELPER_EXIT_AFTER=<n> ends the process at once after n entries applied
// in this run. Besides the stand-in's lines it reports "pid <pid>" (on
// standard output only), "source data <source>" per offer, "stalled" and
// "unstalled", "retired" on "DispatcherRetire", and "resync required ..."
// on "DistribResyncRequired".
//
// As a replay process it answers a dispatcher's "DistribListStores", on the
// helper's own context or on a receiver's (the dispatcher's messages reach
// either), with one
// "StoreDetails" list for the source of the receiver that dispatcher feeds
// (SourceNode: the source's node part, StoreType "Repository", StoreName
// "<context name> <source>", StoreAddress: the receiver's own address) and
// reports "list stores <source>"; with QUARN_HELPER_SILENT_LIST=<source> that
// source's receiver reports "list stores <source> unanswered" and answers
// nothing. "DistribValidate" and "DistribResync" at a store's address are
// reported as "validate <source>" and "resync <source>"; a receiver reports
// "receiving <source>" once its address is known.

#include "test/support/freezablestandin.h"

#include "replication/common/logentry.h"
#include "replication/common/logheader.h"
#include "replication/common/resyncrequiredbody.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/extent.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"

#include <QByteArray>
#include <QFile>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <list>
#include <mutex>

#include <unistd.h>

namespace {

using Quarn::Msg;
using Quarn::XmlList;

// Entries larger than this are refused (and end the receiver).
unsigned const BODY_MAX = 64u * 1024 * 1024;
// Entries applied before their acknowledgements go out at the latest.
int const ACK_BATCH = 256;

std::atomic<bool> gStop{false};
std::atomic<bool> gStalled{false};
std::atomic<long> gExitAfter{-1};
std::atomic<long> gAppliedThisRun{0};

// The applied set and its file, shared by every receiver.
std::mutex gAppliedLock;
QSet<QString> gApplied;
QFile gAppliedFile;
QFile gReceivedFile;
std::list<boost::thread> gReceivers;
std::atomic<int> gReceiverCount{0};

QString contextName()
{
    QString const name = qEnvironmentVariable("QUARN_CONTEXT_NAME");
    return name.isEmpty() ? QStringLiteral("Repository") : name;
}

bool openApplied()
{
    std::lock_guard<std::mutex> lock(gAppliedLock);
    gAppliedFile.setFileName(Quarn::FixedPath::home() + QLatin1Char('/') + contextName() + QStringLiteral(".applied"));
    if (!gAppliedFile.open(QIODevice::ReadWrite | QIODevice::Append))
        return false;
    gAppliedFile.seek(0);
    while (!gAppliedFile.atEnd()) {
        QByteArray const line = gAppliedFile.readLine().trimmed();
        if (!line.isEmpty())
            gApplied.insert(QString::fromUtf8(line));
    }
    gReceivedFile.setFileName(Quarn::FixedPath::home() + QLatin1Char('/') + contextName() +
                              QStringLiteral(".received"));
    if (!gReceivedFile.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    return gAppliedFile.seek(gAppliedFile.size());
}

// Applies one entry for its policies, noting it in the receiver's own file
// too; false when a file cannot take it.
bool apply(QString const& source, QList<unsigned> const& policies, quint64 sequence, QFile& receiverFile)
{
    std::lock_guard<std::mutex> lock(gAppliedLock);
    bool added = false;
    for (unsigned const policy : policies) {
        QString const key = QStringLiteral("%1 %2 %3").arg(source).arg(policy).arg(sequence);
        QByteArray const received = (key + QLatin1Char('\n')).toUtf8();
        if (gReceivedFile.write(received) != received.size() || !gReceivedFile.flush() ||
            receiverFile.write(received) != received.size() || !receiverFile.flush())
            return false;
        if (gApplied.contains(key))
            continue;
        QByteArray const line = (key + QLatin1Char('\n')).toUtf8();
        if (gAppliedFile.write(line) != line.size())
            return false;
        gApplied.insert(key);
        added = true;
    }
    if (!gAppliedFile.flush())
        return false;
    if (added) {
        long const applied = ++gAppliedThisRun;
        long const limit = gExitAfter.load();
        if (limit >= 0 && applied >= limit)
            ::_exit(9);
    }
    return true;
}

// Notes the account names of a WIN CREATE record.
void noteNames(QString const& origin, LogEntry const& entry)
{
    LogRecord const* const record = entry.record();
    if (record == nullptr || record->packetType != ePacketCreateWin)
        return;
    auto text = [](LogBuffer const& buffer) {
        return buffer.length == 0 || buffer.data == nullptr
                   ? QString()
                   : QString::fromUtf8(buffer.data, static_cast<qsizetype>(buffer.length));
    };
    QString const line = QStringLiteral("%1 %2 %3|%4\n")
                             .arg(origin)
                             .arg(record->sequence)
                             .arg(text(record->item.createWin.ownerName), text(record->item.createWin.userName));
    std::lock_guard<std::mutex> lock(gAppliedLock);
    QFile names(Quarn::FixedPath::home() + QLatin1Char('/') + contextName() + QStringLiteral(".names"));
    if (names.open(QIODevice::WriteOnly | QIODevice::Append))
        names.write(line.toUtf8());
}

// Ends a receiver's channel waits once the helper stops.
class StopCondition : public Quarn::MsgCondition {
public:
    bool done() override { return mbDone = gStop.load(); }
};

Quarn::MsgResult handleRetire(Msg const&)
{
    standin::record(QStringLiteral("retired"));
    return Quarn::eMsgResultHandled;
}

// A destination's resynchronisation request from its dispatcher, reported
// as "resync required <source> <reason> <policy ids, comma-separated>".
Quarn::MsgResult handleResyncRequired(Msg const& msg)
{
    ResyncRequiredBody const body(msg.body());
    QStringList policies;
    for (unsigned const policy : body.policies())
        policies.append(QString::number(policy));
    QString reason = body.reason();
    standin::record(QStringLiteral("resync required %1 %2 %3")
                        .arg(body.source(), reason.replace(QLatin1Char(' '), QLatin1Char('_')),
                             policies.join(QLatin1Char(','))));
    return Quarn::eMsgResultHandled;
}

// Each receiver as its dispatcher knows it: the dispatcher's address, the
// source and the receiver's own address (the store's address).
struct Store {
    Quarn::MsgAddress moDispatcher;
    QString msSource;
    Quarn::MsgAddress moAddress;
};
std::mutex gStoresLock;
QList<Store> gStores;

// A dispatcher's store listing, which reaches the helper's own context or a
// receiver's: the store of the receiver that dispatcher feeds.
Quarn::MsgResult handleListStores(Msg const& msg)
{
    // The store's address is the receiver's, known once its thread runs.
    Store found;
    for (int attempt = 0; attempt < 250; ++attempt) {
        {
            std::lock_guard<std::mutex> lock(gStoresLock);
            for (Store const& store : gStores) {
                if (store.moDispatcher == msg.source())
                    found = store;
            }
        }
        if (found.moAddress.isValid() || qEnvironmentVariable("QUARN_HELPER_SILENT_LIST") == found.msSource)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (found.msSource.isEmpty())
        return Quarn::eMsgResultHandled;
    if (qEnvironmentVariable("QUARN_HELPER_SILENT_LIST") == found.msSource) {
        standin::record(QStringLiteral("list stores %1 unanswered").arg(found.msSource));
        return Quarn::eMsgResultHandled;
    }
    XmlList details;
    details.set(QStringLiteral("SourceNode"), found.msSource.section(QLatin1Char('@'), 0, 0), XmlList::eSetModify);
    details.set(QStringLiteral("StoreType"), QStringLiteral("Repository"), XmlList::eSetModify);
    details.set(QStringLiteral("StoreName"), contextName() + QLatin1Char(' ') + found.msSource, XmlList::eSetModify);
    details.set(QStringLiteral("StoreAddress"), found.moAddress.toXml(), XmlList::eSetModify);
    XmlList reply;
    reply.set(QStringLiteral("StoreDetails"), details, XmlList::eSetCreate);
    standin::record(QStringLiteral("list stores %1").arg(found.msSource));
    msg.reply(QStringLiteral("DistribListStoresReply"), reply);
    return Quarn::eMsgResultHandled;
}

// Validate and resync at a receiver's address, reported with its source.
void addStoreHandlers(QString const& source)
{
    for (QString const& name : {QStringLiteral("DistribValidate"), QStringLiteral("DistribResync")}) {
        QString const said = name == QStringLiteral("DistribValidate") ? QStringLiteral("validate")
                                                                        : QStringLiteral("resync");
        Msg::addHandler(name, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([source, said](Msg const&) {
                            standin::record(said + QLatin1Char(' ') + source);
                            return Quarn::eMsgResultHandled;
                        })));
    }
}

void receive(Msg const& request)
{
    Quarn::Context context(Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay,
                           QStringLiteral("Repository Helper Receiver"));
    if (!context)
        return;
    QString const source = request.get(QStringLiteral("Source"), QString());
    Quarn::MsgAddress const dispatcher = request.source();
    {
        std::lock_guard<std::mutex> lock(gStoresLock);
        for (Store& store : gStores) {
            if (store.moDispatcher == dispatcher)
                store.moAddress = Quarn::Context::address();
        }
    }
    standin::record(QStringLiteral("receiving ") + source);
    QFile receiverFile(gReceivedFile.fileName() + QLatin1Char('.') + QString::number(++gReceiverCount));
    if (!receiverFile.open(QIODevice::WriteOnly | QIODevice::Append))
        standin::record(QStringLiteral("cannot open ") + receiverFile.fileName());
    boost::shared_ptr<StopCondition> const condition = boost::make_shared<StopCondition>();
    Quarn::Datachannel channel(condition, request.get(QStringLiteral("DatachannelDetails"), XmlList()),
                               Quarn::Authorization());
    XmlList reply;
    reply.set(QStringLiteral("DatachannelDetails"), channel.receiveDetails(), XmlList::eSetModify);
    request.reply(QStringLiteral("DispatcherMirrorData"), reply);
    if (!channel)
        return;
    // The dispatcher's later requests come to this thread, as to a collector;
    // a store listing may come to either, so both answer it.
    Msg::addHandler(QStringLiteral("DistribListStores"),
                    Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(&handleListStores)));
    Msg::addHandler(QStringLiteral("DispatcherRetire"),
                    Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(&handleRetire)));
    Msg::addHandler(QStringLiteral("DistribResyncRequired"),
                    Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(&handleResyncRequired)));
    addStoreHandlers(source);
    LogHeader header;
    QByteArray body;
    // Acknowledgements wait until the data in hand is used up (or a batch is
    // full), as a collector's do; one message per policy, each for the last
    // sequence applied.
    QMap<unsigned, quint64> pending;
    QString pendingOrigin;
    int pendingCount = 0;
    auto sendAcks = [&] {
        for (auto it = pending.cbegin(); it != pending.cend(); ++it) {
            Msg ack(dispatcher, QStringLiteral("AckLog"), XmlList());
            ack.set(QStringLiteral("SequenceNumber"), static_cast<unsigned long long>(it.value()), XmlList::eSetModify);
            ack.set(QStringLiteral("OrigSource"), pendingOrigin, XmlList::eSetModify);
            ack.set(QStringLiteral("Policy"), it.key(), XmlList::eSetModify);
            ack.send(true);
        }
        pending.clear();
        pendingCount = 0;
    };
    while (!gStop.load()) {
        if (gStalled.load()) {
            sendAcks();
            Msg::wait(*condition, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (!header.receive(channel))
            break;
        // An entry that was on its way when the stall came waits for its end
        // unapplied, as every later one does.
        while (gStalled.load() && !gStop.load()) {
            sendAcks();
            Msg::wait(*condition, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (header.type() != LogHeader::eLogTypeEntry || header.bodySize() == 0 || header.bodySize() > BODY_MAX)
            break;
        body.resize(static_cast<qsizetype>(header.bodySize()));
        if (channel.receivePolled(body.data(), header.bodySize()) != Quarn::Datachannel::eOk)
            break;
        LogEntry entry;
        Quarn::Extent cursor(body.constData(), header.bodySize());
        if (!entry.receive(cursor))
            break;
        QString const origin = header.sourceMachine().string().isEmpty() ? source : header.sourceMachine().string();
        noteNames(origin, entry);
        if (!apply(origin, header.policyIds(), entry.sequence(), receiverFile))
            break;
        if (origin != pendingOrigin)
            sendAcks();
        pendingOrigin = origin;
        for (unsigned const policy : header.policyIds())
            pending.insert(policy, entry.sequence());
        unsigned inHand = 0;
        if (++pendingCount >= ACK_BATCH || channel.available(inHand) != Quarn::Datachannel::eOk || inHand == 0)
            sendAcks();
    }
    sendAcks();
    channel.close();
}

Quarn::MsgResult handleSourceData(Msg const& msg)
{
    QString const source = msg.get(QStringLiteral("Source"), QString());
    {
        std::lock_guard<std::mutex> lock(gStoresLock);
        gStores.append(Store{msg.source(), source, Quarn::MsgAddress()});
    }
    standin::record(QStringLiteral("source data ") + source);
    gReceivers.emplace_back([msg] { receive(msg); });
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult handleStall(Msg const& msg)
{
    gStalled = msg.get(QStringLiteral("Stall"), true);
    standin::record(gStalled ? QStringLiteral("stalled") : QStringLiteral("unstalled"));
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult handleExit(Msg const& msg)
{
    ::_exit(msg.get(QStringLiteral("ExitCode"), 9));
}

void addHandler(QString const& name, Quarn::MsgResult (*handler)(Msg const&))
{
    Msg::addHandler(name, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(handler)));
}

void setup()
{
    standin::say(QStringLiteral("pid %1").arg(::getpid()));
    if (!openApplied())
        standin::record(QStringLiteral("cannot open the applied log"));
    addHandler(QStringLiteral("DispatcherSourceData"), &handleSourceData);
    addHandler(QStringLiteral("RepositoryHelperStall"), &handleStall);
    addHandler(QStringLiteral("RepositoryHelperExit"), &handleExit);
    addHandler(QStringLiteral("DispatcherRetire"), &handleRetire);
    addHandler(QStringLiteral("DistribResyncRequired"), &handleResyncRequired);
    addHandler(QStringLiteral("DistribListStores"), &handleListStores);
}

void end()
{
    gStop = true;
    for (boost::thread& receiver : gReceivers)
        receiver.timed_join(boost::posix_time::seconds(5));
}

} // namespace

int main(int argc, char** argv)
{
    bool ok = false;
    long const exitAfter = qEnvironmentVariable("QUARN_HELPER_EXIT_AFTER").toLong(&ok);
    if (ok && exitAfter > 0)
        gExitAfter = exitAfter;
    standin::gEnd = &end;
    QString const name = contextName();
    QString const group = qEnvironmentVariableIsSet("QUARN_CONTEXT_NAME") ? qEnvironmentVariable("QUARN_CONTEXT_GROUP")
                                                                          : QStringLiteral("Repository");
    return standin::runAs(argc, argv, name, group, QStringLiteral("Repository Helper"),
                          "usage: repository_helper [--help]\n"
                          "Attaches to the hub as the stand-in repository \"Repository\" (or as the context the hub\n"
                          "names) and takes a dispatcher's entries until the hub stops.\n",
                          &setup);
}
