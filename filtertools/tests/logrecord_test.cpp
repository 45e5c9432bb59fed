#include "filtertools/logrecord.h"
#include "filtertools/tests/logrecordsamples.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using LogRecordSamples::MemoryInput;
using LogRecordSamples::Received;
using LogRecordSamples::Sample;

namespace {

using Bytes = std::vector<unsigned char>;

void put32(Bytes& bytes, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void put64(Bytes& bytes, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void putText(Bytes& bytes, char const* text, bool nul = true)
{
    bytes.insert(bytes.end(), text, text + std::strlen(text) + (nul ? 1 : 0));
}

// The 32 header scalars of a record.
Bytes headerScalars(std::uint32_t packetType, std::uint64_t sequence)
{
    Bytes bytes;
    put32(bytes, packetType);
    put32(bytes, LOG_FLAG_ALLOCATED);
    put64(bytes, sequence);
    put32(bytes, 1700000000);
    put32(bytes, 3);
    put64(bytes, 0);
    return bytes;
}

// A record from its segments: the table is made from their lengths.
Bytes record(std::vector<Bytes> const& segments)
{
    Bytes bytes;
    put32(bytes, static_cast<std::uint32_t>(segments.size() + 1));
    put32(bytes, static_cast<std::uint32_t>(4 + 4 * (segments.size() + 1)));
    for (Bytes const& segment : segments)
        put32(bytes, static_cast<std::uint32_t>(segment.size()));
    for (Bytes const& segment : segments)
        bytes.insert(bytes.end(), segment.begin(), segment.end());
    return bytes;
}

Bytes text(char const* value, bool nul = true)
{
    Bytes bytes;
    putText(bytes, value, nul);
    return bytes;
}

// A CLOSE record with the given process-name segment.
Bytes closeRecord(Bytes const& processName)
{
    Bytes scalars = headerScalars(ePacketClose, 9);
    put32(scalars, 4);
    return record({scalars, {}, processName});
}

int receiveCode(Bytes const& bytes) { return LogRecordSamples::receive(bytes).result; }

} // namespace

TEST(LogRecord, EveryKindPacksDecodesAndPacksAgainToTheSameBytes)
{
    std::vector<Sample> samples;
    std::vector<Bytes> packed;
    std::uint64_t sequence = (std::uint64_t(7) << 32) | 1;
    unsigned seed = 0;
    for (std::uint32_t kind : LogRecordSamples::allKinds()) {
        for (int copy = 0; copy < 4; ++copy) {
            samples.emplace_back(kind, sequence++, seed++);
            packed.push_back(LogRecordSamples::pack(samples.back().record()));
            ASSERT_FALSE(packed.back().empty()) << kind;
        }
    }

    // The generated log: the records back to back in a file.
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    for (Bytes const& bytes : packed)
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), log), bytes.size());
    std::rewind(log);
    LogRecordReader const reader{LogRecordSamples::readFile, log};

    for (std::size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(samples[i].record()->packetType);
        Received received = LogRecordSamples::receive(reader);
        ASSERT_EQ(received.result, eLogRecordOk);
        EXPECT_EQ(received.packed(), packed[i]);
        EXPECT_EQ(received.tableOffset, LOG_RECORD_SIZE + samples[i].record()->rules.length);
        EXPECT_EQ(received.size, LOG_RECORD_SIZE + packed[i].size() + samples[i].record()->rules.length);
        EXPECT_EQ(LogRecordSamples::difference(samples[i].record(), received.record()), "");
        EXPECT_EQ(LogRecordSamples::pack(received.record()), packed[i]);
    }
    // The end of the log is the end of the input, not a record.
    LogSegments segments;
    unsigned size = 0;
    EXPECT_EQ(logRecordReadHeader(&size, &reader, &segments), eLogRecordNoCount);
    std::fclose(log);
}

TEST(LogRecord, WritePacksToItsExactBytes)
{
    LogRecord view;
    std::memset(&view, 0, sizeof view);
    std::uint32_t rules[] = {9, 10};
    char process[] = "cp";
    char data[] = "abc";
    view.packetType = ePacketWrite;
    view.flags = 0x14300001;
    view.sequence = 0x0102030405060708ull;
    view.time = 0x11223344;
    view.ruleSet = 7;
    view.rules = LogBuffer{8, 0, reinterpret_cast<char*>(rules)};
    view.processName = process;
    view.shc = 0xAABB;
    view.item.write.fileId = 5;
    view.item.write.offset = 4096;
    view.item.write.length = 3;
    view.item.write.data = LogBuffer{3, 0, data};

    Bytes expected;
    for (std::uint32_t word : {5u, 24u, 52u, 8u, 3u, 3u})
        put32(expected, word);
    put32(expected, 102);
    put32(expected, 0x14300001);
    put64(expected, 0x0102030405060708ull);
    put32(expected, 0x11223344);
    put32(expected, 7);
    put64(expected, 0xAABB);
    put32(expected, 5);
    put64(expected, 4096);
    put64(expected, 3);
    put32(expected, 9);
    put32(expected, 10);
    putText(expected, "cp");
    expected.insert(expected.end(), data, data + 3);
    EXPECT_EQ(LogRecordSamples::pack(&view), expected);

    Received received = LogRecordSamples::receive(expected);
    ASSERT_EQ(received.result, eLogRecordOk);
    EXPECT_EQ(received.size, 240u + 90u + 8u);
    LogRecord const* decoded = received.record();
    EXPECT_EQ(decoded->item.write.offset, 4096u);
    EXPECT_EQ(decoded->item.write.data.length, 3u);
    EXPECT_EQ(std::string(decoded->item.write.data.data, 3), "abc");
    // The rule ids sit right after the view.
    EXPECT_EQ(reinterpret_cast<unsigned char const*>(decoded->rules.data), received.bytes() + LOG_RECORD_SIZE);
    EXPECT_EQ(decoded->rules.length, 8u);
    EXPECT_STREQ(decoded->processName, "cp");
}

TEST(LogRecord, WindowsCreateTravelsInTheOrderOfItsFields)
{
    LogRecord view;
    std::memset(&view, 0, sizeof view);
    view.packetType = ePacketCreateWin;
    LogItemCreateWin& item = view.item.createWin;
    char path[] = "/data/a/b.txt";
    char alt[] = "/data/a/B.TXT";
    char second[] = "second";
    char security[] = {1, 2};
    char user[] = {3};
    char other[] = {4, 5, 6};
    item.fileId = 11;
    item.path = LogPath{1, path, 6, 8, alt, 8};
    item.secondName = second;
    item.origTime = 12;
    item.exists = 0;
    item.security = LogBuffer{2, 0, security};
    item.desiredAccess = 13;
    item.attributes = 14;
    item.options = 15;
    item.shareAccess = 16;
    item.userSid = LogBuffer{1, 0, user};
    item.secondSid = LogBuffer{3, 0, other};

    LogSegments segments;
    ASSERT_EQ(logRecordConvert(eLogConvertPack, &view, &segments), eLogRecordOk);
    ASSERT_EQ(segments.count, 12u);
    Bytes scalars(reinterpret_cast<unsigned char*>(segments.segment[1].data),
                  reinterpret_cast<unsigned char*>(segments.segment[1].data) + segments.segment[1].length);
    Bytes expected = headerScalars(ePacketCreateWin, 0);
    expected[4] = expected[5] = expected[6] = expected[7] = 0;
    expected[16] = expected[17] = expected[18] = expected[19] = 0;
    expected[20] = 0;
    for (std::uint32_t word : {11u, 1u, 6u, 8u, 8u, 12u, 0u, 13u, 14u, 15u, 16u})
        put32(expected, word);
    EXPECT_EQ(scalars, expected);
    std::vector<std::string> parts;
    for (unsigned i = 4; i < segments.count; ++i)
        parts.emplace_back(segments.segment[i].data == nullptr ? "" : segments.segment[i].data,
                           segments.segment[i].length);
    EXPECT_EQ(parts, (std::vector<std::string>{std::string(path, sizeof path), std::string(alt, sizeof alt),
                                               std::string(second, sizeof second), std::string(security, 2),
                                               std::string(user, 1), std::string(other, 3), "", ""}));
    EXPECT_EQ(segments.table[0], 12u);
    EXPECT_EQ(segments.table[1], 52u);
}

TEST(LogRecord, BrokenRecordsAreRefusedWithTheirCodes)
{
    Bytes const name = text("proc");
    Bytes const good = closeRecord(name);
    ASSERT_EQ(receiveCode(good), eLogRecordOk);

    Bytes overScalars = headerScalars(ePacketClose, 1);
    overScalars.resize(300, 0);
    Bytes shortScalars = headerScalars(ePacketClose, 1);
    Bytes badRules = headerScalars(ePacketClose, 1);
    put32(badRules, 1);
    Bytes writeScalars = headerScalars(ePacketWrite, 1);
    put32(writeScalars, 1);
    put64(writeScalars, 0);
    put64(writeScalars, 0);
    Bytes renameScalars = headerScalars(ePacketRenameWin, 1);
    for (std::uint32_t word : {1u, 0u, 2u, 30u, 0u, 0u})
        put32(renameScalars, word);
    Bytes tableTooShort;
    for (std::uint32_t word : {4u, 16u, 36u, 0u, 1u})
        put32(tableTooShort, word);
    Bytes tooLong;
    for (std::uint32_t word : {4u, 20u, 36u, 0u, LOG_SEGMENT_LENGTH_MAX + 1})
        put32(tooLong, word);

    struct Case {
        char const* what;
        Bytes bytes;
        int code;
    };
    std::vector<Case> const cases = {
        {"empty input", {}, eLogRecordNoCount},
        {"half a count", {4, 0}, eLogRecordNoCount},
        {"scalars over 256 bytes", record({overScalars, {}, name}), eLogRecordBadScalars},
        {"scalars without the header", record({Bytes(16, 0), {}, name}), eLogRecordBadScalars},
        {"scalars shorter than the kind's", record({shortScalars, {}, name}), eLogRecordBadScalars},
        {"table length not its own", tableTooShort, eLogRecordBadTable},
        {"segment over the cap", tooLong, eLogRecordBadTable},
        {"process name without NUL", closeRecord(text("proc", false)), eLogRecordBadSegment + 3},
        {"rule ids not whole words", record({badRules, {1, 2, 3}, name}), eLogRecordBadSegment + 2},
        {"item string without NUL",
         record({renameScalars, {}, name, text("/a/b", false), text("/a/c"), text("x")}), eLogRecordBadSegment + 4},
        {"offset outside the path", record({renameScalars, {}, name, text("/a/b"), text("/a/c"), text("x")}),
         eLogRecordBadSegment + 4},
        {"part missing", record({writeScalars, {}, name}), eLogRecordBadSegment + 4},
    };
    for (Case const& c : cases)
        EXPECT_EQ(receiveCode(c.bytes), c.code) << c.what;
}

TEST(LogRecord, CountsOutsideTheSegmentListAreRefusedBeforeAnythingElseIsRead)
{
    for (std::uint32_t count : {0u, 1u, 21u, 63u, 0xFFFFFFFFu}) {
        Bytes bytes;
        put32(bytes, count);
        for (unsigned i = 0; i < 64; ++i)
            put32(bytes, 4 + 4 * count);
        MemoryInput input{bytes.data(), bytes.size(), 0, 0};
        LogRecordReader const reader{LogRecordSamples::readMemory, &input};
        LogSegments segments;
        unsigned size = 0;
        EXPECT_EQ(logRecordReadHeader(&size, &reader, &segments), eLogRecordBadTable) << count;
        EXPECT_EQ(input.position, 4u) << count;
    }
    // Two segments, table and scalars, are enough for a kind without fields.
    EXPECT_EQ(receiveCode(record({headerScalars(ePacketBlocked, 1)})), eLogRecordOk);
    EXPECT_EQ(receiveCode(record({headerScalars(ePacketClose, 1)})), eLogRecordBadScalars);
}

TEST(LogRecord, ATruncatedRecordNamesWhereItStops)
{
    Sample sample(ePacketCreateWin, 5, 3);
    Bytes const bytes = LogRecordSamples::pack(sample.record());
    ASSERT_FALSE(bytes.empty());
    std::uint32_t count;
    std::memcpy(&count, bytes.data(), 4);
    std::vector<std::uint32_t> lengths(count);
    std::memcpy(lengths.data(), bytes.data() + 4, 4 * count);
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        int expected;
        if (cut < 4) {
            expected = eLogRecordNoCount;
        } else if (cut < lengths[0]) {
            expected = eLogRecordBadTable;
        } else if (cut < lengths[0] + lengths[1]) {
            expected = eLogRecordBadScalars;
        } else {
            std::size_t position = lengths[0] + lengths[1];
            expected = -1;
            for (std::uint32_t i = 2; i < count && expected < 0; ++i) {
                if (lengths[i] > 0 && cut < position + lengths[i])
                    expected = eLogRecordBadSegment + static_cast<int>(i);
                position += lengths[i];
            }
        }
        Bytes const part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(receiveCode(part), expected) << cut;
    }
}

TEST(LogRecord, ShortDeliveriesAreAskedForAgain)
{
    Sample sample(ePacketWritePathWin, 8, 5, 300);
    Bytes const bytes = LogRecordSamples::pack(sample.record());
    Received received = LogRecordSamples::receive(bytes, 1);
    ASSERT_EQ(received.result, eLogRecordOk);
    EXPECT_EQ(received.packed(), bytes);
}

TEST(LogRecord, EmptyAndMissingValuesDecodeAsTheyShould)
{
    // No rules, no process name, a WRITE without data.
    LogRecord view;
    std::memset(&view, 0, sizeof view);
    view.packetType = ePacketWrite;
    Bytes const bytes = LogRecordSamples::pack(&view);
    Received received = LogRecordSamples::receive(bytes);
    ASSERT_EQ(received.result, eLogRecordOk);
    LogRecord const* decoded = received.record();
    EXPECT_EQ(decoded->rules.length, 0u);
    ASSERT_NE(decoded->processName, nullptr);
    EXPECT_STREQ(decoded->processName, "");
    EXPECT_EQ(decoded->item.write.data.length, 0u);
    EXPECT_EQ(decoded->item.write.data.data, nullptr);
    std::uint32_t lengths[6];
    std::memcpy(lengths, bytes.data() + 4, sizeof lengths);
    EXPECT_EQ(lengths[3], 1u);
    EXPECT_EQ(lengths[4], 0u);

    // A zero-length string segment is a missing value.
    Bytes scalars = headerScalars(ePacketUnlinkPosix, 2);
    received = LogRecordSamples::receive(record({scalars, {}, {}, {}}));
    ASSERT_EQ(received.result, eLogRecordOk);
    EXPECT_EQ(received.record()->processName, nullptr);
    EXPECT_EQ(received.record()->item.filePosix.file, nullptr);
}

TEST(LogRecord, AKindOutsideTheTableDecodesItsHeaderOnly)
{
    Bytes scalars = headerScalars(LogRecordSamples::UNKNOWN_KIND, 42);
    put32(scalars, 0xDEADBEEF);
    Received received = LogRecordSamples::receive(record({scalars, {}, text("x"), text("extra")}));
    ASSERT_EQ(received.result, eLogRecordOk);
    LogRecord const* decoded = received.record();
    EXPECT_EQ(decoded->packetType, LogRecordSamples::UNKNOWN_KIND);
    EXPECT_EQ(decoded->sequence, 42u);
    for (unsigned char byte : decoded->item.bytes)
        EXPECT_EQ(byte, 0);
    EXPECT_EQ(logRecordKind(LogRecordSamples::UNKNOWN_KIND), nullptr);
}

TEST(LogRecord, ConvertDecodesFromASegmentList)
{
    Sample sample(ePacketRenameWin, 77, 6);
    LogSegments segments;
    ASSERT_EQ(logRecordConvert(eLogConvertPack, sample.record(), &segments), eLogRecordOk);
    LogRecord whole;
    std::memset(&whole, 0, sizeof whole);
    ASSERT_EQ(logRecordConvert(eLogConvertDecode, &whole, &segments), eLogRecordOk);
    EXPECT_EQ(LogRecordSamples::difference(sample.record(), &whole), "");

    LogRecord parts;
    std::memset(&parts, 0, sizeof parts);
    ASSERT_EQ(logRecordConvert(eLogConvertHeader, &parts, &segments), eLogRecordOk);
    EXPECT_EQ(parts.item.renameWin.path.path, nullptr);
    ASSERT_EQ(logRecordConvert(eLogConvertItem, &parts, &segments), eLogRecordOk);
    EXPECT_EQ(LogRecordSamples::difference(sample.record(), &parts), "");

    // A failed decode leaves the view as it was.
    LogRecord untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    untouched.textWanted = 0;
    LogRecord const before = untouched;
    segments.segment[4].data[segments.segment[4].length - 1] = 'x';
    EXPECT_EQ(logRecordConvert(eLogConvertDecode, &untouched, &segments), eLogRecordBadSegment + 4);
    EXPECT_EQ(std::memcmp(&untouched, &before, sizeof before), 0);
    EXPECT_EQ(logRecordConvert(7, &untouched, &segments), eLogRecordNoOutput);
}

TEST(LogRecord, TextBuffersAreAttachedOnlyInPairs)
{
    Sample sample(ePacketClose, 1, 1);
    Bytes const bytes = LogRecordSamples::pack(sample.record());
    Received received = LogRecordSamples::receive(bytes);
    ASSERT_EQ(received.result, eLogRecordOk);
    char item[LOG_ITEM_TEXT_SIZE];
    char header[LOG_HEADER_TEXT_SIZE];
    item[0] = header[0] = 'z';
    ASSERT_EQ(logRecordIndex(received.storage.data(), item, header), eLogRecordOk);
    EXPECT_EQ(received.record()->textWanted, 1u);
    EXPECT_EQ(received.record()->itemText, item);
    EXPECT_EQ(std::string(item).rfind("CLOSE   :: SEQ:", 0), 0u);
    EXPECT_EQ(std::string(header).rfind("SEQ:", 0), 0u);
    ASSERT_EQ(logRecordIndex(received.storage.data(), item, nullptr), eLogRecordOk);
    EXPECT_EQ(received.record()->textWanted, 0u);
    EXPECT_EQ(received.record()->itemText, nullptr);
    EXPECT_EQ(received.record()->headerText, nullptr);
}

TEST(LogRecord, AddingRulesGrowsTheRuleListInPlace)
{
    Sample sample(ePacketWrite, 99, 4, 17);
    Bytes const bytes = LogRecordSamples::pack(sample.record());
    Received source = LogRecordSamples::receive(bytes);
    ASSERT_EQ(source.result, eLogRecordOk);
    std::uint32_t const oldRules = source.record()->rules.length;

    // No ids: the same packed record.
    int const same = logRecordAddRules(nullptr, source.storage.data(), nullptr, nullptr, 0);
    ASSERT_EQ(same, static_cast<int>(source.size));
    std::vector<std::uint64_t> copy((same + 7) / 8);
    unsigned offset = 0;
    ASSERT_EQ(logRecordAddRules(&offset, source.storage.data(), copy.data(), nullptr, 0), eLogRecordOk);
    EXPECT_EQ(offset, source.tableOffset);
    EXPECT_EQ(Bytes(reinterpret_cast<unsigned char*>(copy.data()) + offset,
                    reinterpret_cast<unsigned char*>(copy.data()) + same),
              bytes);

    std::uint32_t const added[] = {501, 502};
    int const size = logRecordAddRules(nullptr, source.storage.data(), nullptr, added, 2);
    ASSERT_EQ(size, static_cast<int>(source.size + 16));
    std::vector<std::uint64_t> grown((size + 7) / 8);
    ASSERT_EQ(logRecordAddRules(&offset, source.storage.data(), grown.data(), added, 2), eLogRecordOk);
    EXPECT_EQ(offset, LOG_RECORD_SIZE + oldRules + 8);
    LogRecord const* view = reinterpret_cast<LogRecord const*>(grown.data());
    ASSERT_EQ(view->rules.length, oldRules + 8);
    EXPECT_EQ(reinterpret_cast<char const*>(view->rules.data), reinterpret_cast<char const*>(grown.data()) + 240);
    std::vector<std::uint32_t> ids(view->rules.length / 4);
    std::memcpy(ids.data(), view->rules.data, view->rules.length);
    EXPECT_EQ(ids.back(), 502u);
    EXPECT_EQ(ids[ids.size() - 2], 501u);
    EXPECT_EQ(std::string(view->item.write.data.data, 17),
              std::string(sample.record()->item.write.data.data, 17));

    // The grown packed record reads back with the new ids.
    Bytes const packed(reinterpret_cast<unsigned char*>(grown.data()) + offset,
                       reinterpret_cast<unsigned char*>(grown.data()) + size);
    Received again = LogRecordSamples::receive(packed);
    ASSERT_EQ(again.result, eLogRecordOk);
    EXPECT_EQ(again.record()->rules.length, oldRules + 8);
    EXPECT_EQ(LogRecordSamples::pack(view), packed);
}

TEST(LogRecord, ARecordBufferWithABrokenTableIsRefused)
{
    Sample sample(ePacketWrite, 99, 1, 17);
    Received source = LogRecordSamples::receive(LogRecordSamples::pack(sample.record()));
    ASSERT_EQ(source.result, eLogRecordOk);
    unsigned char* table = reinterpret_cast<unsigned char*>(source.storage.data()) + source.tableOffset;
    std::uint32_t const huge = LOG_SEGMENT_LENGTH_MAX;
    EXPECT_EQ(logRecordBufferSize(source.storage.data()), static_cast<int>(source.size));
    std::memcpy(table + 4 + 4 * 3, &huge, 4);
    std::memcpy(table + 4 + 4 * 4, &huge, 4);
    EXPECT_EQ(logRecordBufferSize(source.storage.data()), 0);
    EXPECT_EQ(logRecordIndex(source.storage.data(), nullptr, nullptr), eLogRecordBadTable);
    EXPECT_EQ(logRecordAddRules(nullptr, source.storage.data(), nullptr, nullptr, 0), 0);
    EXPECT_EQ(logRecordUnpack(nullptr, source.storage.data(), 0), 0);
    std::uint32_t const many = 40;
    std::memcpy(table, &many, 4);
    EXPECT_EQ(logRecordIndex(source.storage.data(), nullptr, nullptr), eLogRecordBadTable);
}

TEST(LogRecord, TheSelfRelativeFormHoldsOffsets)
{
    Sample sample(ePacketCreateWin, 12, 9);
    Received source = LogRecordSamples::receive(LogRecordSamples::pack(sample.record()));
    ASSERT_EQ(source.result, eLogRecordOk);
    LogRecord const* decoded = source.record();

    unsigned expectedSize = LOG_RECORD_SIZE + 16;
    LogKind const* row = logRecordKind(ePacketCreateWin);
    std::vector<unsigned> lengths;
    for (unsigned i = 0; i < row->partCount; ++i) {
        LogField const& field = row->parts[i];
        unsigned length;
        if (field.type == eLogFieldBuffer) {
            LogBuffer value;
            std::memcpy(&value, reinterpret_cast<unsigned char const*>(decoded) + field.offset, sizeof value);
            length = value.length;
        } else {
            char* value;
            std::memcpy(&value, reinterpret_cast<unsigned char const*>(decoded) + field.offset, sizeof value);
            length = static_cast<unsigned>(std::strlen(value) + 1);
        }
        lengths.push_back(length);
        expectedSize += (length + 7) & ~7u;
    }
    int const size = logRecordUnpack(nullptr, source.storage.data(), 16);
    ASSERT_EQ(size, static_cast<int>(expectedSize));
    std::vector<std::uint64_t> target((size + 7) / 8, ~0ull);
    ASSERT_EQ(logRecordUnpack(target.data(), source.storage.data(), 16), eLogRecordOk);
    unsigned char const* base = reinterpret_cast<unsigned char const*>(target.data());
    LogRecord const* relative = reinterpret_cast<LogRecord const*>(base);

    EXPECT_EQ(relative->sequence, 12u);
    EXPECT_EQ(relative->packetType, static_cast<std::uint32_t>(ePacketCreateWin));
    EXPECT_EQ(relative->rules.length, 0u);
    EXPECT_EQ(relative->processName, nullptr);
    EXPECT_EQ(relative->item.createWin.fileId, decoded->item.createWin.fileId);
    EXPECT_EQ(relative->item.createWin.desiredAccess, decoded->item.createWin.desiredAccess);

    auto slot = [base](unsigned offset) {
        std::uint64_t value;
        std::memcpy(&value, base + offset, 8);
        return value;
    };
    // Parts from byte 240 on, each 8-aligned: path, second path, second name,
    // security descriptor; the account parts are not converted.
    unsigned at = LOG_RECORD_SIZE;
    std::vector<unsigned> places;
    for (unsigned length : lengths) {
        places.push_back(at);
        at += (length + 7) & ~7u;
    }
    EXPECT_EQ(slot(96), places[0]);
    EXPECT_EQ(slot(112), places[1]);
    EXPECT_EQ(slot(128), places[2]);
    EXPECT_EQ(slot(152), places[3]);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(base) + slot(96)),
              std::string(decoded->item.createWin.path.path));
    EXPECT_EQ(std::memcmp(base + slot(152), decoded->item.createWin.security.data, lengths[3]), 0);
    EXPECT_EQ(relative->item.createWin.security.length, lengths[3]);
    for (unsigned offset : {184u, 200u, 216u, 232u})
        EXPECT_EQ(slot(offset), 0u) << offset;
    EXPECT_EQ(relative->item.createWin.userSid.length, lengths[4]);
    // The spare bytes are there and zero.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(base[size - 16 + i], 0);

    // A WRITE's data slot holds its offset.
    Sample write(ePacketWrite, 13, 2, 5);
    Received other = LogRecordSamples::receive(LogRecordSamples::pack(write.record()));
    ASSERT_EQ(other.result, eLogRecordOk);
    ASSERT_EQ(logRecordUnpack(nullptr, other.storage.data(), 0), 248);
    std::vector<std::uint64_t> small(31);
    ASSERT_EQ(logRecordUnpack(small.data(), other.storage.data(), 0), eLogRecordOk);
    std::uint64_t dataSlot;
    std::memcpy(&dataSlot, reinterpret_cast<unsigned char*>(small.data()) + 112, 8);
    EXPECT_EQ(dataSlot, 240u);
}

TEST(LogRecord, ExchangeStringsArePointersBehindTheirFourByteSlots)
{
    Sample sample(ePacketWriteStreamExch, 3, 8, 6);
    Bytes const bytes = LogRecordSamples::pack(sample.record());
    Received received = LogRecordSamples::receive(bytes);
    ASSERT_EQ(received.result, eLogRecordOk);
    LogItemExchange const& item = received.record()->item.exchange;
    EXPECT_EQ(item.firstSlot, 0u);
    EXPECT_EQ(item.secondSlot, 0u);
    EXPECT_STREQ(item.firstName, "/data/dir8/file-402-0.txt");
    EXPECT_STREQ(item.secondName, "/data/dir8/file-402-1.txt");
    // A copy of the view packs to the same bytes.
    LogRecord copy = *received.record();
    EXPECT_EQ(LogRecordSamples::pack(&copy), bytes);
}

TEST(LogRecord, PackingRefusesWhatNoReaderWouldTake)
{
    LogRecord view;
    std::memset(&view, 0, sizeof view);
    view.packetType = ePacketWrite;
    view.item.write.data = LogBuffer{LOG_SEGMENT_LENGTH_MAX + 1, 0, reinterpret_cast<char*>(&view)};
    LogSegments segments;
    EXPECT_EQ(logRecordConvert(eLogConvertPack, &view, &segments), eLogRecordBadSegment + 4);
    view.item.write.data = LogBuffer{4, 0, nullptr};
    EXPECT_EQ(logRecordConvert(eLogConvertPack, &view, &segments), eLogRecordBadSegment + 4);
    view.item.write.data = LogBuffer{0, 0, nullptr};
    std::uint32_t rule = 1;
    view.rules = LogBuffer{3, 0, reinterpret_cast<char*>(&rule)};
    EXPECT_EQ(logRecordConvert(eLogConvertPack, &view, &segments), eLogRecordBadSegment + 2);
    view.rules = LogBuffer{4, 0, reinterpret_cast<char*>(&rule)};
    EXPECT_EQ(logRecordConvert(eLogConvertPack, &view, &segments), eLogRecordOk);
}

TEST(LogRecord, TheKindTableIsInOrderAndNamesEveryKind)
{
    unsigned count = 0;
    LogKind const* rows = logRecordKinds(&count);
    ASSERT_EQ(count, 54u);
    for (unsigned i = 1; i < count; ++i)
        EXPECT_LT(rows[i - 1].packetType, rows[i].packetType);
    EXPECT_STREQ(logRecordKind(ePacketCreateWin)->textName, "WIN CREATE");
    EXPECT_STREQ(logRecordKind(ePacketLogHeader)->symbol, "LogHeader");
    EXPECT_EQ(logRecordKind(0), nullptr);
    EXPECT_EQ(logRecordKind(1000), nullptr);
}

TEST(LogRecord, MissingArgumentsAreCodesNotCrashes)
{
    LogSegments segments;
    unsigned size = 0;
    LogRecordReader const none{nullptr, nullptr};
    EXPECT_EQ(logRecordReadHeader(nullptr, &none, &segments), eLogRecordNoOutput);
    EXPECT_EQ(logRecordReadHeader(&size, &none, &segments), eLogRecordNoCount);
    EXPECT_EQ(logRecordReceive(nullptr, &none, &segments, nullptr, nullptr, nullptr), eLogRecordNoOutput);
    EXPECT_EQ(logRecordIndex(nullptr, nullptr, nullptr), eLogRecordNoOutput);
    EXPECT_EQ(logRecordConvert(eLogConvertPack, nullptr, &segments), eLogRecordNoOutput);
}
