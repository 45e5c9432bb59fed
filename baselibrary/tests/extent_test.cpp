#include "baselibrary/buffer.h"
#include "baselibrary/extent.h"

#include <gtest/gtest.h>

#include <cstring>

using Quarn::Buffer;
using Quarn::Extent;

namespace {

QByteArray bytesOf(Extent const& e)
{
    return QByteArray(e.data(), static_cast<qsizetype>(e.size()));
}

} // namespace

TEST(Extent, CopyResetsCursorButBufferCopyKeepsIt)
{
    char bytes[10] = {};
    Extent e(bytes, 10);
    e.offset(4);
    Extent copy(e);
    EXPECT_EQ(copy.offset(), 0u);
    EXPECT_EQ(copy.available(), 10u);

    Buffer b(bytes, 10);
    b.offset(4);
    Buffer bcopy(b);
    EXPECT_EQ(bcopy.offset(), 4u);
    Buffer assigned;
    assigned = b;
    EXPECT_EQ(assigned.offset(), 4u);
}

TEST(Extent, PositionedPutMovesCursorPastTheByte)
{
    char bytes[10] = {};
    Extent e(bytes, 10);
    EXPECT_EQ(e.putAt(3, 'x'), 6u);
    EXPECT_EQ(bytes[3], 'x');
    EXPECT_EQ(e.offset(), 4u);
    // A zero-length positioned move still moves the cursor.
    e.putAt(7, "", 0);
    EXPECT_EQ(e.offset(), 7u);
}

TEST(Extent, ElementSizeCountsThroughTheTerminator)
{
    char withZero[] = {'a', 'b', 0, 'c', 'd'};
    Extent e(withZero, 5);
    EXPECT_EQ(e.elementSize(0), 3u);
    EXPECT_EQ(e.offset(), 0u);
    char noZero[] = {'a', 'b', 'c'};
    EXPECT_EQ(Extent(noZero, 3).elementSize(0), 0u);
    EXPECT_EQ(e.elementSize(3, 'd'), 2u);
    EXPECT_EQ(e.offset(), 3u);
}

TEST(Extent, TruncateKeepsTheCursorOffset)
{
    char bytes[20] = {};
    Extent e(bytes, 10);
    e.offset(4);
    EXPECT_EQ(e.truncate(15), 11u);
    EXPECT_EQ(e.offset(), 4u);
    EXPECT_EQ(e.truncate(15), 11u);
    EXPECT_EQ(e.truncate(6), 2u);
}

TEST(Extent, RemoveClosesTheGapAtTheCursor)
{
    char bytes[] = {'a', 'b', 'c', 'd', 'e', 'f'};
    Extent e(bytes, 6);
    e.offset(1);
    EXPECT_EQ(e.remove(2), 3u);
    EXPECT_EQ(e.size(), 4u);
    EXPECT_EQ(e.offset(), 1u);
    EXPECT_EQ(bytesOf(e), QByteArray("adef"));
}

TEST(Extent, HexDumps)
{
    unsigned char bytes[] = {0x00, 0xab, 0x10};
    Extent e(bytes, 3);
    EXPECT_EQ(e.hexDump(), QStringLiteral("00ab10"));
    e.offset(1);
    EXPECT_EQ(e.hexDumpAvailable(), QStringLiteral("ab10"));
    EXPECT_EQ(e.hexDumpToOffset(), QStringLiteral("00"));
    e.offset(3);
    EXPECT_TRUE(e.hexDumpAvailable().isEmpty());
}

TEST(Extent, HashIsTheLegacyByteArrayHash)
{
    EXPECT_EQ(Quarn::qHash(Extent()), 0u);
    // Worked by hand: h = (((0x61 << 4) + 0x62) << 4) + 0x63.
    EXPECT_EQ(Quarn::qHash(Extent("abc", 3)), 0x6783u);
    // Long enough for the top nibble to fold back in.
    QByteArray text("the quick brown fox");
    unsigned h = 0;
    for (char c : text) {
        h = (h << 4) + static_cast<unsigned char>(c);
        unsigned g = h & 0xf0000000u;
        if (g)
            h ^= g >> 23;
        h &= ~g;
    }
    EXPECT_EQ(Quarn::qHash(Extent(text)), h);
    EXPECT_EQ(h, 0x02875f68u);
}

TEST(Extent, PutAndGetAvailableMoveBothCursors)
{
    char src[] = "abcdef";
    char dst[4] = {};
    Extent from(src, 6);
    from.offset(1);
    Extent to(dst, 4);
    EXPECT_EQ(to.putAvailable(from), 0u);
    EXPECT_EQ(from.offset(), 5u);
    EXPECT_EQ(QByteArray(dst, 4), QByteArray("bcde"));

    char back[8] = {};
    Extent target(back, 8);
    Extent source(src, 6);
    EXPECT_EQ(source.getAvailable(target), 0u);
    EXPECT_EQ(target.available(), 2u);
}

TEST(Extent, EqualityIgnoresCursors)
{
    char a[] = "xyz";
    char b[] = "xyz";
    Extent ea(a, 3), eb(b, 3);
    ea.offset(2);
    EXPECT_TRUE(ea == eb);
    b[1] = 'q';
    EXPECT_TRUE(ea != eb);
    EXPECT_FALSE(Extent(a, 2) == Extent(a, 3));
}

TEST(Extent, SwapResetsBothCursors)
{
    char a[4] = {}, b[6] = {};
    Extent ea(a, 4), eb(b, 6);
    ea.offset(2);
    eb.offset(5);
    ea.swap(eb);
    EXPECT_EQ(ea.size(), 6u);
    EXPECT_EQ(ea.available(), 6u);
    EXPECT_EQ(eb.available(), 4u);
}

TEST(Buffer, AllocationRule)
{
    struct Case {
        unsigned n;
        unsigned capacity;
    } const cases[] = {{0, 8}, {7, 16}, {55, 64}, {62, 64}, {63, 65}, {100, 129}, {4094, 4097}, {4095, 4097},
                       {4096, 4097}, {5000, 8193}, {0x80000001u, 0xffffffffu}};
    for (Case const& c : cases)
        EXPECT_EQ(Buffer::allocate(c.n), c.capacity) << "n = " << c.n;
}

TEST(Buffer, ResizeAroundTheCursor)
{
    Buffer b(10);
    b.offset(8);
    EXPECT_EQ(b.size(5), 5u);
    EXPECT_EQ(b.available(), 0u);

    Buffer c(10);
    c.offset(8);
    c.size(20);
    EXPECT_EQ(c.available(), 12u);
    EXPECT_EQ(c.reserved(), 23u);
    EXPECT_EQ(c[20], 0);
}

TEST(Buffer, ZeroSizedOwnsOneZeroByte)
{
    Buffer b(0u);
    EXPECT_EQ(b.reserved(), 0u);
    ASSERT_NE(b.data(), nullptr);
    EXPECT_EQ(b[0], 0);
}

TEST(Buffer, FlipThenClear)
{
    Buffer b(63);
    b.offset(0);
    b.put("abcdef", 6);
    b.flip();
    EXPECT_EQ(b.size(), 6u);
    EXPECT_EQ(b.offset(), 0u);
    EXPECT_EQ(QByteArray(b.data()), QByteArray("abcdef"));
    b.clear();
    EXPECT_EQ(b.size(), b.reserved());
    EXPECT_EQ(b.size(), 63u);
    EXPECT_EQ(b.offset(), 0u);
}

TEST(Buffer, CompactKeepsUnreadBytesAtTheFront)
{
    Buffer b("abcdefgh", 8);
    b.offset(5);
    b.compact();
    EXPECT_EQ(b.offset(), 3u);
    EXPECT_EQ(b.size(), b.reserved());
    EXPECT_EQ(QByteArray(b.data(), 3), QByteArray("fgh"));
}

TEST(Buffer, BorrowedBytesAreNeverWrittenOrFreed)
{
    char raw[] = "hello";
    Buffer b;
    b.fromRawData(raw, 5);
    EXPECT_EQ(b.reserved(), 0u);
    EXPECT_EQ(b.data(), raw);
    b.size(7);
    EXPECT_NE(b.data(), raw);
    EXPECT_EQ(QByteArray(b.data(), 5), QByteArray("hello"));
    EXPECT_EQ(b[7], 0);
    EXPECT_STREQ(raw, "hello");

    Buffer c;
    c.fromRawData(raw, 5);
    c.clear();
    EXPECT_EQ(c.size(), 0u);
    EXPECT_EQ(c.reserved(), 7u);
    EXPECT_STREQ(raw, "hello");
}

TEST(Buffer, CopyFromInsideItself)
{
    Buffer b("0123456789", 10);
    b.copy(b.data() + 2, 5);
    EXPECT_EQ(QByteArray(b.data()), QByteArray("23456"));
    b = Extent(b.data() + 1, 3);
    EXPECT_EQ(QByteArray(b.data()), QByteArray("345"));
    EXPECT_EQ(b.reserved(), 3u);
}

TEST(Buffer, CopyGrowsByTheAllocationRule)
{
    Buffer b;
    b.copy("abc", 3);
    EXPECT_EQ(b.reserved(), 7u);
    b.copy(QByteArray(100, 'x'));
    EXPECT_EQ(b.reserved(), 128u);
    EXPECT_EQ(b[100], 0);
}

TEST(Buffer, SwapExchangesOwnership)
{
    Buffer a("one", 3);
    Buffer b("three", 5);
    a.offset(2);
    a.swap(b);
    EXPECT_EQ(QByteArray(a.data()), QByteArray("three"));
    EXPECT_EQ(QByteArray(b.data()), QByteArray("one"));
    EXPECT_EQ(a.offset(), 0u);
    EXPECT_EQ(a.reserved(), 5u);
}

TEST(Buffer, GrowDoublesFromTheCapacity)
{
    Buffer b(100);
    unsigned const capacity = b.reserved() + 1;
    EXPECT_EQ(b.grow(), capacity);
    EXPECT_EQ(b.reserved(), Buffer::allocate(capacity) - 1);
}
