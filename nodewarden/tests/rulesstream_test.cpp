/*
 * Follows a set of rules files from the sending side to its stored form on a node. Sink and Source
 * take the place of the channel's two ends, so tests can compare exact bytes, count single reads
 * and writes, and break a transfer at a chosen point. The later tests cover what happens to a
 * received file: its name is checked, its text prepared, it is stored for its owner alone, and the
 * set is completed with missing files. The last test joins both halves by feeding the bytes
 * collected in a Sink to a Source.
 */
#include "nodewarden/rulesstream.h"

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/tests/testhub.h"
#include "platform/atomicfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

// A file that cannot be opened reads as empty, so tests that must tell missing from empty check
// for existence as well.
QByteArray readAll(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeText(QString const& path, QByteArray const& text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// A channel end that collects every write, one entry per write.
struct Sink {
    // The callable refers to this object, which has to outlive it.
    RulesStream::WriteT writer()
    {
        return [this](char const* data, unsigned count) {
            // Compares with the writes collected so far: at failAfter 2 two writes succeed and all
            // later ones are refused. Refused data is not stored.
            if (failAfter >= 0 && writes.size() >= failAfter)
                return false;
            writes.append(QByteArray(data, count));
            return true;
        };
    }
    QByteArray all() const { return writes.join(); }
    QList<QByteArray> writes;
    // Negative means that no write fails.
    qsizetype failAfter = -1;
};

// A channel end that reads from fixed bytes.
struct Source {
    explicit Source(QByteArray const& bytes) : data(bytes) {}
    // Like the writer, the callable works on this object, so the offset carries over from one
    // receiveFile call to the next.
    RulesStream::ReadT reader()
    {
        return [this](char* out, unsigned count) {
            // Noted before the bounds check, so a request that fails is listed too.
            reads.append(count);
            // A request is met in full or not at all; a short one copies nothing and leaves the
            // offset where it was.
            if (offset + count > data.size())
                return false;
            memcpy(out, data.constData() + offset, count);
            offset += count;
            return true;
        };
    }
    QByteArray data;
    qsizetype offset = 0;
    QList<unsigned> reads;
};

class RulesStreamTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mEnvironment.isValid()); }
    QString path(QString const& name) const { return mDir.filePath(name); }
    QuarnTest::HubEnvironment mEnvironment;
    QTemporaryDir mDir;
};

} // namespace

TEST_F(RulesStreamTest, HeaderAndEndMarkerBytes)
{
    // A header has 12 bytes, both numbers with the lowest byte first: four for the length of the
    // name, then eight for the length of the data. The end marker is a header with both lengths
    // zero.
    EXPECT_EQ(RulesStream::header(0x0f, 0x0102030405060708ull).toHex(), QByteArray("0f000000" "0807060504030201"));
    EXPECT_EQ(RulesStream::endMarker(), QByteArray(12, '\0'));
    quint32 n = 0;
    quint64 l = 0;
    // The data length has its fifth byte set, which gives 2^32 and proves that it is not cut to 32
    // bits.
    QByteArray const head = QByteArray::fromHex("ff000000" "0000000001000000");
    RulesStream::parseHeader(head.constData(), n, l);
    EXPECT_EQ(n, 255u);
    EXPECT_EQ(l, 1ull << 32);
}

TEST_F(RulesStreamTest, FileRecordBytesAndWrites)
{
    // One full block and a short one: 32768 + 5 = 32773, or 0x8005, which appears as 05 80 in the
    // expected header.
    QByteArray data(RulesStream::BLOCK_SIZE + 5, 'x');
    data[0] = 'a';
    writeText(path(QStringLiteral("big.cfg")), data);
    writeText(path(QStringLiteral("empty.cfg")), QByteArray());
    Sink sink;
    EXPECT_EQ(RulesStream::sendFile(sink.writer(), path(QStringLiteral("big.cfg")), QStringLiteral("big.cfg")), RulesStream::eSendOk);
    // The name has five characters but six bytes in UTF-8, and the header has to count the bytes.
    EXPECT_EQ(RulesStream::sendFile(sink.writer(), path(QStringLiteral("empty.cfg")), QStringLiteral("ä.cfg")), RulesStream::eSendOk);
    EXPECT_TRUE(RulesStream::sendEnd(sink.writer()));
    QByteArray expected = QByteArray::fromHex("07000000") + QByteArray::fromHex("0580000000000000") + "big.cfg" + data;
    expected += QByteArray::fromHex("06000000" "0000000000000000") + QByteArray("\xc3\xa4.cfg");
    expected += QByteArray(12, '\0');
    EXPECT_EQ(sink.all(), expected);
    // Header, name, two blocks; header and name of the empty file; end marker.
    QList<qsizetype> sizes;
    for (QByteArray const& write : sink.writes)
        sizes.append(write.size());
    EXPECT_EQ(sizes, (QList<qsizetype>{12, 7, 32768, 5, 12, 6, 12}));

    // A missing source file has a result of its own, so the sender can tell it from a broken
    // channel.
    EXPECT_EQ(RulesStream::sendFile(sink.writer(), path(QStringLiteral("gone.cfg")), QStringLiteral("gone.cfg")),
              RulesStream::eSendMissing);
    Sink broken;
    // Header and name pass, and the first data block is refused.
    broken.failAfter = 2;
    EXPECT_EQ(RulesStream::sendFile(broken.writer(), path(QStringLiteral("big.cfg")), QStringLiteral("big.cfg")),
              RulesStream::eSendDataFailed);
    // The sink already holds two writes from the call before, so at a limit of 1 even the header
    // is refused.
    broken.failAfter = 1;
    EXPECT_EQ(RulesStream::sendFile(broken.writer(), path(QStringLiteral("big.cfg")), QStringLiteral("big.cfg")),
              RulesStream::eSendDetailsFailed);
}

TEST_F(RulesStreamTest, ReceiveRecordsAndBounds)
{
    // More than one block, so the data has to arrive in two reads: 32768 and 7232 bytes.
    QByteArray const data(40000, 'd');
    QByteArray stream = RulesStream::header(5, quint64(data.size())) + "a.cfg" + data;
    stream += RulesStream::header(2, 3) + ".." + "xyz";
    stream += RulesStream::header(0, 99);
    Source source(stream);
    QString name;
    QByteArray got;
    bool valid = false;
    EXPECT_EQ(RulesStream::receiveFile(source.reader(), name, got, valid), RulesStream::eReceiveFile);
    EXPECT_EQ(name, QStringLiteral("a.cfg"));
    EXPECT_TRUE(valid);
    EXPECT_EQ(got, data);
    EXPECT_EQ(source.reads, (QList<unsigned>{12, 5, 32768, 40000 - 32768}));
    // A name that is not a plain file name still has its data taken off.
    EXPECT_EQ(RulesStream::receiveFile(source.reader(), name, got, valid), RulesStream::eReceiveFile);
    EXPECT_FALSE(valid);
    // A zero name length ends the set; its data length is not read.
    EXPECT_EQ(RulesStream::receiveFile(source.reader(), name, got, valid), RulesStream::eReceiveEnd);
    // Everything up to the end header was taken off. The 99 bytes it announces do not exist, so
    // asking for them would have failed.
    EXPECT_EQ(source.offset, stream.size());

    // Records that must fail, either because a length is beyond its limit or because the bytes run
    // out early.
    struct CaseS {
        char const* what;
        QByteArray bytes;
    } const refused[] = {
        {"name too long", RulesStream::header(256, 0) + QByteArray(256, 'n')},
        {"data over the cap", RulesStream::header(1, RulesStream::MAX_FILE_BYTES + 1) + "n"},
        {"short header", QByteArray(11, '\0')},
        {"short name", RulesStream::header(4, 0) + "ab"},
        {"short data", RulesStream::header(1, 10) + "n" + "12345"},
    };
    for (CaseS const& each : refused) {
        Source bad(each.bytes);
        EXPECT_EQ(RulesStream::receiveFile(bad.reader(), name, got, valid), RulesStream::eReceiveFailed) << each.what;
        // A refused record takes at most the header and the longest name considered here, 12 + 256
        // bytes; announced data is not waited for.
        EXPECT_LE(bad.offset, qsizetype(12 + 256)) << each.what;
    }
    Source capped(RulesStream::header(1, RulesStream::MAX_FILE_BYTES + 1) + "n");
    RulesStream::receiveFile(capped.reader(), name, got, valid);
    // The single read shows that the size limit is applied to the header alone, before the name is
    // fetched or any data is read.
    EXPECT_EQ(capped.reads, QList<unsigned>{12});
}

TEST_F(RulesStreamTest, PlainNames)
{
    for (char const* good : {"filterrules.cfg", "a", "x y.cfg"})
        EXPECT_TRUE(RulesStream::isPlainName(QString::fromUtf8(good))) << good;
    // The name is joined to the target directory, so both kinds of separator and the dot names are
    // refused, since they could lead out of it. A zero character would end the path early in
    // system calls, and 256 characters are too long.
    for (QString const& bad : {QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral("a/b"),
                               QStringLiteral("a\\b"), QString(256, QLatin1Char('n')), QStringLiteral("a") + QChar(0)})
        EXPECT_FALSE(RulesStream::isPlainName(bad)) << bad.toStdString();
}

TEST_F(RulesStreamTest, IdLineReplacesTheFirstLine)
{
    // The first line gives way to the id whatever it holds, so "only line" is lost and an empty
    // text still gets its id. The other lines are trimmed, and blank ones are dropped.
    EXPECT_EQ(RulesStream::setRulesId("$0000000000\n  a = 1  \n\n\tb\n", 42), QByteArray("$42\na = 1\nb\n"));
    EXPECT_EQ(RulesStream::setRulesId("only line", 7), QByteArray("$7\n"));
    EXPECT_EQ(RulesStream::setRulesId("", 7), QByteArray("$7\n"));
}

TEST_F(RulesStreamTest, InstallPreparesAndStoresWhole)
{
    QDir const dir(mDir.path());
    // The length is given because the bytes begin with a zero, where a plain C string would end.
    // Line ends and blanks are included to show that contacts.cfg is stored byte for byte, unlike
    // the rules text below.
    QByteArray const binary("\x00\x01\r\n  raw  \n", 13);
    EXPECT_TRUE(RulesStream::install(dir, QStringLiteral("contacts.cfg"), binary, 9));
    EXPECT_EQ(readAll(path(QStringLiteral("contacts.cfg"))), binary);
    EXPECT_TRUE(RulesStream::install(dir, QStringLiteral("exchangerules.cfg"), "$0\n x \n", 9));
    EXPECT_EQ(readAll(path(QStringLiteral("exchangerules.cfg"))), QByteArray("$9\nx\n"));
    EXPECT_FALSE(RulesStream::install(dir, QStringLiteral("../escape.cfg"), "x", 9));
    EXPECT_FALSE(QFile::exists(QDir(mDir.path()).absoluteFilePath(QStringLiteral("../escape.cfg"))));
    // install() does not create the directory; it fails if the target is missing.
    EXPECT_FALSE(RulesStream::install(QDir(path(QStringLiteral("missing/dir"))), QStringLiteral("a.cfg"), "x", 9));
    // Hidden files are listed too, so a leftover temporary file from a refused or finished install
    // would show up here.
    EXPECT_EQ(QDir(mDir.path()).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral("contacts.cfg"), QStringLiteral("exchangerules.cfg")}));
}

TEST_F(RulesStreamTest, FilesLeftReadableByOthersAreNarrowedToTheOwner)
{
    // Files an older release stored readable by its group, replaced by a new
    // set or kept as they are by the completion of one.
    QDir const dir(mDir.path());
    struct Case {
        char const* name;
        unsigned mode;
    };
    for (Case const& c : {Case{"contacts.cfg", 0640}, Case{"filterrules.cfg", 0644}, Case{"policyrules.cfg", 0664}}) {
        writeText(path(QString::fromUtf8(c.name)), "$1\nold\n");
        // The mode is set explicitly because the one a new file gets depends on the process's
        // umask.
        ASSERT_EQ(::chmod(QFile::encodeName(path(QString::fromUtf8(c.name))).constData(), c.mode), 0) << c.name;
    }
    EXPECT_TRUE(RulesStream::install(dir, QStringLiteral("contacts.cfg"), "new", 5));
    EXPECT_TRUE(RulesStream::install(dir, QStringLiteral("filterrules.cfg"), "$0\n", 5));
    // policyrules.cfg was not installed again, so this call is what narrows its mode; its text
    // stays as it was.
    EXPECT_TRUE(RulesStream::completeSet(dir));
    EXPECT_EQ(readAll(path(QStringLiteral("contacts.cfg"))), QByteArray("new"));
    EXPECT_EQ(readAll(path(QStringLiteral("policyrules.cfg"))), QByteArray("$1\nold\n"));
    for (QFileInfo const& file : dir.entryInfoList(QDir::Files | QDir::Hidden)) {
        struct stat status {};
        ASSERT_EQ(::stat(QFile::encodeName(file.filePath()).constData(), &status), 0);
        // The mask drops the file type but keeps the special bits, so exactly read and write for
        // the owner must be left.
        EXPECT_EQ(status.st_mode & 07777, 0600u) << file.fileName().toStdString();
    }
}

TEST_F(RulesStreamTest, CompilerFilterRulesAreRewrittenForTheNode)
{
    QString const golden = QStringLiteral(QUARN_SOURCE_DIR "/rulesbuilder/tests/golden/home/sales1@host-s1/filterrules.cfg");
    QByteArray const compiled = readAll(golden);
    ASSERT_FALSE(compiled.isEmpty());
    QDir const dir(mDir.path());
    // Installing a file of this name runs the full policy rewriting as well as setting the id
    // line.
    ASSERT_TRUE(RulesStream::install(dir, QStringLiteral("filterrules.cfg"), compiled, 12));
    QByteArray const installed = readAll(path(QStringLiteral("filterrules.cfg")));
    QList<QByteArray> const lines = installed.split('\n');
    EXPECT_EQ(lines.first(), QByteArray("$12"));
    // No macro may be left, since the node reads these paths literally.
    EXPECT_FALSE(installed.contains("$["));
    QByteArray const home = Quarn::FixedPath::home().toUtf8();
    EXPECT_TRUE(installed.contains("\n-path=" + home + "/runtime/\n"));
    EXPECT_TRUE(installed.contains("\n-path=" + home + "/filter/log/\n"));
    EXPECT_TRUE(installed.contains("\n-owner=S-1-22-1-0\n"));
    EXPECT_TRUE(installed.contains("#\n# Policy 'recent' (1 - 27)\n#\n[1]\n+path=/srv/projects/\n+inside=172800\n"));
    // Rule and policy count of the compiler's text survive the rewrite.
    EXPECT_EQ(installed.count("\n["), compiled.count("\n["));
    EXPECT_EQ(installed.count("# Policy '"), compiled.count("# Policy '"));
}

TEST_F(RulesStreamTest, CompleteSetCreatesMissingReplicationFilesEmpty)
{
    QDir const dir(mDir.path());
    // Shows that completing a set does not touch the contents of a file that is already there.
    writeText(path(QStringLiteral("policyrules.cfg")), "kept");
    EXPECT_TRUE(RulesStream::completeSet(dir));
    EXPECT_EQ(readAll(path(QStringLiteral("policyrules.cfg"))), QByteArray("kept"));
    for (char const* name : {"dispatcherrules.cfg", "replayrules.cfg", "forwardrules.cfg"}) {
        Quarn::Config config;
        // The created files must load as valid configurations without entries, so it is not enough
        // that they exist.
        EXPECT_TRUE(config.load(path(QString::fromUtf8(name)), QString())) << name << readAll(path(QString::fromUtf8(name))).toStdString();
        EXPECT_TRUE(config.isValid() && config.isEmpty()) << name;
    }
}

TEST_F(RulesStreamTest, ReceivedSetIsStoredWholeOrNotAtAll)
{
    QString const golden = QStringLiteral(QUARN_SOURCE_DIR "/rulesbuilder/tests/golden/home/sales1@host-s1");
    Sink sink;
    // Sorted by name, which fixes the sending order; the checks on the first and second file below
    // depend on it.
    QStringList const names = QDir(golden).entryList(QDir::Files, QDir::Name);
    ASSERT_FALSE(names.isEmpty());
    for (QString const& name : names)
        ASSERT_EQ(RulesStream::sendFile(sink.writer(), golden + QLatin1Char('/') + name, name), RulesStream::eSendOk);
    ASSERT_TRUE(RulesStream::sendEnd(sink.writer()));

    // The directory does not exist yet, so receiveSet has to create it, unlike install().
    QDir const target(path(QStringLiteral("rules/3")));
    Source source(sink.all());
    QStringList receipts;
    // Collects one text per receipt with the file's name and result. It holds receipts by
    // reference, so the list is cleared before each further transfer.
    auto receipt = [&receipts](QString const& name, bool stored) {
        receipts.append(name + (stored ? QStringLiteral(":ok") : QStringLiteral(":failed")));
        return true;
    };
    EXPECT_TRUE(RulesStream::receiveSet(source.reader(), receipt, target, 3));
    EXPECT_EQ(receipts.size(), names.size());
    EXPECT_TRUE(std::all_of(receipts.begin(), receipts.end(), [](QString const& r) { return r.endsWith(QStringLiteral(":ok")); }));
    EXPECT_EQ(readAll(target.filePath(QStringLiteral("contacts.cfg"))), readAll(golden + QStringLiteral("/contacts.cfg")));
    // The id is the one passed to receiveSet, followed by the rewritten body, so received files go
    // through the same preparation as installed ones.
    EXPECT_TRUE(readAll(target.filePath(QStringLiteral("filterrules.cfg"))).startsWith("$3\n#\n# Special Rule 0\n#\n[0]\n"));
    // The compiler left out the empty forwarding rules; the node has them all.
    for (char const* name : {"dispatcherrules.cfg", "policyrules.cfg", "replayrules.cfg", "forwardrules.cfg"})
        EXPECT_TRUE(QFile::exists(target.filePath(QString::fromUtf8(name)))) << name;
    // Rules may hold passwords: every stored file is for its owner alone.
    for (QFileInfo const& file : target.entryInfoList(QDir::Files)) {
        struct stat status {};
        ASSERT_EQ(::stat(QFile::encodeName(file.filePath()).constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u) << file.fileName().toStdString();
    }

    // Broken off in the middle of the second file: the first is there, the
    // second is not, under its name or any other.
    QDir const broken(path(QStringLiteral("rules/4")));
    QByteArray const all = sink.all();
    // The first record is 12 header bytes, the name and the data. The cut below then keeps the
    // second header, its name and three bytes of data, so the second file has to be longer than
    // that for the transfer to break inside it.
    qsizetype const secondStart = 12 + names.at(0).toUtf8().size() + readAll(golden + QLatin1Char('/') + names.at(0)).size();
    Source cut(all.left(secondStart + 12 + names.at(1).toUtf8().size() + 3));
    receipts.clear();
    EXPECT_FALSE(RulesStream::receiveSet(cut.reader(), receipt, broken, 4));
    // The interrupted file gets no receipt at all, not even a failed one.
    EXPECT_EQ(receipts, QStringList{names.at(0) + QStringLiteral(":ok")});
    EXPECT_EQ(broken.entryList(QDir::Files | QDir::Hidden), QStringList{names.at(0)});

    // A name that is not a plain file name fails its receipt and ends the set.
    QDir const refused(path(QStringLiteral("rules/5")));
    // A well-formed record follows the bad one. It would be stored as "n" if receiving went on, so
    // the empty directory proves that the set ended at the first refusal.
    Source bad(RulesStream::header(6, 1) + "../x.y" + "z" + RulesStream::header(1, 0) + "n" + RulesStream::endMarker());
    receipts.clear();
    EXPECT_FALSE(RulesStream::receiveSet(bad.reader(), receipt, refused, 5));
    EXPECT_EQ(receipts, QStringList{QStringLiteral("../x.y:failed")});
    EXPECT_TRUE(refused.entryList(QDir::Files | QDir::Hidden).isEmpty());
    // This is where "../x.y" would have landed, one level above the target directory.
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("rules/x.y"))));
}
