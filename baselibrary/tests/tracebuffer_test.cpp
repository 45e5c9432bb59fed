// The trace buffer: header, level table, record layout, ring wrapping and the
// record budget.

#include "baselibrary/trace.h"
#include "baselibrary/tracedump.h"
#include "baselibrary/tracefilter.h"
#include "baselibrary/tests/tracetesthelpers.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace Quarn;
using TraceTestHelpers::latin1Hex;
using TraceTestHelpers::matchesPattern;
using TraceTestHelpers::readU32;
using TraceTestHelpers::ringBytes;
using TraceTestHelpers::utf16Hex;

namespace {

// Reads the u32 at bytes 8 to 11 of the header. It is an offset from the start of the buffer, not
// of the ring, so a fresh trace gives 524 and the result can index the buffer directly. The trace
// must have a buffer attached, since the address is not checked for null.
unsigned writePosition(Trace const& trace)
{
    return readU32(trace.getBufferAddress() + 8);
}

// One statement of module 1 at TraceAlways from the given source name whose
// only operand is a char text of the given length.
void traceFiller(char const* source, unsigned textLength)
{
    // With a one-letter source name the record takes 47 bytes plus the text: 39 fixed header
    // bytes, 2 for the name in UTF-16, 5 in front of the text and 1 end marker. advanceTo relies
    // on this sum.
    std::string const text(textLength, 'f');
    Trace* statement = Trace::trace(eTraceConfig, TraceAlways);
    // ASSERT_NE returns from the enclosing function on failure, which is why this helper has to be
    // void.
    ASSERT_NE(statement, nullptr);
    statement->entry(0, source, 1) << text.c_str();
    statement->flush();
}

// Writes fillers until the write position is target (past the first record);
// answers the length of the last filler.
unsigned advanceTo(Trace& trace, unsigned target)
{
    unsigned last = 0;
    while (writePosition(trace) != target) {
        unsigned const position = writePosition(trace);
        // A target behind the position is reached by going round the ring, whose full lap is 8192
        // - 524 = 7668 bytes.
        unsigned const remaining = target > position ? target - position : target + 8192 - 524 - position;
        // One record cannot span a whole lap, so long distances are split. Taking 3000 only above
        // 6000 leaves more than 3000 for later, which keeps the last chunk well over the 47-byte
        // minimum. From 524 to 8146 the distance is 7622: chunks of 3000 and 4622, and 4622 is
        // returned.
        unsigned const chunk = remaining > 6000 ? 3000 : remaining;
        traceFiller("f", chunk - 47);
        last = chunk;
    }
    return last;
}

QString u32Hex(unsigned value)
{
    QByteArray bytes;
    // Lowest byte first, as the numbers stand in the buffer: 49 gives 31 00 00 00.
    for (int i = 0; i < 4; ++i)
        bytes.append(static_cast<char>((value >> (8 * i)) & 0xFF));
    return QString::fromLatin1(bytes.toHex(' '));
}

} // namespace

// A module's level sits in byte 12 + (module - 1) / 2, odd modules in the low nibble and even ones
// in the high nibble. Modules 1 and 2 share byte 12; modules 1023 and 1024 share byte 523, the
// last one before the ring.
TEST(TraceBuffer, ModulesShareLevelBytesByNibble)
{
    std::vector<unsigned char> buffer(TRACE_PRIVATE_BUFFER_SIZE, 0);
    unsigned char* const b = buffer.data();
    Trace::setLevel(b, TraceVerbose, 2);
    Trace::setLevel(b, TraceDebug, 1);
    EXPECT_EQ(b[12], 0x34);
    Trace::setLevel(b, TraceTesting, 1023);
    Trace::setLevel(b, TraceNormal, 1024);
    EXPECT_EQ(b[523], 0x21);
    EXPECT_EQ(Trace::getLevel(b, 1), TraceDebug);
    EXPECT_EQ(Trace::getLevel(b, 2), TraceVerbose);
    EXPECT_EQ(Trace::getLevel(b, 1024), TraceNormal);

    // Module 1025 would map to byte 524, the first of the ring, so the setter has to ignore it.
    Trace::setLevel(b, TraceNormal, 1025);
    EXPECT_EQ(b[524], 0);
    // Module 0 addresses the whole table. The bytes on either side belong to the write position
    // and to the ring, so the fill must stop exactly at 12 and 523.
    Trace::setLevel(b, TraceAlways, 0);
    for (unsigned offset = 12; offset < 524; ++offset)
        ASSERT_EQ(b[offset], 0) << offset;
    EXPECT_EQ(b[11], 0);
    EXPECT_EQ(b[524], 0);
}

TEST(TraceBuffer, GetLevelAnswersFiveWhereNoLevelApplies)
{
    std::vector<unsigned char> buffer(TRACE_PRIVATE_BUFFER_SIZE, 0);
    unsigned char* const b = buffer.data();
    EXPECT_EQ(Trace::getLevel(b, 0), 5);
    EXPECT_EQ(Trace::getLevel(b, 1025), 5);
    EXPECT_EQ(Trace::getLevel(nullptr, 1), 5);
    // Low nibble F belongs to module 1 and high nibble 9 to module 2. Both exceed TraceDebug,
    // which is 4, and are answered as 5 rather than as stored.
    b[12] = 0x9F;
    EXPECT_EQ(Trace::getLevel(b, 1), 5);
    EXPECT_EQ(Trace::getLevel(b, 2), 5);
    // An unusable nibble must not affect the module that shares its byte: module 2 still reads 0,
    // TraceAlways.
    b[12] = 0x05;
    EXPECT_EQ(Trace::getLevel(b, 1), 5);
    EXPECT_EQ(Trace::getLevel(b, 2), TraceAlways);
}

// The header is eight marker bytes and the write position, 0C 02 00 00 for 524. The ring opens
// with a 17-byte trailer announcing the next record: kind FF, eight marker bytes, sequence 1, and
// previous length 0 because nothing precedes it. The rest, from 524 + 17 = 541, is zero.
TEST(TraceBuffer, HeaderAfterInitialisation)
{
    Trace trace;
    unsigned char const* const b = trace.getBufferAddress();
    ASSERT_EQ(trace.getBufferSize(), 8192u);
    EXPECT_TRUE(matchesPattern(QByteArray(reinterpret_cast<char const*>(b), 12),
                               QStringLiteral("EF BE AD DE AD DE EF BE 0C 02 00 00")));
    EXPECT_TRUE(matchesPattern(ringBytes(b, 8192, 524, 17),
                               QStringLiteral("FF EF BE EF BE AD DE AD DE 01 00 00 00 00 00 00 00")));
    // 0x22 is TraceNormal in both nibbles.
    for (unsigned offset = 12; offset < 524; ++offset)
        ASSERT_EQ(b[offset], 0x22) << offset;
    for (unsigned offset = 541; offset < 8192; ++offset)
        ASSERT_EQ(b[offset], 0) << offset;
    EXPECT_TRUE(trace.active());
    EXPECT_TRUE(Trace::active(b));
    EXPECT_EQ(trace.getInstance(), 1u);
    EXPECT_EQ(trace.getSequence(), 1u);
}

TEST(TraceBuffer, InitialisationKeepsLevelsOnlyWhenAsked)
{
    Trace trace;
    unsigned char* const privateBuffer = trace.getBufferAddress();
    Trace::setLevel(TraceDebug, 3u);
    Trace::setLevel(TraceAlways, 4u);
    // Stored directly because 6 and 7 lie outside the levels 0 to 4. Carrying the table over turns
    // such values into TraceAlways, so the lookups below do not answer 5.
    privateBuffer[12 + 2] = 0x76; // modules 5 and 6 hold levels 6 and 7

    // The 0xAA fill exposes bytes that initialisation leaves untouched; even the last byte of the
    // window must come out zero.
    std::vector<unsigned char> window(4096, 0xAA);
    trace.initializeBuffer(window.data(), 4096, true);
    EXPECT_EQ(trace.getBufferAddress(), window.data());
    EXPECT_EQ(trace.getInstance(), 2u);
    EXPECT_FALSE(Trace::active(privateBuffer));
    EXPECT_TRUE(trace.active());
    EXPECT_EQ(Trace::getLevel(3u), TraceDebug);
    EXPECT_EQ(Trace::getLevel(4u), TraceAlways);
    EXPECT_EQ(Trace::getLevel(5u), TraceAlways);
    EXPECT_EQ(Trace::getLevel(6u), TraceAlways);
    EXPECT_EQ(Trace::getLevel(1024u), TraceNormal);
    EXPECT_EQ(window[4095], 0);

    std::vector<unsigned char> other(1000, 0xAA);
    // Without keeping, the table becomes zero, which means TraceAlways for each module and not the
    // TraceNormal a new Trace starts with.
    trace.initializeBuffer(other.data(), 1000, false);
    EXPECT_FALSE(Trace::active(window.data()));
    for (unsigned offset = 12; offset < 524; ++offset)
        ASSERT_EQ(other[offset], 0) << offset;
    EXPECT_EQ(trace.getInstance(), 3u);
    EXPECT_EQ(trace.getSequence(), 1u);
}

TEST(TraceBuffer, TooShortBufferFallsBackToThePrivateOne)
{
    Trace trace;
    unsigned char* const privateBuffer = trace.getBufferAddress();
    // 541 bytes are the least that is accepted, 524 of header and 17 of trailer, so 540 is one
    // short.
    std::vector<unsigned char> shortBuffer(540, 0);
    trace.initializeBuffer(shortBuffer.data(), 540, true);
    // Already on the private buffer: nothing changes.
    EXPECT_EQ(trace.getBufferAddress(), privateBuffer);
    EXPECT_EQ(trace.getInstance(), 1u);
    EXPECT_EQ(shortBuffer[0], 0);

    std::vector<unsigned char> window(2048, 0);
    trace.initializeBuffer(window.data(), 2048, true);
    Trace::setLevel(TraceDebug, 9u);
    // This time the buffer really changes, so the instance rises to 3. Module 9 keeps the level
    // set in the window even though the last argument is false.
    trace.initializeBuffer(nullptr, 0, false);
    EXPECT_EQ(trace.getBufferAddress(), privateBuffer);
    EXPECT_EQ(trace.getBufferSize(), 8192u);
    EXPECT_EQ(trace.getInstance(), 3u);
    EXPECT_EQ(Trace::getLevel(9u), TraceDebug);
    EXPECT_FALSE(Trace::active(window.data()));
}

TEST(TraceBuffer, BuffersWithoutRoomForARecordRecordNothing)
{
    // The record budget is the size less 558, as 600 gives 42 and 8192 gives 7634. For 541 and 550
    // that difference is negative and must not wrap round to a huge unsigned value; 558 gives 0
    // and 559 gives 1.
    for (unsigned size : {541u, 550u, 558u, 559u}) {
        SCOPED_TRACE(size);
        Trace trace;
        std::vector<unsigned char> buffer(size, 0);
        trace.initializeBuffer(buffer.data(), size, true);
        // Copied after initialisation, so the comparison covers only what the two statements do.
        std::vector<unsigned char> const before = buffer;
        QTRACE(eTraceConfig, TraceAlways, << "nothing fits");
        QTRACE(eTraceConfig, TraceAlways, );
        EXPECT_EQ(buffer, before);
        EXPECT_EQ(trace.getSequence(), 1u);
        EXPECT_EQ(writePosition(trace), 524u);
        EXPECT_FALSE(TraceDump(buffer.data(), size, nullptr, nullptr, nullptr));
    }
}

TEST(TraceBuffer, SmallestBufferHoldsAHeaderOnlyRecord)
{
    // 600 bytes leave a budget of 42: the header of a one-letter source name.
    Trace trace;
    std::vector<unsigned char> buffer(600, 0);
    trace.initializeBuffer(buffer.data(), 600, true);
    // 39 fixed bytes, 2 for the name and 1 end marker make up the 42. The text item would need 6
    // more and is left out, yet the record still advances the sequence.
    Trace::trace(eTraceConfig, TraceAlways)->entry(0, "a.cpp", 3) << "x";
    trace.flush();
    EXPECT_EQ(trace.getSequence(), 2u);
    EXPECT_EQ(writePosition(trace), 524u + 42u);
    TraceDump dump(buffer.data(), 600, nullptr, nullptr, nullptr);
    ASSERT_EQ(dump.entryCount(), 1u);
    auto entry = dump.popEntry();
    EXPECT_EQ(entry->getSourceFile(), QStringLiteral("a"));
    EXPECT_TRUE(entry->getMessage().isEmpty());
}

TEST(TraceBuffer, FirstRecordIsByteExact)
{
    Trace trace;
    unsigned char const* const b = trace.getBufferAddress();
    Trace* statement = Trace::trace(eTraceSharedMemory, TraceAlways);
    ASSERT_NE(statement, nullptr);
    // After the 17-byte start frame come the time at 17, the level at 28, the module at 29, the id
    // at 31, the line at 33, the name length at 37 and the name, without path and extension, at
    // 39. The items take 19, 7 and 21 bytes: 39 + 24 + 19 + 7 + 21 + 1 = 111.
    statement->entry(0, ".\\sharedmemory.cpp", 184) << "Failed to open" << 4096 << "byte mapped file";
    statement->flush();

    QString const record = QStringLiteral("01 EF BE EF BE AD DE AD DE 01 00 00 00 00 00 00 00 "
                                          "?? ?? ?? ?? ?? ?? ?? ?? ?? ?? 00 "
                                          "00 02 00 00 00 B8 00 00 00 0C 00 ") +
                           utf16Hex(QStringLiteral("sharedmemory")) + QStringLiteral(" 03 00 00 0E 00 ") +
                           latin1Hex(QStringLiteral("Failed to open")) +
                           QStringLiteral(" 05 00 80 00 10 00 00 03 00 80 10 00 ") +
                           latin1Hex(QStringLiteral("byte mapped file")) + QStringLiteral(" FE");
    EXPECT_TRUE(matchesPattern(ringBytes(b, 8192, 524, 111), record));
    EXPECT_TRUE(matchesPattern(ringBytes(b, 8192, 635, 17),
                               QStringLiteral("FF EF BE EF BE AD DE AD DE 02 00 00 00 6F 00 00 00")));
    EXPECT_EQ(writePosition(trace), 635u);
    EXPECT_EQ(trace.getSequence(), 2u);
    QByteArray const time = ringBytes(b, 8192, 524 + 17, 10);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{8}\\.\\d$")).match(QString::fromLatin1(time)).hasMatch());

    // The second record's start frame carries the first one's length.
    QTRACE(eTraceConfig, TraceAlways, );
    // The trailer at 635 becomes the start frame in place: its kind turns from FF into 01.
    EXPECT_TRUE(matchesPattern(ringBytes(b, 8192, 635, 17),
                               QStringLiteral("01 EF BE EF BE AD DE AD DE 02 00 00 00 6F 00 00 00")));
}

TEST(TraceBuffer, RecordCrossingTheEndContinuesAtTheRingStart)
{
    // The record of `entry(0, "w", 7) << 0x11223344` is 49 bytes: name length at
    // 37-38, the integer's payload at 44-47. Each case places its write position
    // so that one of them straddles the end of the buffer.
    struct Case {
        char const* name;
        // At 8192 - 46 the payload lies at 8190, 8191, 524 and 525. At 8192 - 38 the name length
        // lies at 8191 and 524. At 8192 - 5 the start frame has five bytes before the end.
        unsigned writePosition;
    } const cases[] = {{"split u32", 8192 - 46}, {"split u16", 8192 - 38}, {"split frame", 8192 - 5}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Trace trace;
        unsigned char const* const b = trace.getBufferAddress();
        unsigned const previousLength = advanceTo(trace, c.writePosition);
        ASSERT_EQ(writePosition(trace), c.writePosition);
        unsigned const sequence = trace.getSequence();

        Trace::trace(eTraceConfig, TraceAlways)->entry(0, "w", 7) << 0x11223344;
        trace.flush();
        QString const record = QStringLiteral("01 EF BE EF BE AD DE AD DE ") + u32Hex(sequence) + QLatin1Char(' ') +
                               u32Hex(previousLength) +
                               QStringLiteral(" ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? 00 00 01 00 00 00 07 00 00 00 "
                                              "01 00 77 00 05 00 00 44 33 22 11 FE");
        EXPECT_TRUE(matchesPattern(ringBytes(b, 8192, c.writePosition, 49), record));
        // Wrapping skips the header: from 8146 the 49 bytes reach 8195, which becomes 527.
        unsigned const end = c.writePosition + 49 - 8192 + 524;
        EXPECT_EQ(writePosition(trace), end);
        EXPECT_TRUE(matchesPattern(ringBytes(b, 8192, end, 17), QStringLiteral("FF EF BE EF BE AD DE AD DE ") +
                                                                    u32Hex(sequence + 1) +
                                                                    QStringLiteral(" 31 00 00 00")));

        // A default position already holds the current instance, so setting the sequence is enough
        // to keep the fillers out of the dump.
        TracePosition from;
        from.setSequence(sequence);
        TraceDump dump(nullptr, &from, nullptr);
        ASSERT_EQ(dump.entryCount(), 1u);
        auto entry = dump.popEntry();
        EXPECT_EQ(entry->getSourceFile(), QStringLiteral("w"));
        EXPECT_EQ(entry->getSourceLine(), 7u);
        EXPECT_EQ(entry->getMessage(), QStringLiteral("287454020"));
    }
}

TEST(TraceBuffer, ItemsThatDoNotFitAreCutAtAnItemBoundary)
{
    // In the private buffer the budget is 7634 bytes, of which the header of a
    // record from "b" takes 41; a text item of u units takes 2u + 5 bytes and
    // is kept while it is below what is left.
    struct Case {
        char const* name;
        unsigned units;
        unsigned length;
        bool textKept;
    } const cases[] = {
        {"short text and integer", 10, 41 + 25 + 7 + 1, true},
        // 3793 units leave 2 bytes: the integer after the text no longer fits.
        {"largest text", 3793, 41 + 7591 + 1, true},
        // One unit more: no item at all; the record keeps header and end marker.
        {"one unit more", 3794, 42, false},
        // 3814 units would fit an item budget of 7634 on their own, but not
        // together with the record's header and the trailer in the ring.
        {"item budget alone", 3814, 42, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Trace trace;
        QString const text(c.units, QLatin1Char('q'));
        // An item must be strictly below what is left, which reserves a byte for FE. The header
        // leaves 7634 - 41 = 7593: 3793 units take 7591 and fit, 3794 take 7593 and do not. Once
        // the text is refused the integer is dropped too, although its 7 bytes would fit.
        Trace::trace(eTraceConfig, TraceAlways)->entry(0, "b", 1) << text << 5;
        trace.flush();
        EXPECT_EQ(writePosition(trace) - 524, c.length);
        EXPECT_EQ(trace.getBufferAddress()[524 + c.length - 1], 0xFE);

        TraceDump dump(nullptr, nullptr, nullptr);
        ASSERT_EQ(dump.entryCount(), 1u);
        QString const message = dump.popEntry()->getMessage();
        if (!c.textKept)
            EXPECT_TRUE(message.isEmpty());
        else if (c.units == 10)
            EXPECT_EQ(message, QStringLiteral("'qqqqqqqqqq' 5"));
        else
            EXPECT_EQ(message, QLatin1Char('\'') + text + QLatin1Char('\''));
    }
}

TEST(TraceBuffer, LongSourceNameLeavesNoRecord)
{
    Trace trace;
    // 3800 units take 7600 bytes, with the fixed part 7639, over the budget of 7634. A header is
    // not cut as items are, so the whole statement is dropped and the sequence stays.
    std::string const longName(3800, 'n');
    Trace::trace(eTraceConfig, TraceAlways)->entry(0, longName.c_str(), 1) << "text";
    trace.flush();
    EXPECT_EQ(trace.getSequence(), 1u);
    EXPECT_EQ(writePosition(trace), 524u);
}

TEST(TraceBuffer, DisableDetachesAndMarksInactive)
{
    Trace trace;
    unsigned char* const b = trace.getBufferAddress();
    trace.disable();
    EXPECT_EQ(trace.getBufferAddress(), nullptr);
    EXPECT_FALSE(trace.active());
    EXPECT_FALSE(Trace::active(b));
    EXPECT_EQ(Trace::trace(eTraceConfig, TraceAlways), nullptr);
    // Disabling again with no buffer attached has to be harmless.
    trace.disable();

    Trace::active(b, true);
    EXPECT_TRUE(Trace::active(b));
    Trace::active(nullptr, true);
    EXPECT_FALSE(Trace::active(nullptr));
}

TEST(TraceBuffer, ActiveOfTheThreadsBuffer)
{
    Trace trace;
    // A bool argument selects the overload for the calling thread's buffer, whose markers
    // trace.active() then reports.
    Trace::active(false);
    EXPECT_FALSE(trace.active());
    Trace::active(true);
    EXPECT_TRUE(trace.active());
    // Markers written by someone else do not stop recording.
    Trace::active(false);
    QTRACE(eTraceConfig, TraceAlways, << "still recorded");
    EXPECT_EQ(trace.getSequence(), 2u);
}

TEST(TraceBuffer, LevelChangedInTheBufferAppliesToTheNextStatement)
{
    Trace trace;
    unsigned char* const b = trace.getBufferAddress();
    EXPECT_EQ(Trace::trace(eTraceMsg, TraceDebug), nullptr);
    b[12 + (eTraceMsg - 1) / 2] = 0x42; // module 6 (high nibble) at TraceDebug
    Trace* statement = Trace::trace(eTraceMsg, TraceDebug);
    ASSERT_NE(statement, nullptr);
    statement->flush();
    // TraceAlways is 0 and passes even with the module at its lowest level, while TraceTesting, 1,
    // is refused.
    b[12 + (eTraceMsg - 1) / 2] = 0x02;
    EXPECT_NE(Trace::trace(eTraceMsg, TraceAlways), nullptr);
    // Finishes the statement opened just above before another is requested.
    trace.flush();
    EXPECT_EQ(Trace::trace(eTraceMsg, TraceTesting), nullptr);
}
