#ifndef QUARN_TRACEDUMP_H
#define QUARN_TRACEDUMP_H

#include "baselibrary/trace.h"
#include "baselibrary/tracefilter.h"
#include "baselibrary/traceposition.h"

#include <QList>
#include <QString>
#include <QTextStream>

#include <memory>

namespace Quarn {

// One record of a trace buffer, read back as text. Holds copies of all its
// text, none of the buffer.
class TraceDumpEntry {
public:
    TraceDumpEntry();
    // Parses a record of length bytes (start frame through end marker). Every
    // field is read only inside the record; what would reach past its end ends
    // the parsing and what was parsed before stays.
    TraceDumpEntry(unsigned char const* record, unsigned length, unsigned sequence, TraceLevelE level,
                   unsigned module);

    QString const& getTime() const { return msTime; }
    QString const& getSourceFile() const { return msSourceFile; }
    QString const& getModuleName() const { return msModuleName; }
    QString const& getMessage() const { return msMessage; }
    TraceLevelE getLevel() const { return meLevel; }
    unsigned getSequence() const { return muiSequence; }
    unsigned getModuleId() const { return muiModuleId; }
    unsigned getId() const { return muiId; }
    unsigned getSourceLine() const { return muiSourceLine; }

    // Writes the record as one line of text.
    void writeToStream(QTextStream& stream) const;

private:
    QString msTime;
    QString msSourceFile;
    QString msModuleName;
    QString msMessage;
    TraceLevelE meLevel;
    unsigned muiSequence;
    unsigned muiModuleId;
    unsigned muiId;
    unsigned muiSourceLine;
};

// Reads the records of a trace buffer (the calling thread's own, or a given
// one such as another process's window) without a lock and without writing
// it: each update copies the ring in one pass and walks the copy backward from
// the trailer, checking every frame, so records that changed while the copy
// was taken end the walk instead of being misread. Entries come out oldest
// first; next() names the first record a later update has not yet seen.
class TraceDump {
public:
    TraceDump();
    TraceDump(TraceFilter* filter, TracePosition* from, TracePosition* to);
    TraceDump(unsigned char const* buffer, unsigned size, TraceFilter* filter, TracePosition* from,
              TracePosition* to);

    // Moves to another buffer (a new generation); does not read it.
    void setBuffer(unsigned char const* buffer, unsigned size);
    // Rereads the buffer, keeping records in from..to (each may be null) that
    // pass the filter (may be null); true when any record was found.
    bool update(TraceFilter* filter, TracePosition* from, TracePosition* to);

    explicit operator bool() const { return mbValid; }
    unsigned entryCount() const { return static_cast<unsigned>(mtEntries.size()); }
    // The oldest entry not yet taken, or an empty pointer.
    std::shared_ptr<TraceDumpEntry> popEntry();
    TracePosition next() const { return moNext; }

private:
    bool mbOwnBuffer;
    unsigned muiGeneration;
    unsigned char const* mpucBuffer;
    unsigned muiBufferSize;
    TracePosition moNext;
    QList<std::shared_ptr<TraceDumpEntry>> mtEntries; // newest first
    bool mbValid;
};

} // namespace Quarn

#endif
