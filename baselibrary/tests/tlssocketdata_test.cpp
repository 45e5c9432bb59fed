/*
 * Exercises TLSSocketData over real loopback connections, from key derivation through handshake,
 * transfer and shutdown to failure. securePair() connects a client, accepts it as a plain socket
 * and moves that handle into a server end; handshake() then steps both ends in turn, and
 * transfer() or readUntilFailure() moves the data. Client and server share one thread, so a call
 * that would block has to return and let the other end go on. The loops therefore poll with short
 * select waits under a WAIT_MS deadline, and a deadline that runs out shows as a failed
 * expectation instead of a hang.
 */
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/tcpsocketselect.h"
#include "baselibrary/tlssocketdata.h"
#include "baselibrary/tests/loopback.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>

using namespace Quarn;
using QuarnTest::loopback;

namespace {

QByteArray const IDENTITY("test link");
// Needs at least 32 bytes: the test with another key changes the byte at index 31.
QByteArray const KEY(32, '\x5a');
// Upper bound for a whole loop or blocking step, not a fixed delay; the loops leave as soon as
// their condition is met.
int const WAIT_MS = 10000;

// A client and a server end over loopback, each with its own identity and
// key; the server end takes over the accepted handle.
struct SecurePair {
    // Both pointers are null when securePair() gave up, so tests assert on both before they use
    // the pair.
    boost::shared_ptr<TLSSocketData> client;
    boost::shared_ptr<TLSSocketData> server;
};

// Only the TCP connection exists on return; neither end has begun its TLS handshake. The server
// end keeps the fixed IDENTITY, so a mismatch of identities is made by passing another
// clientIdentity.
SecurePair securePair(TCPSocketListen& listener, QByteArray const& clientKey = KEY,
                      QByteArray const& serverKey = KEY, QByteArray const& clientIdentity = IDENTITY)
{
    SecurePair pair;
    pair.client.reset(new TLSSocketData(QStringLiteral("client"), loopback(listener.localAddress().getPort()),
                                        clientIdentity, clientKey));
    // The connect can finish before accept() is called, because the listening socket queues the
    // connection. That is what lets one thread do both in this order.
    if (!pair.client->complete(WAIT_MS))
        return SecurePair();
    boost::shared_ptr<TCPSocketData> const accepted = listener.accept(QStringLiteral("accepted"), WAIT_MS);
    if (!accepted)
        return SecurePair();
    // release() takes the handle out of the accepted object, which is invalid afterwards, so the
    // connection has one owner when the TLS end takes it.
    SocketHandle handle = accepted->release();
    pair.server.reset(new TLSSocketData(QStringLiteral("server"), handle, TLSSocketData::eRoleServer, IDENTITY,
                                        serverKey));
    return pair;
}

// Waits for the readiness a step asked for.
void waitFor(TLSSocketData& socket, TLSSocketData::HandshakeE step)
{
    // The wait is short and its result is ignored: the caller just tries the handshake again,
    // whether the socket became ready or 50 ms went by.
    TCPSocketSelect select;
    select.set(socket, step == TLSSocketData::eHandshakeWantWrite ? TCPSocketSelect::eSelectWrite
                                                                  : TCPSocketSelect::eSelectRead);
    select.wait(50);
}

// Drives both handshakes until neither waits; the last steps of both.
std::pair<TLSSocketData::HandshakeE, TLSSocketData::HandshakeE> handshake(SecurePair& pair)
{
    // Both start values count as waiting, so the loop calls handshake() at least once on each end.
    TLSSocketData::HandshakeE client = TLSSocketData::eHandshakeWantWrite;
    TLSSocketData::HandshakeE server = TLSSocketData::eHandshakeWantRead;
    QDeadlineTimer const deadline(WAIT_MS);
    auto const waiting = [](TLSSocketData::HandshakeE step) {
        return step == TLSSocketData::eHandshakeWantRead || step == TLSSocketData::eHandshakeWantWrite;
    };
    // An end that is done or failed is not called again, but the other is still driven. After the
    // server rejects a key, the client thus gets the chance to see the failure too.
    while ((waiting(client) || waiting(server)) && !deadline.hasExpired()) {
        if (waiting(client))
            client = pair.client->handshake();
        if (waiting(server))
            server = pair.server->handshake();
        // Sleeps just when neither end has finished. Watching the server alone is enough, since
        // the 50 ms limit brings the client its next turn anyway.
        if (waiting(client) && waiting(server))
            waitFor(*pair.server, server);
    }
    // After a timeout the unfinished end still holds a waiting value, which matches neither
    // eHandshakeDone nor eHandshakeFailed in the tests.
    return {client, server};
}

// Sends all of `bytes` while the other end reads them; what it read.
QByteArray transfer(TLSSocketData& from, TLSSocketData& to, QByteArray const& bytes)
{
    // Sending and reading alternate in one loop because a large payload does not fit into the
    // socket buffers: sending it completely first would stall with nobody reading.
    QByteArray received;
    qsizetype sent = 0;
    char buffer[7000];
    QDeadlineTimer const deadline(WAIT_MS);
    while (received.size() < bytes.size() && !deadline.hasExpired()) {
        if (sent < bytes.size()) {
            // Offers the whole remainder. When the send would block, `sent` does not move, so the
            // next round offers the same bytes from the same position.
            unsigned const taken = from.send(bytes.constData() + sent, static_cast<unsigned>(bytes.size() - sent));
            // A real send error ends the loop, and the caller sees it as a result shorter than
            // `bytes`.
            if (taken == 0 && from.lastError() != eTCPErrorWouldBlock)
                break;
            sent += taken;
        }
        unsigned const got = to.recv(buffer, sizeof buffer);
        if (got != 0) {
            received.append(buffer, got);
            continue;
        }
        if (to.lastError() != eTCPErrorWouldBlock)
            break;
        TCPSocketSelect select;
        // Waits on the receiver alone, and briefly, so that a sender that would have blocked is
        // soon tried again.
        select.set(to, TCPSocketSelect::eSelectRead);
        select.wait(20);
    }
    return received;
}

// Discards incoming data and returns the first error other than would-block. eTCPErrorTimeout
// means that no such error came within WAIT_MS.
TCPError readUntilFailure(TLSSocketData& socket)
{
    char buffer[256];
    QDeadlineTimer const deadline(WAIT_MS);
    while (!deadline.hasExpired()) {
        if (socket.recv(buffer, sizeof buffer) != 0)
            continue;
        if (socket.lastError() != eTCPErrorWouldBlock)
            return socket.lastError();
        TCPSocketSelect select;
        select.set(socket, TCPSocketSelect::eSelectRead);
        select.wait(50);
    }
    return eTCPErrorTimeout;
}

class TlsSocketDataTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, which the tests read back through localAddress().
    // Each test gets its own fixture and so its own listener.
    TCPSocketListen moListener{QStringLiteral("listener"), loopback(0), 4};
};

} // namespace

TEST(TlsKeyDerivation, IsHkdfSha256WithoutSalt)
{
    // RFC 5869, test case 3: no salt, no info.
    QByteArray const okm = TLSSocketData::deriveKey(QByteArray(22, '\x0b'), QByteArray(), 42);
    // 42 bytes are more than one SHA-256 block (32 + 10), so this also checks how the second
    // output block is chained to the first.
    EXPECT_EQ(okm.toHex(), QByteArray("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a"
                                      "96c8"));
    QByteArray const a = TLSSocketData::deriveKey(KEY, "one label", 32);
    EXPECT_EQ(a.size(), 32);
    // The label is part of the derivation: one key yields unrelated keys for different purposes.
    EXPECT_NE(a, TLSSocketData::deriveKey(KEY, "another label", 32));
    EXPECT_NE(a, KEY);
    // An empty key or a length of zero gives an empty result, not key material derived from
    // nothing.
    EXPECT_TRUE(TLSSocketData::deriveKey(QByteArray(), "label", 32).isEmpty());
    EXPECT_TRUE(TLSSocketData::deriveKey(KEY, "label", 0).isEmpty());
}

TEST_F(TlsSocketDataTest, SameKeyCarriesBytesBothWaysInRecords)
{
    SecurePair pair = securePair(moListener);
    ASSERT_TRUE(pair.client && pair.server);
    // A finished TCP connect is not enough; established() turns true with the handshake.
    EXPECT_FALSE(pair.client->established());
    auto const steps = handshake(pair);
    ASSERT_EQ(steps.first, TLSSocketData::eHandshakeDone) << pair.client->failure().toStdString();
    ASSERT_EQ(steps.second, TLSSocketData::eHandshakeDone) << pair.server->failure().toStdString();
    EXPECT_TRUE(pair.client->established());
    EXPECT_TRUE(pair.server->established());
    EXPECT_TRUE(pair.client->failure().isEmpty());

    // Larger than one record, and than the socket buffers take at once.
    QByteArray large(3 * 1024 * 1024 + 17, '\0');
    // The i / 7 term breaks the 256-byte period that i * 131 alone would have: byte 0 is 0, byte
    // 256 is 36. Lost or shifted blocks therefore show in the comparison.
    for (qsizetype i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 131 + i / 7);
    EXPECT_EQ(transfer(*pair.client, *pair.server, large), large);
    EXPECT_EQ(transfer(*pair.server, *pair.client, QByteArray("reply")), QByteArray("reply"));
}

TEST_F(TlsSocketDataTest, SendThatWouldBlockReportsItsBytesOnceTheyAreOut)
{
    SecurePair pair = securePair(moListener);
    ASSERT_TRUE(pair.client && pair.server);
    ASSERT_EQ(handshake(pair), std::make_pair(TLSSocketData::eHandshakeDone, TLSSocketData::eHandshakeDone));
    // A small send buffer makes the socket fill after fewer chunks.
    pair.client->setSendBufferSize(16 * 1024);
    // Nobody reads: the socket fills and a send would block.
    QByteArray chunk(static_cast<qsizetype>(TLSSocketData::SEND_CHUNK), '\0');
    QByteArray sent;
    unsigned taken = 0;
    // Each chunk starts one value higher than the one before, so a chunk lost or sent twice
    // changes the stream. The limit of 1000 ends the loop if sending never blocks, and the
    // assertion on `taken` then fails.
    for (int i = 0; i < 1000; ++i) {
        for (qsizetype j = 0; j < chunk.size(); ++j)
            chunk[j] = static_cast<char>(i + j);
        taken = pair.client->send(chunk.constData(), static_cast<unsigned>(chunk.size()));
        // `chunk` keeps the refused bytes and `sent` does not include them yet. Both matter below,
        // where exactly this chunk is offered again.
        if (taken == 0)
            break;
        EXPECT_EQ(taken, TLSSocketData::SEND_CHUNK);
        sent.append(chunk);
    }
    ASSERT_EQ(taken, 0u);
    EXPECT_EQ(pair.client->lastError(), eTCPErrorWouldBlock);
    // Would-block is a passing state, unlike the TLS errors in the later tests, which disable the
    // socket.
    EXPECT_TRUE(pair.client->isValid());
    // The same bytes offered again are reported once the reader made room.
    QByteArray received;
    char buffer[65536];
    QDeadlineTimer const deadline(WAIT_MS);
    while (taken == 0 && !deadline.hasExpired()) {
        unsigned const got = pair.server->recv(buffer, sizeof buffer);
        received.append(buffer, got);
        taken = pair.client->send(chunk.constData(), static_cast<unsigned>(chunk.size()));
        if (got == 0 && taken == 0) {
            TCPSocketSelect select;
            select.set(*pair.server, TCPSocketSelect::eSelectRead);
            select.wait(20);
        }
    }
    EXPECT_EQ(taken, TLSSocketData::SEND_CHUNK);
    // Added once, although the chunk was offered several times: the reader must not get it twice.
    sent.append(chunk);
    while (received.size() < sent.size() && !deadline.hasExpired()) {
        unsigned const got = pair.server->recv(buffer, sizeof buffer);
        if (got != 0) {
            received.append(buffer, got);
            continue;
        }
        TCPSocketSelect select;
        select.set(*pair.server, TCPSocketSelect::eSelectRead);
        select.wait(20);
    }
    EXPECT_EQ(received.size(), sent.size());
    // Compares inside EXPECT_TRUE so that a mismatch does not print the whole contents; the size
    // check above gives the numbers.
    EXPECT_TRUE(received == sent);
}

TEST_F(TlsSocketDataTest, BytesWaitingInsideAreAnnounced)
{
    SecurePair pair = securePair(moListener);
    ASSERT_TRUE(pair.client && pair.server);
    ASSERT_EQ(handshake(pair), std::make_pair(TLSSocketData::eHandshakeDone, TLSSocketData::eHandshakeDone));
    // Two records.
    ASSERT_EQ(pair.client->send("abcdef", 6), 6u);
    ASSERT_EQ(pair.client->send("ghi", 3), 3u);
    // False although bytes may already have reached the socket: nothing has been read, so nothing
    // is held inside yet.
    EXPECT_FALSE(pair.server->bufferedInput());
    char byte = 0;
    QDeadlineTimer const deadline(WAIT_MS);
    while (pair.server->recv(&byte, 1) == 0 && !deadline.hasExpired()) {
        TCPSocketSelect select;
        select.set(*pair.server, TCPSocketSelect::eSelectRead);
        select.wait(50);
    }
    EXPECT_EQ(byte, 'a');
    // The rest waits inside, where no readiness shows it.
    EXPECT_TRUE(pair.server->bufferedInput());
    char rest[16];
    // A read stops at the end of a record: it returns the 5 bytes left of the first one, although
    // the buffer has room for 16 and "ghi" is waiting.
    EXPECT_EQ(pair.server->recv(rest, sizeof rest), 5u);
    EXPECT_EQ(QByteArray(rest, 5), QByteArray("bcdef"));
    EXPECT_TRUE(pair.server->bufferedInput());
    TCPSocketSelect select;
    select.set(*pair.server, TCPSocketSelect::eSelectRead);
    // The socket itself is empty while three bytes are still held inside. A reader that relied on
    // select alone would stall here, so it has to ask bufferedInput() first.
    EXPECT_EQ(select.wait(0), eTCPErrorTimeout);
    EXPECT_EQ(pair.server->recv(rest, sizeof rest), 3u);
    EXPECT_EQ(QByteArray(rest, 3), QByteArray("ghi"));
    EXPECT_FALSE(pair.server->bufferedInput());
    EXPECT_EQ(pair.server->recv(rest, sizeof rest), 0u);
    EXPECT_EQ(pair.server->lastError(), eTCPErrorWouldBlock);
}

TEST_F(TlsSocketDataTest, HandshakeFailsWithoutTheSameKeyOrIdentity)
{
    struct Case {
        char const* what;
        QByteArray clientKey;
        QByteArray clientIdentity;
    };
    QByteArray otherKey = KEY;
    // Differs from KEY in a single bit of the last byte (0x5a against 0x5b), so a comparison of
    // just a part of the key would not pass this case.
    otherKey[31] = '\x5b';
    Case const cases[] = {{"another key", otherKey, IDENTITY}, {"another identity", KEY, QByteArray("other link")}};
    for (Case const& c : cases) {
        SecurePair pair = securePair(moListener, c.clientKey, KEY, c.clientIdentity);
        ASSERT_TRUE(pair.client && pair.server) << c.what;
        auto const steps = handshake(pair);
        EXPECT_EQ(steps.second, TLSSocketData::eHandshakeFailed) << c.what;
        EXPECT_EQ(pair.server->lastError(), eTCPErrorSecure) << c.what;
        EXPECT_FALSE(pair.server->failure().isEmpty()) << c.what;
        // The client must learn of the failure as well, not wait until the deadline.
        EXPECT_EQ(steps.first, TLSSocketData::eHandshakeFailed) << c.what;
        EXPECT_FALSE(pair.client->established()) << c.what;
        char buffer[8];
        EXPECT_EQ(pair.server->recv(buffer, sizeof buffer), 0u) << c.what;
    }
}

TEST_F(TlsSocketDataTest, PlainBytesFailTheServerHandshake)
{
    TCPSocketData plain(QStringLiteral("plain"), loopback(moListener.localAddress().getPort()));
    ASSERT_TRUE(plain.complete(WAIT_MS));
    boost::shared_ptr<TCPSocketData> const accepted = moListener.accept(QStringLiteral("accepted"), WAIT_MS);
    ASSERT_TRUE(accepted);
    SocketHandle handle = accepted->release();
    EXPECT_FALSE(accepted->isValid());
    TLSSocketData server(QStringLiteral("server"), handle, TLSSocketData::eRoleServer, IDENTITY, KEY);
    // The constructor takes the handle over and clears the caller's variable, so it cannot be
    // closed or used twice.
    EXPECT_EQ(handle, INVALID_SOCKET);
    ASSERT_TRUE(server.isValid());
    // The length is given because the data contains zero bytes, at which a plain C string would
    // end: 8 + 17 + 20 = 45.
    QByteArray const packet("\x8d\xec\xc4\xde\x20\x00\x00\x00HubMpxAuthRequest and some more bytes", 45);
    ASSERT_EQ(plain.send(packet.constData(), static_cast<unsigned>(packet.size())), static_cast<unsigned>(packet.size()));
    TLSSocketData::HandshakeE step = server.handshake();
    QDeadlineTimer const deadline(WAIT_MS);
    // The first call may come before the bytes have arrived, hence the retries while the server
    // wants to read.
    while (step == TLSSocketData::eHandshakeWantRead && !deadline.hasExpired()) {
        waitFor(server, step);
        step = server.handshake();
    }
    EXPECT_EQ(step, TLSSocketData::eHandshakeFailed);
    EXPECT_EQ(server.lastError(), eTCPErrorSecure);
}

TEST_F(TlsSocketDataTest, PeerThatGoesDuringTheHandshakeReadsAsClosed)
{
    TCPSocketData plain(QStringLiteral("plain"), loopback(moListener.localAddress().getPort()));
    ASSERT_TRUE(plain.complete(WAIT_MS));
    boost::shared_ptr<TCPSocketData> const accepted = moListener.accept(QStringLiteral("accepted"), WAIT_MS);
    ASSERT_TRUE(accepted);
    SocketHandle handle = accepted->release();
    TLSSocketData server(QStringLiteral("server"), handle, TLSSocketData::eRoleServer, IDENTITY, KEY);
    // Ends the stream without having sent a byte, so the server finds the end of input where it
    // expects the start of a handshake.
    plain.shutdown(eTCPShutdownSend);
    TLSSocketData::HandshakeE step = server.handshake();
    QDeadlineTimer const deadline(WAIT_MS);
    while (step == TLSSocketData::eHandshakeWantRead && !deadline.hasExpired()) {
        waitFor(server, step);
        step = server.handshake();
    }
    EXPECT_EQ(step, TLSSocketData::eHandshakeFailed);
    // A peer that left is told apart from one that speaks wrongly: closed here, eTCPErrorSecure in
    // the test above.
    EXPECT_EQ(server.lastError(), eTCPErrorClosed);
}

TEST_F(TlsSocketDataTest, SendingShutdownEndsTheOtherSideAfterItsData)
{
    SecurePair pair = securePair(moListener);
    ASSERT_TRUE(pair.client && pair.server);
    ASSERT_EQ(handshake(pair), std::make_pair(TLSSocketData::eHandshakeDone, TLSSocketData::eHandshakeDone));
    ASSERT_EQ(pair.server->send("last", 4), 4u);
    EXPECT_TRUE(pair.server->shutdown(eTCPShutdownSend));
    char buffer[16];
    QByteArray got;
    QDeadlineTimer const deadline(WAIT_MS);
    while (!deadline.hasExpired()) {
        unsigned const n = pair.client->recv(buffer, sizeof buffer);
        if (n != 0) {
            got.append(buffer, n);
            continue;
        }
        // Reads on past "last" until the end of the stream is reported. If the deadline passes
        // first, the last error is still would-block and the check below fails.
        if (pair.client->lastError() != eTCPErrorWouldBlock)
            break;
        TCPSocketSelect select;
        select.set(*pair.client, TCPSocketSelect::eSelectRead);
        select.wait(50);
    }
    EXPECT_EQ(got, QByteArray("last"));
    EXPECT_EQ(pair.client->lastError(), eTCPErrorClosed);
    // The other direction still carries data.
    EXPECT_EQ(transfer(*pair.client, *pair.server, QByteArray("after")), QByteArray("after"));
}

TEST_F(TlsSocketDataTest, TamperedRecordDisablesTheSocket)
{
    // A relay in the middle flips one byte of the first application record.
    TCPSocketListen middle(QStringLiteral("middle"), loopback(0), 2);
    // The client connects to the relay, not to the server: client to `in`, then `out` to server.
    // The handshake() helper cannot be used here, since nothing would carry the bytes between the
    // two halves.
    boost::shared_ptr<TLSSocketData> const client(new TLSSocketData(
        QStringLiteral("client"), loopback(middle.localAddress().getPort()), IDENTITY, KEY));
    ASSERT_TRUE(client->complete(WAIT_MS));
    boost::shared_ptr<TCPSocketData> const in = middle.accept(QStringLiteral("in"), WAIT_MS);
    ASSERT_TRUE(in);
    TCPSocketData out(QStringLiteral("out"), loopback(moListener.localAddress().getPort()));
    ASSERT_TRUE(out.complete(WAIT_MS));
    boost::shared_ptr<TCPSocketData> const accepted = moListener.accept(QStringLiteral("accepted"), WAIT_MS);
    ASSERT_TRUE(accepted);
    SocketHandle handle = accepted->release();
    TLSSocketData server(QStringLiteral("server"), handle, TLSSocketData::eRoleServer, IDENTITY, KEY);

    bool tamper = false;
    // Forwards what one read yields. With nothing to read it returns before it looks at `tamper`,
    // so the flag stays set until there is a byte to change.
    auto const pump = [&](TCPSocketData& from, TCPSocketData& to) {
        char buffer[65536];
        unsigned const n = from.recv(buffer, sizeof buffer);
        if (n == 0)
            return;
        if (tamper) {
            // Changing the last byte leaves the record's header and length as they were, so the
            // failure comes from its integrity check.
            buffer[n - 1] = static_cast<char>(buffer[n - 1] ^ 0x01);
            tamper = false;
        }
        to.send(buffer, n);
    };
    TLSSocketData::HandshakeE c = TLSSocketData::eHandshakeWantWrite;
    TLSSocketData::HandshakeE s = TLSSocketData::eHandshakeWantRead;
    QDeadlineTimer const deadline(WAIT_MS);
    while ((c != TLSSocketData::eHandshakeDone || s != TLSSocketData::eHandshakeDone) && !deadline.hasExpired()) {
        if (c != TLSSocketData::eHandshakeDone)
            c = client->handshake();
        pump(*in, out);
        if (s != TLSSocketData::eHandshakeDone)
            s = server.handshake();
        pump(out, *in);
        ASSERT_NE(c, TLSSocketData::eHandshakeFailed);
        ASSERT_NE(s, TLSSocketData::eHandshakeFailed);
        TCPSocketSelect select;
        // Bytes from either end reach the relay first, so its two sockets are the ones to wait on.
        select.set(*in, TCPSocketSelect::eSelectRead);
        select.set(out, TCPSocketSelect::eSelectRead);
        select.wait(20);
    }
    ASSERT_EQ(client->send("payload", 7), 7u);
    TCPSocketSelect select;
    select.set(*in, TCPSocketSelect::eSelectRead);
    // The record must have arrived before the single pump() below, which would otherwise forward
    // nothing. The handshake is complete by then, so the payload's record is what the pump
    // changes.
    ASSERT_EQ(select.wait(WAIT_MS), eTCPErrorNone);
    tamper = true;
    pump(*in, out);
    EXPECT_EQ(readUntilFailure(server), eTCPErrorSecure);
    EXPECT_FALSE(server.isValid());
    EXPECT_FALSE(server.failure().isEmpty());
}

TEST_F(TlsSocketDataTest, SocketWithoutKeyIsDisabled)
{
    TLSSocketData client(QStringLiteral("client"), loopback(moListener.localAddress().getPort()), IDENTITY,
                         QByteArray());
    EXPECT_FALSE(client.isValid());
    EXPECT_EQ(client.lastError(), eTCPErrorSecure);
    // Without a key the constructor already refuses, and the handshake fails at once instead of
    // asking to wait.
    EXPECT_EQ(client.handshake(), TLSSocketData::eHandshakeFailed);
}
