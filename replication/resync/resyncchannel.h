#ifndef REPLICATION_RESYNC_RESYNCCHANNEL_H
#define REPLICATION_RESYNC_RESYNCCHANNEL_H

#include "baselibrary/datachannel.h"

#include <QString>

// One data channel of a session as the record stream and the request lists
// use it: every read takes exactly the bytes asked for, every send hands over
// all of them, through the channel's polled calls (so the thread's messages
// are handled while they wait). A failure ends the session: failed() traces
// and throws ResyncAbort, with a text an owner may change per operation. The
// counters hold the bytes read and sent since they were last taken. Used on
// the session's thread only.
class ResyncChannel {
public:
    enum OperationE { eRead = 0, eSend = 1, eFlush = 2 };

    explicit ResyncChannel(Quarn::Datachannel& channel);
    virtual ~ResyncChannel();

    void read(void* data, unsigned length);
    void send(void const* data, unsigned length);
    void flush();

    quint64 bytesRead() const { return muiBytesRead; }
    quint64 bytesSent() const { return muiBytesSent; }
    // The count so far; it starts again from 0.
    quint64 takeBytesRead();
    quint64 takeBytesSent();

    // The abort text of a failed operation: "Error reading datachannel",
    // "Failed to send data" and "Failed to flush datachannel" unless set.
    void setFailureText(OperationE operation, QString const& text);

    Quarn::Datachannel& channel() { return moChannel; }

protected:
    // Traces the failure and throws ResyncAbort with the operation's text.
    virtual void failed(OperationE operation, Quarn::Datachannel::Result result);

private:
    Quarn::Datachannel& moChannel;
    quint64 muiBytesRead;
    quint64 muiBytesSent;
    QString mtFailureTexts[3];
};

#endif
