#include "filterdriver/fuse/qfcreate.h"

#include "filterdriver/fuse/qffile.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qfmatch.h"
#include "filterdriver/fuse/tests/qftesthelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fcntl.h>

namespace {

std::shared_ptr<QfRuleSet> ruleSet(std::string const& text)
{
    auto set = std::make_shared<QfRuleSet>();
    std::uint32_t version = 0;
    EXPECT_TRUE(QfRuleInterpret(text, eQfCaseSensitive, {"/vol"}, set->mtCaseSensitive, version));
    set->muiVersion = version;
    return set;
}

// A context for a request on name, its rules computed with set (without
// looking at any file).
QfContextPtr contextFor(QfCallbackData const& data, std::string const& name, QfRuleSet const& set)
{
    QfContextPtr context;
    EXPECT_EQ(QFilterAllocateStreamContext(&data, context), STATUS_SUCCESS);
    auto parsed = std::make_shared<QfParsedName>();
    EXPECT_EQ(QfParseName(name, true, *parsed), STATUS_SUCCESS);
    context->mpoGuardedName = parsed;
    context->msProcessName = "tester";
    context->mtUserSids = QfUserSid(1000);
    context->mtGroupSids = QfGroupSid(1000);
    if ((context->muiCreateOptions & QF_FILE_DIRECTORY_FILE) != 0)
        context->setFlags(eQfContextDirectory);
    EXPECT_EQ(QfGetRulesForPath(*context, &set, *parsed, 0, context->mtUserSids, context->mtGroupSids,
                                context->msProcessName),
              STATUS_SUCCESS);
    return context;
}

} // namespace

TEST(QfCreate, DispositionsOfOpenFlags)
{
    struct {
        int flags;
        QfDispositionE disposition;
    } const cases[] = {
        {O_RDONLY, eQfOpenExisting},
        {O_WRONLY | O_CREAT | O_EXCL, eQfCreateNew},
        {O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, eQfCreateNew},
        {O_WRONLY | O_CREAT, eQfOpenIf},
        {O_WRONLY | O_CREAT | O_TRUNC, eQfOverwriteIf},
        {O_WRONLY | O_TRUNC, eQfOverwrite},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(QfDispositionOfFlags(c.flags), c.disposition) << c.flags;
        EXPECT_EQ(QfDispositionOfFlags(QfFlagsOfDisposition(c.disposition, O_WRONLY | O_APPEND)), c.disposition);
        EXPECT_EQ(QfFlagsOfDisposition(c.disposition, c.flags) & O_ACCMODE, c.flags & O_ACCMODE);
    }
    EXPECT_TRUE(QfDispositionMayCreate(eQfOpenIf));
    EXPECT_TRUE(QfDispositionMayCreate(eQfSupersede));
    EXPECT_FALSE(QfDispositionMayCreate(eQfOverwrite));
}

TEST(QfCreate, RulesRefuseOrRewriteOpens)
{
    auto const set = ruleSet("$1\n"
                             "[1]\naction=block_operation\noperation=create\npath=/vol/nocreate/\n"
                             "[2]\naction=block_operation\noperation=truncate\npath=/vol/notrunc/\n"
                             "[3]\naction=block_operation\noperation=write\npath=/vol/nowrite/\n"
                             "[4]\naction=block_operation\npath=/vol/noopen/\n"
                             "[5]\naction=block_operation\noperation=mkdir\npath=/vol/nodirs/\n"
                             "[6]\naction=log_changed\noperation=write\npath=/vol/\n");
    struct {
        char const* path;
        QfRequestE request;
        int flags;
        bool blocked;
        int rewritten;
        std::uint32_t contextFlags;
    } const cases[] = {
        {"/vol/nocreate/f", eQfRequestCreate, O_WRONLY | O_CREAT | O_EXCL, true, 0, eQfContextCreateBlocked},
        {"/vol/nocreate/f", eQfRequestCreate, O_WRONLY | O_CREAT, false, O_WRONLY, eQfContextCreateBlocked},
        {"/vol/nocreate/f", eQfRequestCreate, O_WRONLY | O_CREAT | O_TRUNC, false, O_WRONLY | O_TRUNC,
         eQfContextCreateBlocked},
        {"/vol/nocreate/f", eQfRequestOpen, O_RDWR, false, O_RDWR, 0},
        {"/vol/nocreate/d", eQfRequestMkdir, 0, false, 0, 0},
        {"/vol/notrunc/f", eQfRequestCreate, O_WRONLY | O_CREAT | O_TRUNC, false, O_WRONLY | O_CREAT | O_EXCL,
         eQfContextTruncateBlocked},
        {"/vol/notrunc/f", eQfRequestCreate, O_WRONLY | O_CREAT, false, O_WRONLY | O_CREAT, eQfContextTruncateBlocked},
        {"/vol/notrunc/f", eQfRequestOpen, O_WRONLY | O_TRUNC, true, 0, eQfContextTruncateBlocked},
        {"/vol/notrunc/f", eQfRequestOpen, O_WRONLY, false, O_WRONLY, 0},
        {"/vol/nowrite/f", eQfRequestOpen, O_RDONLY, false, O_RDONLY, 0},
        {"/vol/nowrite/f", eQfRequestOpen, O_WRONLY, true, 0, 0},
        {"/vol/nowrite/f", eQfRequestOpen, O_RDWR, true, 0, 0},
        {"/vol/nowrite/f", eQfRequestOpen, O_WRONLY | O_APPEND, true, 0, 0},
        {"/vol/nowrite/f", eQfRequestCreate, O_RDONLY | O_CREAT, false, O_RDONLY | O_CREAT, 0},
        {"/vol/noopen/f", eQfRequestOpen, O_RDONLY, true, 0, 0},
        {"/vol/noopen/d", eQfRequestOpendir, O_RDONLY, true, 0, 0},
        {"/vol/nodirs/d", eQfRequestMkdir, 0, true, 0, eQfContextCreateBlocked},
        {"/vol/plain/f", eQfRequestCreate, O_RDWR | O_CREAT | O_TRUNC, false, O_RDWR | O_CREAT | O_TRUNC, 0},
    };
    TraceCapture trace(QF_INFORM);
    for (auto const& c : cases) {
        QfCallbackData data;
        data.meRequest = c.request;
        data.miFlags = c.flags;
        QfContextPtr const context = contextFor(data, c.path, *set);
        EXPECT_EQ(QfCreateBlocked(*context, data), c.blocked) << c.path << " " << c.flags;
        if (!c.blocked) {
            EXPECT_EQ(data.miFlags, c.rewritten) << c.path << " " << c.flags;
            EXPECT_EQ(data.mbDirty, c.rewritten != c.flags) << c.path << " " << c.flags;
        }
        EXPECT_EQ(context->muiFlags & (eQfContextCreateBlocked | eQfContextTruncateBlocked), c.contextFlags)
            << c.path << " " << c.flags;
    }
    EXPECT_TRUE(trace.saw("Create blocked for 'tester'"));
    EXPECT_TRUE(trace.saw("Create(overwrite) blocked for 'tester'"));
    EXPECT_TRUE(trace.saw("Open blocked on '/vol/nowrite/f'. Requested access 0x2, permitted 0x0"));
    EXPECT_TRUE(trace.saw("Open blocked for 'tester'"));
    EXPECT_TRUE(trace.saw("Open blocked '/vol/nodirs/d'"));
}

TEST(QfCreate, ABlockedCreationThatFindsNothingIsARefusal)
{
    auto const set = ruleSet("$1\n[1]\naction=block_operation\noperation=create\npath=/vol/\n"
                             "[2]\naction=block_operation\noperation=truncate\npath=/vol/t/\n");
    QfCallbackData data;
    data.meRequest = eQfRequestCreate;
    data.miFlags = O_WRONLY | O_CREAT;
    QfContextPtr context = contextFor(data, "/vol/f", *set);
    ASSERT_FALSE(QfCreateBlocked(*context, data));
    data.miError = ENOENT;
    data.muiInformation = eQfFileDoesNotExist;
    QFilterPostCreateCB(data, context, 0);
    EXPECT_EQ(data.miError, EACCES);

    data = QfCallbackData();
    data.meRequest = eQfRequestCreate;
    data.miFlags = O_WRONLY | O_CREAT | O_TRUNC;
    context = contextFor(data, "/vol/t/f", *set);
    // Without creating, only an overwrite is left, which is refused too.
    EXPECT_TRUE(QfCreateBlocked(*context, data));

    auto const truncateOnly = ruleSet("$1\n[2]\naction=block_operation\noperation=truncate\npath=/vol/t/\n");
    data = QfCallbackData();
    data.meRequest = eQfRequestCreate;
    data.miFlags = O_WRONLY | O_CREAT | O_TRUNC;
    context = contextFor(data, "/vol/t/f", *truncateOnly);
    ASSERT_FALSE(QfCreateBlocked(*context, data));
    data.miError = EEXIST;
    data.muiInformation = eQfFileExists;
    QFilterPostCreateCB(data, context, 0);
    EXPECT_EQ(data.miError, EACCES);
    // A creation that worked stays as it is and keeps its create code.
    data.miError = 0;
    data.muiInformation = eQfFileCreated;
    QFilterPostCreateCB(data, context, 0);
    EXPECT_EQ(data.miError, 0);
    EXPECT_EQ(context->muiOpenCode.load(), eQfOpCreate);
}

TEST(QfCreate, ACreateWaitsForTheDeleteOfItsName)
{
    auto const set = ruleSet("$1\n[1]\naction=log_changed\noperation=unlink\npath=/vol/\n"
                             "[2]\naction=log_changed\noperation=create\npath=/vol/\n");
    QfCallbackData deleting;
    deleting.meRequest = eQfRequestUnlink;
    QfContextPtr deleter = contextFor(deleting, "/vol/x", *set);
    EXPECT_TRUE(QfRegisterDeleteInProgress(*deleter));
    EXPECT_FALSE(QfRegisterDeleteInProgress(*deleter));

    QfCallbackData creating;
    creating.meRequest = eQfRequestCreate;
    creating.miFlags = O_WRONLY | O_CREAT;
    QfContextPtr const creator = contextFor(creating, "/vol/x", *set);
    ASSERT_FALSE(QfCreateBlocked(*creator, creating));
    QfCallbackData other = creating;
    QfContextPtr const unrelated = contextFor(other, "/vol/y", *set);
    ASSERT_FALSE(QfCreateBlocked(*unrelated, other));
    EXPECT_FALSE(QfNeedToDelayFileCreate(*unrelated));
    ASSERT_TRUE(QfNeedToDelayFileCreate(*creator));

    auto const start = std::chrono::steady_clock::now();
    std::thread waiter([&creator] { QfGWPauseCreatePreOpCB(*creator); });
    // The waiter is on the deleter's list once the wait began; the
    // deleter's end wakes it.
    while (true) {
        std::lock_guard<std::mutex> lock(gQfDriverGlobals.moDeleteLock);
        if (creator->mpoWaitNode != nullptr)
            break;
    }
    deleter.reset();
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(creator->mpoWaitNode, nullptr);
    EXPECT_FALSE(QfNeedToDelayFileCreate(*creator));
}
