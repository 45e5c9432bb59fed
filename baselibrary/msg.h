#ifndef QUARN_MSG_H
#define QUARN_MSG_H

#include "baselibrary/authorization.h"
#include "baselibrary/buffer.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/xmllist.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/once.hpp>

namespace Quarn {

class IpcPacket;
class Messaging;
class Msg;
class MsgCondition;
class Trace;

// The outcome of a message handler, a dispatch step and a wait.
enum MsgResult {
    eMsgResultUnknown = -1,
    eMsgResultOk = 0,
    eMsgResultHandled = 1,
    eMsgResultNotHandled = 2,
    eMsgResultTimeout = 3,
    eMsgResultIpcError = 4,
    eMsgResultInvalidArgs = 5,
    eMsgResultExit = 6,
    eMsgResultFailed = 7
};

// Whether a message's body is compressed when it is put into a packet.
enum MsgCompression { eMsgDoNotCompress = 0, eMsgCompressOnSend = 1 };

// The enumerator's name; empty for a value outside the enumeration.
char const* msgResultText(MsgResult result);
char const* msgCompressionText(MsgCompression compression);
Trace& operator<<(Trace& trace, MsgResult result);
Trace& operator<<(Trace& trace, MsgCompression compression);

// The one message handler type of the suite. A registered handler is known by
// the function object the pointer points to.
using MsgHandlerFunction = boost::function<MsgResult(Msg const&)>;
using MsgHandlerPointer = boost::shared_ptr<MsgHandlerFunction>;

// The named message: source, destination, name, typed body, cookie,
// compression flag, authorization bytes and optional raw data.
//
// A Msg is a small value sharing one Data through a reference-counted pointer:
// a cookie, raw data or body value set through one copy is seen through all of
// them, while clone() makes an independent copy. All invalid messages point to
// one empty Data made once per process and never changed (the setters leave an
// invalid message alone, and body() hands out a fresh empty list for it, since
// list copies share their items). The last error belongs to each value. Nothing is
// locked: shared fields must not be changed by one thread while another reads
// them.
//
// The static members reach the messaging endpoint of the calling thread.
class Msg {
public:
    struct Data {
        MsgAddress moSource;
        MsgAddress moDestination;
        QString msName;
        XmlList moBody;
        MsgCompression meCompression;
        QByteArray mqAuthorization;
        QString msCookie;
        boost::shared_ptr<Buffer> mpoRawData;
        // Set for a message rebuilt from a packet: the stamp it came with.
        bool mbReceived = false;
        bool mbStamped = false;
        QByteArray mqStamp;
    };

    Msg();
    Msg(MsgAddress const& destination, QString const& name, XmlList const& body,
        MsgCompression compression = eMsgDoNotCompress);
    Msg(Authorization const& authorization, MsgAddress const& destination, QString const& name, XmlList const& body,
        MsgCompression compression = eMsgDoNotCompress);
    Msg(Authorization const& authorization, MsgAddress const& source, MsgAddress const& destination,
        QString const& name, XmlList const& body, MsgCompression compression = eMsgDoNotCompress);
    // Rebuilds a received message; invalid (last error eMsgResultIpcError)
    // for a missing, invalid or data-only packet.
    explicit Msg(boost::shared_ptr<IpcPacket> const& packet);
    Msg(Msg const& other) = default;
    Msg& operator=(Msg const& other) = default;
    ~Msg() = default;

    MsgAddress const& source() const;
    MsgAddress const& destination() const { return mpoData->moDestination; }
    QString const& name() const;
    XmlList const& body() const;
    MsgCompression compression() const;
    QByteArray const& authorization() const { return mpoData->mqAuthorization; }
    // The stamp the sender's hub put on the message (the text of the
    // sending process's identity, "S-1-22-1-<uid>"), kept when the message
    // is passed on; stamped() is false for a message that carries none.
    bool stamped() const { return mpoData->mbStamped; }
    QByteArray const& stamp() const { return mpoData->mqStamp; }
    // Who sent the message: for one that reached this process from its hub,
    // the stamped identity (empty when it carries none, as from a hub that
    // does not stamp); for one that never left this process, the identity of
    // this process's effective user. Only a hub writes stamps: what a sender
    // puts there itself is replaced on the way.
    QString senderIdentity() const;
    QString const& getCookie() const;
    void setCookie(QString const& cookie);
    boost::shared_ptr<Buffer> const& rawData() const;
    // Shares the buffer, without copying it.
    void rawData(boost::shared_ptr<Buffer> const& data);
    MsgResult lastError() const { return meLastError; }

    bool isValid() const { return valid(); }
    explicit operator bool() const { return valid(); }

    // Same fields, a deep copy of the body and of the raw data, no cookie.
    Msg clone() const;

    // Body values. The setters fail on an invalid message; the getters give
    // the default when the body lacks a value of that type. The text form of
    // set() keeps a string literal from being taken for a bool.
    bool set(QString const& key, bool value, XmlList::SetTypeE mode);
    bool set(QString const& key, QString const& value, XmlList::SetTypeE mode);
    bool set(QString const& key, char const* value, XmlList::SetTypeE mode);
    bool set(QString const& key, unsigned int value, XmlList::SetTypeE mode);
    bool set(QString const& key, int value, XmlList::SetTypeE mode);
    bool set(QString const& key, unsigned long long value, XmlList::SetTypeE mode);
    bool set(QString const& key, long long value, XmlList::SetTypeE mode);
    bool set(QString const& key, XmlList const& value, XmlList::SetTypeE mode);
    bool set(QString const& key, MachineName const& value, XmlList::SetTypeE mode);

    bool get(QString const& key, bool defaultValue) const;
    QString get(QString const& key, QString const& defaultValue) const;
    QString get(QString const& key, char const* defaultValue) const;
    unsigned int get(QString const& key, unsigned int defaultValue) const;
    int get(QString const& key, int defaultValue) const;
    unsigned long long get(QString const& key, unsigned long long defaultValue) const;
    long long get(QString const& key, long long defaultValue) const;
    XmlList get(QString const& key, XmlList const& defaultValue) const;

    // The value, or the zero value with *found set to false (never to true).
    bool getBool(bool* found, QString const& key) const;
    QString getString(bool* found, QString const& key) const;
    unsigned int getUint32(bool* found, QString const& key) const;
    int getInt32(bool* found, QString const& key) const;
    unsigned long long getUint64(bool* found, QString const& key) const;
    long long getInt64(bool* found, QString const& key) const;
    XmlList getXmlList(bool* found, QString const& key) const;

    // Sending and receiving through the calling thread's endpoint.
    bool send(bool flush = false) const;
    bool sendOnce() const;
    bool reply(QString const& name, XmlList const& body, MsgCompression compression = eMsgDoNotCompress,
               bool flush = false) const;
    bool reply(Authorization const& authorization, QString const& name, XmlList const& body,
               MsgCompression compression = eMsgDoNotCompress, bool flush = false) const;
    bool reply(QString const& name, boost::shared_ptr<Buffer> const& rawData, XmlList const& body,
               MsgCompression compression = eMsgDoNotCompress, bool flush = false) const;
    bool reply(Authorization const& authorization, QString const& name, boost::shared_ptr<Buffer> const& rawData,
               XmlList const& body, MsgCompression compression = eMsgDoNotCompress, bool flush = false) const;
    static Msg receive(int seconds);
    static bool requeue(QList<Msg> const& messages);
    static void flush();
    static unsigned int socket();
    static void setUI();

    // The handler registry of the calling thread's endpoint.
    static void addHandler(QString const& name, MsgHandlerPointer const& handler);
    static void addHandler(QString const& name, QByteArray const& authorization, MsgHandlerPointer const& handler);
    static void removeHandler(QString const& name, MsgHandlerPointer const& handler);
    static void addAuthorization(QString const& name, Authorization const& authorization);
    static void removeAuthorization(QString const& name, Authorization const& authorization);

    // Waits that dispatch received messages to their handlers. Seconds:
    // positive a limit, 0 only what is already queued, negative no limit.
    // A condition met since the thread's endpoint lost its hub link; defined
    // with the other conditions (msgcondition.h).
    class HubDisconnected;
    static MsgResult wait(MsgCondition& condition, int seconds);
    static MsgResult wait(int seconds);
    static Msg wait(QString const& name, int seconds);
    static Msg wait(QString const& name, MsgAddress const& from, int seconds);
    static Msg wait(QStringList const& names, int seconds);
    static Msg wait(QStringList const& names, MsgAddress const& from, int seconds);

private:
    friend class Messaging;
    friend class MsgPending;

    // One dispatch step on `endpoint`: false ends the wait with `result`.
    static bool handle(MsgResult& result, boost::shared_ptr<Messaging> const& endpoint, long long timeoutMs);
    static void wait(Msg& out, QStringList const& names, MsgAddress const& from, int seconds);
    static boost::shared_ptr<Messaging> messaging();
    static bool hubDisconnected(boost::shared_ptr<Messaging> const& endpoint);

    using DataPointer = boost::shared_ptr<Data>;

    Msg(MsgAddress const& source, MsgAddress const& destination, QString const& name, XmlList const& body,
        MsgCompression compression, QByteArray const& authorization);

    bool valid() const { return mpoData.get() != mpoInvalid; }
    // The source of a message built without one.
    static MsgAddress sourceFor(MsgAddress const& destination);
    // Sends a reply built by one of the reply forms.
    bool sendReply(Msg& reply, boost::shared_ptr<Buffer> const* rawData, bool flush) const;
    static DataPointer invalid();
    static void initialize();

    MsgResult meLastError;
    DataPointer mpoData;

    static boost::once_flag moOnce;
    static Data* mpoInvalid;
    static QByteArray const mqNullAuthorization;
};

} // namespace Quarn

#endif
