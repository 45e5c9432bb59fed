/*
 * Keeps one source stream as a live copy: it maps source paths below the mirror point, holds files
 * open through the port and saves them for a restart. The constructor picks the path rules and
 * opens the port, load takes stream and target from the rules, and run puts a marker file and a
 * last saveState around DataSink::run. loadState reads the section that saveState writes behind
 * the data sink's own block and opens its files again. A state that cannot be read, or a marker
 * left by an earlier run, leads to a resynchronisation.
 */
#include "replication/mirror/mirror.h"

#include "replication/mirror/mirrorport.h"
#include "replication/mirror/mirrortrace.h"

#include "platform/beneathroot.h"
#include "platform/volumetable.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/log.h"
#include "baselibrary/processcreate.h"
#include "baselibrary/xmllist.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QtEndian>

#include <boost/make_shared.hpp>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

namespace {

unsigned const OS_WINDOWS = 1;

// Guards gVolumeTablePath, which setVolumeTablePath may replace while another thread copies it. An
// empty path selects the table's default source.
QMutex gVolumeLock;
QString gVolumeTablePath;

// Loads the table anew on each call, so a change to it is seen by the next lookup. The path is
// copied under the lock and the table read after it, so no thread waits on the lock for a load.
Quarn::Platform::VolumeTable volumeTable()
{
    QString path;
    {
        QMutexLocker lock(&gVolumeLock);
        path = gVolumeTablePath;
    }
    Quarn::Platform::VolumeTable table;
    if (path.isEmpty())
        table.load();
    else
        table.load(path);
    return table;
}

QString withoutTrailingSlash(QString path)
{
    // The size test keeps "/" itself, while "/m//" becomes "/m".
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

} // namespace

// ---- Handle

Mirror::Handle::Handle(unsigned kind, MirrorPort* port, bool awaitsOpen)
    : OpenHandle(kind), moOps(port), mbAwaitsOpen(awaitsOpen && kind == eHandlePlaceholder)
{
    // Every kind but the mirrored one gets a FileOps that sends nothing. Only a placeholder can
    // await its open; for other kinds the flag is dropped.
    if (kind != eHandleMirrored)
        moOps.setNotMirrored(true);
}

Mirror::Handle::Handle(MirrorPort* port, QByteArray const& bytes, bool& ok)
    : OpenHandle(eHandleMirrored), moOps(port, bytes, true, ok), mbAwaitsOpen(false)
{
    // The base is built as a mirrored handle before the record is read. If the record says not
    // mirrored, the whole object is replaced so that its kind and its FileOps agree; ok keeps the
    // outcome of the restore.
    if (moOps.notMirrored())
        *this = Handle(eHandleNotMirrored, port);
}

// This is more than a look: a mirrored handle is tested by opening the file again, which sends a
// create through the port and puts a new handle in place of the old one. A handle that is not
// mirrored is valid without an exchange.
bool Mirror::Handle::isValid() const
{
    return moOps.notMirrored() || moOps.reopen();
}

// ---- Mirror

Mirror::Mirror(MsgAddress const& ackAddress, QString const& name, ReplayStreamPtr const& stream,
               LogListPtr const& logList, ResyncTreePtr const& resyncTree, MirrorPort* port)
    : DataSink(name, QStringLiteral("Mirror"), stream, logList, resyncTree), moAckAddress(ackAddress),
      moSecurityOverride(Quarn::XmlList()),
      mulFilterInstance(0), mpoPort(port != nullptr ? port : &MirrorPort::process()), mcSeparator(QLatin1Char('/')),
      mbUncleanEnd(false), mbUncleanTaken(false), mulLastRecycleName(0)
{
    // mapPath compares with regard to case, so the lower-cased prefix of a Windows source matches
    // only paths whose leading part is lower case as well.
    if (stream && stream->sourceOsType() == OS_WINDOWS) {
        mcSeparator = QLatin1Char('\\');
        msSourcePrefix = stream->source().toLower();
    } else if (stream) {
        // A Linux source's prefix is used as written.
        msSourcePrefix = stream->source();
    }
    if (!mbValid)
        return;
    // Must be read before run creates the same file, or the mirror would find its own mark. It
    // stands before the batch return, so a batch mirror learns of an unclean end too.
    mbUncleanEnd = QFile::exists(runningMarker());
    if (stream && stream->batchMode()) {
        MIRROR_TRACE(TraceVerbose, << "Mover mode is batch, no filter connection required");
        // From here on a null port means batch mode: keepsChanges answers true for it, and a
        // FileOps built on it refuses to send.
        mpoPort = nullptr;
        return;
    }
    std::uint32_t const opened = mpoPort->open(mulFilterInstance);
    if (opened != FILTER_S_OK) {
        MIRROR_TRACE(TraceAlways, << "Failed to open comms port to filter driver" << Quarn::hex << opened);
        logMessage(eLogLevelFailure, {}, QStringLiteral("Fatal error, mirror unable to communicate with filter driver"),
                   {});
        // An invalid mirror creates no marker and saves no state in run.
        mbValid = false;
    }
}

Mirror::~Mirror() = default;

void Mirror::setVolumeTablePath(QString const& path)
{
    QMutexLocker lock(&gVolumeLock);
    gVolumeTablePath = path;
}

QString Mirror::volumeMountPoint(QString const& path)
{
    Quarn::Platform::VolumeTable const table = volumeTable();
    // cleanPath resolves "." and ".." and doubled slashes in the text first, so /m/a/../b is
    // looked up as /m/b. An empty result means that the table has no volume for the path.
    Quarn::Platform::VolumeTable::VolumeS const* const volume = table.volumeForPath(QDir::cleanPath(path));
    return volume != nullptr ? volume->msMountPoint : QString();
}

// Empty and relative paths are refused before the table is loaded.
bool Mirror::onMirrorVolume(QString const& path)
{
    return !path.isEmpty() && path.startsWith(QLatin1Char('/')) && !volumeMountPoint(path).isEmpty();
}

QString Mirror::runningMarker() const
{
    // The mirror's name is part of the file name, so mirrors of different sources do not share a
    // mark: mirror-n1 uses mirror-n1.running.
    return Quarn::FixedPath::runtime() + QLatin1Char('/') + name() + QStringLiteral(".running");
}

QString Mirror::acceptorName() const
{
    QString rest = name();
    // mirror-n1 gives resyncacceptor-n1; 7 is the length of "mirror-". A name that starts
    // otherwise is used whole.
    if (rest.startsWith(QStringLiteral("mirror-")))
        rest = rest.mid(7);
    return QStringLiteral("resyncacceptor-") + rest;
}

bool Mirror::keepDestinationFiles()
{
    // The cast gives null both without a stream and for a stream of another type, and the answer
    // is then false.
    auto const mirror = boost::dynamic_pointer_cast<MirrorStream>(stream());
    return mirror && mirror->syncKeepDestFiles();
}

bool Mirror::syncToLatest()
{
    auto const mirror = boost::dynamic_pointer_cast<MirrorStream>(stream());
    return mirror && mirror->syncToLatest();
}

bool Mirror::keepsChanges() const
{
    // Without a port there is no connection to lose; otherwise the answer is whether the port can
    // be reached now.
    return mpoPort == nullptr || mpoPort->reachable();
}

bool Mirror::mapPath(QString& target, QString const& source, ReplicationSecurity const** security) const
{
    QString const& prefix = msSourcePrefix;
    // The protected root itself, named without the separator its prefix
    // ends in, is the mirror point.
    bool const root = prefix.size() > 1 && prefix.endsWith(mcSeparator) && source.size() == prefix.size() - 1 &&
                      prefix.startsWith(source, Qt::CaseSensitive);
    // With prefix /data/ the source /data is one character short and would fail startsWith; root
    // lets it through. The size test above leaves out a prefix of "/" alone, whose short form
    // would be the empty path.
    if (!root && !source.startsWith(prefix, Qt::CaseSensitive)) {
        MIRROR_TRACE(TraceAlways, << "String" << source << "Doesn't start with" << prefix);
        return false;
    }
    QString rest = root ? QString() : source.mid(prefix.size());
    // The prefix is a whole path: /data never holds /database.
    bool const prefixEndsInSeparator = prefix.isEmpty() || prefix.endsWith(mcSeparator);
    // For prefix /data the source /database/x leaves base/x, which does not start with a separator
    // and is refused; /data/x leaves /x and passes.
    if (!rest.isEmpty() && !prefixEndsInSeparator && !rest.startsWith(mcSeparator)) {
        MIRROR_TRACE(TraceAlways, << "String" << source << "Doesn't start with" << prefix);
        return false;
    }
    if (mcSeparator == QLatin1Char('\\')) {
        // Without a prefix a Windows path still has its drive, and the colon is replaced:
        // c:\docs\a ends as c%/docs/a.
        if (prefix.isEmpty() && rest.size() > 1 && rest.at(1) == QLatin1Char(':'))
            rest[1] = QLatin1Char('%');
        rest.replace(QLatin1Char('\\'), QLatin1Char('/'));
    }
    // Every component below the prefix is a plain name of this machine, so
    // that no path leads out of the mirror point; a backslash is an ordinary
    // character of a name (a Windows source's separators became "/" above).
    if (rest.startsWith(QLatin1Char('/')))
        rest.remove(0, 1);
    QStringList kept;
    if (!rest.isEmpty()) {
        // Empty parts are kept so that a doubled or trailing slash reaches the check as an empty
        // component instead of vanishing unseen.
        kept = rest.split(QLatin1Char('/'), Qt::KeepEmptyParts);
        for (QString const& component : kept) {
            if (!Quarn::Platform::isPlainName(component)) {
                MIRROR_TRACE(TraceAlways, << "Path" << source << "does not map to a name below the mirror point");
                return false;
            }
        }
    }
    QString const base = withoutTrailingSlash(moStateFile.target());
    target = base;
    for (QString const& component : kept) {
        // The base ends in a slash only when it is "/" itself; the test then gives /a and not //a.
        if (!target.endsWith(QLatin1Char('/')))
            target += QLatin1Char('/');
        target += component;
    }
    // Points at a member of the mirror, so it must not be kept longer than the mirror, and a later
    // load may change what it points at.
    if (security != nullptr)
        *security = &moSecurityOverride;
    return true;
}

Mirror::ErrorLogE Mirror::logError(QString const& message, QString const& detail)
{
    MIRROR_TRACE(TraceVerbose, << message << detail);
    // Errors during the snapshot are not counted either, so they use up none of the limit.
    if (sinkState() == eRunningDuringSnapshot)
        return eErrorNotLogged;
    // Counting comes before the comparison, so one error fewer than the limit is logged. Were
    // ERROR_LOG_LIMIT 10, nine errors would be logged, the tenth would bring the notice and later
    // ones would only be traced.
    ++muiErrorCount;
    if (muiErrorCount < ERROR_LOG_LIMIT) {
        logMessage(eLogLevelFailure, {}, message, {detail});
        return eErrorLogged;
    }
    if (muiErrorCount == ERROR_LOG_LIMIT) {
        logMessage(eLogLevelFailure, {}, QStringLiteral("Too many mirror error logs, will suppress logs until resync"),
                   {});
        return eErrorSuppressionNotice;
    }
    return eErrorSuppressed;
}

// Machine n1@site and target /m give /m/n1, and target "/" gives /n1. The name becomes a
// directory, so it has to pass the same test as a path component; if it fails, target is left as
// it was.
bool Mirror::appendSourceNode(QString& target, QString const& machine)
{
    QString node = machine;
    int const at = node.indexOf(QLatin1Char('@'));
    if (at >= 0)
        node.truncate(at);
    if (!Quarn::Platform::isPlainName(node))
        return false;
    target += (target.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + node;
    return true;
}

bool Mirror::load()
{
    // Rules that are not valid fail the load without retiring the mirror, unlike valid rules that
    // no longer hold its stream.
    if (!mpoRules || !mpoRules->isValid()) {
        MIRROR_TRACE(TraceAlways, << "Rules file not valid");
        return false;
    }
    ReplayStreamPtr const current = stream();
    if (current)
        MIRROR_TRACE(TraceVerbose, << "IN:load rules. Source" << current->sourceMachine().fullName() << "MirrorPoint"
                                   << current->target() << "RuleSetId" << mpoRules->ruleSetId());
    // An unchanged rule set keeps the present stream; a new one is searched for its counterpart.
    // Without a present stream next becomes null.
    ReplayStreamPtr next = current;
    if (!current || current->ruleSetId() != mpoRules->ruleSetId())
        next = current ? mpoRules->findReplayStream(*current) : ReplayStreamPtr();
    auto const mirror = boost::dynamic_pointer_cast<MirrorStream>(next);
    // The order of the tests matters: without a current stream mirror is null as well, and ||
    // stops before current is used.
    if (!mirror || mirror->type() != DisStream::eMirror || mirror->replayId() != current->replayId()) {
        MIRROR_TRACE(TraceDebug, << "No matching mirror stream in new rules, lets retire");
        mbRetiring = true;
        return false;
    }
    QString target = withoutTrailingSlash(QDir::cleanPath(mirror->target()));
    if (mirror->appendSourceMachine()) {
        if (!appendSourceNode(target, mirror->sourceMachine().fullName())) {
            MIRROR_TRACE(TraceAlways, << "Source node name is not a plain name, lets retire"
                                      << mirror->sourceMachine().fullName());
            mbRetiring = true;
            return false;
        }
        MIRROR_TRACE(TraceVerbose, << "add source node to target" << target);
    }
    // Both targets are handed over: the cleaned one, with the node name where it is added, and the
    // one written in the rules.
    if (!updateState(next, msSourcePrefix, mirror->source(), target, mirror->target(), mirror->commsMode())) {
        MIRROR_TRACE(TraceAlways, << "Failed to set stream data, lets retire");
        mbRetiring = true;
        return false;
    }
    if (mirror->securityOverride()) {
        moSecurityOverride =
            ReplicationSecurity(mirror->securityUser(), mirror->securityGroup(), mirror->securityUMask());
        if (moSecurityOverride.securityDescriptor().isEmpty())
            logMessage(eLogLevelFailure, {},
                       QStringLiteral("Failed to create security override for data from store %1s on %2m"),
                       {mirror->storeName()});
    } else {
        moSecurityOverride = ReplicationSecurity(Quarn::XmlList());
    }
    // load may run again for new rules; mbUncleanTaken makes one unclean end ask for one
    // resynchronisation only.
    if (mbUncleanEnd && !mbUncleanTaken) {
        // What the port performed after the last saved state is not known:
        // only a resynchronisation makes the copy whole again.
        mbUncleanTaken = true;
        MIRROR_TRACE(TraceAlways, << "The previous run of the mirror did not end cleanly");
        logMessage(eLogLevelWarning, {}, QStringLiteral("The mirror of %1m to %2s did not end cleanly"),
                   {QString(), mirror->target()});
        logResyncRequired(QStringLiteral("The mirror did not end cleanly"), true, eLogLevelWarning);
    }
    return true;
}

// The section read here holds 8 bytes of filter instance and 4 of count, then for each file its
// number, the length L of its record and the record. result stays false until the count has been
// read, so a failure before that, or a damaged entry after it, ends in a required
// resynchronisation.
void Mirror::loadState()
{
    MIRROR_TRACE(TraceVerbose, << "IN:loadState");
    DataSink::loadState();
    bool result = false;
    Quarn::RawFile& file = moStateFile.file();
    if (moStateFile.sequenceNumber() == 0) {
        MIRROR_TRACE(TraceTesting, << "This is the first time the mirror has been up");
        result = true;
    } else if (!moStateFile.open(Quarn::RawFile::eReadWrite) || !moStateFile.seekOwnerBlock(0)) {
        MIRROR_TRACE(TraceAlways, << "Failed to open file state");
    } else {
        // Past the data sink's own block: its length, then its bytes.
        unsigned char word[8];
        std::uint64_t const end = file.size();
        bool ok = file.read(word, 4) == 4;
        std::uint32_t const skip = ok ? qFromLittleEndian<quint32>(word) : 0;
        // skip comes from the file, so it is held against the bytes left before it serves as an
        // offset. A data sink block of 100 bytes puts this section at 104 of the owner block,
        // behind the 4 bytes of the length.
        ok = ok && skip <= end - file.getPosition() && moStateFile.seekOwnerBlock(4 + std::uint64_t(skip));
        std::uint32_t count = 0;
        if (!ok || file.read(word, 8) != 8) {
            MIRROR_TRACE(TraceAlways, << "Failed to read open file state");
        } else {
            // The saved instance is only traced; the files below are opened anew whatever it was.
            MIRROR_TRACE(TraceVerbose, << "previous filter instance" << Quarn::hex << qFromLittleEndian<quint64>(word));
            if (file.read(word, 4) != 4) {
                MIRROR_TRACE(TraceAlways, << "Failed to read open file state");
            } else {
                count = qFromLittleEndian<quint32>(word);
                MIRROR_TRACE(TraceVerbose, << "Have" << count << "open files to load");
                result = true;
                for (std::uint32_t i = 0; i < count && result; ++i) {
                    if (file.read(word, 8) != 8) {
                        result = false;
                        break;
                    }
                    std::uint32_t const number = qFromLittleEndian<quint32>(word);
                    std::uint32_t const length = qFromLittleEndian<quint32>(word + 4);
                    MIRROR_TRACE(TraceDebug, << "OpenFileNo" << number);
                    MIRROR_TRACE(TraceDebug, << "BUffer Size" << length);
                    // An entry is never empty and never longer than the file.
                    if (length < FileOps::SERIAL_FIXED || length > end - file.getPosition()) {
                        result = false;
                        break;
                    }
                    // The length has just been bounded by the rest of the file, so a damaged one
                    // cannot ask for more memory than that.
                    QByteArray bytes(static_cast<qsizetype>(length), '\0');
                    if (file.read(bytes.data(), length) != length) {
                        result = false;
                        break;
                    }
                    // The lengths inside the record must add up to L.
                    std::uint32_t const n1 = qFromLittleEndian<quint32>(bytes.constData() + 28);
                    // The first name's length is at byte 28, behind the handle, four create words
                    // and the not-mirrored word; the second follows that name. With L = 46 and n1
                    // = 8 it is at 40, and 8 + 0 + 38 = 46. n1 is tested before it is used as an
                    // offset, or a large one would read past the buffer.
                    std::uint32_t const n2 = n1 <= length - FileOps::SERIAL_FIXED
                                                 ? qFromLittleEndian<quint32>(bytes.constData() + 32 + n1)
                                                 : 0xFFFFFFFFu;
                    // The sum is taken in 64 bits so that two large lengths cannot wrap round to
                    // the right total.
                    if (n1 > length - FileOps::SERIAL_FIXED || (n1 & 1) != 0 || (n2 & 1) != 0 ||
                        static_cast<std::uint64_t>(n1) + n2 + FileOps::SERIAL_FIXED != length) {
                        MIRROR_TRACE(TraceAlways, << "Open file record" << number << "does not add up to its length");
                        result = false;
                        break;
                    }
                    bool reopened = false;
                    // The layout has been proved by now, so a false reopened means that the file
                    // could not be opened and not that the record is damaged.
                    HandlePtr const handle = boost::make_shared<Handle>(mpoPort, bytes, reopened);
                    if (reopened) {
                        MIRROR_TRACE(TraceDebug, << "Loaded open file" << handle->ops().name()
                                                 << "with open sequence number" << number);
                        mtOpenHandles.insert(number, handle);
                    } else {
                        // A file that does not open is reported and left out; result stays true
                        // and the rest of the list is still loaded.
                        MIRROR_TRACE(TraceAlways, << "Failed to re-open file" << handle->ops().name());
                        logMessage(eLogLevelFailure, {}, QStringLiteral("Failed to re-open file %1s"),
                                   {handle->ops().name()});
                    }
                }
            }
        }
        moStateFile.seekOwnerBlock(0);
    }
    if (!result) {
        MIRROR_TRACE(TraceAlways, << "Failed to load state");
        // Files already opened from the front of the list are dropped too, so the mirror does not
        // go on with part of a table.
        mtOpenHandles.clear();
        logMessage(eLogLevelFailure, {},
                   QStringLiteral("A resynchronization of %1m :: %2s to %3s is required, failed to load current state"),
                   {QString(), stream() ? stream()->source() : QString(), moStateFile.target()});
        setResyncRequired(true);
    }
    MIRROR_TRACE(TraceVerbose, << "OUT:loadState" << result);
}

// The data sink writes its block first, because the length of that block decides where this
// section begins. The length is then read back from the file: 100 puts start at 104, where
// loadState looks.
void Mirror::saveState()
{
    MIRROR_TRACE(TraceVerbose, << "IN:saveState");
    DataSink::saveState();
    Quarn::RawFile& file = moStateFile.file();
    unsigned char word[8];
    if (!moStateFile.open(Quarn::RawFile::eReadWrite) || !moStateFile.seekOwnerBlock(0) || file.read(word, 4) != 4)
        return;
    std::uint64_t const start = 4 + std::uint64_t(qFromLittleEndian<quint32>(word));
    // The entries first: a handle that cannot be serialised is left out,
    // and the count is that of the entries written.
    QByteArray entries;
    QByteArray record;
    std::uint32_t count = 0;
    for (auto it = mtOpenHandles.cbegin(); it != mtOpenHandles.cend(); ++it) {
        auto const handle = boost::dynamic_pointer_cast<Handle>(it.value());
        if (!handle)
            continue;
        // serialize appends to its buffer, so the last file's record has to be cleared first.
        record.clear();
        if (!handle->ops().serialize(record))
            continue;
        MIRROR_TRACE(TraceTesting, << "Save open file" << handle->ops().name() << "with open sequence number"
                                   << it.key());
        char head[8];
        qToLittleEndian<quint32>(it.key(), head);
        qToLittleEndian<quint32>(static_cast<quint32>(record.size()), head + 4);
        entries.append(head, 8);
        entries.append(record);
        ++count;
    }
    // The 12 bytes are the filter instance and the count, in the order loadState reads them.
    QByteArray section(12, '\0');
    qToLittleEndian<quint64>(mulFilterInstance, section.data());
    qToLittleEndian<quint32>(count, section.data() + 8);
    section.append(entries);
    MIRROR_TRACE(TraceTesting, << "Filter instance is " << Quarn::hex << mulFilterInstance);
    MIRROR_TRACE(TraceTesting, << "Have" << count << "open files to save");
    // The steps depend on their order: the section is written, what a longer earlier list left
    // behind it is cut off, and then the file is synced. A step that fails stops those after it.
    bool const result = moStateFile.seekOwnerBlock(start) &&
                        file.write(section.constData(), static_cast<unsigned>(section.size())) ==
                            static_cast<unsigned>(section.size()) &&
                        moStateFile.truncateOwnerBlock(start + static_cast<std::uint64_t>(section.size())) &&
                        file.sync();
    if (!result)
        MIRROR_TRACE(TraceAlways, << "Failed to write to state file");
    MIRROR_TRACE(TraceVerbose, << "OUT:saveState" << result);
}

// Without a stream the message carries the sequence number alone; otherwise the policy ids and the
// source machine go with it.
void Mirror::sendAck(std::uint64_t sequence)
{
    Msg message(moAckAddress, QStringLiteral("AckLog"), XmlList());
    ReplayStreamPtr const current = stream();
    if (current) {
        for (unsigned policy : current->policyIds())
            message.set(QStringLiteral("Policy"), policy, XmlList::eSetCreate);
        message.set(QStringLiteral("OrigSource"), current->sourceMachine(), XmlList::eSetModify);
    }
    message.set(QStringLiteral("SequenceNumber"), static_cast<unsigned long long>(sequence), XmlList::eSetModify);
    message.send();
}

// Differs from sendAck only in the name of the message, so a change to the fields belongs in both.
void Mirror::sendNak(std::uint64_t sequence)
{
    Msg message(moAckAddress, QStringLiteral("NakLog"), XmlList());
    ReplayStreamPtr const current = stream();
    if (current) {
        for (unsigned policy : current->policyIds())
            message.set(QStringLiteral("Policy"), policy, XmlList::eSetCreate);
        message.set(QStringLiteral("OrigSource"), current->sourceMachine(), XmlList::eSetModify);
    }
    message.set(QStringLiteral("SequenceNumber"), static_cast<unsigned long long>(sequence), XmlList::eSetModify);
    message.send();
}

bool Mirror::requestResync(QString const& type, MsgAddress const& requester)
{
    // The mark is set before the data sink sees the request, so it stands even if the request is
    // then refused.
    if (type == RESYNC_INITIAL)
        setResyncRequired(true);
    return DataSink::requestResync(type, requester);
}

bool Mirror::startResyncAcceptor(MsgAddress& receiver, XmlList const& parameters)
{
    Quarn::MachineName const machine = Quarn::Context::address().machine();
    MIRROR_TRACE(TraceTesting, << "Create resyncacceptor on" << machine.fullName());
    QString const childName = acceptorName();
    Quarn::ProcessCreate const create(machine, QStringLiteral("resyncacceptor"), QString(), childName, QString());
    if (!create) {
        MIRROR_TRACE(TraceAlways, << "Failed to create" << childName << static_cast<int>(create.error()));
        return false;
    }
    // receiver is filled before the child is ready, so after a false return it may name a child
    // that never took the request. Callers must go by the result.
    receiver = create.address();
    ChildPointer const child = boost::make_shared<Child>(childName, receiver, Child::eWaitForExit, Child::eFreeze,
                                                         Child::eDoNotShutdownOnExit);
    addChild(child);
    // The request is sent only after the wait for the child has succeeded.
    if (!waitForReady(child))
        return false;
    return child->send(QStringLiteral("ResyncRequest"), parameters, QString());
}

bool Mirror::targetIsEmpty()
{
    QString const target = moStateFile.target();
    MIRROR_TRACE(TraceDebug, << "Check if target path" << target << "is empty");
    // Hidden and System make dot files and special files count, since a directory that holds only
    // those is not empty; "." and ".." are left out because they would make each directory look
    // filled.
    QStringList const entries =
        QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    if (entries.isEmpty()) {
        MIRROR_TRACE(TraceDebug, << "Target path is empty or does not exist");
        return true;
    }
    MIRROR_TRACE(TraceDebug, << "Target path is not empty");
    return false;
}

void Mirror::run()
{
    // A run is marked from its start until it ends cleanly.
    QFile marker(runningMarker());
    // Opening for writing creates the file, which stays empty: its presence is the mark. If the
    // process dies during the run, the next constructor finds it.
    if (mbValid && marker.open(QIODevice::WriteOnly))
        marker.close();
    // Both handlers call into this object, so they are installed before the run and taken off
    // again after it.
    mpoSecurityHandler.reset(new Quarn::MsgHandlerFunction([this](Msg const& msg) { return handleSecurityRequest(msg); }));
    addMsgHandler(SECURITY_REQUEST, mpoSecurityHandler);
    mpoValidateHandler.reset(new Quarn::MsgHandlerFunction([this](Msg const& msg) { return handleValidateRequest(msg); }));
    addMsgHandler(VALIDATE_REQUEST, mpoValidateHandler);
    DataSink::run();
    removeMsgHandler(VALIDATE_REQUEST);
    removeMsgHandler(SECURITY_REQUEST);
    // The run ended in order: what it has open is saved, and the mark goes.
    if (mbValid && !mbRetiring && moStateFile.open(Quarn::RawFile::eReadWrite)) {
        // Saving comes before the mark is removed. Should the process die in between, the mark
        // remains and the next start asks for a resynchronisation. A retiring mirror skips the
        // saving.
        saveState();
        moStateFile.close();
    }
    QFile::remove(runningMarker());
}

bool Mirror::retire()
{
    bool const result = DataSink::retire();
    // The mark goes whatever DataSink::retire returned; otherwise a later mirror of the same name
    // would take it for an unclean end.
    QFile::remove(runningMarker());
    return result;
}

bool Mirror::answersSecurityRequestFrom(MsgAddress const& source) const
{
    // The validity test comes first so that, while there is no receiver, an invalid source cannot
    // match an invalid address.
    return moReceiver.isValid() && source == moReceiver;
}

MsgResult Mirror::handleSecurityRequest(Msg const& msg)
{
    // A request from any other context is consumed without a reply.
    if (!answersSecurityRequestFrom(msg.source())) {
        MIRROR_TRACE(TraceAlways, << "Security request from a context that is not our receiver");
        return Quarn::eMsgResultHandled;
    }
    ReplicationSecurity const security(msg.get(QStringLiteral("User"), QString()),
                                       msg.get(QStringLiteral("Group"), QString()),
                                       msg.get(QStringLiteral("Mask"), 0u));
    XmlList body;
    // An empty Xml in the reply shows that no descriptor came of the user, group and mask.
    body.set(QStringLiteral("Xml"), security.securityDescriptor().isEmpty() ? XmlList() : security.toXml(),
             XmlList::eSetModify);
    msg.reply(SECURITY_REPLY, body);
    return Quarn::eMsgResultHandled;
}

MsgResult Mirror::handleValidateRequest(Msg const& msg)
{
    QString const path = msg.get(QStringLiteral("Path"), QString());
    XmlList body;
    bool started = false;
    // The path has to equal the stream's source exactly, letter case included; a path below the
    // source is not taken.
    if (!stream() || path != stream()->source()) {
        MIRROR_TRACE(TraceAlways, << "Validate request for a path this mirror does not keep" << path);
    } else if (!requestResync(RESYNC_VALIDATE, msg.source()) || !moReceiver.isValid()) {
        MIRROR_TRACE(TraceNormal, << "Validate request from" << msg.source() << "not taken");
    } else {
        // Reached only when requestResync agreed and a receiver is known. The receiver is looked
        // at after the request, because its address goes into the reply.
        started = true;
        body.set(QStringLiteral("ValidatorAddress"), moReceiver.toXml(), XmlList::eSetModify);
    }
    // A reply is sent in each case; ValidatorAddress is in it only when Result is true.
    body.set(QStringLiteral("Result"), started, XmlList::eSetModify);
    msg.reply(VALIDATE_REPLY, body);
    return Quarn::eMsgResultHandled;
}
