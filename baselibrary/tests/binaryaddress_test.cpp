// Binary addresses (the packet form of message addresses) and authorization.
#include "baselibrary/authorization.h"
#include "baselibrary/binaryaddress.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/msgroute.h"
#include "baselibrary/tests/ipcpackettestpeer.h"

#include <gtest/gtest.h>

#include <initializer_list>

using Quarn::Authorization;
using Quarn::BinaryAddress;
using Quarn::Extent;
using Quarn::MachineName;
using Quarn::MsgAddress;
using Quarn::MsgRoute;

namespace {

// The literal is read as UTF-8, so a test can name a machine with non-ASCII bytes too.
MachineName machine(char const* name)
{
    return MachineName(QString::fromUtf8(name));
}

// Hops are listed in travel order, from the first machine to the destination. The helper returns a
// value, so it has to use EXPECT; a fatal ASSERT compiles only in a function returning void. A
// refused hop is therefore reported here and the shorter route is still returned.
MsgRoute route(std::initializer_list<char const*> hops)
{
    MsgRoute result;
    for (char const* hop : hops)
        EXPECT_TRUE(result.append(machine(hop)));
    return result;
}

QByteArray bytesOf(Extent const& extent)
{
    // Copies the bytes with an explicit length, so the result needs no terminator and stays valid
    // after the extent's storage changes or goes away.
    return QByteArray(extent.data(), static_cast<qsizetype>(extent.size()));
}

QByteArray bytesOf(BinaryAddress const& address)
{
    return bytesOf(address.binary());
}

} // namespace

using Quarn::IpcPacketTestPeer;

// The elements are type digit, id, machine and, for a named address, the name with an optional
// second part. Id 0 marks the named form: id 7 on alpha gives "1/7/alpha", while the name "dist"
// gives "1/0/alpha/dist".
TEST(BinaryAddress, AttachedFormsBuildAsTheExamplesShow)
{
    EXPECT_EQ(bytesOf(MsgAddress(machine("alpha"), 7u).binary()), QByteArray("1/7/alpha"));
    EXPECT_EQ(bytesOf(MsgAddress(machine("alpha"), QStringLiteral("dist"), QString()).binary()),
              QByteArray("1/0/alpha/dist"));
    EXPECT_EQ(bytesOf(MsgAddress(machine("alpha"), QStringLiteral("dist"), QStringLiteral("g")).binary()),
              QByteArray("1/0/alpha/dist/g"));
    // These two kinds carry no machine, just the type digit and the id.
    EXPECT_EQ(bytesOf(MsgAddress(Quarn::eAddressLocal, 5).binary()), QByteArray("2/5"));
    EXPECT_EQ(bytesOf(MsgAddress(Quarn::eAddressHubLink, 1).binary()), QByteArray("3/1"));
    EXPECT_EQ(bytesOf(MsgAddress().binary()), QByteArray());

    MsgAddress const address(machine("alpha"), 7u);
    BinaryAddress const& seven = address.binary();
    EXPECT_EQ(seven.type(), Quarn::eAddressAttached);
    EXPECT_EQ(seven.id(), 7u);
    EXPECT_EQ(bytesOf(seven.machine()), QByteArray("alpha"));
    // Without a route the next machine to reach is the destination itself. The hop number stays 0,
    // which tells this form from a routed one, where counting starts at 1.
    EXPECT_EQ(bytesOf(seven.hopMachine()), QByteArray("alpha"));
    EXPECT_EQ(seven.currentHop(), 0u);
}

// A routed form holds the hop count and the current hop as letters, a for 1, and then the machines
// with the destination first. Hop h of n is therefore element n - h of the machine list: with
// three machines, hop 1 is element 2 (alpha) and hop 3 is element 0 (gamma).
TEST(BinaryAddress, RoutedFormMovesItsHopAsTheExampleShows)
{
    MsgAddress const address(route({"alpha", "beta", "gamma"}), 5u);
    EXPECT_EQ(bytesOf(address.binary()), QByteArray("4/5/c/a/gamma/beta/alpha"));

    // The moves are made on a copy, because the address is const and its own form stays at hop
    // "a".
    BinaryAddress form = address.binary();
    EXPECT_EQ(bytesOf(form.machine()), QByteArray("gamma"));
    EXPECT_EQ(bytesOf(form.hopMachine()), QByteArray("alpha"));
    EXPECT_EQ(form.currentHop(), 1u);
    // Hop 1 is the lower limit; a move below it is refused.
    EXPECT_FALSE(form.decreaseHop());

    ASSERT_TRUE(form.increaseHop());
    EXPECT_EQ(bytesOf(form), QByteArray("4/5/c/b/gamma/beta/alpha"));
    EXPECT_EQ(bytesOf(form.hopMachine()), QByteArray("beta"));
    ASSERT_TRUE(form.increaseHop());
    EXPECT_EQ(bytesOf(form), QByteArray("4/5/c/c/gamma/beta/alpha"));
    EXPECT_EQ(bytesOf(form.hopMachine()), QByteArray("gamma"));
    EXPECT_EQ(form.currentHop(), 3u);
    // At the last hop, 3 of 3, the move is refused and the bytes stay as they were, so a caller
    // can rely on the result alone.
    EXPECT_FALSE(form.increaseHop());
    EXPECT_EQ(bytesOf(form), QByteArray("4/5/c/c/gamma/beta/alpha"));

    ASSERT_TRUE(form.decreaseHop());
    EXPECT_EQ(bytesOf(form), QByteArray("4/5/c/b/gamma/beta/alpha"));
    EXPECT_EQ(bytesOf(form.hopMachine()), QByteArray("beta"));

    // Named routed form.
    EXPECT_EQ(bytesOf(MsgAddress(route({"alpha", "beta"}), QStringLiteral("dist"), QStringLiteral("g")).binary()),
              QByteArray("4/0/b/a/beta/alpha/dist/g"));
}

// The view works directly on the packet's buffer. A move replaces a single letter, here "a" by "b"
// at offset 6, so the length and the position of everything after it stay the same.
TEST(BinaryAddress, HopMovesChangeTheViewedBytesInPlace)
{
    QByteArray packet("4/5/c/a/gamma/beta/alpha");
    BinaryAddress view = IpcPacketTestPeer::view(packet);
    ASSERT_TRUE(view.increaseHop());
    EXPECT_EQ(packet, QByteArray("4/5/c/b/gamma/beta/alpha"));

    // The address rebuilt from the moved form keeps its bytes with hop "a".
    MsgAddress const rebuilt(view);
    EXPECT_EQ(bytesOf(rebuilt.binary()), QByteArray("4/5/c/a/gamma/beta/alpha"));
    // The machines are stored destination first, so the conversion has to reverse them to give
    // back the travel order.
    EXPECT_EQ(rebuilt.route(), route({"alpha", "beta", "gamma"}));
    // Rebuilding resets the hop in the new address's own form, not in the packet it was read from.
    EXPECT_EQ(packet, QByteArray("4/5/c/b/gamma/beta/alpha"));
}

// Whatever the defect, a form that fails to decode must look just like a default address: invalid
// type, id 0, hash 0, no machine and no hop to move.
TEST(BinaryAddress, MalformedFormsDoNotDecode)
{
    char const* const invalid[] = {
        "4/5/a/a/gamma",   // a routed form of one machine
        "4/5/b/c/x/y",     // current hop past the count
        "4/5/b/a/x",       // fewer machines than the count
        "4/5/b/a/x/y/z",   // more elements than an id form holds
        "4/0/b/a/x/y",     // named routed form without a name
        "1/0/alpha",       // named form without a name
        "1/7/alpha/dist",  // id and name
        "1/0/alpha/n/g/x", // too many elements
        "1/7//alpha",      // empty element
        "1/7/alpha/",      // ends with the separator
        "1/7",             // no machine
        "2/5/x",           // nothing may follow a local id
        "5/5",             // unknown type
        "1x7/alpha",       // no separator after the type
        "4/5/B/a/x/y",     // hop count not a lower-case letter
        "4/5/{/a/x/y",     // hop count past "z"
    };
    for (char const* text : invalid) {
        QByteArray bytes(text);
        BinaryAddress view = IpcPacketTestPeer::view(bytes);
        // The conversion comes first because it needs the whole form decoded. Asked before that,
        // type() judges by the first bytes and could still report a valid type for a text such as
        // "1/7/alpha/".
        EXPECT_FALSE(MsgAddress(view)) << text;
        EXPECT_EQ(view.type(), Quarn::eAddressInvalid) << text;
        EXPECT_EQ(view.id(), 0u) << text;
        EXPECT_EQ(view.hash(), 0u) << text;
        EXPECT_EQ(view.machine().size(), 0u) << text;
        EXPECT_FALSE(view.increaseHop()) << text;
        EXPECT_EQ(view, BinaryAddress()) << text;
    }
}

// Unlike the defects above, a bad id is noticed without decoding the machines: binary() is already
// empty on the first call. The ids tried are a letter, nothing, 4294967296 (one more than 32 bits
// hold) and a negative number.
TEST(BinaryAddress, MalformedIdEmptiesTheBytesAtOnce)
{
    for (char const* text : {"1/x/alpha", "1//alpha", "1/4294967296/alpha", "2/-1"}) {
        QByteArray bytes(text);
        BinaryAddress const view = IpcPacketTestPeer::view(bytes);
        EXPECT_EQ(view.binary().size(), 0u) << text;
        EXPECT_EQ(view.id(), 0u) << text;
        EXPECT_EQ(view.type(), Quarn::eAddressInvalid) << text;
    }
    // 4294967295 is the largest 32-bit value and must still pass, which fixes the limit from the
    // other side.
    QByteArray largest("1/4294967295/alpha");
    BinaryAddress const view = IpcPacketTestPeer::view(largest);
    EXPECT_EQ(view.id(), 4294967295u);
    EXPECT_TRUE(MsgAddress(view));
}

// The order of the calls is the point here. Type and id are sound in "1/5/a/", so both are
// reported at first; machine() forces the full decode, which fails on the trailing separator, and
// from then on the same calls report an invalid address.
TEST(BinaryAddress, TypeLooksOnlyAtTheFirstBytesUntilDecoded)
{
    QByteArray bytes("1/5/a/");
    BinaryAddress view = IpcPacketTestPeer::view(bytes);
    EXPECT_EQ(view.type(), Quarn::eAddressAttached);
    EXPECT_EQ(view.id(), 5u);
    EXPECT_EQ(view.machine().size(), 0u);
    EXPECT_EQ(view.type(), Quarn::eAddressInvalid);
    EXPECT_EQ(view.id(), 0u);
}

// The second form has two hops, beta and then alpha, so its destination is alpha. Id and
// destination match the first form, and the route taken does not count. Equal addresses must also
// hash alike, or a hash table would miss one when asked for the other.
TEST(BinaryAddress, AttachedAndRoutedFormsCompareByIdAndMachine)
{
    QByteArray first("1/7/alpha");
    QByteArray second("4/7/b/a/alpha/beta");
    BinaryAddress const a = IpcPacketTestPeer::view(first);
    BinaryAddress const b = IpcPacketTestPeer::view(second);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());

    // Each row changes one thing: the id, the machine, the route, the second name part, named
    // against numbered, or the type. The routed row passes through x and still equals the direct
    // form.
    struct Case {
        char const* left;
        char const* right;
        bool equal;
    } const cases[] = {
        {"1/7/alpha", "1/8/alpha", false},
        {"1/7/alpha", "1/7/beta", false},
        {"1/0/alpha/n/g", "4/0/b/a/alpha/x/n/g", true},
        {"1/0/alpha/n/g", "1/0/alpha/n", false},
        {"1/0/alpha/n", "1/7/alpha", false},
        {"2/5", "2/5", true},
        {"2/5", "3/5", false},
        {"2/5", "2/6", false},
    };
    for (Case const& c : cases) {
        QByteArray left(c.left);
        QByteArray right(c.right);
        BinaryAddress const l = IpcPacketTestPeer::view(left);
        BinaryAddress const r = IpcPacketTestPeer::view(right);
        EXPECT_EQ(l == r, c.equal) << c.left << " " << c.right;
        // Unequal addresses may share a hash, so hashes are compared just for the equal pairs.
        if (c.equal) {
            EXPECT_EQ(l.hash(), r.hash()) << c.left << " " << c.right;
        }
    }
}

TEST(BinaryAddress, BuiltAndReceivedFormsAreEqualAndHashAlike)
{
    for (MsgAddress const& address :
         {MsgAddress(machine("alpha"), 7u), MsgAddress(machine("alpha"), QStringLiteral("dist"), QStringLiteral("g")),
          MsgAddress(route({"alpha", "beta", "gamma"}), 5u), MsgAddress(Quarn::eAddressLocal, 9)}) {
        // A separate copy of the bytes plays the received packet. It is declared before the view
        // and so outlives it.
        QByteArray bytes = bytesOf(address.binary());
        BinaryAddress const view = IpcPacketTestPeer::view(bytes);
        EXPECT_EQ(view, address.binary()) << bytes.constData();
        EXPECT_EQ(view.hash(), address.binary().hash()) << bytes.constData();
        // Qt's hashed containers find the free function qHash, which must agree with the member.
        EXPECT_EQ(qHash(view), view.hash());
        EXPECT_EQ(MsgAddress(view), address) << bytes.constData();
        // Binary forms compare equal across the attached and routed types, so the type is checked
        // on its own.
        EXPECT_EQ(MsgAddress(view).type(), address.type()) << bytes.constData();
    }
}

// A view depends on the packet's buffer, but assigning it makes an owning copy. The view is gone
// and the buffer overwritten before the copy is read, so a copy still pointing there would show x
// bytes.
TEST(BinaryAddress, CopiesOwnTheirBytes)
{
    QByteArray bytes("1/7/alpha");
    BinaryAddress copy;
    {
        BinaryAddress const view = IpcPacketTestPeer::view(bytes);
        copy = view;
    }
    bytes.fill('x');
    EXPECT_EQ(bytesOf(copy), QByteArray("1/7/alpha"));
    EXPECT_EQ(bytesOf(copy.machine()), QByteArray("alpha"));
}

// The bytes are well formed, so the view keeps its type. The repeated machine is refused one step
// later, when the conversion builds a route from them.
TEST(BinaryAddress, RoutesThatRepeatAMachineDoNotConvert)
{
    QByteArray bytes("4/5/b/a/alpha/alpha");
    BinaryAddress const view = IpcPacketTestPeer::view(bytes);
    EXPECT_EQ(view.type(), Quarn::eAddressAttachedRouted);
    EXPECT_FALSE(MsgAddress(view));
}

TEST(Authorization, BytesAreTextDashMachine)
{
    Authorization const token(QStringLiteral("s\u00e9cret"));
    // The literal is split after \xa9 because a hex escape takes in every hex digit that follows,
    // and the c of "cret" is one. The two bytes are the UTF-8 form of U+00E9.
    EXPECT_EQ(token.binary(QStringLiteral("alpha")), QByteArray("s\xc3\xa9" "cret-alpha"));
    EXPECT_EQ(token.binary(machine("alpha")), QByteArray("s\xc3\xa9" "cret-alpha"));
    // With either half missing the result is empty, not a lone dash with the other half.
    EXPECT_TRUE(token.binary(QString()).isEmpty());
    EXPECT_TRUE(Authorization().binary(QStringLiteral("alpha")).isEmpty());
    EXPECT_TRUE(Authorization().isNull());

    EXPECT_TRUE(Authorization::equal(QByteArray(), QByteArray()));
    EXPECT_TRUE(Authorization::equal(QByteArray("abc"), QByteArray("abc")));
    EXPECT_FALSE(Authorization::equal(QByteArray("abc"), QByteArray("abd")));
    // The length counts as well: a value that is a prefix of the other is not equal to it.
    EXPECT_FALSE(Authorization::equal(QByteArray("abc"), QByteArray("abcd")));
    EXPECT_FALSE(Authorization::equal(QByteArray(), QByteArray("a")));
}
