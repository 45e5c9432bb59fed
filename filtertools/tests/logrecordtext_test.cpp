#include "filtertools/logrecord.h"
#include "filtertools/tests/capturelogsamples.h"
#include "filtertools/tests/logrecordsamples.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using CaptureLogSamples::Bytes;

namespace {

// A record read back with both text buffers attached, as the printing tool
// reads it.
struct Text {
    int result = -1;
    std::string header;
    std::string item;
    std::string headerOnly;
};

Text textOf(Bytes const& bytes)
{
    Text text;
    LogRecordSamples::MemoryInput input{bytes.data(), bytes.size(), 0, 0};
    LogRecordReader const reader{LogRecordSamples::readMemory, &input};
    LogSegments segments;
    unsigned size = 0;
    text.result = logRecordReadHeader(&size, &reader, &segments);
    if (text.result != eLogRecordOk)
        return text;
    std::vector<std::uint64_t> buffer((size + 7) / 8);
    char item[LOG_ITEM_TEXT_SIZE];
    char header[LOG_HEADER_TEXT_SIZE];
    text.result = logRecordReceive(nullptr, &reader, &segments, buffer.data(), item, header);
    if (text.result != eLogRecordOk)
        return text;
    text.headerOnly = item;
    text.result = logRecordIndex(buffer.data(), item, header);
    text.header = header;
    text.item = item;
    return text;
}

Text textOf(LogRecord const& view) { return textOf(CaptureLogSamples::pack(view)); }

LogRecord plain(std::uint32_t packetType)
{
    LogRecord view;
    std::memset(&view, 0, sizeof view);
    view.packetType = packetType;
    return view;
}

std::string sdText(Bytes const& bytes)
{
    char text[LOG_ITEM_TEXT_SIZE];
    std::memset(text, 'z', sizeof text);
    int const result = logRecordSecurityText(text, sizeof text, bytes.data(), static_cast<unsigned>(bytes.size()));
    std::string const value = text;
    if (result != 0)
        return value.empty() ? "<refused>" : "<refused, not empty>";
    return value;
}

std::string sidText(Bytes const& bytes)
{
    char text[256];
    int const result = logRecordSidText(text, sizeof text, bytes.data(), static_cast<unsigned>(bytes.size()));
    return result != 0 ? (text[0] == 0 ? "<refused>" : "<refused, not empty>") : std::string(text);
}

Bytes sid(std::vector<std::uint32_t> const& subAuthorities, std::uint64_t authority)
{
    Bytes bytes{1, static_cast<unsigned char>(subAuthorities.size())};
    for (int shift = 40; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<unsigned char>(authority >> shift));
    for (std::uint32_t value : subAuthorities)
        CaptureLogSamples::put32(bytes, value);
    return bytes;
}

} // namespace

TEST(LogRecordText, HeaderLineShowsEveryHeaderField)
{
    std::uint32_t rules[] = {1, 23};
    char process[] = "cp";
    LogRecord view = plain(ePacketClose);
    view.sequence = (std::uint64_t(1) << 32) + 5;
    view.ruleSet = 3;
    view.rules = LogBuffer{8, 0, reinterpret_cast<char*>(rules)};
    view.flags = 0x14300001;
    view.processName = process;
    view.time = 0;
    view.shc = 77;
    view.item.fileId.fileId = 9;
    Text const text = textOf(view);
    ASSERT_EQ(text.result, eLogRecordOk);
    std::string const header =
        "SEQ:0x0000000100000005 RULESET:3 RULES=0001, 0023 PKT:100 FLAGS:0x14300001 PROC:'cp       ' TIME:00:00:00";
    EXPECT_EQ(text.header, header);
    EXPECT_EQ(text.item, "CLOSE   :: " + header + " SHC:77 FILEID:9");
    // Before the item is decoded the line names the kind only.
    EXPECT_EQ(text.headerOnly, "HEADER ONLY:: " + header + " SHC:77 MESSAGE:100");

    // No rules, no process name, a small kind, a time of day.
    LogRecord other = plain(ePacketLogHeader);
    other.flags = 0x20;
    other.time = 1700000000;
    other.item.header.major = 1;
    Text const second = textOf(other);
    EXPECT_EQ(second.header, "SEQ:0x0000000000000000 RULESET:0 RULES=None PKT: 2 FLAGS:0x0020 PROC:'         ' "
                             "TIME:22:13:20");
    EXPECT_EQ(second.item, "HEADER  :: " + second.header + " SHC:0 1.0  ''");

    // A long process name is shown whole; many rules cut the line at its bound.
    char longName[] = "longprocessname";
    std::vector<std::uint32_t> many(200, 4321);
    other.processName = longName;
    other.rules = LogBuffer{static_cast<std::uint32_t>(4 * many.size()), 0, reinterpret_cast<char*>(many.data())};
    Text const third = textOf(other);
    EXPECT_EQ(third.header.size(), LOG_HEADER_TEXT_SIZE - 1);
    EXPECT_EQ(third.header.rfind("SEQ:0x0000000000000000 RULESET:0 RULES=4321, 4321, ", 0), 0u);
    other.rules = LogBuffer{0, 0, nullptr};
    EXPECT_NE(textOf(other).header.find("PROC:'longprocessname' "), std::string::npos);
}

TEST(LogRecordText, EveryKindHasItsLine)
{
    // What follows the kind's name, the header line and " SHC:<kind>".
    std::string const descriptor =
        "O:S-1-22-1-1000G:S-1-22-2-100D:(A;;FR;;;S-1-22-2-100)(A;;FR;;;WD)(A;;FA;;;S-1-22-1-1000)";
    std::map<std::uint32_t, std::string> const expected = {
        {2, "HEADER  | 1.0  'Replication Log'"},
        {3, "LOGMSG  | TYPE:1 LEVEL:1 MSG:'1700000000'"},
        {5, "POLICYEVENT| POLICY: 'Nightly' RULE:7 OP: 'backup' OPID:'12' TRIG: 'schedule' TAG: 't1'"},
        {100, "CLOSE   | FILEID:41"},
        {101, "READ    | FILEID:41 OFFSET:4096 dLEN:512"},
        {102, "WRITE   | FILEID:41 OFFSET:8192 LEN:5 BUFFLEN:5"},
        {200, "POSIX CREATE| FILEID:42 FILE:'/data/docs/a.txt' MODE:000081a4 UID:1000 GID:100"},
        {201, "POSIX OPEN| FILEID:42 FILE:'/data/docs/a.txt' RAWTIME:1700000123"},
        {202, "POSIX MKDIR| FILE:'/data/docs/new' MODE:000041ed UID:1000 GID:100"},
        {203, "POSIX MKNOD| FILE:'/data/docs/fifo' MODE:000011a4 UID:005 GID:007 DEV:2049"},
        {204, "POSIX RENAME| FROM:'/data/docs/a.txt' TO:'/data/docs/b.txt' 2 Target Rules"},
        {205, "POSIX SYMLINK| FROM:'/data/docs/link' TO:'b.txt' UID:1000 GUID:100\n"},
        {206, "POSIX RMDIR| FILE:'/data/docs/old'"},
        {207, "SETEA   | FILE:'/data/docs/b.txt' EANAME:'user.Comment' FLAGS:1 BUFLEN:4"},
        {208, "GETEA   | FILE:'/data/docs/b.txt' EANAME:'user.Comment' BUFFLEN:0"},
        {209, "POSIX REMOVEEA| FILE:'/data/docs/b.txt' EANAME'user.Comment'"},
        {210, "POSIX SETATTR| FILE:'/data/docs/b.txt' MODE:000081ed UID:1000 GID::100 ATIME:1700000001 "
              "MTIME:1700000002 CTIME:1700000003 FLAGS:7"},
        {211, "POSIX GETATTR| FILE:'/data/docs/b.txt' FLAGS:3"},
        {212, "LINK    | FROM:'/data/docs/b.txt' TO:'/data/docs/c.txt'"},
        {213, "POSIX UNLINK| FILE:'/data/docs/c.txt'"},
        {214, "POSIX WRITEPATH| FILE:/data/docs/b.txt OFFSET:0 LEN:3 BUFFLEN:3"},
        {215, "POSIX TRUNCATE| FILEID:42 FILE:'/data/docs/b.txt' SIZE:100 FLAGS:0"},
        {216, "POSIX RESYNC| FILEID:42 FILE:'/data/docs/b.txt'"},
        {217, "REOPEN  | FILEID:42 FILE:''"},
        {300, "WIN CREATE| FILEID:51 FILE:'/data/docs/report.txt' () EXISTS:0 ATTR:0x80 OPT:0x2000040 SECLEN:128 "
              "USER:'S-1-22-1-1000' SEC:'" + descriptor + "' ORIGTIME:22:13:20"},
        {301, "WIN RENAME| FILEID:51 TO:'/data/docs/final.txt' '/data/docs/report.txt' (final.txt), Target Rules: 1"},
        {302, "WIN SYMLINK| FILEID:52 TO:'/data/docs/latest' FSDATA: 10\n72 65 70 6f  72 74 2e 74   78 74\n"},
        {303, "SETEA   | FILEID:51 FLAGS:0 BUFLEN:12"},
        {304, "GETEA   | FILEID:51 BUFFLEN:0"},
        {305, "WIN SETATTR| FILEID:51 MODE:000081a4 ATIME:1700000001 MTIME:1700000002 CTIME:1700000003 "
              "WCTIME:1700000004 WINATTRS:32 FLAGS:15"},
        {306, "WIN GETATTR| FILEID:51 FLAGS:1"},
        {307, "LINK    | FILEID:51 TO:'/data/docs/hard.txt'"},
        {308, "WIN UNLINK| FILEID:51"},
        {309, "WIN SETQUOTA| FILEID:51 BUFLEN:8"},
        {310, "WIN GETQUOTA| FILEID:51"},
        {311, "WIN SETSECURITY| FILEID:51 INFO:7 BUFLEN:128 SEC:" + descriptor},
        {312, "WIN GETSECURITY| FILEID:51 INFO:7"},
        {313, "WIN SETVOLUMEINFO| FILEID:51 INFO:4 BUFLEN:4"},
        {314, "WIN GETVOLUMEINFO| FILEID:51 INFO:5"},
        {315, "WIN SETFSCTL| FILEID:51 CTLCODE:589988 BUFLEN:0"},
        {316, "WIN GETFSCTL| FILEID:51 CTLCODE:589992"},
        {317, "WIN WRITEPATH| FILE:/data/docs/report.txt OFFSET:4096 LEN:6 BUFFLEN:6"},
        {318, "WIN TRUNCATE| FILEID:51 FILE:'/data/docs/report.txt' SIZE:0 FLAGS:0"},
        {319, "WIN RESYNC| FILEID:51 FILE:'/data/docs/report.txt' STATUS: 0xc0000022"},
        {320, "REOPEN  | FILEID:51 FILE:'/data/docs/report.txt'"},
        {321, "WIN SETVALIDLEN| FILEID:51 SIZE:65536 FLAGS:0"},
        {400, "EXCHANGEOBJECT| SQUE: 'Inbox', PATH: '/Mail/Inbox/1'"},
        {401, "EXCHANGESTREAM| SQUE: 'Inbox', STREAM: 'body'"},
        {402, "EXCHANGESTREAM| SQUE: 'Inbox', STREAM: 'body', OFFSET: '512'"},
        {403, "EXCHANGEOBJECT| SQUE: 'Inbox'"},
        {404, "EXCHANGEOBJECT| PATH: '/Mail/Inbox/1'"},
        {405, "EXCHANGEOBJECT| PATH: '/Mail/Inbox'"},
    };

    std::vector<std::uint32_t> const kinds = CaptureLogSamples::everyKind();
    std::vector<Bytes> const records = CaptureLogSamples::everyKindRecords();
    ASSERT_EQ(kinds.size(), records.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        SCOPED_TRACE(kinds[i]);
        Text const text = textOf(records[i]);
        ASSERT_EQ(text.result, eLogRecordOk);
        auto const found = expected.find(kinds[i]);
        if (found == expected.end()) {
            // FilterRequest, Blocked and kinds outside the table.
            EXPECT_EQ(text.item, "");
            EXPECT_FALSE(text.header.empty());
            continue;
        }
        std::string const& value = found->second;
        std::size_t const bar = value.find('|');
        std::string const line = value.substr(0, bar) + ":: " + text.header + " SHC:" + std::to_string(kinds[i]) +
                                 value.substr(bar + 1);
        EXPECT_EQ(text.item, line);
    }
    EXPECT_EQ(expected.size(), kinds.size() - 3);
}

TEST(LogRecordText, PackingRendersTheSameLinesAsReading)
{
    CaptureLogSamples::RecordBuilder builder;
    LogRecord view = CaptureLogSamples::kindRecord(builder, ePacketCreateWin, 7);
    char item[LOG_ITEM_TEXT_SIZE];
    char header[LOG_HEADER_TEXT_SIZE];
    view.textWanted = 1;
    view.itemText = item;
    view.headerText = header;
    LogSegments segments;
    ASSERT_EQ(logRecordConvert(eLogConvertPack, &view, &segments), eLogRecordOk);
    Text const text = textOf(view);
    EXPECT_EQ(std::string(item), text.item);
    EXPECT_EQ(std::string(header), text.header);

    // Mode 2 decodes and renders the whole record, mode 3 the header only.
    LogRecord decoded = plain(0);
    decoded.textWanted = 1;
    decoded.itemText = item;
    decoded.headerText = header;
    ASSERT_EQ(logRecordConvert(eLogConvertDecode, &decoded, &segments), eLogRecordOk);
    EXPECT_EQ(std::string(item), text.item);
    ASSERT_EQ(logRecordConvert(eLogConvertHeader, &decoded, &segments), eLogRecordOk);
    EXPECT_EQ(std::string(item), text.headerOnly);
}

TEST(LogRecordText, WindowsCreateOfAnExistingFileHasNoSecurityTexts)
{
    CaptureLogSamples::RecordBuilder builder;
    LogRecord view = CaptureLogSamples::kindRecord(builder, ePacketCreateWin, 0);
    view.item.createWin.exists = 1;
    char second[] = "REPORT~1.TXT";
    view.item.createWin.secondName = second;
    Text const text = textOf(view);
    EXPECT_NE(text.item.find(" FILE:'/data/docs/report.txt' (REPORT~1.TXT) EXISTS:1 ATTR:0x80 OPT:0x2000040 "
                             "SECLEN:128 USER:'' SEC:'' ORIGTIME:22:13:20"),
              std::string::npos)
        << text.item;

    // A descriptor that is not one leaves its field empty; so does a bad SID.
    view.item.createWin.exists = 0;
    char junk[] = "not a descriptor";
    view.item.createWin.security = LogBuffer{sizeof junk, 0, junk};
    view.item.createWin.userSid = LogBuffer{3, 0, junk};
    EXPECT_NE(textOf(view).item.find(" SECLEN:17 USER:'' SEC:'' "), std::string::npos);
}

TEST(LogRecordText, SymbolicLinkDataShowsTheBytesItHolds)
{
    CaptureLogSamples::RecordBuilder builder;
    LogRecord view = CaptureLogSamples::kindRecord(builder, ePacketSymlinkWin, 0);
    std::string const prefix = " FILEID:52 TO:'/data/docs/latest' FSDATA: ";

    Bytes bytes;
    for (unsigned i = 0; i < 20; ++i)
        bytes.push_back(static_cast<unsigned char>(i * 0x11));
    view.item.symlinkWin.reparse = builder.buffer(bytes);
    std::string item = textOf(view).item;
    EXPECT_EQ(item.substr(item.find(prefix) + prefix.size()),
              "20\n0 11 22 33  44 55 66 77   ffffff88 ffffff99 ffffffaa ffffffbb  ffffffcc ffffffdd ffffffee "
              "ffffffff\n");

    view.item.symlinkWin.reparse = builder.buffer(Bytes{0x80, 0x7f, 1});
    item = textOf(view).item;
    EXPECT_EQ(item.substr(item.find(prefix) + prefix.size()), "3\nffffff80 7f 1\n");

    view.item.symlinkWin.reparse = LogBuffer{0, 0, nullptr};
    item = textOf(view).item;
    EXPECT_EQ(item.substr(item.find(prefix) + prefix.size()), "0\n\n");
}

TEST(LogRecordText, LongLinesAreCutAtTheirBound)
{
    std::string const longPath(5000, 'p');
    CaptureLogSamples::RecordBuilder builder;
    LogRecord view = CaptureLogSamples::kindRecord(builder, ePacketUnlinkPosix, 0);
    view.item.filePosix.file = builder.text(longPath);
    Text const text = textOf(view);
    EXPECT_EQ(text.item.size(), LOG_ITEM_TEXT_SIZE - 1);

    view = CaptureLogSamples::kindRecord(builder, ePacketSymlinkWin, 0);
    view.item.symlinkWin.path.path = builder.text(longPath);
    view.item.symlinkWin.path.fileNameOffset = 1;
    view.item.symlinkWin.path.parentNameOffset = 1;
    EXPECT_EQ(textOf(view).item.size(), LOG_ITEM_TEXT_SIZE - 1);
}

TEST(LogRecordText, IdentifiersInTheirStandardForm)
{
    struct Case {
        Bytes bytes;
        char const* text;
    };
    Bytes truncated = CaptureLogSamples::userSid();
    truncated.pop_back();
    Bytes revision = CaptureLogSamples::userSid();
    revision[0] = 2;
    std::vector<Case> const cases = {
        {CaptureLogSamples::userSid(), "S-1-22-1-1000"},
        {CaptureLogSamples::groupSid(), "S-1-22-2-100"},
        {CaptureLogSamples::everyoneSid(), "S-1-1-0"},
        {sid({32, 544}, 5), "S-1-5-32-544"},
        {sid({}, 5), "S-1-5"},
        {sid({4294967295u}, 0xFFFFFFFFull), "S-1-4294967295-4294967295"},
        {sid({7}, 0x010000000000ull), "S-1-0x010000000000-7"},
        {truncated, "<refused>"},
        {revision, "<refused>"},
        {sid(std::vector<std::uint32_t>(16, 1), 5), "<refused>"},
        {Bytes{1}, "<refused>"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(sidText(c.bytes), c.text);
    // A longer buffer holds the identifier at its start.
    Bytes padded = CaptureLogSamples::userSid();
    padded.resize(40, 0xEE);
    EXPECT_EQ(sidText(padded), "S-1-22-1-1000");
}

TEST(LogRecordText, DescriptorsInTheDefinitionLanguage)
{
    using CaptureLogSamples::Ace;
    using CaptureLogSamples::descriptor;
    Bytes const administrators = sid({32, 544}, 5);
    Bytes const users = sid({32, 545}, 5);
    Bytes const system = sid({18}, 5);
    Bytes const creatorOwner = sid({0}, 3);
    Bytes const root = sid({1, 0}, 22);

    EXPECT_EQ(sdText(CaptureLogSamples::fileDescriptor()),
              "O:S-1-22-1-1000G:S-1-22-2-100D:(A;;FR;;;S-1-22-2-100)(A;;FR;;;WD)(A;;FA;;;S-1-22-1-1000)");
    // Protected and inherited list flags, deny entries, inheritance flags,
    // rights by name, by letters and in hexadecimal.
    EXPECT_EQ(sdText(descriptor(administrators, system,
                                {{1, 0, 0x40000, CaptureLogSamples::everyoneSid()},
                                 {0, 0x1B, 0x10000000, creatorOwner},
                                 {0, 0, 0x1200A9, users},
                                 {0, 0x04, 0x30003, root},
                                 {0, 0, 0, root}},
                                0x9404)),
              "O:BAG:SYD:PAI(D;;WD;;;WD)(A;OICIIOID;GA;;;CO)(A;;0x1200a9;;;BU)(A;NP;CCDCSDRC;;;S-1-22-1-0)"
              "(A;;;;;S-1-22-1-0)");
    // No owner, no group, an empty DACL.
    EXPECT_EQ(sdText(descriptor({}, {}, {})), "D:");

    // A null DACL; no DACL at all.
    Bytes header{1, 0, 0x04, 0x80};
    header.resize(20, 0);
    EXPECT_EQ(sdText(header), "D:NO_ACCESS_CONTROL");
    header[2] = 0;
    EXPECT_EQ(sdText(header), "");

    // A system list with an audit entry; an object entry with its GUID.
    Bytes audit{1, 0, 0x10, 0x80};
    audit.resize(20, 0);
    audit[12] = 20;
    Bytes acl{2, 0};
    CaptureLogSamples::put16(acl, 8 + 8 + 12);
    CaptureLogSamples::put16(acl, 1);
    CaptureLogSamples::put16(acl, 0);
    acl.insert(acl.end(), {2, 0xC0});
    CaptureLogSamples::put16(acl, 20);
    CaptureLogSamples::put32(acl, 0x1F01FF);
    Bytes const everyone = CaptureLogSamples::everyoneSid();
    acl.insert(acl.end(), everyone.begin(), everyone.end());
    audit.insert(audit.end(), acl.begin(), acl.end());
    EXPECT_EQ(sdText(audit), "S:(AU;SAFA;FA;;;WD)");

    Bytes object{1, 0, 0x04, 0x80};
    object.resize(20, 0);
    object[16] = 20;
    Bytes objectAcl{2, 0};
    CaptureLogSamples::put16(objectAcl, 8 + 12 + 16 + 12);
    CaptureLogSamples::put16(objectAcl, 1);
    CaptureLogSamples::put16(objectAcl, 0);
    objectAcl.insert(objectAcl.end(), {5, 0});
    CaptureLogSamples::put16(objectAcl, 12 + 16 + 12);
    CaptureLogSamples::put32(objectAcl, 0x100);
    CaptureLogSamples::put32(objectAcl, 1);
    objectAcl.insert(objectAcl.end(),
                     {0xba, 0x7a, 0x96, 0xbf, 0xe6, 0x0d, 0xd0, 0x11, 0xa2, 0x85, 0x00, 0xaa, 0x00, 0x30, 0x49, 0xe2});
    objectAcl.insert(objectAcl.end(), everyone.begin(), everyone.end());
    object.insert(object.end(), objectAcl.begin(), objectAcl.end());
    EXPECT_EQ(sdText(object), "D:(OA;;CR;bf967aba-0de6-11d0-a285-00aa003049e2;;WD)");
}

TEST(LogRecordText, BrokenDescriptorsAreRefused)
{
    Bytes const good = CaptureLogSamples::fileDescriptor();
    ASSERT_EQ(good.size(), 128u);
    auto changed = [&good](std::size_t at, unsigned char value) {
        Bytes bytes = good;
        bytes[at] = value;
        return bytes;
    };
    struct Case {
        char const* what;
        Bytes bytes;
    };
    std::vector<Case> const cases = {
        {"empty", {}},
        {"shorter than its header", Bytes(good.begin(), good.begin() + 19)},
        {"cut inside the DACL", Bytes(good.begin(), good.end() - 1)},
        {"revision 2", changed(0, 2)},
        {"not self-relative", changed(3, 0x00)},
        {"owner outside", changed(4, 200)},
        {"owner inside the header", changed(4, 4)},
        {"group identifier broken", changed(36, 9)},
        {"DACL outside", changed(16, 250)},
        {"ACL revision 3", changed(52, 3)},
        {"ACL larger than the descriptor", changed(54, 200)},
        {"more entries than the ACL holds", changed(56, 4)},
        {"entry larger than the ACL", changed(62, 200)},
        {"entry smaller than its header", changed(62, 2)},
        {"unknown entry type", changed(60, 0x09)},
        {"entry identifier broken", changed(68, 7)},
    };
    for (Case const& c : cases)
        EXPECT_EQ(sdText(c.bytes), "<refused>") << c.what;

    // A text buffer too small cuts the text.
    char small[12];
    EXPECT_EQ(logRecordSecurityText(small, sizeof small, good.data(), static_cast<unsigned>(good.size())), 0);
    EXPECT_STREQ(small, "O:S-1-22-1-");
    EXPECT_EQ(logRecordSecurityText(small, 0, good.data(), 128), -1);
    EXPECT_EQ(logRecordSecurityText(small, sizeof small, nullptr, 128), -1);
    EXPECT_EQ(logRecordSidText(small, sizeof small, nullptr, 16), -1);
}
