#ifndef HUB_TESTS_HUBMPXRELAY_H
#define HUB_TESTS_HUBMPXRELAY_H

// A loopback relay in front of a hub's link listener: it accepts connections
// at once (so the hub that opens them sees its connection complete), holds
// the bytes they send until released, and from then on passes bytes both
// ways, keeping a copy of every byte it passed (what a capture of the wire
// would show). Tests use it to make two hubs open their links at the same
// moment and to look at what crosses the wire. Given the link key, it ends
// the encrypted connections on both sides instead, as only a holder of the
// suite key could, and can slip packets of its own into the stream towards
// the target hub, between two of the packets the opening hub sends.

#include "hub/hubmpxauth.h"

#include "baselibrary/netaddress.h"
#include "baselibrary/tcpsocketdata.h"
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/tcpsocketselect.h"
#include "baselibrary/tlssocketdata.h"

#include <QByteArray>
#include <QList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class HubMpxRelay {
public:
    explicit HubMpxRelay(unsigned targetPort, QByteArray const& linkKey = QByteArray())
        : muiTarget(targetPort),
          mqLinkKey(linkKey),
          moListener(QStringLiteral("HubMpxRelay"), Quarn::NetAddress(QHostAddress::LocalHost, 0), 8),
          moThread([this] { run(); })
    {
    }

    ~HubMpxRelay()
    {
        mbStop.store(true);
        moThread.join();
    }

    unsigned port() const { return moListener.localAddress().getPort(); }

    void release()
    {
        std::lock_guard<std::mutex> lock(moLock);
        mbReleased = true;
    }

    // Every byte passed so far, both ways.
    QByteArray captured()
    {
        std::lock_guard<std::mutex> lock(moLock);
        return mqCaptured;
    }

    // Sends the bytes (whole packets) to the target hub on every open
    // connection, after the last whole packet that came from the other side;
    // only where the relay holds the link key.
    void inject(QByteArray const& bytes)
    {
        std::lock_guard<std::mutex> lock(moLock);
        mtInjections.append(bytes);
    }

    // Waits until the relay has accepted `count` connections in all.
    bool waitForAccepted(unsigned count, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(moLock);
        return moChanged.wait_for(lock, limit, [&] { return muiAccepted >= count; });
    }

    // Waits until exactly `count` relayed connections are still open.
    bool waitForOpen(unsigned count, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(moLock);
        return moChanged.wait_for(lock, limit, [&] { return muiOpen == count; });
    }

    unsigned open()
    {
        std::lock_guard<std::mutex> lock(moLock);
        return muiOpen;
    }

private:
    struct Pair {
        boost::shared_ptr<Quarn::TCPSocketData> mpoIn;
        boost::shared_ptr<Quarn::TCPSocketData> mpoOut;
        // Bytes from the opening side not yet cut into whole packets.
        QByteArray mqFromIn;
        // Whole packets for the target (the first perhaps partly sent).
        QByteArray mqToOut;
        QByteArray mqToIn;
        bool mbOpen = true;
        bool mbSecured = false;
    };

    // Moves the whole packets at the front of `from` to the end of `to`.
    static void cut(QByteArray& from, QByteArray& to)
    {
        for (;;) {
            if (from.size() < 8)
                return;
            unsigned length = 0;
            for (int i = 7; i >= 4; --i)
                length = (length << 8) | static_cast<unsigned char>(from[i]);
            if (length < 8 || static_cast<qsizetype>(length) > from.size())
                return;
            to.append(from.left(static_cast<qsizetype>(length)));
            from.remove(0, static_cast<qsizetype>(length));
        }
    }

    void capture(QByteArray const& bytes)
    {
        std::lock_guard<std::mutex> lock(moLock);
        mqCaptured.append(bytes);
    }

    void changed(unsigned accepted, int open)
    {
        std::lock_guard<std::mutex> lock(moLock);
        muiAccepted += accepted;
        muiOpen = static_cast<unsigned>(static_cast<int>(muiOpen) + open);
        moChanged.notify_all();
    }

    // Reads all the connection has now; false once it ended.
    static bool pump(Quarn::TCPSocketData& from, QByteArray& into)
    {
        char buffer[65536];
        for (;;) {
            unsigned const got = from.recv(buffer, sizeof buffer);
            if (got == 0)
                break;
            into.append(buffer, static_cast<qsizetype>(got));
        }
        Quarn::TCPError const error = from.lastError();
        return error == Quarn::eTCPErrorWouldBlock || error == Quarn::eTCPErrorInterrupted;
    }

    // One step of both handshakes of a decrypting pair; false when one failed.
    static bool secure(Pair& pair)
    {
        auto const step = [](Quarn::TCPSocketData& socket) {
            return static_cast<Quarn::TLSSocketData&>(socket).handshake();
        };
        if (!pair.mpoOut->connected() && !pair.mpoOut->complete(0))
            return pair.mpoOut->lastError() == Quarn::eTCPErrorTimeout;
        Quarn::TLSSocketData::HandshakeE const in = step(*pair.mpoIn);
        Quarn::TLSSocketData::HandshakeE const out = step(*pair.mpoOut);
        if (in == Quarn::TLSSocketData::eHandshakeFailed || out == Quarn::TLSSocketData::eHandshakeFailed)
            return false;
        pair.mbSecured = in == Quarn::TLSSocketData::eHandshakeDone && out == Quarn::TLSSocketData::eHandshakeDone;
        return true;
    }

    static bool flush(Quarn::TCPSocketData& to, QByteArray& bytes)
    {
        while (!bytes.isEmpty()) {
            unsigned const sent = to.send(bytes.constData(), static_cast<unsigned>(bytes.size()));
            if (sent == 0)
                return to.lastError() == Quarn::eTCPErrorWouldBlock || to.lastError() == Quarn::eTCPErrorInterrupted;
            bytes.remove(0, static_cast<qsizetype>(sent));
        }
        return true;
    }

    void run()
    {
        std::vector<Pair> pairs;
        while (!mbStop.load()) {
            Quarn::TCPSocketSelect select;
            select.set(moListener.socket(), Quarn::TCPSocketSelect::eSelectRead);
            bool released = false;
            {
                std::lock_guard<std::mutex> lock(moLock);
                released = mbReleased;
            }
            for (Pair& pair : pairs) {
                if (!pair.mbOpen)
                    continue;
                select.set(*pair.mpoIn, Quarn::TCPSocketSelect::eSelectRead);
                select.set(*pair.mpoOut, Quarn::TCPSocketSelect::eSelectRead);
                if (released && !pair.mqToOut.isEmpty())
                    select.set(*pair.mpoOut, Quarn::TCPSocketSelect::eSelectWrite);
                if (released && !pair.mqToIn.isEmpty())
                    select.set(*pair.mpoIn, Quarn::TCPSocketSelect::eSelectWrite);
            }
            if (select.wait(released ? 5 : 20) != Quarn::eTCPErrorNone && !released)
                continue;
            boost::shared_ptr<Quarn::TCPSocketData> const in = moListener.accept(QStringLiteral("HubMpxRelayIn"), 0);
            if (in && in->isValid()) {
                Pair pair;
                Quarn::NetAddress const target(QHostAddress::LocalHost, muiTarget);
                if (mqLinkKey.isEmpty()) {
                    pair.mpoIn = in;
                    pair.mpoOut.reset(new Quarn::TCPSocketData(QStringLiteral("HubMpxRelayOut"), target));
                    pair.mpoOut->complete(5000);
                    pair.mbSecured = true;
                } else {
                    Quarn::SocketHandle handle = in->release();
                    pair.mpoIn.reset(new Quarn::TLSSocketData(QStringLiteral("HubMpxRelayIn"), handle,
                                                              Quarn::TLSSocketData::eRoleServer,
                                                              HubMpxAuth::linkIdentity(), mqLinkKey));
                    pair.mpoOut.reset(new Quarn::TLSSocketData(QStringLiteral("HubMpxRelayOut"), target,
                                                               HubMpxAuth::linkIdentity(), mqLinkKey));
                }
                pairs.push_back(pair);
                changed(1, 1);
            }
            QList<QByteArray> injections;
            {
                std::lock_guard<std::mutex> lock(moLock);
                injections.swap(mtInjections);
            }
            for (Pair& pair : pairs) {
                if (!pair.mbOpen)
                    continue;
                bool ok = pair.mbSecured || secure(pair);
                if (ok && pair.mbSecured) {
                    qsizetype const fromIn = pair.mqFromIn.size();
                    qsizetype const toIn = pair.mqToIn.size();
                    ok = pump(*pair.mpoIn, pair.mqFromIn) && pump(*pair.mpoOut, pair.mqToIn);
                    capture(pair.mqFromIn.mid(fromIn) + pair.mqToIn.mid(toIn));
                    if (mqLinkKey.isEmpty()) {
                        pair.mqToOut.append(pair.mqFromIn);
                        pair.mqFromIn.clear();
                    } else {
                        cut(pair.mqFromIn, pair.mqToOut);
                        for (QByteArray const& injection : injections)
                            pair.mqToOut.append(injection);
                    }
                    if (released)
                        ok = flush(*pair.mpoOut, pair.mqToOut) && flush(*pair.mpoIn, pair.mqToIn) && ok;
                }
                if (!ok) {
                    pair.mpoIn->close();
                    pair.mpoOut->close();
                    pair.mbOpen = false;
                    changed(0, -1);
                }
            }
        }
        for (Pair& pair : pairs) {
            pair.mpoIn->close();
            pair.mpoOut->close();
        }
    }

    unsigned const muiTarget;
    QByteArray const mqLinkKey;
    Quarn::TCPSocketListen moListener;
    std::mutex moLock;
    std::condition_variable moChanged;
    bool mbReleased = false;
    QList<QByteArray> mtInjections;
    QByteArray mqCaptured;
    unsigned muiAccepted = 0;
    unsigned muiOpen = 0;
    std::atomic<bool> mbStop{false};
    std::thread moThread;
};

#endif
