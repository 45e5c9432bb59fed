// The mirror port: its messages taken apart, its operations on a volume's
// backing directory in this process, and a mirror client over the real
// socket of a running daemon whose target lies in a second volume.
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qfmirror.h"
#include "filterdriver/fuse/qfmirrorfile.h"
#include "filterdriver/fuse/qfmirrorrecord.h"
#include "filterdriver/fuse/qfmirrorsecurity.h"
#include "filterdriver/fuse/qfvolume.h"
#include "filterdriver/fuse/tests/capturedaemon.h"
#include "filterdriver/fuse/tests/qfjournal.h"
#include "filterdriver/fuse/tests/qfmirrorclient.h"
#include "filterdriver/fuse/tests/qftesthelpers.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// A missing or unreadable file comes back as an empty string, the same as an empty file. Where
// that difference matters, pair this with exists().
std::string readAll(std::string const& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeAll(std::string const& path, std::string const& text)
{
    // Creates the file or cuts an existing one to nothing first. The stream is closed on return,
    // so a reader that opens the path next finds the whole text.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool exists(std::string const& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// A parsed request holds pointers into the vector it was read from, so a caller that goes on to
// use the request must keep this result in a named variable.
std::vector<std::uint8_t> bytesOf(std::string const& message)
{
    return std::vector<std::uint8_t>(message.begin(), message.end());
}

// Overwrites in place, in host byte order. The string must already hold at least 8 bytes from this
// offset; it is not grown.
void put64(std::string& bytes, std::size_t at, std::uint64_t value)
{
    std::memcpy(&bytes[at], &value, 8);
}

void put32(std::string& bytes, std::size_t at, std::uint32_t value)
{
    std::memcpy(&bytes[at], &value, 4);
}

// The record library packs no item for a driver query: its file id is set
// in the message itself.
std::string withFileId(std::string message, std::uint32_t fileId)
{
    // The file id sits at byte 80 of the fixed part of the record.
    put32(message, 80, fileId);
    return message;
}

} // namespace

// ---- Messages ---------------------------------------------------------------

TEST(QfMirrorRecord, SelfRelativeCreateIsReadInPlace)
{
    char path[] = "/mirror/a.txt";
    // The sequence fills both 32-bit halves with different values, so a reader that dropped or
    // swapped one half would fail the comparison further down.
    std::string const message = mirrorMessage(mirrorCreate(0x0000000500000007ull, 9, path, 1, MIRROR_OPEN_IF),
                                              0x1122334455667788ull);
    // 240 bytes of record, the path padded to 16, the empty second path and
    // second name (8 each), the handle.
    ASSERT_EQ(message.size(), 240u + 16 + 8 + 8 + 8);
    // The path has 13 characters, and the explicit length of 14 keeps its NUL in the expected
    // string. Two bytes of padding then bring the text to 16.
    EXPECT_EQ(message.substr(240, 14), std::string("/mirror/a.txt\0", 14));
    std::uint64_t slot = 0;
    std::memcpy(&slot, message.data() + 96, 8);
    // A pointer slot in a message carries the distance from the start of the record instead of an
    // address. The path is the first text after the 240 fixed bytes.
    EXPECT_EQ(slot, 240u);
    std::vector<std::uint8_t> const bytes = bytesOf(message);
    QfMirrorRequest request;
    ASSERT_EQ(QfMirrorReadRequest(bytes, request), STATUS_SUCCESS);
    EXPECT_EQ(request.muiHandle, 0x1122334455667788ull);
    // The record length leaves out the trailing 8-byte handle: 280 - 8 = 272.
    EXPECT_EQ(request.muiRecordLength, 272u);
    EXPECT_EQ(request.moRecord.packetType, static_cast<std::uint32_t>(ePacketCreateWin));
    EXPECT_EQ(request.moRecord.sequence, 0x0000000500000007ull);
    // The offset 240 has been turned into a pointer into the input buffer itself, not into a copy
    // of the text. The request is therefore usable just as long as `bytes` lives and is not
    // resized.
    EXPECT_EQ(request.moRecord.item.createWin.path.path, reinterpret_cast<char const*>(bytes.data()) + 240);
    // The disposition travels in the top byte of the options word; the lower 24 bits are zero here
    // because no options were given.
    EXPECT_EQ(request.moRecord.item.createWin.options, MIRROR_OPEN_IF << 24);
    // The slots the form does not carry are never read.
    EXPECT_EQ(request.moRecord.item.createWin.userSid.data, nullptr);
    EXPECT_EQ(request.moRecord.processName, nullptr);
}

// Ties the stored fuzz seeds to the message layout. If the record layout changes, the byte
// comparisons fail here instead of the fuzzer quietly starting from messages that are refused at
// once.
TEST(QfMirrorRecord, FuzzSeedsAreTheLibrarysForm)
{
    std::string const seeds = std::string(QUARN_SOURCE_DIR) + "/filterdriver/fuse/fuzz/corpus/qfmirror_fuzz/";
    // The seeds are written by hand; the record library makes the same bytes.
    char path[] = "/m/a";
    EXPECT_EQ(readAll(seeds + "create"), mirrorMessage(mirrorCreate(1, 1, path, 0, MIRROR_CREATE), ~0ull));
    EXPECT_EQ(readAll(seeds + "write"), mirrorMessage(mirrorWrite(1, 1, 0, "hello"), 1));
    EXPECT_EQ(readAll(seeds + "close"), mirrorMessage(mirrorRecord(ePacketClose, 1, 1), 1));
    for (char const* name :
         {"create", "create-secured", "write", "setattr", "setea", "setsecurity", "rename", "close", "query"}) {
        // A seed that is missing on disk reads as an empty message, which the reader refuses, so
        // it fails under its own name.
        std::vector<std::uint8_t> const bytes = bytesOf(readAll(seeds + name));
        QfMirrorRequest request;
        EXPECT_EQ(QfMirrorReadRequest(bytes, request), STATUS_SUCCESS) << name;
    }
    std::vector<std::uint8_t> const secured = bytesOf(readAll(seeds + "create-secured"));
    QfMirrorRequest request;
    ASSERT_EQ(QfMirrorReadRequest(secured, request), STATUS_SUCCESS);
    LogBuffer const& descriptor = request.moRecord.item.createWin.security;
    QfMirrorSecurity security;
    // The 7 asks for all three parts: 1 is the owner, 2 the group and 4 the DACL. The refused
    // descriptors of the security test further down use the same bits one at a time.
    ASSERT_EQ(QfMirrorReadSecurity(reinterpret_cast<std::uint8_t const*>(descriptor.data), descriptor.length, 7,
                                   security),
              STATUS_SUCCESS);
    EXPECT_EQ(security.muiUid, 1000u);
    EXPECT_EQ(security.muiGid, 100u);
    EXPECT_EQ(security.muiMode, 0744u);
    // The owner, the group and the others end up in the mode; an entry for any further account is
    // kept in this list with its own id and rwx bits, here 2000 with r--.
    ASSERT_EQ(security.mtNamed.size(), 1u);
    EXPECT_EQ(security.mtNamed[0].muiId, 2000u);
    EXPECT_EQ(security.mtNamed[0].muiPermissions, 4u);
}

// Each case damages one field of a copy of a whole message and states the status the reader must
// give. The two undamaged cases show that a refusal comes from the change and not from the
// starting message.
TEST(QfMirrorRecord, EveryReferenceStaysInsideTheRecord)
{
    char path[] = "/m/x";
    std::string const data = "0123456789abcdef";
    std::string const create = mirrorMessage(mirrorCreate(1, 1, path, 1, MIRROR_OPEN_IF), 5);
    std::string const write = mirrorMessage(mirrorWrite(2, 1, 0, data), 5);
    // The 16 data bytes need no padding, so the record is 256 bytes long and the handle starts at
    // 256. The data cases below rest on these numbers.
    ASSERT_EQ(write.size(), 240u + 16 + 8);
    // The limits are tried one step off. 247 bytes is one short of 240 + 8. Data of 17 bytes at
    // 240, or 16 bytes at 248, would reach past 256 into the handle. The length 0xFFFFFFF0 added
    // to 240 gives 224 in 32 bits, so a wrapped sum would look as if it fitted. Path offset 5 lies
    // past the NUL of the four-character "/m/x".
    struct {
        char const* name;
        std::string message;
        std::function<void(std::string&)> change;
        QfStatus expected;
    } const cases[] = {
        {"a whole create", create, [](std::string&) {}, STATUS_SUCCESS},
        {"a whole write", write, [](std::string&) {}, STATUS_SUCCESS},
        {"shorter than a record and its handle", create, [](std::string& m) { m.resize(247); },
         STATUS_ACCESS_VIOLATION},
        {"nothing at all", create, [](std::string& m) { m.clear(); }, STATUS_ACCESS_VIOLATION},
        {"a text beyond the record", create, [](std::string& m) { put64(m, 96, 4096); }, STATUS_ACCESS_VIOLATION},
        {"a text into the fixed part", create, [](std::string& m) { put64(m, 96, 100); }, STATUS_ACCESS_VIOLATION},
        {"a text without its NUL", create,
         [](std::string& m) { std::memset(&m[240], 'a', m.size() - 8 - 240); }, STATUS_ACCESS_VIOLATION},
        {"a text ending in the handle", create,
         [](std::string& m) {
             // Fills everything between the fixed part and the handle, so no NUL is left inside
             // the record.
             std::memset(&m[240], 'a', m.size() - 8 - 240);
             // Zeroes the handle. The first NUL after the text now lies in the handle, which is
             // not part of the record and must not count as the end of the text.
             put64(m, m.size() - 8, 0);
         },
         STATUS_ACCESS_VIOLATION},
        {"a path offset beyond its text", create, [](std::string& m) { put32(m, 108, 5); }, STATUS_ACCESS_VIOLATION},
        {"data longer than the record", write, [](std::string& m) { put32(m, 104, 17); }, STATUS_ACCESS_VIOLATION},
        {"data running into the handle", write, [](std::string& m) { put64(m, 112, 248); }, STATUS_ACCESS_VIOLATION},
        {"data of a huge length", write, [](std::string& m) { put32(m, 104, 0xFFFFFFF0); }, STATUS_ACCESS_VIOLATION},
        {"data with a length and no place", write, [](std::string& m) { put64(m, 112, 0); },
         STATUS_ACCESS_VIOLATION},
        {"data cut to fit", write, [](std::string& m) { put32(m, 104, 16); }, STATUS_SUCCESS},
        {"an offset in the slot's upper half is ignored", write,
         [](std::string& m) { put64(m, 112, 0xFFFFFFFF000000F0ull); }, STATUS_SUCCESS},
    };
    for (auto const& c : cases) {
        // The change works in place and the table is const, so each case alters its own copy.
        std::string message = c.message;
        c.change(message);
        std::vector<std::uint8_t> const bytes = bytesOf(message);
        QfMirrorRequest request;
        EXPECT_EQ(QfMirrorReadRequest(bytes, request), c.expected) << c.name;
    }
}

// ---- Operations in this process ---------------------------------------------

// A volume attached without a mount: its mount point is only a name, its
// backing directory a temporary one; the mirror thread runs.
class MirrorOperations : public ::testing::Test {
protected:
    // Builds the state that requests need, in order: clean globals, the directories, the volume in
    // the shared list, then the mirror. If an assertion fails here, gtest skips the test body but
    // still runs TearDown.
    void SetUp() override
    {
        // The globals are shared by the whole process, so what an earlier test left behind has to
        // go first.
        gQfDriverGlobals.reset();
        gQfDriverGlobals.moDebug.mbThreadEnded = true;
        // A recognisable value: the driver query in RefusedRequests must return exactly this
        // number in the handle field of its reply.
        gQfDriverGlobals.muiFirstLogId = 0x5A5A0001;
        msRoot = moDirectory.path().toStdString();
        msBacking = msRoot + "/backing";
        msOutside = msRoot + "/outside";
        mkdir(msBacking.c_str(), 0755);
        // A sibling of the backing directory. Tests point links and ".." paths at it and then
        // check that nothing in it was made or changed.
        mkdir(msOutside.c_str(), 0755);
        auto volume = std::make_unique<QfVolumeContext>();
        volume->msDosName = "M:";
        volume->msMountPoint = MOUNT;
        volume->msBackingDirectory = msBacking;
        volume->miBackingFd = open(msBacking.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(volume->miBackingFd, 0);
        {
            // The block ends the lock before QfMirrorStart is called, so the start does not run
            // with the volume list held by this thread.
            std::lock_guard<std::mutex> lock(gQfDriverGlobals.moVolumesLock);
            gQfDriverGlobals.mtVolumes.push_back(std::move(volume));
        }
        ASSERT_EQ(QfMirrorStart(), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        // The mirror stops first, while the volume its handles belong to is still in the globals.
        // A test may have stopped it already, so a second stop has to be harmless.
        QfMirrorStop();
        gQfDriverGlobals.reset();
    }

    // Hands one message straight to the mirror, without a socket. The call itself must succeed and
    // give a full-size reply even for a refused request; the refusal is found in the reply,
    // through replyStatus().
    std::string send(std::string const& message)
    {
        std::vector<std::uint8_t> output;
        EXPECT_EQ(QfMirrorMessage(nullptr, bytesOf(message), output), STATUS_SUCCESS);
        EXPECT_EQ(output.size(), QF_MIRROR_REPLY_SIZE);
        return std::string(output.begin(), output.end());
    }

    std::string send(LogRecord const& record, std::uint64_t handle) { return send(mirrorMessage(record, handle)); }

    // Expects success and returns the new handle. A failure is recorded with the path, but the
    // test goes on with whatever handle the reply held. The parameter `exists` hides the free
    // function of that name inside this method.
    std::uint64_t create(std::string const& path, std::uint32_t exists = 1, std::uint32_t disposition = MIRROR_OPEN_IF,
                         std::uint32_t options = 0)
    {
        std::string const reply = send(mirrorCreate(++muiSequence, 1, path.c_str(), exists, disposition, options),
                                       QF_MIRROR_NO_HANDLE);
        EXPECT_EQ(replyStatus(reply), STATUS_SUCCESS) << path;
        return replyHandle(reply);
    }

    // Returns the status instead of checking it, because some tests close a handle that is already
    // gone. Inside the fixture a plain close(...) means this method and not the system call.
    std::uint32_t close(std::uint64_t handle)
    {
        return replyStatus(send(mirrorRecord(ePacketClose, ++muiSequence, 1), handle));
    }

    // Requests name paths below this prefix, and the tests look for the result below msBacking:
    // /mirror-volume/a.txt is msBacking/a.txt.
    static constexpr char const* MOUNT = "/mirror-volume";
    // Removes the whole tree when the fixture is destroyed, which is after TearDown has stopped
    // the mirror and its handles are closed.
    QTemporaryDir moDirectory;
    std::string msRoot;
    std::string msBacking;
    std::string msOutside;
    // Raised before each use, so the first request of a test carries 1. The replies do not carry
    // it back.
    std::uint64_t muiSequence = 0;
};

TEST_F(MirrorOperations, CreateWriteSetTimesClose)
{
    std::uint64_t const handle = create("/mirror-volume/a.txt", 0, MIRROR_CREATE);
    ASSERT_NE(handle, 0u);
    // Neither 0 nor the no-handle value may be given out: 0 is refused as a handle, and the other
    // marks replies that carry none.
    ASSERT_NE(handle, QF_MIRROR_NO_HANDLE);
    EXPECT_EQ(QfMirrorOpenHandleCount(), 1u);
    std::string const first = "hello, ";
    std::string const second = "mirror";
    std::string reply = send(mirrorWrite(++muiSequence, 1, 0, first), handle);
    // Byte-exact: status, four unused bytes, the message's handle.
    std::string expected(16, '\0');
    // The reply is 16 bytes with the status at 0 and the handle at 8. Success is zero, so the
    // handle is all that needs filling in.
    std::memcpy(&expected[8], &handle, 8);
    EXPECT_EQ(reply, expected);
    // All ones: at the end of file.
    EXPECT_EQ(replyStatus(send(mirrorWrite(++muiSequence, 1, ~0ull, second), handle)), STATUS_SUCCESS);
    // Sent after the last write, because a write would move the modification time again. Of the
    // two times, the first must come back as the access time and the second as the modification
    // time.
    EXPECT_EQ(replyStatus(send(mirrorSetTimes(++muiSequence, 1, 1000000000, 1200000000, 0x8 | 0x10 | 0x80), handle)),
              STATUS_SUCCESS);
    reply = send(mirrorRecord(ePacketClose, ++muiSequence, 1), handle);
    EXPECT_EQ(replyStatus(reply), STATUS_SUCCESS);
    EXPECT_EQ(replyHandle(reply), QF_MIRROR_NO_HANDLE);
    EXPECT_EQ(QfMirrorOpenHandleCount(), 0u);
    struct stat status {};
    // The times are read before the content: with the access time older than the modification
    // time, reading the file first could update it.
    ASSERT_EQ(stat((msBacking + "/a.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(status.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(readAll(msBacking + "/a.txt"), "hello, mirror");

    // A second CLOSE of the old value names nothing.
    TraceCapture trace(QF_NORMAL);
    // The closed value must stay unknown, so a late or repeated CLOSE cannot hit another file.
    EXPECT_EQ(close(handle), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(trace.saw("Mirror file handle not on open file list"));
}

// Compares the two meanings of the EXISTS argument on files that already hold "old": 1 with
// MIRROR_OPEN leaves the content, 0 with MIRROR_CREATE ends with an empty file.
TEST_F(MirrorOperations, ExistsZeroReplacesExistsOneKeeps)
{
    writeAll(msBacking + "/keep.txt", "old");
    writeAll(msBacking + "/replace.txt", "old");
    std::uint64_t const kept = create("/mirror-volume/keep.txt", 1, MIRROR_OPEN);
    std::uint64_t const replaced = create("/mirror-volume/replace.txt", 0, MIRROR_CREATE);
    EXPECT_EQ(close(kept), STATUS_SUCCESS);
    EXPECT_EQ(close(replaced), STATUS_SUCCESS);
    EXPECT_EQ(readAll(msBacking + "/keep.txt"), "old");
    EXPECT_EQ(readAll(msBacking + "/replace.txt"), "");
    // An existing name without EXISTS 0 cannot be created anew.
    std::string const reply =
        send(mirrorCreate(++muiSequence, 1, "/mirror-volume/keep.txt", 1, MIRROR_CREATE), QF_MIRROR_NO_HANDLE);
    EXPECT_EQ(replyStatus(reply), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(replyHandle(reply), QF_MIRROR_NO_HANDLE);
}

// Walks one file through the operations in sequence. Each step relies on the content and name left
// by the step before, so the order of the blocks matters.
TEST_F(MirrorOperations, DirectoriesNamesAndAttributes)
{
    std::uint64_t const directory = create("/mirror-volume/d", 0, MIRROR_CREATE, MIRROR_DIRECTORY);
    EXPECT_EQ(close(directory), STATUS_SUCCESS);
    struct stat status {};
    ASSERT_EQ(stat((msBacking + "/d").c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));

    std::uint64_t const file = create("/mirror-volume/d/f", 0, MIRROR_CREATE);
    EXPECT_EQ(replyStatus(send(mirrorWrite(++muiSequence, 1, 0, std::string("12345678")), file)), STATUS_SUCCESS);

    LogRecord truncate = mirrorRecord(ePacketTruncateWin, ++muiSequence, 1);
    truncate.item.truncateWin.size = 3;
    EXPECT_EQ(replyStatus(send(truncate, file)), STATUS_SUCCESS);
    EXPECT_EQ(readAll(msBacking + "/d/f"), "123");
    std::string const patch = "XY";
    char filePath[] = "/mirror-volume/d/f";
    LogRecord writePath = mirrorRecord(ePacketWritePathWin, ++muiSequence, 0);
    writePath.item.writePathWin.path.path = filePath;
    // This write names its file by path in the record. Offset 1 in "123" replaces the last two
    // bytes, which gives "1XY".
    writePath.item.writePathWin.offset = 1;
    writePath.item.writePathWin.length = patch.size();
    writePath.item.writePathWin.data = LogBuffer{2, 0, const_cast<char*>(patch.data())};
    EXPECT_EQ(replyStatus(send(writePath, file)), STATUS_SUCCESS);
    EXPECT_EQ(readAll(msBacking + "/d/f"), "1XY");

    // One extended-attribute entry, as the capture records carry it.
    std::string entry(8, '\0');
    // Byte 5 is the length of the name without its NUL and byte 6 is the low byte of the value's
    // length. "user.k" has 6 characters and "vv" 2, so the text after the 8-byte head is 6 + 1 + 2
    // = 9 bytes.
    entry[5] = 6;
    entry[6] = 2;
    entry += std::string("user.k\0vv", 9);
    LogRecord setEa = mirrorRecord(ePacketSetEaWin, ++muiSequence, 1);
    setEa.item.bufferWin.buffer = LogBuffer{static_cast<std::uint32_t>(entry.size()), 0, entry.data()};
    std::string const eaReply = send(setEa, file);
    // Not every file system under the temporary directory takes user attributes. On one that does
    // not, this status is accepted and the stored value is not looked for.
    if (replyStatus(eaReply) != STATUS_NOT_SUPPORTED) {
        EXPECT_EQ(replyStatus(eaReply), STATUS_SUCCESS);
        char value[8] = {};
        EXPECT_EQ(getxattr((msBacking + "/d/f").c_str(), "user.k", value, sizeof value), 2);
        EXPECT_EQ(std::string(value), "vv");
    }
    // An entry whose value runs past the buffer.
    entry[6] = 9;
    // The entry now claims 8 + 7 + 9 = 24 bytes in a buffer of 17. The expectation stands outside
    // the condition above: a malformed entry is refused as such even where attributes are not
    // supported.
    setEa.item.bufferWin.buffer = LogBuffer{static_cast<std::uint32_t>(entry.size()), 0, entry.data()};
    EXPECT_EQ(replyStatus(send(setEa, file)), STATUS_INVALID_PARAMETER);

    char newName[] = "/mirror-volume/d/g";
    LogRecord rename = mirrorRecord(ePacketRenameWin, ++muiSequence, 1);
    rename.item.renameWin.path.path = newName;
    EXPECT_EQ(replyStatus(send(rename, file)), STATUS_SUCCESS);
    EXPECT_FALSE(exists(msBacking + "/d/f"));
    EXPECT_EQ(readAll(msBacking + "/d/g"), "1XY");

    char linkName[] = "/mirror-volume/h";
    LogRecord link = mirrorRecord(ePacketLinkWin, ++muiSequence, 1);
    // The new hard link is made from the file the handle stands for, which by now is called d/g.
    link.item.linkWin.path.path = linkName;
    EXPECT_EQ(replyStatus(send(link, file)), STATUS_SUCCESS);
    EXPECT_EQ(readAll(msBacking + "/h"), "1XY");

    // The handle follows its rename: the delete removes the new name.
    EXPECT_EQ(replyStatus(send(mirrorRecord(ePacketUnlinkWin, ++muiSequence, 1), file)), STATUS_SUCCESS);
    EXPECT_FALSE(exists(msBacking + "/d/g"));
    // The handle outlives the name: after the delete it is still open and its close succeeds.
    EXPECT_EQ(close(file), STATUS_SUCCESS);

    // A link starts as an ordinary new file. The SYMLINK record then puts a link in its place, and
    // the same handle goes on to stand for that link.
    std::uint64_t const symlink = create("/mirror-volume/s", 0, MIRROR_CREATE);
    std::string const target = "d/none";
    LogRecord reparse = mirrorRecord(ePacketSymlinkWin, ++muiSequence, 1);
    reparse.item.symlinkWin.reparse = LogBuffer{static_cast<std::uint32_t>(target.size()), 0,
                                                const_cast<char*>(target.data())};
    EXPECT_EQ(replyStatus(send(reparse, symlink)), STATUS_SUCCESS);
    // The target does not exist, so this can succeed only if the times are set on the link itself.
    // The lstat below reads them from there.
    EXPECT_EQ(replyStatus(send(mirrorSetTimes(++muiSequence, 1, 1000, 2000, 0x18), symlink)), STATUS_SUCCESS);
    EXPECT_EQ(close(symlink), STATUS_SUCCESS);
    char linked[64] = {};
    // readlink writes no NUL. The zeroed buffer supplies it, and 6 is the length of "d/none".
    EXPECT_EQ(readlink((msBacking + "/s").c_str(), linked, sizeof linked), 6);
    EXPECT_EQ(std::string(linked), "d/none");
    ASSERT_EQ(lstat((msBacking + "/s").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 2000);

    // A delete-on-close file goes at its close, and its delete does nothing.
    std::uint64_t const temporary = create("/mirror-volume/t", 0, MIRROR_CREATE, 0x1000);
    EXPECT_TRUE(exists(msBacking + "/t"));
    EXPECT_EQ(replyStatus(send(mirrorRecord(ePacketUnlinkWin, ++muiSequence, 1), temporary)), STATUS_SUCCESS);
    EXPECT_TRUE(exists(msBacking + "/t"));
    EXPECT_EQ(close(temporary), STATUS_SUCCESS);
    EXPECT_FALSE(exists(msBacking + "/t"));
}

namespace {

// Builds a binary SID: revision 1, the count of sub-authorities, a six-byte big-endian authority
// of which just the last byte is set, then four bytes for each sub-authority. Two of them make 16
// bytes. Authority 22 is Samba's form for Unix accounts: {1, n} is user n and {2, n} is group n.
std::string sid(std::uint8_t authority, std::vector<std::uint32_t> const& subs)
{
    std::string bytes = {1, static_cast<char>(subs.size()), 0, 0, 0, 0, 0, static_cast<char>(authority)};
    for (std::uint32_t sub : subs)
        bytes.append(reinterpret_cast<char const*>(&sub), 4);
    return bytes;
}

// Builds one access control entry: type, flags, the size of the whole entry, the mask, then the
// SID. With a 16-byte SID the size field says 24. Type 0 allows and type 1 denies.
std::string ace(std::uint8_t type, std::uint8_t flags, std::uint32_t mask, std::string const& who)
{
    std::string bytes(8, '\0');
    bytes[0] = static_cast<char>(type);
    bytes[1] = static_cast<char>(flags);
    std::uint16_t const size = static_cast<std::uint16_t>(8 + who.size());
    std::memcpy(&bytes[2], &size, 2);
    std::memcpy(&bytes[4], &mask, 4);
    return bytes + who;
}

// A self-relative descriptor: owner, group (either may be empty) and a DACL.
std::string descriptor(std::string const& owner, std::string const& group, std::vector<std::string> const& aces)
{
    // Eight bytes of ACL header: revision 2 at 0, the total size at 2 and the number of entries at
    // 4. Size and count are filled in once the entries have been appended.
    std::string acl(8, '\0');
    for (std::string const& entry : aces)
        acl += entry;
    acl[0] = 2;
    std::uint16_t const size = static_cast<std::uint16_t>(acl.size());
    std::uint16_t const count = static_cast<std::uint16_t>(aces.size());
    std::memcpy(&acl[2], &size, 2);
    std::memcpy(&acl[4], &count, 2);
    std::string bytes(20, '\0');
    bytes[0] = 1;
    // Self-relative (0x8000) and DACL present (0x0004). Byte 3 of the descriptor is therefore
    // 0x80, which the set-id cases below replace.
    std::uint16_t const control = 0x8004;
    std::memcpy(&bytes[2], &control, 2);
    // Offset 0 means that the part is absent, so an empty owner or group is not given the place
    // where the next part begins.
    std::uint32_t const ownerAt = owner.empty() ? 0 : 20;
    std::uint32_t const groupAt = group.empty() ? 0 : static_cast<std::uint32_t>(20 + owner.size());
    // The parts follow the 20-byte header without gaps. With an owner and a group of 16 bytes each
    // the DACL starts at 52. The offset at 12 stays 0, as there is no SACL.
    std::uint32_t const daclAt = static_cast<std::uint32_t>(20 + owner.size() + group.size());
    std::memcpy(&bytes[4], &ownerAt, 4);
    std::memcpy(&bytes[8], &groupAt, 4);
    std::memcpy(&bytes[16], &daclAt, 4);
    return bytes + owner + group + acl;
}

// The access masks that must come back as r, w and x. They have bits in common, so they are joined
// with | and must not be added.
constexpr std::uint32_t READ = 0x120089;
constexpr std::uint32_t WRITE = 0x130156;
constexpr std::uint32_t EXECUTE = 0x120020;

} // namespace

// Sends descriptors at creation and later through the open handle, and checks what reaches the
// backing file. Giving a file to uid 1234 needs the right to change ownership, so this test has to
// run with that privilege.
TEST_F(MirrorOperations, SecurityDescriptorsBecomeOwnerModeAndAcl)
{
    std::string const owner = sid(22, {1, 1234});
    std::string const group = sid(22, {2, 2345});
    std::string const everyone = sid(1, {0});
    // The entries are mixed on purpose: the owner's comes last, a deny for everyone (type 1)
    // stands before it, and one entry is inherit-only (flags 0x0B). The last two must leave no
    // trace in the result: the owner still gets rwx and the others r--.
    std::string const full = descriptor(
        owner, group,
        {ace(0, 0, READ | EXECUTE, group), ace(0, 0, READ | WRITE, sid(22, {1, 4567})), ace(0, 0, READ, everyone),
         ace(0, 0, READ, sid(22, {2, 5678})), ace(1, 0, WRITE, everyone), ace(0, 0x0B, WRITE, everyone),
         ace(0, 0, 0x1F01FF, owner)});
    LogRecord create = mirrorCreate(++muiSequence, 1, "/mirror-volume/secured", 0, MIRROR_CREATE);
    // The record just points at the descriptor, so `full` must live until the message has been
    // packed by send().
    create.item.createWin.security = LogBuffer{static_cast<std::uint32_t>(full.size()), 0, const_cast<char*>(full.data())};
    std::string const reply = send(create, QF_MIRROR_NO_HANDLE);
    ASSERT_EQ(replyStatus(reply), STATUS_SUCCESS);
    std::uint64_t const handle = replyHandle(reply);
    std::string const path = msBacking + "/secured";
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 2345u);
    // Owner rwx, the ACL's mask (group r-x, user 4567 rw-, group 5678 r--) rwx, others r--.
    EXPECT_EQ(status.st_mode & 07777, 0774u);
    std::vector<char> acl(256);
    ssize_t const aclSize = getxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size());
    // A version word of 4 bytes and six entries of 8: owner, user 4567, owning group, group 5678,
    // mask and others.
    EXPECT_EQ(aclSize, 4 + 8 * 6);

    // The DACL alone: owner rw-, nothing for the others; the ACL goes.
    std::string const narrow = descriptor(owner, group, {ace(0, 0, READ | WRITE, owner)});
    LogRecord setSecurity = mirrorRecord(ePacketSetSecurityWin, ++muiSequence, 1);
    // 4 selects the DACL alone, so owner and group are not taken from this descriptor.
    setSecurity.item.setSecurityWin.information = 4;
    setSecurity.item.setSecurityWin.security =
        LogBuffer{static_cast<std::uint32_t>(narrow.size()), 0, const_cast<char*>(narrow.data())};
    EXPECT_EQ(replyStatus(send(setSecurity, handle)), STATUS_SUCCESS);
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, 1234u);
    // With no named entries left the mode says everything, and the attribute must be gone. An ACL
    // left behind would still grant access to user 4567.
    EXPECT_LT(getxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size()), 0);

    // Set-id and sticky bits come from the resource-manager control byte
    // when the control marks it valid, and a descriptor without it has none.
    struct {
        char const* name;
        std::uint8_t byte;
        std::uint8_t control;
        unsigned mode;
    } const special[] = {
        {"set-user-id and set-group-id", 6, 0xC0, 06600},
        {"sticky alone", 1, 0xC0, 01600},
        {"a byte the control does not mark valid", 6, 0x80, 0600},
        {"none stated again", 0, 0x80, 0600},
    };
    for (auto const& c : special) {
        std::string bytes = narrow;
        bytes[1] = static_cast<char>(c.byte);
        bytes[3] = static_cast<char>(c.control);
        // The record is pointed at this round's bytes before each send; the bytes of the round
        // before no longer exist.
        setSecurity.item.setSecurityWin.security =
            LogBuffer{static_cast<std::uint32_t>(bytes.size()), 0, const_cast<char*>(bytes.data())};
        EXPECT_EQ(replyStatus(send(setSecurity, handle)), STATUS_SUCCESS) << c.name;
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, c.mode) << c.name;
    }

    // `information` selects the part that is damaged, so each refusal comes from that part. Cut to
    // 60 bytes, the descriptor keeps the 8-byte ACL header at 52, but that header claims 8 + 24 =
    // 32 bytes. The last case is one byte shorter than the 20-byte header.
    struct {
        char const* name;
        std::string bytes;
        std::uint32_t information;
    } const refused[] = {
        {"an owner that is no Linux account", descriptor(sid(5, {21, 1, 2, 3, 500}), group, {}), 1},
        {"a group given as a user", descriptor(owner, sid(22, {1, 7}), {}), 2},
        {"an ACL beyond the descriptor", descriptor(owner, group, {ace(0, 0, READ, owner)}).substr(0, 60), 4},
        {"an entry beyond its ACL",
         [&] {
             std::string bytes = descriptor(owner, group, {ace(0, 0, READ, owner)});
             // 20 + 16 + 16 + 8 + 2 = 62 is the size field of the first entry. It goes from 24 to
             // 40, more than the 32 bytes of the whole ACL.
             bytes[20 + owner.size() + group.size() + 8 + 2] = 40;
             return bytes;
         }(),
         4},
        {"a header only", std::string(19, '\x01'), 4},
    };
    for (auto const& c : refused) {
        setSecurity.item.setSecurityWin.information = c.information;
        setSecurity.item.setSecurityWin.security =
            LogBuffer{static_cast<std::uint32_t>(c.bytes.size()), 0, const_cast<char*>(c.bytes.data())};
        EXPECT_EQ(replyStatus(send(setSecurity, handle)), STATUS_INVALID_PARAMETER) << c.name;
    }
    // The refused descriptors must have changed nothing: the mode is still the one set by the last
    // accepted one.
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(close(handle), STATUS_SUCCESS);
}

// A symbolic link has no mode or ACL of its own: a descriptor sent for one
// sets its owner and group, leaves what it points to alone, and succeeds.
TEST_F(MirrorOperations, ASymbolicLinkTakesItsOwnerAndGroupOnly)
{
    std::string const pointedTo = msBacking + "/pointed-to";
    ASSERT_TRUE(std::ofstream(pointedTo) << "data");
    // Sets the mode explicitly, so that the comparison at the end does not depend on the umask.
    ASSERT_EQ(chmod(pointedTo.c_str(), 0644), 0);
    std::uint64_t const link = create("/mirror-volume/link", 0, MIRROR_CREATE);
    std::string const target = "pointed-to";
    LogRecord reparse = mirrorRecord(ePacketSymlinkWin, ++muiSequence, 1);
    reparse.item.symlinkWin.reparse = LogBuffer{static_cast<std::uint32_t>(target.size()), 0,
                                                const_cast<char*>(target.data())};
    ASSERT_EQ(replyStatus(send(reparse, link)), STATUS_SUCCESS);
    std::string const owner = sid(22, {1, 1234});
    std::string const group = sid(22, {2, 2345});
    std::string const bytes = descriptor(owner, group, {ace(0, 0, READ | WRITE, owner)});
    LogRecord setSecurity = mirrorRecord(ePacketSetSecurityWin, ++muiSequence, 1);
    // Owner, group and DACL together. The DACL would give 0600, so a pointed-to file still at 0644
    // shows that it was not applied through the link.
    setSecurity.item.setSecurityWin.information = 7;
    setSecurity.item.setSecurityWin.security =
        LogBuffer{static_cast<std::uint32_t>(bytes.size()), 0, const_cast<char*>(bytes.data())};
    EXPECT_EQ(replyStatus(send(setSecurity, link)), STATUS_SUCCESS);
    EXPECT_EQ(close(link), STATUS_SUCCESS);
    struct stat status {};
    // lstat looks at the link and the later stat at the file behind it; the two must show
    // different owners.
    ASSERT_EQ(lstat((msBacking + "/link").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 2345u);
    ASSERT_EQ(stat(pointedTo.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    // The file was made by this process, which runs as root here, and it must still belong to
    // root.
    EXPECT_EQ(status.st_uid, 0u);
}

// Sends requests that must fail, plus one driver query that must succeed, and checks status and
// handle of each reply. Afterwards it checks the directory outside the volume, since a correct
// status alone would not show that nothing was touched.
TEST_F(MirrorOperations, RefusedRequests)
{
    ASSERT_EQ(symlink(msOutside.c_str(), (msBacking + "/out").c_str()), 0);
    // Relative to the backing directory this leads to the same place as the absolute link, so both
    // ways of leaving through a link are covered.
    ASSERT_EQ(symlink("../outside", (msBacking + "/up").c_str()), 0);
    writeAll(msOutside + "/victim", "keep");
    std::uint64_t const open = create("/mirror-volume/open.txt");
    // `handle` is what the reply must carry. A refused create answers with the no-handle value,
    // whatever the message held (7 here). Other refusals give back the message's own handle. Ten
    // bytes still hold a handle to give back; seven do not. The driver query returns the first log
    // id from SetUp in this place.
    struct {
        char const* name;
        std::string message;
        QfStatus status;
        std::uint64_t handle;
    } const cases[] = {
        {"a path with ..", mirrorMessage(mirrorCreate(1, 1, "/mirror-volume/../outside/x", 1, MIRROR_OPEN_IF), 7),
         QF_MIRROR_STATUS_OUTSIDE, QF_MIRROR_NO_HANDLE},
        {"a .. inside the volume", mirrorMessage(mirrorCreate(1, 1, "/mirror-volume/a/../b", 1, MIRROR_OPEN_IF), 7),
         QF_MIRROR_STATUS_OUTSIDE, QF_MIRROR_NO_HANDLE},
        {"an absolute link out", mirrorMessage(mirrorCreate(1, 1, "/mirror-volume/out/x", 1, MIRROR_OPEN_IF), 7),
         QF_MIRROR_STATUS_OUTSIDE, QF_MIRROR_NO_HANDLE},
        {"a relative link out", mirrorMessage(mirrorCreate(1, 1, "/mirror-volume/up/x", 1, MIRROR_OPEN_IF), 7),
         QF_MIRROR_STATUS_OUTSIDE, QF_MIRROR_NO_HANDLE},
        {"EXISTS 0 through a link out",
         mirrorMessage(mirrorCreate(1, 1, "/mirror-volume/out/victim", 0, MIRROR_CREATE), 7), QF_MIRROR_STATUS_OUTSIDE,
         QF_MIRROR_NO_HANDLE},
        {"a path in no volume", mirrorMessage(mirrorCreate(1, 1, "/elsewhere/x", 1, MIRROR_OPEN_IF), 7),
         STATUS_OBJECT_PATH_NOT_FOUND, QF_MIRROR_NO_HANDLE},
        {"a relative path", mirrorMessage(mirrorCreate(1, 1, "mirror-volume/x", 1, MIRROR_OPEN_IF), 7),
         STATUS_OBJECT_NAME_INVALID, QF_MIRROR_NO_HANDLE},
        {"a short message", std::string(10, '\x01'), STATUS_ACCESS_VIOLATION, 0x0101010101010101ull},
        {"a message of 7 bytes", std::string(7, '\x01'), STATUS_ACCESS_VIOLATION, QF_MIRROR_NO_HANDLE},
        {"an unknown handle", mirrorMessage(mirrorWrite(1, 1, 0, "x"), open ^ 0x5555), STATUS_INVALID_PARAMETER,
         open ^ 0x5555},
        {"no handle", mirrorMessage(mirrorWrite(1, 1, 0, "x"), 0), STATUS_INVALID_PARAMETER, 0},
        {"a quota", mirrorMessage(mirrorRecord(ePacketSetQuotaWin, 1, 1), open), STATUS_INVALID_PARAMETER, open},
        {"an unknown kind", mirrorMessage(mirrorRecord(ePacketRead, 1, 1), open), STATUS_INVALID_PARAMETER, open},
        {"a driver query with a file id", withFileId(mirrorMessage(mirrorRecord(QF_MIRROR_DRIVER_QUERY, 1, 0), 9), 3),
         STATUS_INVALID_PARAMETER, 9},
        {"a driver query", mirrorMessage(mirrorRecord(QF_MIRROR_DRIVER_QUERY, 1, 0), 9), STATUS_SUCCESS, 0x5A5A0001},
    };
    for (auto const& c : cases) {
        ASSERT_FALSE(c.message.empty()) << c.name;
        std::string const reply = send(c.message);
        EXPECT_EQ(replyStatus(reply), c.status) << c.name;
        EXPECT_EQ(replyHandle(reply), c.handle) << c.name;
    }
    EXPECT_FALSE(exists(msOutside + "/x"));
    // The EXISTS 0 case would have removed or emptied this file if the link had been followed.
    EXPECT_EQ(readAll(msOutside + "/victim"), "keep");
    // A rename or a link may not lead out either.
    char outName[] = "/mirror-volume/out/moved";
    LogRecord rename = mirrorRecord(ePacketRenameWin, 1, 1);
    rename.item.renameWin.path.path = outName;
    // The open file lies inside the volume; it is the new name that leads out, so the destination
    // needs the same check as a path in a create.
    EXPECT_EQ(replyStatus(send(rename, open)), QF_MIRROR_STATUS_OUTSIDE);
    LogRecord link = mirrorRecord(ePacketLinkWin, 1, 1);
    link.item.linkWin.path.path = outName;
    EXPECT_EQ(replyStatus(send(link, open)), QF_MIRROR_STATUS_OUTSIDE);
    EXPECT_FALSE(exists(msOutside + "/moved"));
    // None of the refusals, including the failed rename and link, may have cost the valid handle.
    EXPECT_EQ(close(open), STATUS_SUCCESS);
}

// Four threads write through one handle while the test closes it. A write may come before or after
// the close, but it must not meet a handle that is half closed, and the last user must leave
// nothing open.
TEST_F(MirrorOperations, CloseRacingWritesNeverFreesAHandleInUse)
{
    for (int round = 0; round < 20; ++round) {
        std::uint64_t const handle = create("/mirror-volume/race", 0, MIRROR_CREATE);
        // Offset all ones appends, so the writers do not overwrite each other and the file grows
        // by 4096 for each write that is carried out.
        std::string const message = mirrorMessage(mirrorWrite(1, 1, ~0ull, std::string(4096, 'r')), handle);
        std::atomic<int> failures{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> writers;
        for (int i = 0; i < 4; ++i) {
            writers.emplace_back([&] {
                // Spins until all writers exist, so that their writes start close together with
                // the close below.
                while (!go) {
                }
                for (int n = 0; n < 20; ++n) {
                    std::vector<std::uint8_t> output;
                    QfMirrorMessage(nullptr, bytesOf(message), output);
                    std::uint32_t const status = replyStatus(std::string(output.begin(), output.end()));
                    // The two statuses a write may see: success before the close takes the handle
                    // off the list, and invalid parameter after it.
                    if (status != STATUS_SUCCESS && status != STATUS_INVALID_PARAMETER)
                        ++failures;
                }
            });
        }
        go = true;
        // The close must report success even with writes under way.
        EXPECT_EQ(close(handle), STATUS_SUCCESS);
        // The joins come before the checks: a write in flight may still hold the file, and the
        // threads refer to locals of this round.
        for (std::thread& writer : writers)
            writer.join();
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(QfMirrorOpenHandleCount(), 0u);
        struct stat status {};
        ASSERT_EQ(stat((msBacking + "/race").c_str(), &status), 0);
        // Up to 80 writes may have landed, so the size varies between 0 and 327680. A remainder
        // would mean that a write was cut short or lost part of its data.
        EXPECT_EQ(status.st_size % 4096, 0);
    }
}

// Stops the mirror with a delete-on-close file still open. The stop must do the full work of a
// close, including the delete, and later messages must still get a proper reply.
TEST_F(MirrorOperations, StopFailsNewWorkAndClosesEveryHandle)
{
    std::uint64_t const handle = create("/mirror-volume/late", 0, MIRROR_CREATE, 0x1000);
    EXPECT_EQ(QfMirrorOpenHandleCount(), 1u);
    QfMirrorStop();
    EXPECT_EQ(QfMirrorOpenHandleCount(), 0u);
    EXPECT_FALSE(exists(msBacking + "/late"));
    std::string const reply =
        send(mirrorCreate(1, 1, "/mirror-volume/after", 0, MIRROR_CREATE), QF_MIRROR_NO_HANDLE);
    // A create after the stop is told that it was cancelled, while a write with the old handle
    // below is simply unknown, because its handle has left the list.
    EXPECT_EQ(replyStatus(reply), QF_MIRROR_STATUS_CANCELLED);
    EXPECT_EQ(replyHandle(reply), QF_MIRROR_NO_HANDLE);
    EXPECT_FALSE(exists(msBacking + "/after"));
    EXPECT_EQ(replyStatus(send(mirrorWrite(1, 1, 0, "x"), handle)), STATUS_INVALID_PARAMETER);
}

// ---- A mirror client over the real socket -----------------------------------

namespace {

// Rules that capture every change, with data, under every mount point.
std::string everyChange()
{
    // One rule for each operation, numbered from [1] to [11]. The paths are not limited, so a
    // change under the target's mount would be captured too if it went through that mount.
    std::string text = "$4\n";
    int rule = 1;
    for (char const* operation : {"open", "create", "close", "write", "rename", "link", "unlink", "mkdir", "truncate",
                                  "setattr", "setea"}) {
        text += "[" + std::to_string(rule++) + "]\naction=log_changed_and_data\npath=*/\noperation=" + operation +
                "\n";
    }
    return text;
}

// The arguments go into the XML as they are, without escaping, so letter and paths must not
// contain characters such as & or <.
std::string volumeItem(char const* letter, std::string const& mount, std::string const& backing)
{
    return std::string(" <item name=\"Volume\" argtype=\"list\">\n") +
           "  <item name=\"Letter\" argtype=\"single\"><value type=\"string\">" + letter + "</value></item>\n" +
           "  <item name=\"MountPoint\" argtype=\"single\"><value type=\"string\">" + mount + "</value></item>\n" +
           "  <item name=\"BackingDirectory\" argtype=\"single\"><value type=\"string\">" + backing +
           "</value></item>\n" +
           "  <item name=\"Snapshot\" argtype=\"single\"><value type=\"string\">none</value></item>\n </item>\n";
}

// Lists the paths that end in ".log", in the order readdir gives them, which is not sorted. A
// directory that cannot be opened gives an empty list, and the caller's count then fails.
std::vector<std::string> journalFiles(std::string const& directory)
{
    std::vector<std::string> files;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr)
        return files;
    while (dirent* entry = readdir(listing)) {
        std::string const name = entry->d_name;
        // The size test guards the subtraction below it and also leaves out a file called just
        // ".log".
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
            files.push_back(directory + "/" + name);
    }
    closedir(listing);
    return files;
}

} // namespace

// Runs the whole path: client, socket, daemon, backing directory, journal. The mirror's work must
// reach the target's backing directory and leave no record, while one ordinary write through the
// other volume's mount must be recorded, which proves that capturing was on.
TEST(MirrorPort, ClientBuildsTargetInASecondVolumeAndNothingIsCaptured)
{
    if (!captureDaemonPossible())
        GTEST_SKIP() << "mounting needs root and /dev/fuse";
    QTemporaryDir directory;
    // QTemporaryDir makes its directory for the owner alone; this lets other accounts pass through
    // to the mounts inside it.
    chmod(directory.path().toUtf8().constData(), 0755);
    CaptureDaemon daemon(directory.path().toStdString());
    std::string const root = daemon.root();
    std::string const target = root + "/target";
    std::string const targetData = root + "/targetdata";
    mkdir(target.c_str(), 0755);
    mkdir(targetData.c_str(), 0755);
    // The source volume has its tree as both mount point and backing directory. The target volume
    // keeps them apart, so the test can look at the backing side without going through the mount.
    writeAll(daemon.home() + "/db/config/volumes.cfg", "<quarnxmllist>\n" + volumeItem("D", daemon.tree(), daemon.tree()) +
                                                           volumeItem("E", target, targetData) + "</quarnxmllist>\n");
    writeAll(daemon.home() + "/filter/rules", everyChange());
    // Volumes, rules and control settings are all written before the start, so that the daemon
    // finds them when it comes up.
    daemon.setControl("DebugLevel=NONE\nDebugToFile=FALSE\n");
    std::string failure;
    ASSERT_TRUE(daemon.start(failure)) << failure;
    ASSERT_EQ(captureMountsAt(target), 1);

    PortClient mirror;
    ASSERT_EQ(mirror.connect(daemon.portPath("QFilterMirror")), 0);
    // One request, one reply. It uses EXPECT because gtest's ASSERT macros need a function that
    // returns void; after a failed receive the caller's own checks on the reply must catch it.
    auto const call = [&mirror](std::string const& message) {
        std::string reply;
        EXPECT_TRUE(mirror.send(message));
        EXPECT_EQ(mirror.receive(reply, 30000), PortClient::eReceived);
        EXPECT_EQ(reply.size(), QF_MIRROR_REPLY_SIZE);
        return reply;
    };

    // A directory, then a file in it: WIN CREATE, WRITE, WIN SETATTR, CLOSE.
    std::string const folder = target + "/copies";
    std::string reply = call(mirrorMessage(mirrorCreate(1, 1, folder.c_str(), 0, MIRROR_CREATE, MIRROR_DIRECTORY),
                                           QF_MIRROR_NO_HANDLE));
    ASSERT_EQ(replyStatus(reply), STATUS_SUCCESS);
    EXPECT_EQ(replyStatus(call(mirrorMessage(mirrorRecord(ePacketClose, 2, 1), replyHandle(reply)))), STATUS_SUCCESS);

    std::string const file = folder + "/copy.bin";
    reply = call(mirrorMessage(mirrorCreate(3, 2, file.c_str(), 0, MIRROR_CREATE), QF_MIRROR_NO_HANDLE));
    ASSERT_EQ(replyStatus(reply), STATUS_SUCCESS);
    std::uint64_t const handle = replyHandle(reply);
    ASSERT_NE(handle, QF_MIRROR_NO_HANDLE);
    // More than 64 KiB in a single message, so a 16-bit length anywhere on the way would show.
    std::string const first(70000, 'a');
    std::string const second = "tail";
    reply = call(mirrorMessage(mirrorWrite(4, 2, 0, first), handle));
    EXPECT_EQ(replyStatus(reply), STATUS_SUCCESS);
    EXPECT_EQ(replyHandle(reply), handle);
    // Continues at offset 70000, right where the first block ended.
    EXPECT_EQ(replyStatus(call(mirrorMessage(mirrorWrite(5, 2, first.size(), second), handle))), STATUS_SUCCESS);
    EXPECT_EQ(replyStatus(call(mirrorMessage(mirrorSetTimes(6, 2, 1100000000, 1300000000, 0x18), handle))),
              STATUS_SUCCESS);
    reply = call(mirrorMessage(mirrorRecord(ePacketClose, 7, 2), handle));
    EXPECT_EQ(replyStatus(reply), STATUS_SUCCESS);
    EXPECT_EQ(replyHandle(reply), QF_MIRROR_NO_HANDLE);

    // Refused, each with a status: "..", a link leading out, a short
    // message, an unknown handle.
    ASSERT_EQ(symlink(daemon.tree().c_str(), (targetData + "/out").c_str()), 0);
    std::string const climbing = target + "/../tree/escaped";
    std::string const linked = target + "/out/escaped";
    EXPECT_EQ(replyStatus(call(mirrorMessage(mirrorCreate(8, 3, climbing.c_str(), 0, MIRROR_CREATE), 0))),
              QF_MIRROR_STATUS_OUTSIDE);
    EXPECT_EQ(replyStatus(call(mirrorMessage(mirrorCreate(9, 3, linked.c_str(), 0, MIRROR_CREATE), 0))),
              QF_MIRROR_STATUS_OUTSIDE);
    EXPECT_EQ(replyStatus(call(std::string(12, '\0'))), STATUS_ACCESS_VIOLATION);
    // This handle was closed above, so over the socket too an old value has to be refused.
    EXPECT_EQ(replyStatus(call(mirrorMessage(mirrorWrite(10, 2, 0, "x"), handle))), STATUS_INVALID_PARAMETER);
    mirror.close();

    // One change through the source volume's mount, which is captured.
    writeAll(daemon.tree() + "/seen.txt", "seen");
    // The daemon has to end before the journal and the backing directory are read; after that
    // nothing adds to them.
    ASSERT_EQ(daemon.stop(SIGTERM), 0);

    EXPECT_EQ(readAll(targetData + "/copies/copy.bin"), first + second);
    struct stat status {};
    ASSERT_EQ(stat((targetData + "/copies/copy.bin").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 1300000000);
    EXPECT_FALSE(exists(daemon.tree() + "/escaped"));

    std::vector<std::string> const journals = journalFiles(daemon.home() + "/filter/log");
    ASSERT_EQ(journals.size(), 1u);
    Journal const journal = readJournal(journals[0]);
    EXPECT_TRUE(journal.mbWhole);
    int writes = 0;
    bool sawSource = false;
    for (JournalRecord const& record : journal.mtRecords) {
        // rfind with position 0 matches at the start of the path alone, so npos means that the
        // record does not lie under the target.
        EXPECT_EQ(record.msPath.rfind(target, 0), std::string::npos) << record.msPath;
        if (record.muiType == ePacketWrite) {
            ++writes;
            EXPECT_EQ(record.msData, "seen");
        }
        sawSource = sawSource || record.msPath == daemon.tree() + "/seen.txt";
    }
    // Exactly one write record, with the data "seen". The two mirror writes would have raised the
    // count and failed the data check as well.
    EXPECT_EQ(writes, 1);
    EXPECT_TRUE(sawSource);
}
