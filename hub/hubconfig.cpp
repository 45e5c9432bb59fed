/*
 * Loads two settings files into in-memory lists and answers questions from them: the hub's own
 * numbers and the table of programs. The three numbers copied at construction are served from
 * members, while the port and the buffer size are looked up in a list at each call. Writing goes
 * one way: the new id is put into the list, the list is saved, and a refused save leads to a
 * reload and another try. The program table is not changed after loading; callers get clones of
 * its nested lists. A table that does not parse is reported as a start failure, whereas a bad
 * settings file is replaced and start goes on.
 */
#include "hub/hubconfig.h"

#include "hub/hubservice.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QFile>
#include <QFileInfo>

using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

// A save may meet another writer's change; each refusal reads the file again,
// so this bounds a writer that keeps racing us, not ordinary use.
int const SAVE_ATTEMPTS = 5;

// The default is put into the variable before the lookup and the result of get is not looked at,
// so an absent or unsuitable item leaves it standing: without a "Trace Size" item the answer is
// 8192.
unsigned uint32Setting(XmlList const& list, QString const& key, unsigned defaultValue)
{
    unsigned value = defaultValue;
    list.get(value, key);
    return value;
}

} // namespace

QString const HubConfig::FILE_NAME = QStringLiteral("hub.cfg");
QString const HubConfig::PROCESS_COUNT = QStringLiteral("Process Count");
QString const HubConfig::TRACE_SIZE = QStringLiteral("Trace Size");
QString const HubConfig::NEXT_ID = QStringLiteral("Next Id");
QString const HubConfig::PORT_ID = QStringLiteral("Port Id");
QString const HubConfig::NETWORK_BUFFER_SIZE = QStringLiteral("NetworkBufferSize");

HubConfig::HubConfig()
    : moConfig(FILE_NAME), muiProcessCount(DEFAULT_PROCESS_COUNT), muiTraceSize(DEFAULT_TRACE_SIZE),
      muiNextId(DEFAULT_NEXT_ID)
{
    msPath = moConfig.fileName();
    if (!moConfig.isValid()) {
        // A file that does not parse has no version to check a save against:
        // it goes, and an empty list takes its place.
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Invalid" << FILE_NAME << ", replaced by an empty list");
        QString const path = Quarn::FixedPath::config() + QLatin1Char('/') + FILE_NAME;
        reportStartNotice(QStringLiteral("%1 does not parse; it is replaced by an empty list").arg(path));
        if (QFile::exists(path) && !QFile::remove(path))
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to remove" << path);
        // With the bad file out of the way, a second construction begins afresh, and the path is
        // taken again from the new object.
        moConfig = Quarn::ConfigLocal(FILE_NAME);
        msPath = moConfig.fileName();
        // Even a second failure does not stop construction: the list is emptied in memory and the
        // hub runs on its defaults.
        if (!moConfig.isValid()) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to save" << path);
            moConfig.clear();
        }
        // Nothing is left to read: the initializer list has already given the three members their
        // defaults.
        return;
    }
    muiProcessCount = uint32Setting(moConfig, PROCESS_COUNT, DEFAULT_PROCESS_COUNT);
    muiTraceSize = uint32Setting(moConfig, TRACE_SIZE, DEFAULT_TRACE_SIZE);
    muiNextId = uint32Setting(moConfig, NEXT_ID, DEFAULT_NEXT_ID);
    QTRACE(Quarn::eTraceHub, TraceNormal,
           << "Process Count" << muiProcessCount << "Trace Size" << muiTraceSize << "Next Id" << muiNextId);
}

bool HubConfig::saveNextId(unsigned nextId)
{
    // The member changes before any write, so nextId() returns the new id even when this call ends
    // with false.
    muiNextId = nextId;
    for (int attempt = 0; attempt < SAVE_ATTEMPTS; ++attempt) {
        if (!moConfig.isValid())
            moConfig.clear();
        // The id is set again on each pass because a reload replaces the list with what the other
        // writer stored; its other items are kept and the id goes on top.
        moConfig.set(NEXT_ID, nextId, XmlList::eSetModify);
        if (moConfig.save())
            return true;
        // Another writer changed the file (or it could not be written): read
        // what is there now and store the id on top of it.
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to save" << NEXT_ID << nextId << "to"
                                                << msPath << ", reading it again");
        // A failed reload does not end the loop: the next pass clears an invalid list and tries
        // the save again.
        if (msPath.isEmpty() || !moConfig.load(msPath, QString()))
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to read" << msPath);
    }
    QTRACE(Quarn::eTraceHub, TraceAlways, << "Gave up saving" << NEXT_ID << nextId);
    return false;
}

unsigned HubConfig::portId()
{
    // A ConfigLocal of its own lets this run without a HubConfig object, and so without the lock
    // that guards one.
    Quarn::ConfigLocal config(FILE_NAME);
    return uint32Setting(config, PORT_ID, DEFAULT_PORT_ID);
}

unsigned HubConfig::networkBufferSize(XmlList const& config)
{
    return uint32Setting(config, NETWORK_BUFFER_SIZE, DEFAULT_NETWORK_BUFFER_SIZE);
}

QString const HubProgramInformation::FILE_NAME = QStringLiteral("programinformation.cfg");
QString const HubProgramInformation::WINDOWS_PROCESS_NAME = QStringLiteral("WindowsProcessName");
QString const HubProgramInformation::SERVICE_START_ORDER = QStringLiteral("ServiceStartOrder");
QString const HubProgramInformation::SERVICE_OPTIONAL = QStringLiteral("ServiceOptional");
QString const HubProgramInformation::LOGICAL_PROCESS_NAME = QStringLiteral("LogicalProcessName");

HubProgramInformation::HubProgramInformation() : moPrograms(FILE_NAME)
{
    // An empty file is a table without programs.
    QString const path = Quarn::FixedPath::config() + QLatin1Char('/') + FILE_NAME;
    // QFileInfo gives size 0 for a missing file as well, so absence passes like emptiness.
    if (!moPrograms.isValid() && QFileInfo(path).size() > 0)
        reportStartFailure(QStringLiteral("the service table %1 does not parse").arg(path));
}

bool HubProgramInformation::programEntry(QString const& name, XmlList& entry) const
{
    if (name.isEmpty())
        return false;
    XmlList found;
    if (!moPrograms.get(found, name))
        return false;
    // The caller's list is written on success alone, and as a clone, so that changes made to it do
    // not reach the table.
    entry = found.clone();
    return true;
}

QList<XmlList> HubProgramInformation::startOfDayEntries() const
{
    QList<XmlList> entries;
    for (XmlListIterator it = moPrograms.first(); !it.isNull(); it.next()) {
        if (it.type() != XmlList::eTypeList)
            continue;
        XmlList program;
        if (!moPrograms.get(program, it))
            continue;
        // Starting from 0 makes an absent order and an explicit 0 the same: the program is left
        // out. The number does not sort the result: orders 20 and 10 in the file come out as 20,
        // 10.
        unsigned order = 0;
        program.get(order, SERVICE_START_ORDER);
        if (order == 0)
            continue;
        XmlList entry = program.clone();
        entry.set(LOGICAL_PROCESS_NAME, it.name(), XmlList::eSetModify);
        entries.append(entry);
    }
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Found" << entries.size() << "Service entries");
    return entries;
}

QString HubProgramInformation::displayName(XmlList const& entry)
{
    QString name;
    entry.get(name, LOGICAL_PROCESS_NAME);
    // Entries from startOfDayEntries carry their logical name already; the Windows name serves
    // lists taken from elsewhere, such as programEntry.
    if (name.isEmpty())
        entry.get(name, WINDOWS_PROCESS_NAME);
    return name;
}
