#ifndef REPLICATION_COMMON_LOGENTRY_H
#define REPLICATION_COMMON_LOGENTRY_H

#include "replication/common/logheader.h"
#include "replication/common/logioread.h"

#include "filtertools/logrecord.h"

#include "baselibrary/buffer.h"

#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>

class QFile;
class QIODevice;

namespace Quarn {
class Datachannel;
class RawFile;
} // namespace Quarn

// One capture record on its way from the distributor to a replay process:
// an owning buffer holding the record in the record library's in-memory form
// (the decoded view, the rule-id room, then the packed record). The buffer's
// position marks where the packed record begins; the bytes from there to the
// end are the body that goes on the wire unchanged.
//
// The view points into the entry's own buffer, so an entry is never copied;
// it is filled by one thread and handed to others through a shared pointer.
// Record accessors answer only for an entry whose record was read and
// indexed; an empty or failed entry answers 0 or empty.
class LogEntry {
public:
    LogEntry();
    ~LogEntry();

    // Reads one record through `reader`; the text buffers (4096 and 256
    // bytes) are optional, both or none.
    bool receive(LogIoRead const& reader, char* text, char* details);
    bool receive(Quarn::Datachannel& channel, char* text, char* details);
    bool receive(QIODevice& file, char* text, char* details);
    bool receive(Quarn::RawFile& file, char* text, char* details);
    // From a cursor over the packed record in memory.
    bool receive(Quarn::Extent& cursor);
    bool receive(Quarn::Extent& cursor, char* text, char* details);

    // Header (with its sequence number and body size filled from the entry)
    // and body. The caller sets the header's policy ids and source machine.
    bool send(Quarn::Datachannel& channel, LogHeader& header);
    bool toBuffer(Quarn::Buffer& buffer, LogHeader& header);
    bool writeToFile(QFile& file, LogHeader& header);
    bool writeToFile(Quarn::RawFile& file, LogHeader& header);
    bool writeBodyToFile(QFile& file);
    bool writeBodyToBuffer(Quarn::Buffer& buffer);

    // Exchanges the entry's record buffer with `storage` and leaves the
    // entry empty: a holder that recycles record buffers takes one back, or
    // gives one that the next record received reuses when it is large
    // enough.
    void swapStorage(Quarn::Buffer& storage);

    // Indexes the record again; null text buffers detach them.
    bool reindex(char* text, char* details);
    // Packs a changed copy of the view (its parts may point anywhere) and
    // makes it this entry's record.
    bool repack(LogRecord& copy);

    QList<unsigned> rules() const;
    bool setRuleSet(unsigned ruleSet);
    bool setRules(QList<unsigned> const& rules, unsigned ruleSet);
    bool addRules(QList<unsigned> const& rules);

    // The decoded view, or null when the entry holds no indexed record.
    LogRecord const* record() const;
    quint64 sequence() const;
    unsigned packetType() const;
    unsigned fileId() const;
    QString path() const;
    QString renameTarget() const;
    bool createFoundExisting() const;
    unsigned createAccess() const;
    bool isDataFlagged() const;

    // The body: the packed record as it goes on the wire.
    Quarn::Extent body() const;
    unsigned bodySize() const;

private:
    LogEntry(LogEntry const&) = delete;
    LogEntry& operator=(LogEntry const&) = delete;

    void traceText(char const* label, char const* text) const;

    Quarn::Buffer moBuffer;
    bool mbIndexed;
};

using LogEntryPtr = boost::shared_ptr<LogEntry>;

#endif
