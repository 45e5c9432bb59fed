#ifndef RESTORECLIENT_RESTOREACCEPTOR_TESTS_RESTOREJOBSUITE_H
#define RESTORECLIENT_RESTOREACCEPTOR_TESTS_RESTOREJOBSUITE_H

// A one-node suite for restore jobs: a real hub with the real node manager
// (this machine its own master) and catalogue proxy as start-of-day
// services, and the restore programs listed for the hub to start by name.
// The test plays the console on its own thread (it starts the director and
// sends the settings), and on threads of their own the node's log keeper
// (every system-log entry kept) and the repository (its "Repository"
// context answers "RepositoryRestorePost" as the restore agent does, with
// the records the repository's RestoreWriter writes, read from a tree on
// disk, or with whatever a test scripts; the log keeper also serves a log
// viewer the entries its filter's tags select). The repository's reader and
// the catalogue store's retirement thread are msg_helper stand-ins.

#include "restoretest.h"

#include "replication/repository/restorewriter.h"

#include "replication/common/securitydescriptor.h"

#include "test/support/hubnode.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/processcreate.h"
#include "baselibrary/results.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <boost/make_shared.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <ostream>

inline void PrintTo(QString const& text, std::ostream* out) { *out << text.toStdString(); }

namespace RestoreJob {

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

int const WAIT_SECONDS = 30;
QString const MACHINE = QStringLiteral("restore@0001");
QString const OTHER = QStringLiteral("target@0002");

// Typed reads of a list's first item of a name (a default when absent).
inline QString textOf(Quarn::XmlList const& list, QString const& name)
{
    QString value;
    list.get(value, name);
    return value;
}
inline unsigned u32Of(Quarn::XmlList const& list, QString const& name)
{
    unsigned value = 0;
    list.get(value, name);
    return value;
}
inline unsigned long long u64Of(Quarn::XmlList const& list, QString const& name)
{
    unsigned long long value = 0;
    list.get(value, name);
    return value;
}
inline Quarn::XmlList listOf(Quarn::XmlList const& list, QString const& name)
{
    Quarn::XmlList value;
    list.get(value, name);
    return value;
}

inline XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

// A condition that never ends a wait by itself.
class Never : public Quarn::MsgCondition {
public:
    bool done() override { return false; }
};

struct LogEntryS {
    QString msCategory;
    unsigned muiLevel = 0;
    QString msText;
    XmlList moBody;
};

// Keeps every system-log entry of the node.
class LogKeeper {
public:
    ~LogKeeper() { stop(); }

    bool start()
    {
        std::promise<bool> attached;
        std::future<bool> done = attached.get_future();
        mThread = std::thread([this, &attached] {
            bool const ran = Quarn::Context::run(
                [this, &attached] {
                    attached.set_value(true);
                    while (!mbStop) {
                        Msg const message = Msg::receive(1);
                        if (!message.isValid()) {
                            if (message.lastError() == Quarn::eMsgResultTimeout)
                                continue;
                            return;
                        }
                        if (message.name() == QStringLiteral("LogKeeperWriteLog")) {
                            keep(message.body());
                        } else if (message.name() == QStringLiteral("LogKeeperBufferedWriteLog")) {
                            for (Quarn::XmlListIterator item = message.body().first(QStringLiteral("buffer"));
                                 !item.isNull(); item.next(QStringLiteral("buffer")))
                                keep(item.getXmlList());
                        } else if (message.name() == QStringLiteral("LogKeeperStartReaderRequest")) {
                            // This context is the reader of every viewer.
                            Msg reply(message.source(), QStringLiteral("LogKeeperStartReaderReply"), emptyList());
                            reply.setCookie(message.getCookie());
                            reply.send(true);
                        } else if (message.name() == QStringLiteral("LogKeeperChangeFilterPost")) {
                            serve(message);
                        }
                    }
                },
                Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay,
                QStringLiteral("Test Log Keeper"), QStringLiteral("LogKeeper"), QString());
            if (!ran)
                attached.set_value(false);
        });
        return done.get();
    }

    void stop()
    {
        mbStop = true;
        if (mThread.joinable())
            mThread.join();
    }

    std::vector<LogEntryS> entries(QString const& category = QStringLiteral("Restore"))
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<LogEntryS> out;
        for (LogEntryS const& entry : mtEntries)
            if (entry.msCategory == category)
                out.push_back(entry);
        return out;
    }

    // The first entry of that text, waiting for it on the calling context.
    // With a mark, only an entry whose body holds it counts.
    bool waitFor(QString const& text, LogEntryS* found = nullptr, int seconds = WAIT_SECONDS,
                 QString const& mark = QString())
    {
        QDeadlineTimer const deadline(seconds * 1000);
        for (;;) {
            for (LogEntryS const& entry : entries()) {
                if (entry.msText == text && (mark.isEmpty() || entry.moBody.toBinary().contains(mark.toUtf8()))) {
                    if (found != nullptr)
                        *found = entry;
                    return true;
                }
            }
            if (deadline.hasExpired())
                return false;
            if (Quarn::Context::current() != nullptr)
                Msg::wait(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mtEntries.clear();
    }

private:
    // One page of the entries the filter selects (it names at least one of
    // their tags, and a value for each tag it names), then the end of the
    // search.
    void serve(Msg const& request)
    {
        QByteArray const filter = request.body().toBinary();
        Quarn::Results results;
        for (LogEntryS const& entry : entries()) {
            bool named = false;
            bool matches = true;
            Quarn::Results::Result result;
            result.add(QStringLiteral("Log"), entry.msText);
            result.add(QStringLiteral("Category"), entry.msCategory);
            result.add(QStringLiteral("Level"), QString::number(entry.muiLevel));
            for (Quarn::XmlListIterator item = entry.moBody.first(); !item.isNull(); item.next()) {
                QString const name = item.name();
                if (!name.startsWith(QStringLiteral("LogTag")))
                    continue;
                QString const value = item.getString();
                result.add(name, value);
                if (!filter.contains(name.toUtf8()))
                    continue;
                named = true;
                matches = matches && filter.contains(value.toUtf8());
            }
            if (named && matches)
                results.add(result);
        }
        Msg page(request.source(), QStringLiteral("LogKeeperLogPost"), emptyList());
        page.setCookie(request.getCookie());
        page.rawData(results.pack());
        page.send(true);
        Msg end(request.source(), QStringLiteral("LogKeeperFinishedSendingMessages"), emptyList());
        end.setCookie(request.getCookie());
        end.send(true);
    }

    void keep(XmlList const& body)
    {
        LogEntryS entry;
        body.get(entry.msCategory, QStringLiteral("Category"));
        body.get(entry.muiLevel, QStringLiteral("Level"));
        body.get(entry.msText, QStringLiteral("Arg"));
        entry.moBody = body;
        std::lock_guard<std::mutex> lock(mMutex);
        mtEntries.push_back(entry);
    }

    std::thread mThread;
    std::atomic<bool> mbStop{false};
    std::mutex mMutex;
    std::vector<LogEntryS> mtEntries;
};

// One store's agent at work: the channel and the writer over it.
struct AgentSession {
    Msg moPost;
    XmlList moData;
    MsgAddress moReceiver;
    Quarn::Datachannel moChannel;
    RestoreWriter moWriter{moChannel};
    Msg moBatch;

    // MetaDataRestoreReply, the channel, MdsRestoreChannelReply and the
    // batch request; false when one did not come.
    bool open(int status = 0) { return answer(status) && confirm(); }

    // The first half of open: MetaDataRestoreReply and the channel.
    bool answer(int status = 0)
    {
        XmlList reply;
        reply.set(QStringLiteral("status"), status, XmlList::eSetModify);
        reply.set(QStringLiteral("Details"),
                  Quarn::Datachannel::sendDetails(Quarn::Datachannel::eTransportBest, moReceiver,
                                                  Quarn::Datachannel::eSynchronizationDefault, 0, 0,
                                                  Quarn::Datachannel::eCompressionNone),
                  XmlList::eSetModify);
        Msg(moReceiver, QStringLiteral("MetaDataRestoreReply"), reply).send(true);
        Msg const request = Msg::wait(QStringLiteral("MdsRestoreChannelReq"), WAIT_SECONDS);
        if (!request.isValid())
            return false;
        moChannel = Quarn::Datachannel(boost::make_shared<Never>(),
                                       request.getXmlList(nullptr, QStringLiteral("Details")), Quarn::Authorization());
        if (!moChannel.isValid())
            return false;
        moWriter.setUp();
        return true;
    }

    // The second half: MdsRestoreChannelReply and the batch request.
    bool confirm()
    {
        XmlList success;
        success.set(QStringLiteral("Success"), true, XmlList::eSetModify);
        Msg(moReceiver, QStringLiteral("MdsRestoreChannelReply"), success).send(true);
        moBatch = Msg::wait(QStringLiteral("MetaDataRestoreBatchReq"), WAIT_SECONDS);
        if (!moBatch.isValid())
            return false;
        moWriter.setJob(moBatch.get(QStringLiteral("restore_job_id"), 0u));
        return true;
    }

    XmlList items() const { return moBatch.getXmlList(nullptr, QStringLiteral("restore_file_list")); }

    // Sends raw bytes on the channel, as a faulty agent would.
    void raw(QByteArray const& bytes)
    {
        moChannel.sendPolled(bytes.constData(), static_cast<unsigned>(bytes.size()));
        moChannel.flushPolled();
    }

    // Waits for the receiver's MetaDataRestoreStop.
    bool waitStop(int seconds = WAIT_SECONDS)
    {
        return Msg::wait(QStringLiteral("MetaDataRestoreStop"), seconds).isValid();
    }
};

using Scenario = std::function<void(AgentSession&)>;

// The store's tree as the agent serves it: snapshot id -> the folder that
// holds that snapshot's copy of the tree whose source path is msSourceRoot.
struct TreeStoreS {
    QString msSourceRoot;
    QHash<QString, QString> mtSnapshots;
    // Object id -> the file that holds that version.
    QHash<QString, QString> mtVersions;
};

// The records of one object read from disk; links by inode.
class TreeWriter {
public:
    TreeWriter(AgentSession& session, std::uint32_t restoreId) : moSession(session), muiRestoreId(restoreId) {}

    void object(QString const& diskPath, QString const& recordPath, bool withPath)
    {
        struct stat data {};
        if (lstat(QFile::encodeName(diskPath).constData(), &data) != 0)
            return;
        RestoreWriter& writer = moSession.moWriter;
        writer.setRestoreId(muiRestoreId);
        std::uint64_t const object = static_cast<std::uint64_t>(data.st_ino);
        writer.setSequence(object);
        bool const directory = S_ISDIR(data.st_mode);
        bool const link = S_ISLNK(data.st_mode);
        if (!directory && data.st_nlink > 1 && mtSeen.contains(object)) {
            writer.sendLink(object, withPath, recordPath);
            return;
        }
        RepMetadata metadata;
        metadata.setType(RepMetadata::eBackup);
        metadata.setObjectType(directory ? 2 : 1);
        metadata.setAttributes(directory ? 0x10 : link ? 0x400 : 0);
        metadata.setModTime(static_cast<std::uint32_t>(data.st_mtime));
        metadata.setDataSize(S_ISREG(data.st_mode) ? static_cast<std::uint64_t>(data.st_size) : 0);
        bool const linked = !directory && data.st_nlink > 1;
        if (linked)
            mtSeen.insert(object);
        writer.sendMetadata(metadata, linked, withPath, recordPath, QString());
        QByteArray security;
        SecurityDescriptor::fromOwnership(data.st_uid, data.st_gid, data.st_mode & 07777, {}, security);
        RestoreTest::SyntheticNode node;
        node.addStream(QStringLiteral("Security"), security);
        if (link) {
            // The reparse data of a symbolic link: tag, length, reserved, target.
            QByteArray const target = readLink(diskPath);
            QByteArray reparse(8, '\0');
            qToLittleEndian<quint32>(0xA000000Cu, reparse.data());
            qToLittleEndian<quint16>(static_cast<quint16>(target.size()), reparse.data() + 4);
            node.addStream(QStringLiteral("Reparse"), reparse + target);
        } else if (S_ISREG(data.st_mode)) {
            QFile file(diskPath);
            file.open(QIODevice::ReadOnly);
            node.addStream(QStringLiteral("Data"), file.readAll());
        }
        for (auto const& stream : node.mtStreams) {
            writer.sendStreamHeader(stream.first, static_cast<std::uint64_t>(stream.second.mqBytes.size()));
            writer.sendStreamData(node, stream.first, static_cast<std::uint64_t>(stream.second.mqBytes.size()));
        }
    }

    // A directory and everything below it, parents first.
    void tree(QString const& diskRoot, QString const& recordRoot)
    {
        object(diskRoot, recordRoot, true);
        QDir const directory(diskRoot);
        QStringList const names =
            directory.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
        for (QString const& name : names) {
            QString const disk = diskRoot + QLatin1Char('/') + name;
            QString const record = recordRoot + QLatin1Char('/') + name;
            QFileInfo const info(disk);
            if (info.isDir() && !info.isSymLink())
                tree(disk, record);
            else
                object(disk, record, true);
        }
    }

    static QByteArray readLink(QString const& path)
    {
        QByteArray target(4096, '\0');
        ssize_t const n = ::readlink(QFile::encodeName(path).constData(), target.data(), target.size());
        return n > 0 ? target.left(n) : QByteArray();
    }

private:
    AgentSession& moSession;
    std::uint32_t muiRestoreId;
    QSet<std::uint64_t> mtSeen;
};

// Serves a batch from a tree store the way the repository's agent does.
inline void serveTree(AgentSession& session, TreeStoreS const& store)
{
    if (!session.open())
        return;
    XmlList const items = session.items();
    for (Quarn::XmlListIterator it = items.first(); !it.isNull(); it.next()) {
        XmlList const item = it.getXmlList();
        std::uint32_t const restoreId = u32Of(item, QStringLiteral("RestoreId"));
        QString const path = textOf(item, QStringLiteral("restore_file_path"));
        QString const record = QStringList(path.split(QLatin1Char('/'), Qt::SkipEmptyParts)).join(QLatin1Char('/'));
        TreeWriter writer(session, restoreId);
        if (u32Of(item, QStringLiteral("ItemType")) == 2) {
            QString const copy = store.mtSnapshots.value(textOf(item, QStringLiteral("snap_id")));
            QString const below = path.mid(store.msSourceRoot.size());
            writer.tree(copy + below, record);
        } else {
            writer.object(store.mtVersions.value(textOf(item, QStringLiteral("obj_id"))), record, false);
        }
    }
    session.moWriter.sendFinished(0, 0);
    session.waitStop();
}

// The node's repository: answers RepositoryRestorePost with the scenario.
class Repository {
public:
    ~Repository() { stop(); }

    bool start()
    {
        std::promise<bool> attached;
        std::future<bool> done = attached.get_future();
        mThread = std::thread([this, &attached] {
            bool const ran = Quarn::Context::run(
                [this, &attached] {
                    attached.set_value(true);
                    while (!mbStop) {
                        Msg const message = Msg::receive(1);
                        if (!message.isValid()) {
                            if (message.lastError() == Quarn::eMsgResultTimeout)
                                continue;
                            return;
                        }
                        if (message.name() != QStringLiteral("RepositoryRestorePost"))
                            continue;
                        ++miPosts;
                        AgentSession session;
                        session.moPost = message;
                        session.moData = message.getXmlList(nullptr, QStringLiteral("Data"));
                        session.moReceiver =
                            MsgAddress(listOf(session.moData, QStringLiteral("rec_address")));
                        mbMaster = message.get(QStringLiteral("Master"), false);
                        Scenario scenario;
                        {
                            std::lock_guard<std::mutex> lock(mMutex);
                            scenario = mScenario;
                        }
                        try {
                            if (scenario)
                                scenario(session);
                        } catch (std::exception const&) {
                        }
                    }
                },
                Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay,
                QStringLiteral("Test Repository"), QStringLiteral("Repository"), QStringLiteral("Repository"));
            if (!ran)
                attached.set_value(false);
        });
        return done.get();
    }

    void scenario(Scenario const& scenario)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mScenario = scenario;
    }

    void stop()
    {
        mbStop = true;
        if (mThread.joinable())
            mThread.join();
    }

    int posts() const { return miPosts; }
    bool master() const { return mbMaster; }

private:
    std::thread mThread;
    std::atomic<bool> mbStop{false};
    std::atomic<int> miPosts{0};
    std::atomic<bool> mbMaster{false};
    std::mutex mMutex;
    Scenario mScenario;
};

// What the console heard of one job.
struct JobResultS {
    int miStatus = -1;
    int miProgress = 0;
    XmlList moLastProgress;
    MsgAddress moDirector;
};

} // namespace RestoreJob

#endif
