#ifndef REPLICATION_RESYNC_UPDATEREQUEST_H
#define REPLICATION_RESYNC_UPDATEREQUEST_H

#include "baselibrary/packbuffer.h"

#include <QList>
#include <QString>

#include <functional>

struct DirEntry;
class ResyncChannel;

namespace Quarn {
class PagedList;
} // namespace Quarn

// What the receiver asks the sender to send about one entry: the entry's
// record number, the bytes asked for, the receiver's decision as the action,
// and per stream the byte ranges wanted (no streams: the whole entry).
// Packed form, little-endian: u32 size of what follows, u64 id, u64 data
// size, u32 action, u32 entry count, then per entry the stream name (u32
// byte count, UTF-8), u32 range count and per range u64 offset, u64 length.
class UpdateRequest {
public:
    struct Extent {
        quint64 muiOffset = 0;
        quint64 muiLength = 0;
        bool operator==(Extent const& other) const = default;
    };
    struct Entry {
        QString msName;
        QList<Extent> mtExtents;
        bool operator==(Entry const& other) const = default;
    };

    explicit UpdateRequest(Qt::CaseSensitivity caseSensitivity = Qt::CaseSensitive);
    // A request from its packed form whose size word was already taken. A
    // form that ends early, or whose counts run past it, keeps what was read
    // and is not valid.
    explicit UpdateRequest(Quarn::UnpackBuffer& in, Qt::CaseSensitivity caseSensitivity = Qt::CaseSensitive);

    bool isValid() const { return mbValid; }

    // Prepares the request for one entry: its id, the bytes it needs when it
    // is to be sent whole (the streams' sizes, a sparse stream counting its
    // segments; the entry's data size when it has no streams), action 0 and
    // no ranges.
    void setDataSize(DirEntry const& entry);
    void setDataSize(quint64 dataSize) { muiDataSize = dataSize; }
    // Adds a range to a stream's ranges (a range that starts where the last
    // one ends extends it) and its length to the data size.
    void add(QString const& streamName, Extent const& extent);
    // A stream with no ranges, unless one of that name is there.
    void addStream(QString const& streamName);
    // Appends the packed form, size word included, to the list.
    bool save(Quarn::PagedList& list);
    void print() const;

    quint64 id() const { return muiId; }
    void setId(quint64 id) { muiId = id; }
    quint64 dataSize() const { return muiDataSize; }
    unsigned action() const { return muiAction; }
    void setAction(unsigned action) { muiAction = action; }
    QList<Entry> const& entries() const { return mtEntries; }

    bool pack(Quarn::PackBuffer& out) const;

private:
    Entry& entry(QString const& streamName);

    Qt::CaseSensitivity meCaseSensitivity;
    quint64 muiId;
    quint64 muiDataSize;
    unsigned muiAction;
    QList<Entry> mtEntries;
    Quarn::PackBuffer moBuffer;
    bool mbValid;
};

// The framing of a list of requests on the receiver-to-sender channel: u64
// count, the requests each with its size word, u64 check (the count again).
class UpdateRequestList {
public:
    // Sends count and the saved requests of list from its start; ResyncAbort
    // "Failed to send update request list" when the list does not hold
    // exactly count requests.
    static void send(ResyncChannel& channel, Quarn::PagedList& list, quint64 count,
                     Qt::CaseSensitivity caseSensitivity = Qt::CaseSensitive);
    // Reads one list, appending each request without its size word to list,
    // and returns the sum of their data sizes with list rewound. A request
    // longer than lengthCap or one that does not decode, a failed append or
    // a check value other than the count end the session (ResyncAbort);
    // badCheck runs before the abort for a wrong check value.
    static quint64 receive(ResyncChannel& channel, Quarn::PagedList& list, unsigned lengthCap,
                           std::function<void()> const& badCheck = std::function<void()>(),
                           Qt::CaseSensitivity caseSensitivity = Qt::CaseSensitive);
};

#endif
