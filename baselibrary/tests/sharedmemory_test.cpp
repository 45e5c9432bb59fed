#include "baselibrary/sharedmemory.h"
#include "baselibrary/xmllist.h"
#include "platform/protectionapi.h"
#include "platform/sharedmemoryapi.h"

#include <QList>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>
#include <unistd.h>

using Quarn::SharedMemory;
using Quarn::SharedMemoryId;
using Quarn::SharedMemoryProvider;
using Quarn::SharedMemoryUser;
using Quarn::XmlList;

namespace {

XmlList wrap(XmlList const& inner)
{
    XmlList outer;
    outer.set(QStringLiteral("Id"), inner, XmlList::eSetModify);
    return outer;
}

// A name is prefix, "_", counter, "_", random part.
unsigned counterOf(SharedMemoryId const& id)
{
    return id.id().section(QLatin1Char('_'), -2, -2).toUInt();
}

QString randomPartOf(SharedMemoryId const& id)
{
    return id.id().section(QLatin1Char('_'), -1);
}

// The random source the collision tests replay: each call gives the next
// number of gtNumbers.
std::vector<std::uint64_t> gtNumbers;
std::size_t guiNextNumber = 0;

std::uint64_t replayedNumber()
{
    return guiNextNumber < gtNumbers.size() ? gtNumbers[guiNextNumber++] : 0xfeedu + guiNextNumber++;
}

// Replays numbers as the random source while it lives.
class ReplayedRandom {
public:
    explicit ReplayedRandom(std::vector<std::uint64_t> numbers)
    {
        gtNumbers = std::move(numbers);
        guiNextNumber = 0;
        Quarn::Platform::setRandomSource(&replayedNumber);
    }
    ~ReplayedRandom() { Quarn::Platform::setRandomSource(nullptr); }
};

} // namespace

TEST(SharedMemoryIdTest, NewIdCoversTheWholeSegment)
{
    SharedMemoryId const id(QStringLiteral("segment"), 4096);
    EXPECT_TRUE(static_cast<bool>(id));
    EXPECT_EQ(id.id(), QStringLiteral("segment"));
    EXPECT_EQ(id.size(), 4096u);
    EXPECT_EQ(id.windowOffset(), 0u);
    EXPECT_EQ(id.windowSize(), 4096u);
    EXPECT_FALSE(static_cast<bool>(SharedMemoryId()));
    EXPECT_FALSE(static_cast<bool>(SharedMemoryId(QStringLiteral("segment"), 0)));
    EXPECT_FALSE(static_cast<bool>(SharedMemoryId(QString(), 10)));
}

TEST(SharedMemoryIdTest, SetWindowChecksTheSegmentBounds)
{
    struct Case {
        unsigned size, offset, length;
        bool fits;
    } const cases[] = {
        {100, 0, 100, true}, {100, 100, 0, false}, {25, 10, 20, false},
        {100, 99, 1, true},  {100, 50, 0, true},   {100, 1, 0xFFFFFFFFu, false},
    };
    for (Case const& c : cases) {
        SharedMemoryId id(QStringLiteral("s"), c.size);
        EXPECT_EQ(id.setWindow(c.offset, c.length), c.fits) << c.size << " " << c.offset << " " << c.length;
        EXPECT_EQ(id.windowOffset(), c.fits ? c.offset : 0u);
        EXPECT_EQ(id.windowSize(), c.fits ? c.length : c.size);
    }
}

TEST(SharedMemoryIdTest, CopiesDoNotSeeEachOthersWindow)
{
    SharedMemoryId first(QStringLiteral("s"), 16384);
    SharedMemoryId const copy = first;
    ASSERT_TRUE(first.setWindow(8192, 8192));
    EXPECT_EQ(copy.windowOffset(), 0u);
    EXPECT_EQ(copy.windowSize(), 16384u);
}

TEST(SharedMemoryIdTest, ListFormWritesTheWindowOnlyWhenItIsNotTheWholeSegment)
{
    SharedMemoryId id(QStringLiteral("Quarn_Shared_Memory_Buffer_for_42_0"), 16384);
    XmlList whole = id.toXml();
    QString text;
    EXPECT_TRUE(whole.get(text, QStringLiteral("QuarnObjectName")));
    EXPECT_EQ(text, QStringLiteral("SharedMemoryId"));
    unsigned value = 0;
    EXPECT_TRUE(whole.get(value, QStringLiteral("Size")));
    EXPECT_EQ(value, 16384u);
    EXPECT_TRUE(whole.get(text, QStringLiteral("Id")));
    EXPECT_EQ(text, id.id());
    EXPECT_FALSE(whole.get(value, QStringLiteral("WindowOffset")));
    EXPECT_FALSE(whole.get(value, QStringLiteral("WindowSize")));

    ASSERT_TRUE(id.setWindow(8192, 8192));
    XmlList const window = id.toXml();
    EXPECT_TRUE(window.get(value, QStringLiteral("WindowOffset")));
    EXPECT_EQ(value, 8192u);
    EXPECT_TRUE(window.get(value, QStringLiteral("WindowSize")));
    EXPECT_EQ(value, 8192u);

    SharedMemoryId const back(wrap(window), QStringLiteral("Id"));
    EXPECT_EQ(back.id(), id.id());
    EXPECT_EQ(back.size(), 16384u);
    EXPECT_EQ(back.windowOffset(), 8192u);
    EXPECT_EQ(back.windowSize(), 8192u);

    EXPECT_TRUE(SharedMemoryId().toXml().first().isNull());
}

TEST(SharedMemoryIdTest, ReaderRefusesMalformedLists)
{
    SharedMemoryId const good(QStringLiteral("segment"), 100);
    XmlList wrongName = good.toXml();
    wrongName.set(QStringLiteral("QuarnObjectName"), QStringLiteral("MsgAddress"), XmlList::eSetModify);
    XmlList zeroSize = good.toXml();
    zeroSize.set(QStringLiteral("Size"), 0u, XmlList::eSetModify);
    XmlList emptyName = good.toXml();
    emptyName.set(QStringLiteral("Id"), QString(), XmlList::eSetModify);
    XmlList noName = good.toXml();
    noName.remove(QStringLiteral("Id"));
    XmlList badWindow = good.toXml();
    badWindow.set(QStringLiteral("WindowOffset"), 90u, XmlList::eSetModify);
    badWindow.set(QStringLiteral("WindowSize"), 20u, XmlList::eSetModify);
    XmlList offsetAtEnd = good.toXml();
    offsetAtEnd.set(QStringLiteral("WindowOffset"), 100u, XmlList::eSetModify);
    offsetAtEnd.set(QStringLiteral("WindowSize"), 0u, XmlList::eSetModify);

    for (XmlList const& list : {wrongName, zeroSize, emptyName, noName, badWindow, offsetAtEnd})
        EXPECT_FALSE(static_cast<bool>(SharedMemoryId(wrap(list), QStringLiteral("Id"))));
    EXPECT_FALSE(static_cast<bool>(SharedMemoryId(wrap(good.toXml()), QStringLiteral("Other"))));
    EXPECT_TRUE(static_cast<bool>(SharedMemoryId(wrap(good.toXml()), QStringLiteral("Id"))));
}

TEST(SharedMemoryProviderTest, NamesCarryTheProcessIdACounterAndARandomPart)
{
    SharedMemoryProvider first(4096);
    SharedMemoryProvider second(4096);
    ASSERT_TRUE(static_cast<bool>(first));
    ASSERT_TRUE(static_cast<bool>(second));
    QString const name = first.id().id();
    QString const head = Quarn::Platform::sharedMemoryPrefix() + QString::number(getpid()) + QLatin1Char('_');
    EXPECT_TRUE(name.startsWith(head)) << name.toStdString();
    EXPECT_FALSE(name.contains(QLatin1Char(' ')));
    EXPECT_FALSE(name.contains(QLatin1Char('\\')));
    EXPECT_FALSE(name.contains(QLatin1Char('/')));
    EXPECT_EQ(counterOf(second.id()), counterOf(first.id()) + 1);
    for (SharedMemoryProvider const* provider : {&first, &second}) {
        QString const random = randomPartOf(provider->id());
        EXPECT_EQ(random.size(), 16) << provider->id().id().toStdString();
        bool hex = false;
        random.toULongLong(&hex, 16);
        EXPECT_TRUE(hex) << random.toStdString();
    }
    EXPECT_NE(randomPartOf(first.id()), randomPartOf(second.id()));

    // A name given after the first segment changes nothing.
    EXPECT_TRUE(SharedMemoryProvider::initialize(QStringLiteral("Other Name")));
    SharedMemoryProvider third(4096);
    ASSERT_TRUE(static_cast<bool>(third));
    EXPECT_TRUE(third.id().id().startsWith(head)) << third.id().id().toStdString();
}

TEST(SharedMemoryProviderTest, NamesOthersMadeBeforehandAreLeftAlone)
{
    SharedMemoryProvider probe(64);
    ASSERT_TRUE(static_cast<bool>(probe));
    QString const head = probe.id().id().section(QLatin1Char('_'), 0, -3) + QLatin1Char('_');
    unsigned const next = counterOf(probe.id()) + 1;

    // The names without a random part that the next segments would once have
    // had, and the first name the random source is about to give.
    QStringList squatted;
    for (unsigned counter = next; counter < next + 4; ++counter)
        squatted << head + QString::number(counter);
    squatted << head + QString::number(next) + QStringLiteral("_0000000000000011");
    QList<int> handles;
    for (QString const& name : squatted) {
        int handle = -1;
        unsigned error = 0;
        ASSERT_EQ(Quarn::Platform::createSharedMemory(name, 64, 0600, handle, error), Quarn::Platform::eSharedMemoryCreated)
            << name.toStdString();
        handles << handle;
    }
    {
        ReplayedRandom const random({0x11, 0x11, 0x22});
        SharedMemoryProvider provider(64);
        ASSERT_TRUE(static_cast<bool>(provider));
        EXPECT_EQ(provider.id().id(), head + QString::number(next) + QStringLiteral("_0000000000000022"));
        EXPECT_EQ(guiNextNumber, 3u);
    }
    // The taken segment was never opened, let alone written.
    unsigned error = 0;
    int const handle = Quarn::Platform::openSharedMemory(squatted.last(), 64, error);
    ASSERT_GE(handle, 0);
    unsigned char* const bytes = Quarn::Platform::mapSharedMemory(handle, 64, error);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::count(bytes, bytes + 64, 0), 64);
    Quarn::Platform::unmapSharedMemory(bytes, 64);
    Quarn::Platform::closeSharedMemory(handle);
    for (int i = 0; i < squatted.size(); ++i)
        Quarn::Platform::releaseSharedMemory(squatted[i], handles[i]);
}

TEST(SharedMemoryProviderTest, ReleaseDropsTheSegment)
{
    SharedMemoryProvider provider(1024);
    ASSERT_TRUE(static_cast<bool>(provider));
    SharedMemoryId const id = provider.id();
    SharedMemoryProvider copy = provider;
    copy.release();
    EXPECT_FALSE(static_cast<bool>(provider));
    EXPECT_FALSE(static_cast<bool>(provider.id()));
    EXPECT_FALSE(static_cast<bool>(SharedMemoryUser(id)));
}

TEST(SharedMemoryProviderTest, GivesUpWhenEveryNameIsTaken)
{
    SharedMemoryProvider probe(64);
    ASSERT_TRUE(static_cast<bool>(probe));
    QString const head = probe.id().id().section(QLatin1Char('_'), 0, -3) + QLatin1Char('_');
    QString const taken = head + QString::number(counterOf(probe.id()) + 1) + QStringLiteral("_0000000000000033");
    int handle = -1;
    unsigned error = 0;
    ASSERT_EQ(Quarn::Platform::createSharedMemory(taken, 64, 0600, handle, error), Quarn::Platform::eSharedMemoryCreated);
    {
        ReplayedRandom const random(std::vector<std::uint64_t>(64, 0x33));
        SharedMemoryProvider clash(64);
        EXPECT_FALSE(static_cast<bool>(clash));
        EXPECT_EQ(guiNextNumber, 16u);
    }
    SharedMemoryProvider later(64); // the counter moved on
    EXPECT_TRUE(static_cast<bool>(later));
    Quarn::Platform::releaseSharedMemory(taken, handle);
}

TEST(SharedMemoryUserTest, UsersOfOneSegmentShareOneView)
{
    SharedMemoryProvider provider(16384);
    ASSERT_TRUE(static_cast<bool>(provider));
    SharedMemoryId low = provider.id();
    SharedMemoryId high = provider.id();
    ASSERT_TRUE(low.setWindow(0, 8192));
    ASSERT_TRUE(high.setWindow(8192, 8192));
    SharedMemoryUser const lowUser(low);
    SharedMemoryUser const highUser(high);
    ASSERT_TRUE(static_cast<bool>(lowUser));
    ASSERT_TRUE(static_cast<bool>(highUser));
    EXPECT_EQ(lowUser.size(), 8192u);
    EXPECT_EQ(highUser.address() - lowUser.address(), 8192);
    std::memcpy(highUser.address(), "window", 6);
    SharedMemoryUser const whole(provider.id());
    EXPECT_EQ(std::memcmp(whole.address() + 8192, "window", 6), 0);
    EXPECT_EQ(whole.address(), lowUser.address());
}

TEST(SharedMemoryUserTest, SegmentOutlivesItsProviderForMappedUsers)
{
    SharedMemoryUser user;
    EXPECT_FALSE(static_cast<bool>(user));
    {
        SharedMemoryProvider provider(4096);
        ASSERT_TRUE(static_cast<bool>(provider));
        user = SharedMemoryUser(provider.id());
        ASSERT_TRUE(static_cast<bool>(user));
    }
    user.address()[4095] = 7;
    EXPECT_EQ(user.address()[4095], 7);
}

TEST(SharedMemoryUserTest, UnknownOrTooSmallSegmentsAreNotAttached)
{
    EXPECT_FALSE(static_cast<bool>(SharedMemoryUser(SharedMemoryId(QStringLiteral("Quarn_no_such_segment"), 4096))));
    EXPECT_FALSE(static_cast<bool>(SharedMemoryUser(SharedMemoryId())));
    // An id that claims more bytes than the segment holds must not map past its end.
    SharedMemoryProvider provider(4096);
    ASSERT_TRUE(static_cast<bool>(provider));
    EXPECT_FALSE(static_cast<bool>(SharedMemoryUser(SharedMemoryId(provider.id().id(), 1 << 20))));
}

TEST(SharedMemoryUserTest, LockedViewIsSharedAndUnlockedOnRelease)
{
    SharedMemoryProvider provider(8192);
    ASSERT_TRUE(static_cast<bool>(provider));
    std::shared_ptr<SharedMemory> locked = SharedMemory::attach(provider.id(), true);
    ASSERT_TRUE(locked->isMapped());
    SharedMemoryUser const user(provider.id());
    EXPECT_EQ(user.address(), locked->base());
    locked.reset();
    EXPECT_TRUE(static_cast<bool>(user));
    user.address()[0] = 1;
}

TEST(SharedMemoryUserTest, AnotherProcessSeesTheBytes)
{
    SharedMemoryProvider provider(4096);
    ASSERT_TRUE(static_cast<bool>(provider));
    SharedMemoryId const id = provider.id();
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            SharedMemoryUser const child(id);
            if (!child)
                std::_Exit(2);
            std::memcpy(child.address(), "from the child", 15);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    SharedMemoryUser const user(id);
    ASSERT_TRUE(static_cast<bool>(user));
    EXPECT_STREQ(reinterpret_cast<char const*>(user.address()), "from the child");
}
