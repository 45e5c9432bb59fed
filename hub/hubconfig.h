#ifndef HUB_HUBCONFIG_H
#define HUB_HUBCONFIG_H

#include "baselibrary/config.h"
#include "baselibrary/xmllist.h"

#include <QList>
#include <QString>

// The hub's own settings in "hub.cfg": size of the trace table, the next
// process id to try, the multiplexer's port and the network buffer size.
//
// The values are read once, at construction; a setting that is absent or not
// a uint32 keeps its default. A missing or unreadable file is replaced by an
// empty list on disk. Only "Next Id" is ever written back, and an id once
// stored is never lost: when another writer changed the file since it was
// read, the file is read again and the id stored on top of it. Not locked: the
// manager context that owns it guards it with its own lock.
class HubConfig {
public:
    static unsigned const DEFAULT_PROCESS_COUNT = 100;
    static unsigned const DEFAULT_TRACE_SIZE = 8192;
    static unsigned const DEFAULT_NEXT_ID = 100;
    static unsigned const DEFAULT_PORT_ID = 30304;
    static unsigned const DEFAULT_NETWORK_BUFFER_SIZE = 65536;

    static QString const FILE_NAME;
    static QString const PROCESS_COUNT;
    static QString const TRACE_SIZE;
    static QString const NEXT_ID;
    static QString const PORT_ID;
    static QString const NETWORK_BUFFER_SIZE;

    HubConfig();

    unsigned processCount() const { return muiProcessCount; }
    unsigned traceSize() const { return muiTraceSize; }
    unsigned nextId() const { return muiNextId; }

    // Stores nextId as "Next Id" and writes the file; false when the file
    // could not be written even after reading it again.
    bool saveNextId(unsigned nextId);

    // The in-memory list: the values read at construction plus the ids
    // written since.
    Quarn::ConfigLocal const& config() const { return moConfig; }

    // "Port Id" as the file holds it now (read from a fresh copy of the file).
    static unsigned portId();
    // "NetworkBufferSize" of a list read from "hub.cfg".
    static unsigned networkBufferSize(Quarn::XmlList const& config);

private:
    Quarn::ConfigLocal moConfig;
    // The file's path, kept apart from the list: a failed load forgets it.
    QString msPath;
    unsigned muiProcessCount;
    unsigned muiTraceSize;
    unsigned muiNextId;
};

// The table of programs the hub may start, "programinformation.cfg": one
// nested list per program under its logical name. Read once and never
// written, so it needs no lock after construction.
class HubProgramInformation {
public:
    static QString const FILE_NAME;
    static QString const WINDOWS_PROCESS_NAME;
    static QString const SERVICE_START_ORDER;
    static QString const SERVICE_OPTIONAL;
    static QString const LOGICAL_PROCESS_NAME;

    HubProgramInformation();

    // The nested list of a logical program name; false for an empty name or
    // a missing (or not nested) item.
    bool programEntry(QString const& name, Quarn::XmlList& entry) const;
    // The programs with a non-zero "ServiceStartOrder", in file order, each
    // with "LogicalProcessName" set to its item's name.
    QList<Quarn::XmlList> startOfDayEntries() const;
    bool isValid() const { return moPrograms.isValid(); }

    // The name that traces and log records give a start-of-day entry.
    static QString displayName(Quarn::XmlList const& entry);

private:
    Quarn::ConfigLocal moPrograms;
};

#endif
