// The cloud file I/O against a real quarncloud child, its session in a
// context attached to a real hub with its node manager: a file written with
// its streams, metadata and catalogue records, read back byte for byte, and
// the edge cases of modes and paths. The log keeper stand-in receives the
// system-log entries.

#include "replication/catalogstore/webservice/fileiocloud/fileiocloud.h"

#include "replication/catalogstore/webservice/cloud.h"
#include "replication/catalogstore/webservice/session.h"
#include "replication/catalogstore/webservice/tests/cloudservice.h"

#include "replication/resync/resyncrecord.h"

#include "test/support/hubnode.h"

#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/extent.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/packbuffer.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using Quarn::XmlList;
using namespace cloudtest;

namespace {

// The same size and seed give the same bytes on every run, so a mismatch can be reproduced.
// Different seeds keep the contents of two streams apart.
QByteArray pattern(qsizetype size, quint32 seed)
{
    // The bytes start uninitialized, which is fine because the loop overwrites all of them.
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(generator.generate());
    return bytes;
}

// The stored form of a stream header, written out field by field.
QByteArray headerBytes(QByteArray const& name, quint32 id, quint32 attributes, quint64 size, quint64 offset)
{
    // For the name "Data" the result has 4 + 4 + 4 + 4 + 8 + 8 = 32 bytes. Numbers are
    // little-endian whatever the host uses, and the name has a length in front instead of a
    // terminator.
    QByteArray out;
    auto u32 = [&](quint32 value) {
        char bytes[4];
        qToLittleEndian(value, bytes);
        out.append(bytes, 4);
    };
    auto u64 = [&](quint64 value) {
        char bytes[8];
        qToLittleEndian(value, bytes);
        out.append(bytes, 8);
    };
    u32(static_cast<quint32>(name.size()));
    out.append(name);
    u32(id);
    u32(attributes);
    u64(size);
    u64(offset);
    return out;
}

QByteArray readAll(QString const& path)
{
    QFile file(path);
    // A file that cannot be opened gives an empty array, just like an empty file. That still fails
    // a comparison with non-empty contents, but absence itself has to be tested with
    // QFile::exists.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

StreamHeader header(QString const& name, unsigned id, quint64 size)
{
    StreamHeader out;
    out.msLogicalName = name;
    out.muiId = id;
    // The tests pass the same 0x20 and an offset of 0 to headerBytes, so a change here must be
    // made there as well.
    out.muiAttributes = 0x20;
    out.muiSize = size;
    out.muiOffset = 0;
    return out;
}

RepMetadata::Stream stream(QString const& name, quint64 id, quint64 size)
{
    RepMetadata::Stream out;
    out.msName = name;
    out.mulId = id;
    out.mulSize = size;
    // The digest is filled with the stream's id, for example 0x01 in every byte for id 1, so
    // swapped streams show up when the digests are compared.
    out.matDigest.fill(static_cast<unsigned char>(id));
    return out;
}

// Throws FileIOError with exactly that message.
template <typename F>
bool throwsWith(F const& operation, QString const& message)
{
    // A different message is reported by EXPECT_EQ with both texts, and the false result also
    // fails the caller's EXPECT_TRUE. Exceptions of other types are not caught here and pass on to
    // the test framework.
    try {
        operation();
    } catch (FileIOError const& error) {
        EXPECT_EQ(error.message(), message);
        return error.message() == message;
    }
    ADD_FAILURE() << "no FileIOError, expected " << message.toStdString();
    return false;
}

} // namespace

// The hub, context, cloud service and configuration are costly to start, so they are static and
// shared by the tests of the suite. The session is created anew for each test, which keeps login
// state from passing between them.
class FileIOCloudTest : public ::testing::Test {
protected:
    // The order matters: the node gets its profile, service and configuration before the hub
    // starts, the log keeper and the context attach to the running hub, and the cloud
    // configuration needs the port of the started service.
    static void SetUpTestSuite()
    {
        sDir = new QTemporaryDir();
        sNode = new HubNode(QStringLiteral("cloudio@0001"), sDir->path(), QByteArray(64, 'f'));
        XmlList network = HubNode::emptyList();
        network.set(QStringLiteral("Master"), sNode->machine(), XmlList::eSetModify);
        network.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
        sNode->profile().set(QStringLiteral("Quarn"), network, XmlList::eSetModify);
        sNode->addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
        Quarn::Config commands(QStringLiteral(QUARN_SOURCE_DIR "/config/nvnxcommands.cfg"), QString());
        sNode->addConfig(QStringLiteral("nvnxcommands.cfg"), commands);
        ASSERT_TRUE(sNode->startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
        QProcessEnvironment const environment = sNode->environment();
        // The node's settings are copied into this process before FixedPath is initialised again,
        // so that the test and the hub work with the same home and registry.
        for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"})
            qputenv(name, environment.value(QString::fromLatin1(name)).toUtf8());
        Quarn::FixedPath::reset();
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        Quarn::MsgHandlerAttached::setHubPort(sNode->routerPort());
        sLogKeeper = new HubLineProgram();
        ASSERT_TRUE(sNode->attach(*sLogKeeper, QStringLiteral(QUARN_MSG_HELPER),
                                  {QStringLiteral("--name"), QStringLiteral("LogKeeper"), QStringLiteral("--ready")}));
        // The log keeper must be attached before a test logs anything, because waitForLog looks
        // for entries in the lines this program prints.
        ASSERT_GE(sLogKeeper->waitFor([](QString const& line) { return line.startsWith(QStringLiteral("attached ")); },
                                      WAIT_MS),
                  0);
        // Attaching may fail while the node is still starting. A context that is not usable is
        // deleted and the pointer set back to null, which keeps the loop going; 100 attempts with
        // pauses of 100 ms allow about ten seconds.
        for (int attempt = 0; attempt < 100 && !sContext; ++attempt) {
            sContext = new Quarn::Context(Quarn::Context::eContextAttached, 0, QStringLiteral("Cloud File Test"),
                                          QStringLiteral("FileIOCloudTest"), QStringLiteral("FileIOCloudTest"));
            if (!*sContext) {
                delete sContext;
                sContext = nullptr;
                QThread::msleep(100);
            }
        }
        ASSERT_TRUE(sContext);
        sService = new CloudService(sDir->path() + QStringLiteral("/cloud"));
        ASSERT_NE(sService->port(), 0);
        sCloud = new Cloud(configuration(sService->port()));
        ASSERT_TRUE(sCloud->isValid());
    }

    static void TearDownTestSuite()
    {
        // Objects are deleted in the reverse order of their creation, so each goes before the ones
        // it was built on. Deleting a null pointer does nothing, which covers a set-up that
        // stopped half-way.
        delete sCloud;
        sCloud = nullptr;
        delete sService;
        sService = nullptr;
        delete sContext;
        sContext = nullptr;
        delete sLogKeeper;
        sLogKeeper = nullptr;
        delete sNode;
        sNode = nullptr;
        delete sDir;
        sDir = nullptr;
    }

    void SetUp() override
    {
        // An ASSERT in SetUpTestSuite leaves only that function, so the shared context is checked
        // again before a session is built.
        ASSERT_TRUE(sContext);
        mSession = std::make_shared<Session>(std::make_shared<Quarn::MsgCondition>(), *sCloud, APPLICATION);
        ASSERT_TRUE(mSession->isValid());
        ASSERT_EQ(mSession->login(), 0u);
    }

    // Waits for a system-log entry of that category, text and string.
    static bool waitForLog(QString const& category, QString const& text, QString const& string)
    {
        // Each call goes through all collected lines from the beginning, so an entry that arrived
        // before the wait started is found too.
        auto const seen = [&] {
            sLogKeeper->drain();
            for (QString const& line : sLogKeeper->lines()) {
                // A usable line has exactly five words, the first being "got" and the fifth a
                // binary XmlList written in hexadecimal; other output of the program is skipped.
                QStringList const words = line.split(QLatin1Char(' '));
                if (words.size() != 5 || words[0] != QStringLiteral("got"))
                    continue;
                XmlList body;
                body.fromBinary(QByteArray::fromHex(words[4].toLatin1()));
                // An entry can be the message body itself or one of several "buffer" lists inside
                // it, so both places are searched.
                QList<XmlList> records{body};
                for (Quarn::XmlListIterator it = body.first(QStringLiteral("buffer")); !it.isNull();
                     it.next(QStringLiteral("buffer")))
                    records.append(it.getXmlList());
                for (XmlList const& record : records) {
                    // A field that is absent leaves its string empty, so a record lacking one of
                    // the three cannot match the non-empty texts expected.
                    QString got[3];
                    record.get(got[0], QStringLiteral("Category"));
                    record.get(got[1], QStringLiteral("Arg"));
                    record.get(got[2], QStringLiteral("%1s"));
                    if (got[0] == category && got[1] == text && got[2] == string)
                        return true;
                }
            }
            return false;
        };
        // The entry leaves this context when its messages are handled.
        Quarn::Msg::wait(1);
        // A steady clock is used so that a change of the system time neither shortens nor extends
        // the 60 seconds.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!seen()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            sLogKeeper->waitFor([](QString const&) { return true; }, 200, static_cast<int>(sLogKeeper->lines().size()));
        }
        return true;
    }

    std::shared_ptr<Session> mSession;
    static inline QTemporaryDir* sDir = nullptr;
    static inline HubNode* sNode = nullptr;
    static inline HubLineProgram* sLogKeeper = nullptr;
    static inline Quarn::Context* sContext = nullptr;
    static inline CloudService* sService = nullptr;
    static inline Cloud* sCloud = nullptr;
};

// Writes one file with two filled streams and an empty one, compares the stored objects with
// independently built bytes, and then reads the file back. The first part checks the stored form,
// the second that the reading side accepts it.
TEST_F(FileIOCloudTest, AFileWrittenWithItsStreamsReadsBackByteForByte)
{
    // The size is 327803 bytes, chosen so that the loop below sends five pieces of 65536 bytes and
    // a last one of 123. This covers both full pieces and a short remainder.
    QByteArray const data = pattern(5 * 65536 + 123, 7);
    QByteArray const ea = pattern(300, 8);
    RepMetadata written;
    written.setStreams({stream(QStringLiteral("Data"), 1, data.size()), stream(QStringLiteral("Ea"), 2, ea.size()),
                        stream(QStringLiteral("Empty"), 3, 0)});
    written.setObjectType(1);
    XmlList entries = emptyList();
    XmlList object = emptyList();
    object.set(QStringLiteral("ObjectId"), 42ull, XmlList::eSetModify);
    entries.set(QStringLiteral("Object"), object, XmlList::eSetModify);

    FileIOCloud io(mSession);
    io.setTargetPath(QStringLiteral("/"));
    io.openFileWrite(QStringLiteral("store1\\1\\version\\7\\42"), DirEntry(), false);
    EXPECT_EQ(io.mode(), FileIOCloud::eModeReceiving);
    QString const base = QStringLiteral("/store1/1/version/7/42/");
    EXPECT_EQ(io.basePath(), base);

    io.writeStreamHeader(header(QStringLiteral("Data"), 1, data.size()));
    EXPECT_TRUE(io.dataMode());
    for (qsizetype at = 0; at < data.size(); at += 65536) {
        Quarn::Extent piece(data.constData() + at, static_cast<unsigned>(std::min<qsizetype>(65536, data.size() - at)));
        EXPECT_EQ(io.writeFile(piece), piece.size());
    }
    // The data upload is still open when the next header comes.
    io.writeStreamHeader(header(QStringLiteral("Ea"), 2, ea.size()));
    Quarn::Extent eaExtent(ea);
    io.writeFile(eaExtent);
    // Metadata is never written while a stream's data upload is open.
    EXPECT_TRUE(throwsWith([&] { io.writeMetadata(written); }, QStringLiteral("Writing metadata in file data mode")));
    // A header of size 0 completes the open "Ea" upload and starts no new one. That is what takes
    // the object out of data mode and allows the writeMetadata call further down.
    io.writeStreamHeader(header(QStringLiteral("Empty"), 3, 0));
    EXPECT_FALSE(io.dataMode());
    Quarn::Extent none;
    EXPECT_TRUE(throwsWith([&] { io.writeFile(none); }, QStringLiteral("writeFile received, not in data mode")));
    io.writeMetadata(written);
    EXPECT_TRUE(io.writeDbEntries(entries));
    io.closeFileWrite();
    EXPECT_EQ(io.mode(), FileIOCloud::eModeIdle);
    EXPECT_TRUE(io.basePath().isEmpty());

    // The objects as the service keeps them.
    QString const folder = sService->root() + base;
    EXPECT_EQ(readAll(folder + QStringLiteral("Data_hdr")), headerBytes("Data", 1, 0x20, data.size(), 0));
    EXPECT_EQ(readAll(folder + QStringLiteral("Ea_hdr")), headerBytes("Ea", 2, 0x20, ea.size(), 0));
    EXPECT_EQ(readAll(folder + QStringLiteral("Empty_hdr")), headerBytes("Empty", 3, 0x20, 0, 0));
    // Comparing inside EXPECT_TRUE keeps hundreds of kilobytes out of the test output when the
    // contents differ.
    EXPECT_TRUE(readAll(folder + QStringLiteral("Data_data")) == data);
    EXPECT_TRUE(readAll(folder + QStringLiteral("Ea_data")) == ea);
    // Existence is tested here because readAll would return an empty array for a missing object as
    // well as for an empty one.
    EXPECT_FALSE(QFile::exists(folder + QStringLiteral("Empty_data")));
    Quarn::PackBuffer packed;
    // The metadata is serialized again separately, so the stored object is compared with what the
    // same RepMetadata produces outside the file I/O.
    ASSERT_TRUE(written.serialize(packed));
    Quarn::Extent const metadataForm = packed.extentWithoutSize();
    EXPECT_EQ(readAll(folder + QStringLiteral("metadata")),
              QByteArray(static_cast<char const*>(metadataForm.data()), metadataForm.size()));
    EXPECT_EQ(readAll(folder + QStringLiteral("db_entries")), entries.toBinary());

    // Read back through the file I/O and the session.
    EXPECT_TRUE(io.exists(base + QStringLiteral("metadata")));
    EXPECT_TRUE(io.targetExists(QStringLiteral("store1\\1\\version\\7\\42")));
    // The neighbouring number 43 was not written; this shows that targetExists does not simply
    // answer true for a path under the same folder.
    EXPECT_FALSE(io.targetExists(QStringLiteral("store1/1/version/7/43")));
    EXPECT_TRUE(io.isDirectory(QStringLiteral("/store1/1/version/7/42")));
    // The base path is passed with its final "/" and is expected below without it, since
    // openFileRead strips it.
    ASSERT_TRUE(io.openFileRead(base, true));
    EXPECT_EQ(io.mode(), FileIOCloud::eModeReading);
    EXPECT_EQ(io.basePath(), QStringLiteral("/store1/1/version/7/42"));
    ASSERT_EQ(io.metadata().streams().size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(io.metadata().streams()[i].msName, written.streams()[i].msName);
        EXPECT_EQ(io.metadata().streams()[i].mulSize, written.streams()[i].mulSize);
        EXPECT_EQ(io.metadata().streams()[i].matDigest, written.streams()[i].matDigest);
    }
    EXPECT_EQ(io.metadata().objectType(), 1u);
    std::shared_ptr<QByteArray> fetched;
    quint64 size = 0;
    // The stream objects are fetched through the session because readStreamHeader and readFile of
    // the file I/O are stubs.
    ASSERT_EQ(mSession->download(size, fetched, QStringLiteral("Data_hdr"), io.basePath()), 0u);
    StreamHeader decoded;
    Quarn::UnpackBuffer unpack;
    unpack.reset(*fetched);
    ASSERT_TRUE(decoded.unpack(unpack));
    EXPECT_EQ(decoded, header(QStringLiteral("Data"), 1, data.size()));
    ASSERT_EQ(mSession->download(size, fetched, QStringLiteral("Data_data"), io.basePath()), 0u);
    EXPECT_TRUE(*fetched == data);
    ASSERT_EQ(mSession->download(size, fetched, QStringLiteral("db_entries"), io.basePath()), 0u);
    XmlList records;
    ASSERT_TRUE(records.fromBinary(*fetched));
    // Starts at 0, so the 42 checked below must come from the downloaded records.
    unsigned long long objectId = 0;
    XmlList objectBack;
    ASSERT_TRUE(records.get(objectBack, QStringLiteral("Object")));
    EXPECT_TRUE(objectBack.get(objectId, QStringLiteral("ObjectId")));
    EXPECT_EQ(objectId, 42u);
    io.closeFileRead();
    EXPECT_EQ(io.mode(), FileIOCloud::eModeIdle);
}

// Goes through the calls that are refused in a given mode and checks the state each refusal
// leaves, because callers depend on which close has to follow a failed open.
TEST_F(FileIOCloudTest, ModesAreKeptAndAWrongOneThrows)
{
    FileIOCloud io(mSession);
    io.setTargetPath(QStringLiteral("/modes/"));
    EXPECT_TRUE(throwsWith([&] { io.closeFileRead(); }, QStringLiteral("Wrong mode in closeFileRead")));
    StreamHeader const data = header(QStringLiteral("Data"), 1, 4);
    // The object is idle here, yet the message concerns the base path, since writeStreamHeader
    // checks that before the mode.
    EXPECT_TRUE(throwsWith([&] { io.writeStreamHeader(data); }, QStringLiteral("Empty base path name")));

    io.openFileWrite(QStringLiteral("a"), DirEntry(), false);
    EXPECT_EQ(io.basePath(), QStringLiteral("/modes/a/"));
    EXPECT_TRUE(throwsWith([&] { io.openFileWrite(QStringLiteral("b"), DirEntry(), false); },
                           QStringLiteral("Attempt to open file in wrong mode")));
    // The overload with attributes and times meets the same wrong mode but reports it as false
    // instead of throwing.
    EXPECT_FALSE(io.openFileWrite(QStringLiteral("b"), 0, false, 0, 0));
    // A read cannot open while a file is open, and leaves that file as it was.
    EXPECT_TRUE(throwsWith([&] { io.openFileRead(QStringLiteral("/modes/a"), true); },
                           QStringLiteral("Attempt to open file in wrong mode")));
    EXPECT_EQ(io.mode(), FileIOCloud::eModeReceiving);
    EXPECT_EQ(io.basePath(), QStringLiteral("/modes/a/"));
    io.closeFileWrite();

    // A metadata object that lists no streams.
    io.openFileWrite(QStringLiteral("nostreams"), DirEntry(), false);
    io.writeMetadata(RepMetadata());
    io.closeFileWrite();
    EXPECT_TRUE(throwsWith([&] { io.openFileRead(QStringLiteral("/modes/nostreams/"), true); },
                           QStringLiteral("Metadata object with no streams /modes/nostreams")));
    // The failed open leaves the object in reading mode. The closeFileRead that follows is
    // therefore required and does not throw.
    EXPECT_EQ(io.mode(), FileIOCloud::eModeReading);
    io.closeFileRead();
    // No metadata at all.
    EXPECT_TRUE(throwsWith([&] { io.openFileRead(QStringLiteral("/modes/missing"), true); },
                           QStringLiteral("Failed to get file metadata /modes/missing")));
    io.closeFileRead();
    // Opening without metadata asks the cloud for nothing, so the missing file opens; the absence
    // appears in the next line, where readMetadata returns false rather than throwing.
    EXPECT_TRUE(io.openFileRead(QStringLiteral("/modes/missing"), false));
    EXPECT_FALSE(io.readMetadata());
    io.closeFileRead();
    // An empty path is also detected after the mode has changed, so this open needs its close like
    // the ones before.
    EXPECT_TRUE(throwsWith([&] { io.openFileRead(QString(), true); }, QStringLiteral("Invalid/empty base path name")));
    EXPECT_EQ(io.mode(), FileIOCloud::eModeReading);
    io.closeFileRead();
    EXPECT_TRUE(throwsWith([&] { io.writeDbEntries(emptyList()); },
                           QStringLiteral("Empty base path name in db entry upload")));
}

// Checks how target and path are joined, how single separators are added and removed, and what an
// object without a target does on its write side.
TEST_F(FileIOCloudTest, PathsUseSlashesAndAnEmptyTargetIsLogged)
{
    struct Case {
        QString target;
        QString path;
        QString expected;
    };
    // The cases cover a root target, a target without and with a final "/", and a path that has
    // mixed separators and one at its end. Each expected result has single separators and exactly
    // one at the end.
    Case const cases[] = {
        {QStringLiteral("/"), QStringLiteral("s\\1\\version\\2\\3"), QStringLiteral("/s/1/version/2/3/")},
        {QStringLiteral("/root"), QStringLiteral("a/b"), QStringLiteral("/root/a/b/")},
        {QStringLiteral("/root/"), QStringLiteral("a/b"), QStringLiteral("/root/a/b/")},
        {QStringLiteral("/root/"), QStringLiteral("a\\b/"), QStringLiteral("/root/a/b/")},
    };
    for (Case const& one : cases) {
        FileIOCloud io(mSession);
        io.setTargetPath(one.target);
        // The target is added to the failure message so that the failing case can be told from the
        // others in the loop.
        EXPECT_EQ(io.normalizedTargetPath(one.path), one.expected) << one.target.toStdString();
        EXPECT_EQ(io.displayTargetPath(one.path), one.expected);
    }
    FileIOCloud io(mSession);
    EXPECT_EQ(io.withSeparator(QStringLiteral("/a"), true), QStringLiteral("/a/"));
    EXPECT_EQ(io.withSeparator(QStringLiteral("/a/"), false), QStringLiteral("/a"));
    // A lone "/" is shorter than two characters and is returned as it is, so the root does not
    // turn into an empty path.
    EXPECT_EQ(io.withSeparator(QStringLiteral("/"), false), QStringLiteral("/"));
    EXPECT_EQ(io.rootName(), QStringLiteral("/"));

    // Without a target every write-side path is empty, and the file is named
    // in the system log.
    EXPECT_TRUE(throwsWith([&] { io.openFileWrite(QStringLiteral("lost\\file"), DirEntry(), false); },
                           QStringLiteral("Invalid/empty path name")));
    // The open threw after switching to receiving, so closeFileWrite is needed below to get back
    // to idle. With no upload open it has no reply to collect and does not throw.
    EXPECT_EQ(io.mode(), FileIOCloud::eModeReceiving);
    EXPECT_TRUE(io.basePath().isEmpty());
    EXPECT_TRUE(throwsWith([&] { io.writeMetadata(RepMetadata()); },
                           QStringLiteral("Empty base path name in metadata upload")));
    io.closeFileWrite();
    EXPECT_EQ(io.mode(), FileIOCloud::eModeIdle);
    // The text is expected with its "%1s" still in place because the value travels as a separate
    // field. The path keeps its backslash, since normalizedTargetPath logs it before converting
    // separators.
    EXPECT_TRUE(waitForLog(QStringLiteral("Cloud Storage"),
                           QStringLiteral("Invalid target path in cloud transfer, file: %1s"),
                           QStringLiteral("lost\\file")));
}

// Uses a service, configuration and session of its own, because the service is stopped in the
// middle and the shared one must stay available to the other tests.
TEST_F(FileIOCloudTest, AFailedDataUploadDropsBackToIdle)
{
    QTemporaryDir dir;
    // Held by a unique_ptr so that reset() can end the service while the session and the file I/O
    // still exist. The directory is declared first and so outlives it.
    auto service = std::make_unique<CloudService>(dir.path());
    ASSERT_NE(service->port(), 0);
    Cloud const cloud(configuration(service->port()));
    auto session = std::make_shared<Session>(std::make_shared<Quarn::MsgCondition>(), cloud, APPLICATION);
    ASSERT_EQ(session->login(), 0u);
    FileIOCloud io(session);
    io.setTargetPath(QStringLiteral("/fail"));
    io.openFileWrite(QStringLiteral("f"), DirEntry(), false);
    // The 8 MiB are sent in pieces of 1 MiB. Bytes may be taken by buffers before the lost
    // connection is noticed, so the failure may come at any of the eight writes, not necessarily
    // the first.
    QByteArray const data = pattern(8 * 1024 * 1024, 3);
    io.writeStreamHeader(header(QStringLiteral("Data"), 1, data.size()));
    // The service goes away in the middle of the upload.
    service.reset();
    bool thrown = false;
    // The loop stops at the first failure: by then the object has left data mode, and another
    // writeFile would throw a different message.
    for (qsizetype at = 0; at < data.size() && !thrown; at += 1024 * 1024) {
        Quarn::Extent piece(data.constData() + at, 1024 * 1024);
        try {
            io.writeFile(piece);
        } catch (FileIOError const& error) {
            EXPECT_EQ(error.message(), QStringLiteral("Write file data failed"));
            thrown = true;
        }
    }
    EXPECT_TRUE(thrown);
    // Idle is reached by the failed write itself, without a call to closeFileWrite.
    EXPECT_EQ(io.mode(), FileIOCloud::eModeIdle);
    EXPECT_FALSE(io.dataMode());
}
