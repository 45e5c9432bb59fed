// repositorymetrics: asks this node's repository for its statistics and
// prints them: the store report, a request that the repository log its
// statistics, and the paged listing of snapshots, instances and streams, with
// or without the logical-size analysis of the snapshots not yet analysed.
// Amounts of data print in their best unit with the byte count beside, times
// as local dates; counts print as plain numbers.

#include "cli/common/clitool.h"
#include "cli/common/servicerequest.h"

#include "baselibrary/convertabledatasize.h"
#include "baselibrary/machinename.h"
#include "baselibrary/xmllist.h"

#include <QDateTime>

#include <iostream>
#include <string>

namespace po = boost::program_options;
using Quarn::Cli::printLine;
using Quarn::Cli::ServiceRequest;
using Quarn::Msg;
using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

QString const REPOSITORY = QStringLiteral("Repository");
// Bounds the wait for the statistics reply in display() and for a page in listSnapshots(). The
// wait for an analysis in analyse() passes -1 instead.
int const REPLY_SECONDS = 30;

QString padded(QString const& label, int width)
{
    // The last argument turns truncation off, so a label longer than the width is kept whole and
    // the value follows it with no space. The widths in use leave at least one: "Marked for
    // Deletion" has 19 characters and goes into 20.
    return label.leftJustified(width, QLatin1Char(' '), false);
}

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// A machine's full name up to its first at sign.
QString shortName(Quarn::MachineName const& machine)
{
    QString const& full = machine.fullName();
    int const at = full.indexOf(QLatin1Char('@'));
    // "replctl@0001" gives "replctl"; a name without an at sign is returned whole.
    return at < 0 ? full : full.left(at);
}

// An amount of data for a person, with the exact count for a program:
// "512 B", "1.50 MB (1572864 bytes)".
QString amount(unsigned long long bytes)
{
    QString const readable = Quarn::ConvertableDataSize::normalised(bytes);
    // 1023 is returned in its readable form alone, while 1024 is the first amount to get the byte
    // count beside it.
    if (bytes < 1024)
        return readable;
    return readable + QStringLiteral(" (%1 bytes)").arg(bytes);
}

// Seconds since 1970 as this machine's local date and time; nought is a time
// the repository never set.
QString date(unsigned seconds)
{
    if (seconds == 0)
        return QStringLiteral("not set");
    // The unsigned value is widened to 64 bits for the call, so seconds past the signed 32-bit
    // limit, such as 3000000000, still give a date after 1970. The final "t" in the format prints
    // the time zone.
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss t"));
}

// Reads one item as a T, with the fallback (0, false or an empty object by default) when the read
// fails. A caller can't tell a missing item from one that holds the fallback, so code that must
// leave a line out for a missing item calls get() itself.
template <class T>
T value(XmlList const& list, QString const& name, T fallback = T())
{
    T out = fallback;
    // The fallback is returned on failure rather than out, so the result does not depend on what a
    // failed read leaves in out.
    return list.get(out, name) ? out : fallback;
}

// ------------------------------------------------------------ store report

// One figure of a block: the item it is read from, its label, and whether
// it is an amount of data (else a count).
struct LabelS {
    // The item is the key looked up in the reply and the label is the text printed; changing the
    // label affects only the output.
    char const* mpcItem;
    char const* mpcLabel;
    // The default lets the tables below leave the third value out for a count, so a new amount of
    // data has to say true or it prints as a bare number.
    bool mbAmount = false;
};

// The figure of a block's item: the repository sends most as 64-bit
// numbers and the sizes of its caches as 32-bit ones.
bool figureOf(XmlList const& list, LabelS const& label, unsigned long long& figure)
{
    // False means that neither width could be read. The callers then print no line at all, so a
    // figure the repository did not send never shows up as 0.
    QString const name = QString::fromLatin1(label.mpcItem);
    if (list.get(figure, name))
        return true;
    // The type of the variable decides which read is tried, so the second attempt needs a 32-bit
    // variable of its own; widening it into figure afterwards loses nothing.
    unsigned narrow = 0;
    if (!list.get(narrow, name))
        return false;
    figure = narrow;
    return true;
}

QString figureText(LabelS const& label, unsigned long long figure)
{
    return label.mbAmount ? amount(figure) : QString::number(figure);
}

// The order of the rows is the order of the printed lines. The cache sizes are not marked as
// amounts, so they print as plain numbers, unlike the data sizes around them.
LabelS const STREAM_LABELS[] = {{"NodeCount", "Total Streams"},
                                {"TotalNodeData", "Total Stream Node Data", true},
                                {"UsedNodeData", "Used Stream Node Data", true},
                                {"StreamsNodeCacheHits", "Streams Node Cache Hits"},
                                {"StreamsNodeCacheMisses", "Streams Node Cache Misses"},
                                {"StreamsNodeCacheSize", "Streams Node Cache Size"},
                                {"StreamsIndexedStreams", "Dedup Indexed Streams"},
                                {"StreamsUniqueStreams", "Dedup Unique Streams"},
                                {"StreamsIndexedData", "Dedup Indexed Data", true},
                                {"StreamsUniqueData", "Dedup Unique Data", true},
                                {"StreamsDedupCacheHits", "Dedup Cache Hits"},
                                {"StreamsDedupCacheMisses", "Dedup Cache Misses"},
                                {"StreamsDedupCacheSize", "Dedup Cache Size"},
                                {"StreamsTotalStreamData", "Total Stream Data", true},
                                {"StreamsUsedStreamData", "Used Stream Data", true},
                                {"StreamsRefCountCacheHits", "Refcount Node Cache Hits"},
                                {"StreamsRefCountCacheMisses", "Refcount Cache Misses"},
                                {"StreamsRefCountCacheSize", "Refcount Cache Size"},
                                {"StreamsIndirectTotalSize", "Total Indirect Data", true},
                                {"StreamsIndirectUsedSize", "Used Indirect Data", true},
                                {"StreamsIndirectBlockCacheHits", "Indirect Cache Hits"},
                                {"StreamsIndirectBlockCacheMisses", "Indirect Cache Misses"},
                                {"StreamsIndirectBlockCacheSize", "Indirect Cache Size"},
                                {"StreamsIndirectRefCountCacheHits", "Indirect Refcount Cache Hits"},
                                {"StreamsIndirectRefCountCacheMisses", "Indirect Refcount Cache Misses"},
                                {"StreamsIndirectRefCountCacheSize", "Indirect Refcount Cache Size"}};

// Read by printInstance() in this order, after the two state flags. A label here has to stay
// shorter than the 23 columns that function pads to, or it runs into its value; "Directory Cache
// Misses" takes 22.
LabelS const INSTANCE_COUNTS[] = {{"StoreDirecoryCount", "Directory Count"},
                                  {"StoreFileCount", "File Count"},
                                  {"StoreFileTotalData", "Total File Data", true},
                                  {"StoreFileUsedData", "Used File Data", true},
                                  {"StoreFileDirtyCount", "Dirty File Count"},
                                  {"StoreFileOpenCount", "Open File Count"},
                                  {"StoreDirectoryCacheHits", "Directory Cache Hits"},
                                  {"StoreDirectoryCacheMisses", "Directory Cache Misses"},
                                  {"StoreDirectoryCacheSize", "Directory Cache Size"},
                                  {"StoreNodeCacheHits", "Node Cache Hits"},
                                  {"StoreNodeCacheMisses", "Node Cache Misses"},
                                  {"StoreNodeCacheSize", "Node Cache Size"},
                                  {"StorePointerCacheHits", "Pointer Cache Hits"},
                                  {"StorePointerCacheMisses", "Pointer Cache Misses"},
                                  {"StorePointerCacheSize", "Pointer Cache Size"}};

// Prints the stream block at the left margin with values from column 31, where the longest label,
// "Indirect Refcount Cache Misses" with 30 characters, still leaves one space.
void printStreams(XmlList const& streams)
{
    for (LabelS const& label : STREAM_LABELS) {
        unsigned long long figure = 0;
        if (figureOf(streams, label, figure))
            printLine(std::cout, padded(QString::fromLatin1(label.mpcLabel), 31) + figureText(label, figure));
    }
    // The blank line is printed even when no figure was found, and separates the block from the
    // machines that display() prints next.
    printLine(std::cout, QString());
}

// Prints just the items the instance carries, with no heading of its own: instances of one type
// follow each other directly under the "Instance Type" line from printMachines().
void printInstance(XmlList const& instance)
{
    QString const indent(8, QLatin1Char(' '));
    auto const line = [&indent](char const* label, QString const& text) {
        // The indent of 8 and the label width of 23 add up to 31, so these values line up with
        // those of printStreams().
        printLine(std::cout, indent + padded(QString::fromLatin1(label), 23) + text);
    };
    // Shared by both flags below; each is printed only after its own successful read, so the value
    // of one is not shown for the other.
    bool state = false;
    if (instance.get(state, QStringLiteral("StoreActive")))
        line("Active", flag(state));
    if (instance.get(state, QStringLiteral("StoreMarkedForDeletion")))
        line("MarkedForDeletion", flag(state));
    for (LabelS const& label : INSTANCE_COUNTS) {
        unsigned long long figure = 0;
        if (figureOf(instance, label, figure))
            line(label.mpcLabel, figureText(label, figure));
    }
}

// Prints one snapshot of the store report, one step deeper than its instance. Items that are
// missing are left out, whereas printSnapshot(), which serves the paged listing, prints defaults
// for most of them.
void printSnapshotEntry(XmlList const& snapshot)
{
    // The kind as a number, or as the repository names it.
    unsigned kind = 0;
    // The position of a name is its number, so this list and KINDS below must keep the same order
    // and length. "Synchronization" is at position 4 and therefore prints as "Resync Snapshot".
    static QStringList const KIND_NAMES = {QStringLiteral("Old"),    QStringLiteral("Initial"),
                                           QStringLiteral("Policy"), QStringLiteral("User"),
                                           QStringLiteral("Synchronization"), QStringLiteral("Validate")};
    // The number is tried first and the name only when that read fails.
    bool known = snapshot.get(kind, QStringLiteral("Type"));
    if (!known) {
        // A missing type reads as an empty string, which is not in the list, so indexOf() gives -1
        // and the kind stays unknown.
        int const at = KIND_NAMES.indexOf(value<QString>(snapshot, QStringLiteral("Type")));
        known = at >= 0;
        // For -1 this gives a huge unsigned number, but known is false then and the test below
        // stops before using it.
        kind = static_cast<unsigned>(at);
    }
    // The limit keeps the index inside the six entries of KINDS. A snapshot of an unknown kind
    // loses only its heading; its figures are still printed.
    if (known && kind <= 5) {
        static char const* const KINDS[] = {"Old Snapshot", "Initial Snapshot", "Policy Snapshot ",
                                            "User Snapshot", "Resync Snapshot", "Validate Snapshot"};
        QString text = QString::fromLatin1(KINDS[kind]);
        // A policy snapshot is told apart by three numbers added to the heading, for which the
        // text in KINDS ends in a space: policy 3, operation 12 and rule set 7 give "Policy
        // Snapshot 3 12 7". A number that is missing prints as 0.
        if (kind == 2)
            text += QStringLiteral("%1 %2 %3")
                        .arg(value<unsigned>(snapshot, QStringLiteral("Policy")))
                        .arg(value<unsigned>(snapshot, QStringLiteral("OpId")))
                        .arg(value<unsigned>(snapshot, QStringLiteral("Ruleset")));
        printLine(std::cout, QString(10, QLatin1Char(' ')) + text);
    }
    QString const indent(12, QLatin1Char(' '));
    auto const line = [&indent](char const* label, QString const& text) {
        printLine(std::cout, indent + padded(QString::fromLatin1(label), 20) + text);
    };
    static LabelS const COUNTS[] = {{"FileCount", "File Count"},       {"DirectoryCount", "Directory Count"},
                                    {"DedupStreams", "Dedup Stream Count"}, {"UniqueStreams", "Unique Stream Count"},
                                    {"DedupSize", "Dedup Size", true},       {"UniqueSize", "Unique Size", true}};
    for (LabelS const& label : COUNTS) {
        unsigned long long figure = 0;
        if (figureOf(snapshot, label, figure))
            line(label.mpcLabel, figureText(label, figure));
    }
    static LabelS const TIMES[] = {{"SourceTime", "Source Time"}, {"RepositoryTime", "Repository Time"}};
    for (LabelS const& label : TIMES) {
        // A time that is missing prints no line, while one that is present but 0 prints "not set"
        // through date().
        unsigned time = 0;
        if (snapshot.get(time, QString::fromLatin1(label.mpcItem)))
            line(label.mpcLabel, date(time));
    }
    bool state = false;
    if (snapshot.get(state, QStringLiteral("NeedResync")))
        line("Need Resync", flag(state));
    unsigned dedup = 0;
    // The states are numbered from 1 and the array from 0, so 2 reads STATES[1], "Being
    // processed". A state of 0 or above 3 prints nothing, and the range test also keeps the index
    // valid.
    if (snapshot.get(dedup, QStringLiteral("DedupState")) && dedup >= 1 && dedup <= 3) {
        static char const* const STATES[] = {"Pending", "Being processed", "Complete"};
        line("Deduplication", QString::fromLatin1(STATES[dedup - 1]));
    }
    // A missing label and an empty one are treated alike: neither prints a line.
    QString const label = value<QString>(snapshot, QStringLiteral("Label"));
    if (!label.isEmpty())
        line("Label", label);
    // The size is looked at only when the snapshot says it was analysed, so an unanalysed one
    // shows no logical size here rather than a doubtful one.
    if (value<bool>(snapshot, QStringLiteral("Analyzed"))) {
        unsigned long long size = 0;
        if (snapshot.get(size, QStringLiteral("LogicalSize")))
            line("Logical Size", amount(size));
    }
    if (snapshot.get(state, QStringLiteral("Indexed")))
        line("Indexed", flag(state));
}

// Each list item of `list` named `name`.
template <class F>
void eachList(XmlList const& list, QString const& name, F const& body)
{
    // Stepping by name passes over items with other names. The body is called once for each match
    // in list order, and a return inside it skips that one item only, like a continue.
    for (XmlListIterator item = list.first(name); !item.isNull(); item.next(name)) {
        // An item that has the right name but is not a list is skipped, since getXmlList() is
        // meant for list items.
        if (item.type() == XmlList::eTypeList)
            body(item.getXmlList());
    }
}

// Walks the nested lists machine, store, instance type, instance and snapshot, printing a heading
// at the first three levels and leaving the last two to printInstance() and printSnapshotEntry().
void printMachines(XmlList const& machines)
{
    eachList(machines, QStringLiteral("Machine"), [](XmlList const& machine) {
        Quarn::MachineName name;
        // An entry without its name is dropped together with everything below it, as its figures
        // could not be assigned to anything; the same holds for stores and instance types further
        // down.
        if (!machine.get(name, QStringLiteral("MachineName")))
            return;
        printLine(std::cout, QStringLiteral("Machine ") + shortName(name));
        // A machine without a store list yields an empty list, so the loop runs no times and no
        // check is needed. The temporary list lives until the eachList() call has returned, which
        // is long enough for the nested calls.
        eachList(value<XmlList>(machine, QStringLiteral("StoreList")), QStringLiteral("Store"), [](XmlList const& store) {
            QString storeName;
            if (!store.get(storeName, QStringLiteral("StoreName")))
                return;
            printLine(std::cout, QStringLiteral("  Store ") + storeName);
            eachList(value<XmlList>(store, QStringLiteral("InstanceTypeList")), QStringLiteral("InstanceType"),
                     [](XmlList const& type) {
                         QString typeName;
                         if (!type.get(typeName, QStringLiteral("InstanceType")))
                             return;
                         printLine(std::cout, QStringLiteral("      Instance Type ") + typeName);
                         eachList(value<XmlList>(type, QStringLiteral("InstanceList")), QStringLiteral("Instance"),
                                  [](XmlList const& instance) {
                                      // The instance's own figures come first, so that its
                                      // snapshots follow beneath them.
                                      printInstance(instance);
                                      eachList(value<XmlList>(instance, QStringLiteral("SnapShotList")),
                                               QStringLiteral("SnapShotEntry"), printSnapshotEntry);
                                  });
                     });
        });
    });
}

int display()
{
    ServiceRequest request(REPOSITORY, REPOSITORY);
    XmlList body;
    body.set(QStringLiteral("Binary"), true, XmlList::eSetModify);
    // Stays empty when the request could not be sent, so that a failed send and a reply that did
    // not come in time end in the same message and exit code 1.
    Msg reply;
    if (request.send(QStringLiteral("RepositoryStatisticsRequest"), body))
        reply = request.wait(QStringLiteral("RepositoryStatisticsReply"), REPLY_SECONDS);
    if (!reply.isValid()) {
        printLine(std::cerr, "No reply received from repository");
        return 1;
    }
    XmlList list;
    // Either block may be missing from a valid reply; it is then left out and the tool still
    // returns 0.
    if (reply.body().get(list, QStringLiteral("Streams")))
        printStreams(list);
    if (reply.body().get(list, QStringLiteral("MachineList")))
        printMachines(list);
    return 0;
}

int logStatistics()
{
    // Nothing is printed on success, because the statistics go to the repository's log and not to
    // this tool; only the exit code 0 tells that the post was sent.
    ServiceRequest request(REPOSITORY, REPOSITORY);
    // A post that reaches no repository is a failure too.
    if (!request.reachable() || !request.send(QStringLiteral("RepositoryLogStatisticsPost"), XmlList(), true)) {
        printLine(std::cerr, "No reply received from repository");
        return 1;
    }
    return 0;
}

// ------------------------------------------------------- snapshot listing

void snapshotLine(char const* label, QString const& text)
{
    printLine(std::cout, padded(QString::fromLatin1(label), 20) + text);
}

// Has the statistics service work out the snapshot's logical size and
// prints it when the analysis succeeded; false when the wait ended without
// the answer.
bool analyse(ServiceRequest& stats, QByteArray const& id)
{
    // Works over the connection on which listSnapshots() registered for notifications, and must be
    // called only after that registration.
    XmlList body;
    body.set(QStringLiteral("Id"), id, XmlList::eSetModify);
    // The post has no direct reply; its outcome arrives as a notification, which the loop below
    // picks out.
    if (!stats.send(QStringLiteral("RepStatsAnalyzeSnapshotPost"), body))
        return false;
    // Notices about other snapshots or of other kinds are read and discarded until the one for
    // this id arrives or a wait ends without a message.
    for (;;) {
        Msg const notice = stats.wait(QStringLiteral("RepStatsNotificationPost"), -1, true);
        if (!notice.isValid())
            return false;
        // Stays empty when the notice names no snapshot, so such a notice does not match a
        // snapshot with a non-empty id.
        QByteArray about;
        notice.body().get(about, QStringLiteral("Id"));
        // This node's repository sends its analysis answers without a
        // "Type": a notice of another kind names one, an answer need not.
        QString type;
        bool const typed = notice.body().get(type, QStringLiteral("Type"));
        // A notice without a type and with this id is accepted; one typed "AnalysisComplete" for
        // another id is skipped, and so is one of another type for this id.
        if ((typed && type != QStringLiteral("AnalysisComplete")) || about != id)
            continue;
        // A failed analysis prints no figures but still counts as answered, so the listing goes on
        // with the next snapshot.
        if (notice.get(QStringLiteral("Successful"), false)) {
            // The 0ull fallbacks make these 64-bit reads, so sizes and counts beyond 32 bits come
            // through whole.
            snapshotLine("Logical Size", amount(notice.get(QStringLiteral("LogicalSize"), 0ull)));
            snapshotLine("File Count", QString::number(notice.get(QStringLiteral("FileCount"), 0ull)));
            snapshotLine("Directory Count", QString::number(notice.get(QStringLiteral("DirectoryCount"), 0ull)));
        }
        return true;
    }
}

// Prints one snapshot of the listing and, when asked to, has it analysed. False comes only from
// analyse() and makes listSnapshots() give up the whole listing.
bool printSnapshot(XmlList const& snapshot, bool analysing, ServiceRequest& stats)
{
    printLine(std::cout, QString());
    printLine(std::cout, "Snapshot");
    snapshotLine("Source", shortName(value<Quarn::MachineName>(snapshot, QStringLiteral("Machine"))));
    snapshotLine("Destination", shortName(value<Quarn::MachineName>(snapshot, QStringLiteral("Destination"))));
    snapshotLine("Store", value<QString>(snapshot, QStringLiteral("Store")));
    snapshotLine("Instance Type", value<QString>(snapshot, QStringLiteral("InstanceType")));
    snapshotLine("ReplayId", QString::number(value<unsigned>(snapshot, QStringLiteral("ReplayId"))));
    QString const type = value<QString>(snapshot, QStringLiteral("Type"));
    snapshotLine("Type", type);
    if (type == QStringLiteral("Policy")) {
        // In this listing the three numbers get lines of their own, with the item name serving as
        // the label too.
        for (char const* name : {"Policy", "OpId", "Ruleset"})
            snapshotLine(name, QString::number(value<unsigned>(snapshot, QString::fromLatin1(name))));
    }
    // The state is a text here, whereas the store report sends it as a number.
    QString const dedup = value<QString>(snapshot, QStringLiteral("DedupState"));
    snapshotLine("Dedup State", dedup);
    // A missing state is an empty text and differs from "No Deduplication", so the four figures
    // are printed in that case as well, as 0 where they can't be read.
    if (dedup != QStringLiteral("No Deduplication")) {
        static LabelS const COUNTS[] = {{"DedupStreamCount", "Dedup Stream Count"},
                                        {"UniqueStreamCount", "Unique Stream Count"},
                                        {"DedupSize", "Dedup Size", true},
                                        {"UniqueSize", "Unique Size", true}};
        for (LabelS const& label : COUNTS)
            snapshotLine(label.mpcLabel,
                         figureText(label, value<unsigned long long>(snapshot, QString::fromLatin1(label.mpcItem))));
    }
    snapshotLine("Source Time", date(value<unsigned>(snapshot, QStringLiteral("SourceTime"))));
    snapshotLine("Repository Time", date(value<unsigned>(snapshot, QStringLiteral("RepositoryTime"))));
    snapshotLine("Need Resync", flag(value<bool>(snapshot, QStringLiteral("NeedResync"))));
    snapshotLine("Marked for Deletion", flag(value<bool>(snapshot, QStringLiteral("MarkedForDeletion"))));
    QString const label = value<QString>(snapshot, QStringLiteral("Label"));
    if (!label.isEmpty())
        snapshotLine("Label", label);
    // A snapshot that has already been analysed carries its sizes, so they are printed from the
    // page and no new analysis is requested, even with --analyze.
    if (value<bool>(snapshot, QStringLiteral("Analyzed"))) {
        static LabelS const SIZES[] = {
            {"LogicalSize", "Logical Size", true}, {"FileCount", "File Count"}, {"DirectoryCount", "Directory Count"}};
        for (LabelS const& label : SIZES)
            snapshotLine(label.mpcLabel,
                         figureText(label, value<unsigned long long>(snapshot, QString::fromLatin1(label.mpcItem))));
        return true;
    }
    QByteArray id;
    // Without an id there is nothing to ask the service about; the snapshot is then listed without
    // sizes, and that is not an error.
    if (!analysing || !snapshot.get(id, QStringLiteral("Id")))
        return true;
    // Called last so that the sizes end the snapshot's block, in the same place as for one that
    // was analysed before.
    return analyse(stats, id);
}

void printListInstance(XmlList const& instance)
{
    printLine(std::cout, QString());
    // The id is printed in base 16 without a prefix: 255 appears as "ff".
    printLine(std::cout,
              QStringLiteral("Instance ") + QString::number(value<unsigned long long>(instance, QStringLiteral("Id")), 16));
    auto const line = [](char const* label, QString const& text) {
        printLine(std::cout, padded(QString::fromLatin1(label), 23) + text);
    };
    line("Source", shortName(value<Quarn::MachineName>(instance, QStringLiteral("Machine"))));
    line("Destination", shortName(value<Quarn::MachineName>(instance, QStringLiteral("Destination"))));
    line("Store", value<QString>(instance, QStringLiteral("Store")));
    line("Type", value<QString>(instance, QStringLiteral("InstanceType")));
    line("ReplayId", QString::number(value<unsigned>(instance, QStringLiteral("ReplayId"))));
    line("Active", flag(value<bool>(instance, QStringLiteral("Active"))));
    line("MarkedForDeletion", flag(value<bool>(instance, QStringLiteral("MarkedForDeletion"))));
    static LabelS const COUNTS[] = {{"FileCount", "File Count"},
                                    {"DirectoryCount", "Directory Count"},
                                    {"DirectoryCacheHits", "Directory Cache Hits"},
                                    {"DirectoryCacheMisses", "Directory Cache Misses"},
                                    {"DirectoryCacheSize", "Directory Cache Size"},
                                    {"NodeCacheSize", "Node Cache Size"},
                                    {"NodeCacheHits", "Node Cache Hits"},
                                    {"NodeCacheMisses", "Node Cache Misses"},
                                    {"PointerCacheHits", "Pointer Cache Hits"},
                                    {"PointerCacheMisses", "Pointer Cache Misses"},
                                    {"PointerCacheSize", "Pointer Cache Size"}};
    // All rows are counts, so they print as plain numbers without figureText(). A missing one
    // prints as 0 here, unlike in printInstance(), which leaves the line out.
    for (LabelS const& label : COUNTS)
        line(label.mpcLabel, QString::number(value<unsigned long long>(instance, QString::fromLatin1(label.mpcItem))));
}

// The listing's counterpart of printStreams(), with item names of its own. Figures that are
// missing are skipped, and the closing blank line is printed in any case.
void printListStreams(XmlList const& streams)
{
    static LabelS const COUNTS[] = {{"Total", "Total Stream Count"},
                                    {"TotalData", "Total Stream Data", true},
                                    {"UsedData", "Used Stream Data", true},
                                    {"DedupIndexed", "Indexed Deduped Streams"},
                                    {"DedupUnique", "Unique Deduped Streams"},
                                    {"DedupIndexedData", "Indexed Deduped Data", true},
                                    {"DedupUniqueData", "Unique Deduped Data", true},
                                    {"TotalIndirectData", "Total Indirect Data", true},
                                    {"UsedIndirectData", "Used Indirect Data", true}};
    for (LabelS const& label : COUNTS) {
        unsigned long long figure = 0;
        if (figureOf(streams, label, figure))
            printLine(std::cout, padded(QString::fromLatin1(label.mpcLabel), 24) + figureText(label, figure));
    }
    printLine(std::cout, QString());
}

int listSnapshots(bool analysing)
{
    // One connection carries the registration, the pages, the acknowledgements and the analyses,
    // which is why printSnapshot() gets it passed in.
    ServiceRequest stats(QStringLiteral("RepStats"), QStringLiteral("Stats"));
    // Registration comes before the listing is requested, so that it is in place when the first
    // snapshot of the first page is sent for analysis.
    if (analysing && !stats.send(QStringLiteral("RepStatsRegisterNotificationPost"), XmlList())) {
        printLine(std::cerr, "No reply received from repository statistics");
        return 1;
    }
    // Keeps its value when a page has no "More" item. It is true whenever the loop is entered, so
    // such a page is taken to have a successor; only an explicit false ends the listing.
    bool more = true;
    bool sent = stats.send(QStringLiteral("RepStatsRequest"), XmlList());
    while (more) {
        // When the request or the last acknowledgement could not be sent, an empty message takes
        // the place of the page, so the failure is reported at once instead of after the full
        // wait.
        Msg const page = sent ? stats.wait(QStringLiteral("RepStatsReply"), REPLY_SECONDS) : Msg();
        if (!page.isValid()) {
            printLine(std::cerr, "No reply received from repository statistics");
            return 1;
        }
        // Items are printed in the order the page holds them. "More" may stand anywhere among
        // them, as it is used only after the whole page has been read.
        for (XmlListIterator item = page.body().first(); !item.isNull(); item.next()) {
            QString const name = item.name();
            if (name == QStringLiteral("More") && item.type() == XmlList::eTypeBool) {
                more = item.getBool();
            } else if (item.type() != XmlList::eTypeList) {
                // Past this point the item is known to be a list, so the branches below can call
                // getXmlList() without checking. Lists with other names are ignored.
                continue;
            } else if (name == QStringLiteral("Snapshot")) {
                // The analysis runs while the page is being printed, so the page is acknowledged
                // only after its snapshots have been dealt with. On failure what was printed so
                // far stays on the output and the exit code is 1.
                if (!printSnapshot(item.getXmlList(), analysing, stats)) {
                    printLine(std::cerr, "No reply received from repository statistics");
                    return 1;
                }
            } else if (name == QStringLiteral("Instance")) {
                printListInstance(item.getXmlList());
            } else if (name == QStringLiteral("Streams")) {
                printListStreams(item.getXmlList());
            }
        }
        XmlList ack;
        // The acknowledgement asks for the next page or, with false, closes the listing. It goes
        // out for the last page too, after which the loop ends without another wait.
        ack.set(QStringLiteral("Continue"), more, XmlList::eSetModify);
        sent = stats.send(QStringLiteral("RepStatsAckPost"), ack);
    }
    return 0;
}

// The order of the tests decides when several actions are given: with both --display and
// --snapshots only the store report is printed.
int body(po::variables_map const& options)
{
    if (options.count("display"))
        return display();
    if (options.count("log"))
        return logStatistics();
    if (options.count("snapshots"))
        return listSnapshots(false);
    // Whatever is left is taken as --analyze, without a test of its own. A new action needs its
    // test above this line, or it would start an analysis.
    return listSnapshots(true);
}

} // namespace

int main(int argc, char** argv)
{
    po::options_description options("options", 80);
    po::options_description display("Display Repository statistics", 80);
    display.add_options()("display,d", "Display statistics");
    po::options_description log("Log Repository statistics", 80);
    log.add_options()("log,l", "Log statistics");
    po::options_description snapshots("Display Repository statistics with snapshots", 80);
    // The second pair of brackets adds another option to the same group, so both listings appear
    // under one caption in the help.
    snapshots.add_options()("snapshots,s", "Display snapshot statistics")(
        "analyze,a", "Display snapshot statistics with logical size");
    options.add(display).add(log).add(snapshots);
    // Last, as the description lists it.
    po::options_description other(80);
    other.add_options()("help,h", "Display help");
    options.add(other);

    Quarn::Cli::ToolS tool;
    tool.msProgram = "repositorymetrics";
    tool.msFailureLine = "QuarnHub is not currently active";
    tool.msPrefix = "error: ";
    // These are the long option names declared above and, apart from "analyze", the ones body()
    // tests for; a renamed or added action has to be changed in all of these places.
    tool.mtActions = {"display", "log", "snapshots", "analyze"};
    return Quarn::Cli::CliTool(tool, options).run(argc, argv, body);
}
