/*
 * Turns spooled records into text that tests can compare, and supplies a file I/O whose methods a
 * test overrides one by one as it needs them. The channel fixture first moves the environment into
 * a temporary folder, then initialises the paths, creates the context and opens the receiver, and
 * only then the sender, which is built from the receiver's own details; teardown runs the other
 * way. Bytes put in through mOut are read back straight from mReceiver. The two hex fixture
 * functions share one line format, so what the writer stores is what the reader parses.
 */
#ifndef REPLICATION_RESYNC_TESTS_RESYNCTEST_H
#define REPLICATION_RESYNC_TESTS_RESYNCTEST_H

// Helpers of the resync tests: a file I/O whose platform operations do
// nothing, a memory data channel pair inside a standalone context, and the
// hex fixtures.

#include "replication/resync/fileio.h"
#include "replication/resync/resyncchannel.h"
#include "replication/resync/resyncrecord.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/pagedlist.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QPair>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>

// Test messages show texts as text.
inline void PrintTo(QString const& text, std::ostream* stream)
{
    *stream << '"' << text.toStdString() << '"';
}

// The records of a list, one line each: type, parent, id, rules, name.
inline QStringList spoolLines(Quarn::PagedList& list, bool sorted)
{
    QStringList out;
    // Reading starts at the front wherever the list was left, so the same list can be turned into
    // lines more than once.
    list.setPositionStart();
    Quarn::Extent bytes;
    while (list.read(bytes)) {
        ResyncRecord record;
        // One record that cannot be decoded replaces the whole result with a single line. A
        // comparison then fails with a readable cause instead of a shorter list.
        if (!record.assign(bytes))
            return {QStringLiteral("bad record")};
        ResyncRecord::Fields const f = record.fields();
        QStringList rules;
        for (unsigned id : record.ruleIds())
            rules.append(QString::number(id));
        // A directory with parent 3, id 5, rule 1 and name docs gives "1 3 5 [1] docs"; no rules
        // gives "[]". Rules and name go in through one arg call, which fills both places in a
        // single pass, so a percent sign in a rule list or name is not taken for another
        // placeholder.
        out.append(QStringLiteral("%1 %2 %3 [%4] %5")
                       .arg(f.muiType)
                       .arg(f.muiParentId)
                       .arg(f.muiId)
                       .arg(rules.join(QLatin1Char(',')), record.name()));
    }
    // The order is that of the text, not of the numbers: "2 13 11" comes before "2 5 4". An
    // expected list has to be sorted the same way before it is compared.
    if (sorted)
        std::sort(out.begin(), out.end());
    return out;
}

// A never-protect list of Linux locations, each with its operation
// ("Exclude" or "LiveOnly").
inline Quarn::XmlList neverProtect(QList<QPair<QString, char const*>> const& locations)
{
    Quarn::XmlList list;
    // The second half of each pair is stored as the operation without a check, so a misspelt word
    // reaches the code under test as it is.
    for (auto const& location : locations) {
        Quarn::XmlList entry;
        entry.set(QStringLiteral("Path"), location.first, Quarn::XmlList::eSetModify);
        entry.set(QStringLiteral("Recurse"), false, Quarn::XmlList::eSetModify);
        entry.set(QStringLiteral("Pattern"), false, Quarn::XmlList::eSetModify);
        entry.set(QStringLiteral("Directory"), false, Quarn::XmlList::eSetModify);
        entry.set(QStringLiteral("Operation"), location.second, Quarn::XmlList::eSetModify);
        // All locations go in under the one key "Entry", and so with another set mode than the
        // fields above; replacing the value here would leave just the last location.
        list.set(QStringLiteral("Entry"), entry, Quarn::XmlList::eSetCreate);
    }
    Quarn::XmlList details;
    details.set(QStringLiteral("OSType"), "Linux", Quarn::XmlList::eSetModify);
    details.set(QStringLiteral("NotToBackup"), list, Quarn::XmlList::eSetModify);
    return details;
}

// A file I/O with Linux paths whose platform operations answer nothing, for
// the base code and the decoders.
class StubFileIO : public FileIO {
public:
    // A false or null answer tells the caller that there is nothing there or that nothing was
    // done. A test that needs more overrides the method concerned, as the search tree tests do.
    bool deleteDirectory(QString const&, Dirscan&) override { return false; }
    void deleteFile(QString const&) override {}
    DirscanPtr dirscan(quint64, QString const&, QString const&) override { return DirscanPtr(); }
    DirscanPtr dirscan(quint64, QString const&) override { return DirscanPtr(); }
    DirscanPtr dirscan(QString const&) override { return DirscanPtr(); }
    QString appendName(QString const& directory, QString const& name, bool directoryName) override
    {
        // "/data" and "x" give "/data/x", or "/data/x/" for a directory name. The root does not
        // get a second slash: "/" and "x" give "/x".
        return withSeparator(directory, true) + name + (directoryName ? QStringLiteral("/") : QString());
    }
    // The three comparisons distinguish case, in step with caseSensitivity() below; a subclass
    // that changes one has to change the others.
    int pathCompare(QString const& a, QString const& b) override { return a.compare(b); }
    int nameCompare(QString const& a, QString const& b) override { return a.compare(b); }
    int streamCompare(QString const& a, QString const& b) override { return a.compare(b); }
    void createDirectory(QString const&, DirEntry const&) override {}
    void createDirectory(QString const&, unsigned, unsigned, unsigned) override {}
    bool createPath(QString const&) override { return false; }
    void openFileWrite(QString const&, DirEntry const&, bool) override {}
    bool openFileWrite(QString const&, unsigned, bool, unsigned, unsigned) override { return false; }
    void closeFileWrite() override {}
    void closeFileRead() override {}
    bool link(QString const&, QString const&, QList<unsigned> const&) override { return false; }
    bool isDirectory(QString const&) override { return false; }
    bool isDirectory() override { return false; }
    bool readStreamHeader(StreamHeader&) override { return false; }
    void writeStreamHeader(StreamHeader const&) override {}
    void readFile(Quarn::Extent&) override {}
    bool readFile(Quarn::Extent&, unsigned&, Quarn::Sha1&, bool) override { return false; }
    void readFileRaw(Quarn::Extent&) override {}
    bool seekFileRead(quint64) override { return false; }
    void seekFileWrite(quint64) override {}
    unsigned writeFile(Quarn::Extent&) override { return 0; }
    void setSecurityOverride(Quarn::XmlList const&) override {}
    bool mungeSecurity() override { return false; }
    void setMungeSecurity(bool) override {}
    bool doSnapshot(QString const&, Quarn::MsgCondition*) override { return false; }
    void releaseSnapshot(Quarn::MsgCondition*) override {}
    bool exists(QString const&) override { return false; }
    bool targetExists(QString const&) override { return false; }
    bool isRecordedPath(QString const&) override { return false; }
    void recordPath(QString const&) override {}
    QString withSeparator(QString const& path, bool separator) override
    {
        // The root is returned as it is, even when no separator is wanted, because the loop below
        // would strip it to an empty string.
        if (path == QStringLiteral("/"))
            return path;
        QString out = path;
        // Repeated trailing slashes collapse: "/data//" becomes "/data/" with a separator and
        // "/data" without.
        while (out.endsWith(QLatin1Char('/')))
            out.chop(1);
        return separator ? out + QLatin1Char('/') : out;
    }
    void setRuleSet(unsigned) override {}
    void setSourcePath(QString const&) override {}
    void setTargetPath(QString const&) override {}
    bool isTargetPath(QString const&) override { return false; }
    Qt::CaseSensitivity caseSensitivity() override { return Qt::CaseSensitive; }
    void processDirEntry(UpdateRequest&, DirEntry&, QString const&, bool, bool) override {}
    void processDirDataEntry(DirEntry&, QString const&) override {}
    void validateDirEntry(DirEntry&, QString const&, bool) override {}
    void validateDirDataEntry(DirEntry&, QString const&, bool) override {}
    QStringList validationDetails() override { return {}; }
    bool isReparsePoint(DirEntry const&) override { return false; }
    bool isPlaceHolder(Dirscan&) override { return false; }
    QString displayTargetPath(QString const& path) override { return path; }
    QString rootName() override { return QStringLiteral("/"); }
    void setFileChecksum(ChecksumList const&) override {}
    bool linkInformation(LinkInfo&, QString const&, QString const&) override { return false; }
    void matchTargetEntry(void const*) override {}
    ResyncTreePtr partialPathList(QStringList const&) override { return ResyncTreePtr(); }
    bool createSnapshotSet(QString const&, Quarn::MsgCondition*) override { return false; }
    bool finishSnapshot(QString const&, Quarn::MsgCondition*) override { return true; }
    void writerNotToSnapshot(Quarn::XmlList const&) override {}
    unsigned filterLogRecord(LogEntry&, QSet<QString>&, QSet<QString>&) override { return 1; }
    // This and directoryRecord() hand out the same inherited record, so a reference from one call
    // shows whatever is built into the record later.
    ResyncRecord& volumeRecord(quint64, quint64, unsigned) override { return moRecord; }
    ResyncRecord& directoryRecord(quint64, QString const&, Dirscan&, QList<unsigned> const&) override
    {
        return moRecord;
    }
    ResyncRecord* fileRecord(quint64, Dirscan&, QList<unsigned> const&) override { return nullptr; }
    bool firstVolume() override { return false; }
    bool nextVolume() override { return false; }
    quint64 volumeNumber() override { return 0; }
    unsigned volumeIndex() override { return 0; }
    VolumeEntry volumeEntry(quint64&) override { return VolumeEntry(); }
    QString volumeRootPath(unsigned, QString const& name) override { return name; }
    QStringList volumePath(QString const&) override { return {}; }
    QString joinPath(QString const& path) override { return path; }
    QString normalisePath(QString const& path) override { return path; }
    QStringList splitPath(QString const&) override { return {}; }
    QString lowerCase(QString const& name) override { return name; }
    unsigned ruleMatchMode() override { return 3; }
    bool openFileRead(unsigned, QString const&, unsigned) override { return false; }
    bool filterFile(bool&, QList<unsigned>&, FilterRules const&, QHash<unsigned, bool> const&, QString const&,
                    QString const&) override
    {
        return false;
    }
    bool selectVolumes(SearchTree*) override { return false; }
    quint64 rootRecord(quint64&, Quarn::PagedList&, quint64&, Quarn::PagedList&, bool) override { return 0; }
    bool isSameFile(ResyncRecord const&) override { return false; }
    bool wantsSnapshot(bool) override { return false; }
    bool isUnder(QString const&, QString const&) override { return false; }
};

// A standalone context with a memory data channel: a send side and a
// receive side on this thread. The receive side's wait ends at once, so a
// read that finds no data fails instead of waiting for data that never
// comes.
class ChannelTest : public ::testing::Test {
protected:
    static constexpr unsigned BUFFER = 4096;
    static constexpr unsigned BUFFERS = 64;

    void SetUp() override
    {
        // Saved before anything can fail, since TearDown also runs after a failed assertion in
        // SetUp and restores from these values. A variable that was not set gives a null array,
        // which restore() tells apart from an empty one.
        mSavedHome = qgetenv("QUARN_HOME");
        mSavedRegistry = qgetenv("QUARN_REGISTRY");
        qputenv("QUARN_REGISTRY", QFile::encodeName(mDir.filePath(QStringLiteral("registry.cfg"))));
        QString const home = mDir.filePath(QStringLiteral("home"));
        ASSERT_TRUE(QDir().mkpath(home));
        qputenv("QUARN_HOME", QFile::encodeName(home));
        // Both variables must already point into the temporary folder when initialize() runs. The
        // reset comes first because an earlier test in the same process may have initialised the
        // paths.
        Quarn::FixedPath::reset();
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        mContext.reset(new Quarn::Context(Quarn::Context::eContextStandalone, 0, QStringLiteral("Resync Test")));
        ASSERT_TRUE(static_cast<bool>(*mContext));
        Quarn::XmlList details =
            Quarn::Datachannel::sendDetails(Quarn::Datachannel::eTransportMemory, Quarn::MsgAddress(),
                                            Quarn::Datachannel::eSynchronizationDefault, BUFFER, BUFFERS,
                                            Quarn::Datachannel::eCompressionDefault)
                .clone();
        // The receive side is opened first, from send details that were given a peer address; they
        // are cloned so that the change is made to a separate list.
        details.set(QStringLiteral("PeerAddress"), Quarn::MsgAddress(Quarn::eAddressLocal, 4242).toXml(),
                    Quarn::XmlList::eSetModify);
        mReceiver =
            Quarn::Datachannel(boost::shared_ptr<Quarn::MsgCondition>(new Done), details, Quarn::Authorization());
        ASSERT_TRUE(mReceiver.isValid());
        // The sender is built from what the receiver reports about itself, so the receiver has to
        // exist and be valid by now. It gets an ordinary condition, not one that is already done.
        mSender = Quarn::Datachannel(boost::shared_ptr<Quarn::MsgCondition>(new Quarn::MsgCondition),
                                     mReceiver.receiveDetails(), Quarn::Authorization());
        ASSERT_TRUE(mSender.isValid());
        mIn.reset(new ResyncChannel(mReceiver));
        mOut.reset(new ResyncChannel(mSender));
    }

    void TearDown() override
    {
        // Wrappers go before the channels they use, and channels before the context. The
        // environment is put back before the final reset, so that the next initialisation sees the
        // old values.
        mIn.reset();
        mOut.reset();
        mSender.close();
        mReceiver.close();
        mContext.reset();
        restore("QUARN_HOME", mSavedHome);
        restore("QUARN_REGISTRY", mSavedRegistry);
        Quarn::FixedPath::reset();
    }

    static void restore(char const* name, QByteArray const& value)
    {
        // Writing a null value with qputenv would leave the variable set but empty, which is not
        // the state it was saved in.
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }

    // Puts raw bytes on the channel.
    void put(QByteArray const& bytes)
    {
        mOut->send(bytes.constData(), static_cast<unsigned>(bytes.size()));
        // Flushing pushes out what mOut may still hold, so that a take() on the same thread can
        // find it.
        mOut->flush();
    }

    // Exactly n bytes from the channel, or what a failed read left.
    QByteArray take(unsigned n)
    {
        QByteArray bytes(static_cast<qsizetype>(n), '\0');
        // The read goes to mReceiver and not through mIn. When it fails, a null array is returned
        // and bytes that may have arrived are dropped, so a test sees either n bytes or none.
        if (mReceiver.receivePolled(bytes.data(), n) != Quarn::Datachannel::eOk)
            return QByteArray();
        return bytes;
    }

    // Whether the channel holds nothing more.
    bool drained()
    {
        // A byte that is found is consumed by the check, so this belongs after the last take() of
        // a test.
        char byte = 0;
        return mReceiver.receivePolled(&byte, 1) != Quarn::Datachannel::eOk;
    }

    // The trace lines written after this call, through a text trace file.
    QString startTraceFile()
    {
        // Returns the path of the file, trace.tra in the temporary folder. An empty string means
        // that there is no current trace or that the file could not be opened, so a test has to
        // check the result before reading.
        QString const base = mDir.filePath(QStringLiteral("trace"));
        Quarn::Trace* trace = Quarn::Trace::current();
        if (trace == nullptr || !trace->file(base, 0, 0, Quarn::Trace::eTraceFileText))
            return QString();
        Quarn::Trace::setLevel(TraceDebug, static_cast<unsigned>(Quarn::eTraceApplication));
        return base + QStringLiteral(".tra");
    }

    struct Done : Quarn::MsgCondition {
        Done()
        {
            // Set in the constructor, so the condition is already fulfilled when the channel first
            // waits on it.
            mbDone = true;
            meResult = Quarn::eMsgResultExit;
        }
    };

    // Members are destroyed in reverse order, so the folder outlives the context, and the context
    // outlives the channels and their wrappers, even where TearDown did not get to them.
    QTemporaryDir mDir;
    QByteArray mSavedHome;
    QByteArray mSavedRegistry;
    std::unique_ptr<Quarn::Context> mContext;
    Quarn::Datachannel mReceiver;
    Quarn::Datachannel mSender;
    std::unique_ptr<ResyncChannel> mIn;
    std::unique_ptr<ResyncChannel> mOut;
};

// The fixture file's named lines ("name hex"), in file order; '#' lines are
// comments.
inline QList<QPair<QString, QByteArray>> readHexFixture(QString const& name)
{
    QList<QPair<QString, QByteArray>> out;
    QFile file(QStringLiteral(QUARN_RESYNC_FIXTURES) + QLatin1Char('/') + name);
    // A fixture that cannot be opened gives an empty list and no error, so a test should check
    // that it got lines at all.
    if (!file.open(QIODevice::ReadOnly))
        return out;
    for (QByteArray const& raw : file.readAll().split('\n')) {
        QByteArray const line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // The first space ends the name, so a name cannot contain one. For "rec 01 0a ff" the name
        // is "rec" and the rest becomes the three bytes 01, 0a and ff. A line without a space is
        // skipped.
        qsizetype const space = line.indexOf(' ');
        if (space < 0)
            continue;
        QByteArray hex = line.mid(space + 1);
        hex.replace(' ', QByteArray());
        out.append({QString::fromUtf8(line.left(space)), QByteArray::fromHex(hex)});
    }
    return out;
}

// Writes the fixture when QUARN_RESYNC_WRITE_FIXTURES is set (to make it
// anew after a deliberate change of format), so that a reviewer reads the
// bytes in the diff.
inline void writeHexFixture(QString const& name, QString const& comment, QList<QPair<QString, QByteArray>> const& lines)
{
    // An empty value counts as not set, so an ordinary run leaves the fixtures alone.
    if (qEnvironmentVariableIsEmpty("QUARN_RESYNC_WRITE_FIXTURES"))
        return;
    QFile file(QStringLiteral(QUARN_RESYNC_FIXTURES) + QLatin1Char('/') + name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    // The leading '#' makes readHexFixture() pass over this line.
    file.write("# " + comment.toUtf8() + "\n");
    for (auto const& line : lines)
        file.write(line.first.toUtf8() + ' ' + line.second.toHex(' ') + '\n');
}

#endif
