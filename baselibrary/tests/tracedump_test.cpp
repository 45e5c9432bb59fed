// The trace dump reader, trace positions and filters.

#include "baselibrary/trace.h"
#include "baselibrary/tracedump.h"
#include "baselibrary/tracefilter.h"
#include "baselibrary/traceposition.h"
#include "baselibrary/tests/tracetesthelpers.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace Quarn;
using TraceTestHelpers::readLines;
using TraceTestHelpers::readU32;

namespace {

// The offset counts from the start of the buffer, so a test can take it before a statement and use
// it afterwards as the index of that statement's record.
unsigned writePosition(Trace const& trace)
{
    return readU32(trace.getBufferAddress() + 8);
}

// Ring offset of a record byte, the record starting at start.
unsigned ringOffset(Trace const& trace, unsigned start, unsigned offset)
{
    unsigned position = start + offset;
    // The byte after the last one is the first of the ring, not of the header: start 8162 with
    // offset 39 gives 8201, which becomes 533. One subtraction is enough because a record is
    // shorter than the ring.
    if (position >= trace.getBufferSize())
        position = position - trace.getBufferSize() + TRACE_BUFFER_HEADER_SIZE;
    return position;
}

// The statement of the documented example line.
void traceSharedMemoryExample()
{
    Trace* statement = Trace::trace(eTraceSharedMemory, TraceAlways);
    ASSERT_NE(statement, nullptr);
    statement->entry(0, ".\\sharedmemory.cpp", 184) << "Failed to open" << 4096 << "byte mapped file";
    statement->flush();
}

// Empties the dump: popEntry hands out the oldest entry and removes it, and its null answer ends
// the loop. A second call on the same dump gives an empty list until update has read again.
QStringList sequencesOf(TraceDump& dump)
{
    QStringList sequences;
    while (auto entry = dump.popEntry())
        sequences.append(QString::number(entry->getSequence()));
    return sequences;
}

} // namespace

TEST(TraceDump, FreshBufferGivesNothing)
{
    Trace trace;
    // Without an address the dump reads the calling thread's buffer; the longer constructor below
    // is given the same memory explicitly. A ring that holds only its first trailer counts as
    // nothing to read in both.
    TraceDump own(nullptr, nullptr, nullptr);
    EXPECT_FALSE(own);
    EXPECT_EQ(own.entryCount(), 0u);
    EXPECT_EQ(own.popEntry(), nullptr);
    TraceDump given(trace.getBufferAddress(), trace.getBufferSize(), nullptr, nullptr, nullptr);
    EXPECT_FALSE(given);
    QString text;
    QTextStream stream(&text);
    EXPECT_FALSE(trace.dump(stream, nullptr, nullptr, nullptr));
    EXPECT_TRUE(text.isEmpty());
}

TEST(TraceDump, NothingReadableWithoutABuffer)
{
    // No Trace exists yet at this point, so there is no thread buffer to fall back on.
    EXPECT_FALSE(TraceDump(nullptr, nullptr, nullptr));
    EXPECT_FALSE(TraceDump(nullptr, 8192, nullptr, nullptr, nullptr));
    TraceDump empty;
    EXPECT_FALSE(empty.update(nullptr, nullptr, nullptr));

    Trace trace;
    QTRACE(eTraceConfig, TraceAlways, << "one");
    unsigned char* const b = trace.getBufferAddress();
    // One byte less than the 541 that header and trailer need, so the size is refused although the
    // memory holds a good record.
    EXPECT_FALSE(TraceDump(b, 540, nullptr, nullptr, nullptr));
    std::vector<unsigned char> copy(b, b + 8192);
    struct Case {
        char const* name;
        // Each case damages one field the backward walk depends on. The ring covers 524 to 8191,
        // so 523 and 8192 are the nearest wrong positions. The trailer at the write position must
        // have kind FF, and its previous length, at offset 13, must lead to a record: 0 leads
        // nowhere and 7652 is more than the 7651 bytes beside the trailer.
        unsigned offset;
        unsigned value;
    } const cases[] = {
        {"write position below the ring", 8, 523},
        {"write position past the end", 8, 8192},
        {"no trailer kind", writePosition(trace), 1},
        {"previous length 0", writePosition(trace) + 13, 0},
        {"previous length too large", writePosition(trace) + 13, 8192 - 541 + 1},
    };
    for (Case const& c : cases) {
        std::vector<unsigned char> broken = copy;
        // The kind is a single byte; copying four would also destroy the marker bytes behind it,
        // and the case would no longer test the kind alone.
        if (c.offset == writePosition(trace))
            broken[c.offset] = static_cast<unsigned char>(c.value);
        else
            std::memcpy(broken.data() + c.offset, &c.value, 4);
        EXPECT_FALSE(TraceDump(broken.data(), 8192, nullptr, nullptr, nullptr)) << c.name;
    }
    // The undamaged copy is readable, so the failures above come from the changed fields and not
    // from copying the buffer.
    EXPECT_TRUE(TraceDump(copy.data(), 8192, nullptr, nullptr, nullptr));
}

TEST(TraceDump, RecordsComeOutInTheOrderWritten)
{
    Trace trace;
    QTRACE(eTraceConfig, TraceAlways, << "one");
    QTRACE(eTraceConfig, TraceAlways, << "two");
    QTRACE(eTraceConfig, TraceAlways, << "three");
    TraceDump dump(nullptr, nullptr, nullptr);
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump.entryCount(), 3u);
    EXPECT_EQ(dump.next().getInstance(), 1u);
    // next() names the record after the last one read, ready to be used as the start of a later
    // read.
    EXPECT_EQ(dump.next().getSequence(), 4u);
    for (char const* text : {"one", "two", "three"}) {
        auto entry = dump.popEntry();
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->getMessage(), QString::fromLatin1(text));
        EXPECT_EQ(entry->getModuleName(), QStringLiteral("CONFIG"));
        EXPECT_EQ(entry->getModuleId(), 1u);
        // The name comes from this source file, without path and extension, so renaming the file
        // means changing this literal and the one in RoundTripAcrossTheEndOfTheRing.
        EXPECT_EQ(entry->getSourceFile(), QStringLiteral("tracedump_test"));
    }
    EXPECT_EQ(dump.entryCount(), 0u);
    EXPECT_EQ(dump.popEntry(), nullptr);
}

TEST(TraceDump, PositionsLimitTheSequenceRange)
{
    Trace trace;
    for (int i = 1; i <= 3; ++i)
        QTRACE(eTraceConfig, TraceAlways, << i);
    // Builds a new dump for each call, since reading the sequences uses the entries up. Both
    // limits are inclusive.
    auto range = [](TracePosition* from, TracePosition* to) {
        TraceDump dump(nullptr, from, to);
        return sequencesOf(dump).join(QLatin1Char(','));
    };
    TracePosition from(false);
    from.setInstance(1);
    from.setSequence(3);
    EXPECT_EQ(range(&from, nullptr), QStringLiteral("3"));
    TracePosition to(false);
    to.setInstance(1);
    to.setSequence(2);
    EXPECT_EQ(range(nullptr, &to), QStringLiteral("1,2"));
    from.setSequence(2);
    EXPECT_EQ(range(&from, &to), QStringLiteral("2"));
    // The records belong to instance 1, so a start naming instance 2 is ignored and only the end
    // still limits the range. With the end at instance 0 neither limit applies.
    from.setInstance(2);
    EXPECT_EQ(range(&from, &to), QStringLiteral("1,2"));
    to.setInstance(0);
    EXPECT_EQ(range(&from, &to), QStringLiteral("1,2,3"));

    // Reading again from next() yields only what was written since.
    TraceDump dump(nullptr, nullptr, nullptr);
    TracePosition next = dump.next();
    // True although no entry is found: update reports that the buffer could be read, not that
    // something new was in it.
    EXPECT_TRUE(dump.update(nullptr, &next, nullptr));
    EXPECT_EQ(dump.entryCount(), 0u);
    QTRACE(eTraceConfig, TraceAlways, << 4);
    // The saved position still says 4, and as the start is inclusive it picks up exactly the
    // record just written.
    dump.update(nullptr, &next, nullptr);
    EXPECT_EQ(sequencesOf(dump), QStringList{QStringLiteral("4")});
    EXPECT_EQ(dump.next().getSequence(), 5u);
}

TEST(TraceDump, FilterDropsRecordsAboveTheModulesLevel)
{
    Trace trace;
    // Module 0 raises the whole table, because at the default TraceNormal the verbose and debug
    // statements would not be recorded at all.
    Trace::setLevel(TraceDebug, 0u);
    for (TraceLevelE level : {TraceAlways, TraceTesting, TraceNormal, TraceVerbose, TraceDebug}) {
        QTRACE(eTraceContext, level, << "context");
        QTRACE(eTraceConfig, level, << "config");
    }
    TraceFilter filter(TraceDebug);
    // Lowers one module in the filter only. Of the ten records the context module keeps levels 0
    // and 1 and the config module all five, still in the order written.
    filter.setLevel(TraceTesting, eTraceContext);
    TraceDump dump(&filter, nullptr, nullptr);
    QStringList kept;
    while (auto entry = dump.popEntry())
        kept.append(entry->getMessage() + QString::number(entry->getLevel()));
    EXPECT_EQ(kept, QStringList({QStringLiteral("context0"), QStringLiteral("config0"), QStringLiteral("context1"),
                                 QStringLiteral("config1"), QStringLiteral("config2"), QStringLiteral("config3"),
                                 QStringLiteral("config4")}));
}

TEST(TraceDump, LevelByteOutsideOneToFourReadsAsAlways)
{
    Trace trace;
    Trace::setLevel(TraceDebug, 0u);
    unsigned const start = writePosition(trace);
    QTRACE(eTraceContext, TraceDebug, << "odd level");
    // Byte 28 of a record is its level. The statement was recorded at TraceDebug, which this
    // filter would drop; 9 is no level and reads as TraceAlways, so the record passes.
    trace.getBufferAddress()[ringOffset(trace, start, 28)] = 9;
    TraceFilter filter(TraceAlways);
    TraceDump dump(&filter, nullptr, nullptr);
    ASSERT_EQ(dump.entryCount(), 1u);
    EXPECT_EQ(dump.popEntry()->getLevel(), TraceAlways);
}

TEST(TraceDump, WalkEndsAtTheOldestIntactRecordAfterWraps)
{
    Trace trace;
    unsigned const start = writePosition(trace);
    QTRACE(eTraceConfig, TraceAlways, << "record" << 0);
    // All 600 records have this length, since an integer takes four payload bytes whatever its
    // digits: 39 + 28 for the name, 11 for the text, 7 for the number and 1 end marker give 86.
    unsigned const length = writePosition(trace) - start;
    for (int i = 1; i < 600; ++i)
        QTRACE(eTraceConfig, TraceAlways, << "record" << i);
    ASSERT_GT(600 * length, 3 * (8192u - 524u));

    TraceDump dump(nullptr, nullptr, nullptr);
    // The trailer takes 17 bytes of the ring, which leaves 7651 for whole records: 7651 / 86 = 88.
    // The one before these is partly overwritten, so the walk has to stop there.
    unsigned const intact = (8192 - 541) / length;
    ASSERT_EQ(dump.entryCount(), intact);
    // Sequences start at 1 and the counter at 0, so the oldest entry left is sequence 513 with the
    // text "record 512".
    for (unsigned expected = 600 - intact + 1; expected <= 600; ++expected) {
        auto entry = dump.popEntry();
        EXPECT_EQ(entry->getSequence(), expected);
        EXPECT_EQ(entry->getMessage(), QStringLiteral("record %1").arg(expected - 1));
    }
}

TEST(TraceDump, DumpedLineHasTheDocumentedColumns)
{
    Trace trace;
    unsigned const start = writePosition(trace);
    traceSharedMemoryExample();
    // Puts a fixed time over the ten characters at offset 17 so that the whole line can be
    // compared. The record starts at 524 and does not wrap, so plain indexing is enough.
    std::memcpy(trace.getBufferAddress() + start + 17, "16003512.3", 10);
    TraceDump dump(nullptr, nullptr, nullptr);
    ASSERT_EQ(dump.entryCount(), 1u);
    auto entry = dump.popEntry();
    EXPECT_EQ(entry->getTime(), QStringLiteral("16003512.3"));
    EXPECT_EQ(entry->getSourceLine(), 184u);
    QString text;
    QTextStream stream(&text);
    entry->writeToStream(stream);
    stream.flush();
    // The module name is padded to 12 columns, the id is right-aligned in 5, and source and line
    // together fill 20. Here "sharedmemory:184" has 16 characters and gets 4 blanks, plus the one
    // that separates the columns.
    EXPECT_EQ(text, QStringLiteral(
                        "16003512.3 0 SHAREDMEMORY     0 sharedmemory:184     Failed to open 4096 byte mapped file\n"));
    // The stream's formatting is reset after the line.
    stream << 7;
    stream.flush();
    EXPECT_TRUE(text.endsWith(QStringLiteral("file\n7")));
}

TEST(TraceDump, DumpedLineShowsIdAndUnnamedModules)
{
    Trace trace;
    Trace::setLevel(TraceAlways, 0u);
    unsigned const start = writePosition(trace);
    // Module 777 has no name, so its number appears in the name column. The source name is cut to
    // its first 14 characters, "verylongsource", which keeps the line number inside the column.
    Trace::trace(777, TraceAlways)->entry(0, "/a/verylongsourcefilename.cpp", 9) << "x";
    trace.flush();
    unsigned char* const b = trace.getBufferAddress();
    std::memcpy(b + start + 17, "01020304.5", 10);
    // The id is a little-endian u16 at offsets 31 and 32: 0x3039 is 12345.
    b[start + 31] = 0x39; // record id 12345
    b[start + 32] = 0x30;
    TraceDump dump(nullptr, nullptr, nullptr);
    auto entry = dump.popEntry();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->getId(), 12345u);
    QString text;
    QTextStream stream(&text);
    entry->writeToStream(stream);
    stream.flush();
    EXPECT_EQ(text, QStringLiteral("01020304.5 0 777          12345 verylongsource:9     x\n"));
}

TEST(TraceDump, RoundTripAcrossTheEndOfTheRing)
{
    Trace trace;
    // Fill the ring up to 30 bytes before its end, then trace the example, whose
    // record crosses the end.
    std::string const filler(8192 - 30 - 524 - 47 - 3000, 'f');
    std::string const firstFiller(3000 - 47, 'g');
    Trace::trace(eTraceConfig, TraceAlways)->entry(0, "f", 1) << firstFiller.c_str();
    trace.flush();
    Trace::trace(eTraceConfig, TraceAlways)->entry(0, "f", 1) << filler.c_str();
    trace.flush();
    ASSERT_EQ(writePosition(trace), 8192u - 30u);
    traceSharedMemoryExample();
    ASSERT_LT(writePosition(trace), 8192u - 30u);
    QTRACE(eTraceMsg, TraceTesting, << "after" << hex << 255 << QStringLiteral("wrap") << true);
    // Must stay directly below the statement, whose line number it works out.
    unsigned const lastLine = __LINE__ - 1;

    QString text;
    QTextStream stream(&text);
    TracePosition from;
    // The current position is sequence 5, the one to be written next, so going back 2 starts at
    // the example, sequence 3, and leaves out both fillers.
    from.setSequence(from.getSequence() - 2);
    ASSERT_TRUE(trace.dump(stream, &from, nullptr, nullptr));
    stream.flush();
    QStringList const lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    QRegularExpression const time(QStringLiteral("^\\d{8}\\.\\d "));
    for (QString const& line : lines)
        EXPECT_TRUE(time.match(line).hasMatch()) << line.toStdString();
    // The time takes the first ten characters and differs from run to run, so its form is checked
    // separately and it is skipped here.
    EXPECT_EQ(lines[0].mid(10),
              QStringLiteral(" 0 SHAREDMEMORY     0 sharedmemory:184     Failed to open 4096 byte mapped file"));
    // The negative width pads on the right to the 20 columns of the source field, so the
    // expectation holds however many digits the line number has.
    EXPECT_EQ(lines[1].mid(10), QStringLiteral(" 1 MSG              0 %1 after 0xff 'wrap' true")
                                    .arg(QStringLiteral("tracedump_test:%1").arg(lastLine), -20));
}

TEST(TraceDump, TraceDumpWritesFilteredRangeOldestFirst)
{
    Trace trace;
    QTRACE(eTraceConfig, TraceAlways, << "a");
    QTRACE(eTraceMsg, TraceAlways, << "b");
    QTRACE(eTraceConfig, TraceNormal, << "c");
    QTRACE(eTraceConfig, TraceAlways, << "d");
    // Inside the range 2 to 4 this drops only "c", which was recorded at TraceNormal.
    TraceFilter filter(TraceAlways);
    TracePosition from(false);
    from.setInstance(trace.getInstance());
    from.setSequence(2);
    TracePosition to(false);
    to.setInstance(trace.getInstance());
    to.setSequence(4);
    QString text;
    QTextStream stream(&text);
    ASSERT_TRUE(trace.dump(stream, &from, &to, &filter));
    stream.flush();
    QStringList const lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" b")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" d")));

    // A position of another instance counts as absent.
    from.setInstance(trace.getInstance() + 1);
    text.clear();
    ASSERT_TRUE(trace.dump(stream, &from, nullptr, nullptr));
    stream.flush();
    EXPECT_EQ(text.count(QLatin1Char('\n')), 4);
}

TEST(TraceDump, RecordFieldsAreReadOnlyInsideTheRecord)
{
    Trace trace;
    unsigned const start = writePosition(trace);
    Trace::trace(eTraceConfig, TraceAlways)->entry(0, "src", 5) << 1 << QStringLiteral("cut") << 3;
    trace.flush();
    unsigned char* const b = trace.getBufferAddress();
    // The text item, after the integer, claims far more units than the record holds.
    unsigned const textLength = start + 39 + 6 + 7 + 3;
    ASSERT_EQ(b[textLength - 3], 4);
    // FF 7F claims 32767 units. The integer before the text survives, but the 3 behind it is lost,
    // because its place can only be found through the text's length.
    b[textLength] = 0xFF;
    b[textLength + 1] = 0x7F;
    TraceDump dump(nullptr, nullptr, nullptr);
    auto entry = dump.popEntry();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->getSourceFile(), QStringLiteral("src"));
    EXPECT_EQ(entry->getMessage(), QStringLiteral("1"));

    // A name longer than the record: nothing after the line is read.
    b[start + 37] = 0xFF;
    dump.update(nullptr, nullptr, nullptr);
    entry = dump.popEntry();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->getSourceLine(), 5u);
    EXPECT_TRUE(entry->getSourceFile().isEmpty());
    EXPECT_TRUE(entry->getMessage().isEmpty());
}

TEST(TraceDump, SetBufferStartsANewGeneration)
{
    Trace trace;
    QTRACE(eTraceConfig, TraceAlways, << "x");
    std::vector<unsigned char> copy(trace.getBufferAddress(), trace.getBufferAddress() + 8192);

    TraceDump dump;
    // A default-constructed dump does not pick up the thread's buffer, although one with a record
    // exists here.
    EXPECT_FALSE(dump.update(nullptr, nullptr, nullptr));
    dump.setBuffer(copy.data(), 8192);
    // Setting a buffer reads nothing yet; entries appear only after update.
    EXPECT_EQ(dump.entryCount(), 0u);
    EXPECT_TRUE(dump.update(nullptr, nullptr, nullptr));
    TracePosition next = dump.next();
    EXPECT_EQ(next.getInstance(), 1u);
    EXPECT_EQ(next.getSequence(), 2u);

    // Even the same memory counts as a new buffer: the dump is empty, and next() has instance 0
    // until update succeeds.
    dump.setBuffer(copy.data(), 8192);
    EXPECT_FALSE(dump);
    EXPECT_EQ(dump.next().getInstance(), 0u);
    // The old generation's position no longer applies.
    TracePosition past(false);
    past.setInstance(1);
    past.setSequence(2);
    // Had the old position applied, sequence 2 would have excluded the only record, which has
    // sequence 1.
    EXPECT_TRUE(dump.update(nullptr, &past, nullptr));
    EXPECT_EQ(dump.entryCount(), 1u);
    EXPECT_EQ(dump.next().getInstance(), 2u);
}

TEST(TraceDump, CopiesShareEntriesUntilEitherTakesOne)
{
    Trace trace;
    QTRACE(eTraceConfig, TraceAlways, << "x");
    QTRACE(eTraceConfig, TraceAlways, << "y");
    TraceDump dump(nullptr, nullptr, nullptr);
    TraceDump copy(dump);
    // Taking an entry from the copy leaves the original's list alone, but the entry itself is
    // shared: the original later hands out the same pointer.
    auto first = copy.popEntry();
    EXPECT_EQ(copy.entryCount(), 1u);
    EXPECT_EQ(dump.entryCount(), 2u);
    EXPECT_EQ(dump.popEntry(), first);
    TraceDump assigned;
    assigned = copy;
    EXPECT_TRUE(assigned);
    EXPECT_EQ(assigned.popEntry()->getMessage(), QStringLiteral("y"));
}

// A default position is a snapshot of the current instance and the sequence to be written next,
// while passing false gives 0 and 0. The setters answer the value they stored.
TEST(TracePosition, CurrentNamesTheNextRecord)
{
    Trace trace;
    QTRACE(eTraceConfig, TraceAlways, << "x");
    TracePosition current;
    EXPECT_EQ(current.getInstance(), 1u);
    EXPECT_EQ(current.getSequence(), 2u);
    TracePosition none(false);
    EXPECT_EQ(none.getInstance(), 0u);
    EXPECT_EQ(none.getSequence(), 0u);
    EXPECT_EQ(none.setInstance(3), 3u);
    EXPECT_EQ(none.setSequence(1234), 1234u);
    none = current;
    EXPECT_EQ(none.getSequence(), 2u);
}

TEST(TracePosition, TracesAsPairOrUnknown)
{
    // Declared before the trace, so the trace is destroyed first and the directory is removed
    // afterwards.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Trace trace;
    ASSERT_TRUE(trace.file(dir.filePath(QStringLiteral("pos")), 0, 0, Trace::eTraceFileText));
    TracePosition position(false);
    QTRACE(eTraceConfig, TraceAlways, << "at" << position);
    position.setInstance(3);
    position.setSequence(1234);
    QTRACE(eTraceConfig, TraceAlways, << "at" << position << "now");
    QTRACE(eTraceConfig, TraceAlways, << position);
    QStringList const lines = readLines(dir.filePath(QStringLiteral("pos.tra")));
    // Three statements give four lines, and the dump below has one message more than the
    // statements as well, which is why both comparisons begin at index 1.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" at (Unknown)")));
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral(" at (3,1234) now")));
    // As the first operand the pair follows two blanks in the file, whereas the message read from
    // the buffer begins directly with the bracket.
    EXPECT_TRUE(lines[3].endsWith(QStringLiteral("  (3,1234)")));

    TraceDump dump(nullptr, nullptr, nullptr);
    QStringList messages;
    while (auto entry = dump.popEntry())
        messages.append(entry->getMessage());
    EXPECT_EQ(messages.mid(1), QStringList({QStringLiteral("at (Unknown)"), QStringLiteral("at (3,1234) now"),
                                            QStringLiteral("(3,1234)")}));
}

TEST(TraceFilter, LevelsPerModuleSharedBetweenCopies)
{
    TraceFilter filter;
    EXPECT_EQ(filter.getLevel(1), TraceNormal);
    EXPECT_EQ(filter.getLevel(1024), TraceNormal);
    // Modules run from 1 to 1024; numbers outside that range answer TraceAlways instead of the
    // filter's default.
    EXPECT_EQ(filter.getLevel(0), TraceAlways);
    EXPECT_EQ(filter.getLevel(1025), TraceAlways);

    TraceFilter copy(filter);
    copy.setLevel(TraceDebug, 7);
    EXPECT_EQ(filter.getLevel(7), TraceDebug);
    EXPECT_EQ(filter.getLevel(8), TraceNormal);
    TraceFilter assigned(TraceAlways);
    // Assignment gives up the filter's own levels and joins the shared ones, so the change through
    // module 0 below reaches filter too and replaces the TraceDebug of module 7.
    assigned = filter;
    assigned.setLevel(TraceTesting, 0);
    EXPECT_EQ(filter.getLevel(7), TraceTesting);
    EXPECT_EQ(filter.getLevel(1024), TraceTesting);

    // Module 1025 is ignored and, unlike 0, does not address the whole table.
    filter.setLevel(TraceDebug, 1025);
    EXPECT_EQ(filter.getLevel(1024), TraceTesting);
    // 5 is above the highest level and is stored as TraceAlways, without touching the neighbouring
    // module 4.
    filter.setLevel(static_cast<TraceLevelE>(5), 3);
    EXPECT_EQ(filter.getLevel(3), TraceAlways);
    EXPECT_EQ(filter.getLevel(4), TraceTesting);
}
