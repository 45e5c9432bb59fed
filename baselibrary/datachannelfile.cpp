/*
 * Carries a byte stream between two processes as records appended to numbered data files, with a
 * small state file that keeps the write and read spots across restarts. A sender fills one buffer,
 * appends it as a record, then publishes the new spot, first in the state file and then, when
 * connected, in a shared memory block guarded by a condition. The receiver waits on that block
 * until the two spots differ, reads one record and moves its own spot when the buffer is released.
 * An unconnected sender works on the files alone, and connect() joins it to a receiver later.
 */
#include "baselibrary/datachannelfile.h"

#include "baselibrary/context.h"
#include "baselibrary/datachannelcondition.h"
#include "baselibrary/messaging.h"
#include "baselibrary/trace.h"

#include <cstring>

namespace Quarn {

namespace {

using Result = Datachannel::Result;

// Default for the heartbeat of the receiver's waits, in milliseconds; waitPeriod(0) returns to it.
unsigned const WAIT_PERIOD = 1000;
quint32 const RECORD_DATA = 1;
quint32 const RECORD_NEXT_FILE = 2;
// Header lengths count the bytes after the leading 4-byte length field: a data header is type (4)
// plus payload length (4), a next-file header is type (4) plus file number (8). On disk they take
// 12 and 16 bytes.
quint32 const HEADER_DATA = 8;
quint32 const HEADER_NEXT_FILE = 12;

// File 1, position 0, no records. Numbering starts at 1 because readState() refuses a state that
// names file 0.
FileChannelState const FRESH_STATE = {1, 0, 0};

// Stores the lowest byte first whatever the byte order of the machine, so the file format doesn't
// depend on it: 0x01020304 becomes 04 03 02 01.
void putUint32(unsigned char* at, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

void putUint64(unsigned char* at, quint64 value)
{
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Reverse of putUint32(): starts at the highest byte, at[3], and shifts each lower one in behind
// it.
quint32 getUint32(unsigned char const* at)
{
    quint32 value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

quint64 getUint64(unsigned char const* at)
{
    quint64 value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

// Lays a state out as 24 bytes: file number at 0, position at 8, record count at 16. readState()
// takes the fields from the same offsets, so both must change together.
void packState(unsigned char* at, FileChannelState const& state)
{
    putUint64(at, state.muiFile);
    putUint64(at + 8, state.muiPosition);
    putUint64(at + 16, state.muiCount);
}

// Equal spots mean the receiver has caught up with the sender. The record count is left out, as
// file and position alone tell where the next record starts.
bool sameSpot(FileChannelState const& first, FileChannelState const& second)
{
    return first.muiFile == second.muiFile && first.muiPosition == second.muiPosition;
}

// A short read counts as failure, so a record cut off by the end of the file is reported and not
// taken as data.
bool readExactly(RawFile& file, void* data, unsigned length)
{
    Extent extent(data, length);
    return file.read(extent) && extent.available() == 0;
}

bool writeExactly(RawFile& file, void const* data, unsigned length)
{
    return file.write(data, length) == length;
}

} // namespace

// Appends the number as 16 hex digits with leading zeros: file 26 of base "q" is
// "q.000000000000001a". Both sides build their names here, so a change of format also loses the
// files of existing channels.
QString DatachannelImplFile::fileName(QString const& basePath, quint64 number)
{
    return basePath + QLatin1Char('.') + QStringLiteral("%1").arg(number, 16, 16, QLatin1Char('0'));
}

// Receiver's half of the set-up, fed with the sender's details. It checks the values first, then
// creates the shared segment and the condition in it; the channel is registered last, when no
// later step can fail, so that the error paths have no registration to undo.
bool DatachannelImplFile::fileSetupReceive(XmlList const& sendDetails, DatachannelSetup& setup)
{
    unsigned bufferSize = 0;
    QString basePath;
    unsigned long long pageSize = 0;
    if (!sendDetails.get(bufferSize, QStringLiteral("FileBufferSize")) || bufferSize == 0) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Invalid buffer size supplied");
        return false;
    }
    if (!sendDetails.get(basePath, QStringLiteral("FileBasePath")) || basePath.isEmpty()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Invalid base path supplied");
        return false;
    }
    // A page must hold at least one full buffer: with a buffer size of 4096, a page size of 4095
    // is refused and 4096 is accepted.
    if (!sendDetails.get(pageSize, QStringLiteral("FilePageSize")) || pageSize < bufferSize) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Invalid page size supplied");
        return false;
    }
    boost::shared_ptr<Messaging> const messaging = Context::messaging();
    if (!messaging || !messaging->valid()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "No messaging subsystem");
        return false;
    }
    datachannelPrepareReceive();
    if (!setup.moProvider.allocate(sizeof(FileChannelShared))) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to allocate shared memory");
        return false;
    }
    setup.mpoMemory = datachannelAttach(setup.moProvider.id());
    if (!setup.mpoMemory) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to attach to shared memory");
        setup.moProvider.release();
        return false;
    }
    // The counters lie at the very start of the segment, the address that shared() casts to
    // FileChannelShared. They must therefore stay the first thing in that block, on the sending
    // side too.
    auto* counters = reinterpret_cast<ConditionCounters*>(setup.mpoMemory->base());
    setup.mpoCondition.reset(new DatachannelCondition(counters));
    // A sender killed while it holds the lock never gives it back: the
    // receiver's waits watch the sender, which names itself.
    unsigned long long sender = 0;
    if (sendDetails.get(sender, QStringLiteral("ProcessId")))
        setup.mpoCondition->watchPeer(sender);
    if (!setup.mpoCondition->isValid()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to initialize condition");
        // Taken down in reverse order of creation: the condition uses the counters in the mapped
        // view, and the view belongs to the provider's segment.
        setup.mpoCondition.reset();
        setup.mpoMemory.reset();
        setup.moProvider.release();
        return false;
    }
    Datachannel::addDatachannel(*messaging, setup.muiReceiveId, Datachannel::eTransportFile);
    setup.msBasePath = basePath;
    setup.muiFileBufferSize = bufferSize;
    setup.muiPageSize = pageSize;
    setup.mbConnected = true;
    return true;
}

// Sender's half of the set-up. Details of type "Send" give an unconnected sender that needs
// nothing but the path and the sizes; otherwise they must come from a receiver's receiveDetails()
// and also name its process, handles and shared memory. connect() uses this method as well.
bool DatachannelImplFile::fileSetupSend(XmlList const& receiveDetails, DatachannelSetup& setup)
{
    QString basePath;
    unsigned bufferSize = 0;
    unsigned long long pageSize = 0;
    if (!receiveDetails.get(basePath, QStringLiteral("FileBasePath")) || basePath.isEmpty()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "No base path supplied");
        return false;
    }
    if (!receiveDetails.get(bufferSize, QStringLiteral("FileBufferSize")) || bufferSize == 0) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Invalid send channel buffer size supplied");
        return false;
    }
    if (!receiveDetails.get(pageSize, QStringLiteral("FilePageSize")) || pageSize == 0) {
        QTRACE(eTraceDatachannel, TraceAlways, << "No page size supplied");
        return false;
    }
    setup.msBasePath = basePath;
    setup.muiFileBufferSize = bufferSize;
    setup.muiPageSize = pageSize;
    QString type;
    receiveDetails.get(type, QStringLiteral("Type"));
    // No receiver exists yet, so memory and condition stay null. The constructor then lets
    // openSender() create the files if they are missing.
    if (type == QLatin1String("Send")) {
        setup.mbIsSend = true;
        setup.mbConnected = false;
        return true;
    }
    unsigned long long pid = 0;
    unsigned long long mutex = 0;
    unsigned long long gate = 0;
    unsigned long long queue = 0;
    if (!receiveDetails.get(pid, QStringLiteral("ProcessId"))) {
        QTRACE(eTraceDatachannel, TraceAlways, << "No process id supplied");
        return false;
    }
    if (!receiveDetails.get(mutex, QStringLiteral("MutexHandle"))) {
        QTRACE(eTraceDatachannel, TraceAlways, << "No mutex handle supplied");
        return false;
    }
    if (!receiveDetails.get(gate, QStringLiteral("GateHandle"))) {
        QTRACE(eTraceDatachannel, TraceAlways, << "No gate handle supplied");
        return false;
    }
    if (!receiveDetails.get(queue, QStringLiteral("QueueHandle"))) {
        QTRACE(eTraceDatachannel, TraceAlways, << "No queue handle supplied");
        return false;
    }
    SharedMemoryId const id(receiveDetails, QStringLiteral("MemoryId"));
    std::shared_ptr<SharedMemory> memory;
    // The size is checked before mapping, since a segment smaller than FileChannelShared would put
    // the last fields of the block outside the view.
    if (id && id.size() >= sizeof(FileChannelShared))
        memory = datachannelAttach(id);
    if (!memory) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to attach to shared memory");
        return false;
    }
    boost::shared_ptr<DatachannelCondition> condition(new DatachannelCondition(
        reinterpret_cast<ConditionCounters*>(memory->base()), pid, mutex, gate, queue));
    if (!condition->isValid()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to get handle to other process" << pid);
        return false;
    }
    // Handed to the setup once both are usable; on the failures above, the local pointers drop the
    // mapping and the condition.
    setup.mpoMemory = memory;
    setup.mpoCondition = condition;
    setup.mbIsSend = true;
    setup.mbConnected = true;
    return true;
}

// Opens the files for the side named in the setup. Each early return leaves mbValid unset by this
// constructor; it becomes true when messaging is there and the files and state have been opened.
DatachannelImplFile::DatachannelImplFile(boost::shared_ptr<MsgCondition> const& condition, DatachannelSetup& setup,
                                         Authorization const& authorization)
    : DatachannelImpl(condition, setup, authorization),
      moProvider(setup.moProvider),
      mpoMemory(setup.mpoMemory),
      mbHeld(false),
      mpoMessaging(Context::messaging()),
      muiWaitPeriod(WAIT_PERIOD),
      mpoFileCondition(setup.mpoCondition),
      msBasePath(setup.msBasePath),
      muiPageSize(setup.muiPageSize),
      moState(FRESH_STATE),
      moLocalWrite(FRESH_STATE),
      moLocalRead(FRESH_STATE)
{
    muiBufferSize = setup.muiFileBufferSize;
    if (!mpoMessaging) {
        QTRACE(eTraceDatachannel, TraceAlways, << "No messaging subsystem");
        return;
    }
    if (!mpoMessaging->valid()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Invalid messaging subsystem");
        return;
    }
    if (!(mbIsSend ? openSender() : openReceiver()))
        return;
    meTransport = Datachannel::eTransportFile;
    mbValid = true;
    if (mbIsSend) {
        // Comes after openSender(), because publishConnected() copies moState into the shared
        // block and that is read from the state file first.
        if (mbConnected)
            publishConnected();
    } else {
        mpoFileCondition->setHeartbeat(muiWaitPeriod);
    }
}

// A receiver takes back the registration made in fileSetupReceive(), provided the context still
// exists at this point. A sender has registered nothing here.
DatachannelImplFile::~DatachannelImplFile()
{
    if (!mbIsSend && mpoMessaging && Context::current() != nullptr && mpoFileCondition)
        Datachannel::removeDatachannel(*mpoMessaging, muiId);
    if (mpoFileCondition)
        mpoFileCondition->close();
}

// Null for a sender without a receiver; callers that can run in that state test for it. Its fields
// are read and written with the lock of mpoFileCondition held.
FileChannelShared* DatachannelImplFile::shared() const
{
    return mpoMemory ? reinterpret_cast<FileChannelShared*>(mpoMemory->base()) : nullptr;
}

// The state file has two slots: the sender's state at offset 0 and the receiver's at
// sizeof(FileChannelState). Whoever creates the file fills both; after that each side updates just
// its own, so these writes need no lock between the processes.
bool DatachannelImplFile::writeState(FileChannelState const& state, quint64 offset)
{
    unsigned char bytes[sizeof(FileChannelState)];
    packState(bytes, state);
    return moStateFile.setPosition(static_cast<qint64>(offset), RawFile::eStart) &&
           writeExactly(moStateFile, bytes, sizeof(bytes));
}

// Fails on a file too short to hold the slot. The caller's state is left untouched if the read
// itself fails.
bool DatachannelImplFile::readState(FileChannelState& state, quint64 offset)
{
    unsigned char bytes[sizeof(FileChannelState)];
    if (!moStateFile.setPosition(static_cast<qint64>(offset), RawFile::eStart) ||
        !readExactly(moStateFile, bytes, sizeof(bytes)))
        return false;
    state.muiFile = getUint64(bytes);
    state.muiPosition = getUint64(bytes + 8);
    state.muiCount = getUint64(bytes + 16);
    // A state names a data file from 1 on.
    return state.muiFile != 0;
}

// Resumes an existing channel or starts a new one. On resuming, writing goes on in the file and at
// the position of the saved state; moLocalRead keeps what the receiver had read by then, for
// counts made while no receiver is connected.
bool DatachannelImplFile::openSender()
{
    QString const statePath = msBasePath + QStringLiteral(".state");
    if (moStateFile.open(statePath, RawFile::eReadWrite)) {
        QTRACE(eTraceDatachannel, TraceNormal, << "Opening existing file channel" << msBasePath);
        if (!readState(moState, 0)) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Failed to read send file state");
            return false;
        }
        if (!readState(moLocalRead, sizeof(FileChannelState))) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Failed to read receive file state");
            return false;
        }
        moLocalWrite = moState;
        QString const name = fileName(msBasePath, moState.muiFile);
        if (!moWriteFile.open(name, RawFile::eReadWrite)) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Failed to open write file" << name);
            return false;
        }
        // The saved position is where the next record belongs. If it is 500 and the last run
        // stopped with 12 bytes of a header written behind it, the file is cut back from 512 to
        // 500 and the receiver finds a whole record there.
        if (!moWriteFile.setPosition(static_cast<qint64>(moState.muiPosition), RawFile::eStart)) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Failed to position write file" << name);
            return false;
        }
        // Drops a record written after the last state update.
        if (!moWriteFile.truncate(moState.muiPosition, true)) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Failed to truncate write file" << name);
            return false;
        }
        return true;
    }
    // A connected sender doesn't create the channel: the receiver made or opened the state file
    // before it gave out its details, so a failed open means the path doesn't lead to the same
    // files.
    if (mbConnected) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to open state file" << statePath);
        return false;
    }
    if (!moStateFile.create(statePath, RawFile::eReadWrite)) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to open state file" << statePath);
        return false;
    }
    QTRACE(eTraceDatachannel, TraceNormal, << "Opening new file channel" << msBasePath);
    moState = FRESH_STATE;
    moLocalWrite = FRESH_STATE;
    moLocalRead = FRESH_STATE;
    QString const name = fileName(msBasePath, 1);
    if (!moWriteFile.create(name, RawFile::eReadWrite)) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to create data file" << name);
        return false;
    }
    if (!moWriteFile.setPosition(0, RawFile::eStart)) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to position write data file" << name);
        return false;
    }
    if (!moWriteFile.truncate(0, true)) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to truncate write data file" << name);
        return false;
    }
    // The state file is filled last, after data file 1 exists, because a later start that can read
    // the state expects to open the data file it names.
    if (!writeState(moState, 0) || !writeState(moState, sizeof(FileChannelState))) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to initialize state file");
        return false;
    }
    return true;
}

// Counterpart of openSender(): resumes at the receiver's own slot or creates the state file and
// data file 1, which a connecting sender then opens as existing. Both states end up in the shared
// block, so getData() can compare them.
bool DatachannelImplFile::openReceiver()
{
    FileChannelShared* const block = shared();
    if (block == nullptr || !mpoFileCondition)
        return false;
    QString const statePath = msBasePath + QStringLiteral(".state");
    FileChannelState write = FRESH_STATE;
    if (moStateFile.open(statePath, RawFile::eReadWrite)) {
        QTRACE(eTraceDatachannel, TraceNormal, << "Opening existing file channel" << msBasePath);
        if (!readState(write, 0)) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Failed to read send file state");
            return false;
        }
        if (!readState(moState, sizeof(FileChannelState))) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Failed to read receive file state");
            return false;
        }
        QString const name = fileName(msBasePath, moState.muiFile);
        if (!moReadFile.open(name, RawFile::eReadOnly)) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Failed to open receive data file" << name);
            return false;
        }
        if (!moReadFile.setPosition(static_cast<qint64>(moState.muiPosition), RawFile::eStart)) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Failed to position receive data file" << name);
            return false;
        }
    } else {
        if (!moStateFile.create(statePath, RawFile::eReadWrite)) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Failed to open state file" << statePath);
            return false;
        }
        QTRACE(eTraceDatachannel, TraceNormal, << "Opening new file channel" << msBasePath);
        moState = FRESH_STATE;
        QString const name = fileName(msBasePath, 1);
        if (!moReadFile.create(name, RawFile::eReadOnly)) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Failed to create data file" << name);
            return false;
        }
        if (!moReadFile.setPosition(0, RawFile::eStart)) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Failed to position receive data file" << name);
            return false;
        }
        if (!writeState(write, 0) || !writeState(moState, sizeof(FileChannelState))) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Failed to initialize state file");
            return false;
        }
    }
    // The segment is already mapped, so the two states are stored under the lock like each later
    // change to them.
    if (!mpoFileCondition->lock())
        return false;
    block->moWrite = write;
    block->moRead = moState;
    mpoFileCondition->unlock();
    return true;
}

// Tells the receiver that a sender is there. getData() waits as long as mucConnected is 0, even if
// the spots differ, so the write spot and the flag are set under one lock and the signal makes a
// waiting receiver look again.
void DatachannelImplFile::publishConnected()
{
    FileChannelShared* const block = shared();
    if (block == nullptr || !mpoFileCondition->lock())
        return;
    // The files may hold more than the receiver read from the state file.
    block->moWrite = moState;
    block->mucConnected = 1;
    mpoFileCondition->signal();
    mpoFileCondition->unlock();
}

// ---- Writer ----

void DatachannelImplFile::prepareBuffer()
{
    // Resized before moCurrent is set, since resizing may move the bytes that moCurrent points to.
    // As a writer's extent, it covers the whole buffer and its offset tells how much is filled.
    mqBuffer.resize(static_cast<qsizetype>(muiBufferSize));
    moCurrent = Extent(mqBuffer.data(), muiBufferSize);
    mbHeld = true;
}

void DatachannelImplFile::sealBuffer()
{
    // Reports an empty buffer but doesn't stop it; putData() deals with that case.
    if (moCurrent.offset() == 0)
        QTRACE(eTraceDatachannel, TraceAlways, << "0 < moBuffer.offset()");
}

// Appends the filled part of the buffer as one record: 12 bytes of header, then the payload, so
// 100 bytes take 112 in the file. The spot is published after both writes; the receiver goes by
// that spot and so doesn't meet a half-written record. A failed step makes the channel invalid, as
// the file may then end in part of a record.
Result DatachannelImplFile::putData()
{
    unsigned const length = moCurrent.offset();
    if (length == 0) {
        // An empty buffer is handed back without a record: a reader takes a
        // zero-length record for a broken stream.
        mbHeld = false;
        return Datachannel::eOk;
    }
    unsigned char header[12];
    putUint32(header, HEADER_DATA);
    putUint32(header + 4, RECORD_DATA);
    putUint32(header + 8, length);
    if (!writeExactly(moWriteFile, header, sizeof(header))) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to write record size" << TraceErrorCode(moWriteFile.lastError()));
        mbValid = false;
        return Datachannel::eSendError;
    }
    if (!writeExactly(moWriteFile, moCurrent.data(), length)) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to write" << length << "byte record");
        mbValid = false;
        return Datachannel::eSendError;
    }
    if (!updateWriteState()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to notify receive data is available");
        mbValid = false;
        return Datachannel::eSendError;
    }
    mbHeld = false;
    return Datachannel::eOk;
}

// Publishes what putData() has appended and moves on to a new data file when the page is full. The
// order is data file, state file, shared block: a receiver that is woken, or one that starts later
// from the state file, finds the record in place.
bool DatachannelImplFile::updateWriteState()
{
    quint64 count = moState.muiCount + 1;
    moState = {moState.muiFile, moWriteFile.getPosition(), count};
    bool newFile = false;
    // Tested after the record is written, so a file may run past the page size. With a page of
    // 1000 and a record ending at 1012, a 16-byte next-file record follows, file 1 ends at 1028
    // and the state becomes file 2, position 0.
    if (moState.muiPosition >= muiPageSize) {
        quint64 const next = moState.muiFile + 1;
        unsigned char record[16];
        putUint32(record, HEADER_NEXT_FILE);
        putUint32(record + 4, RECORD_NEXT_FILE);
        putUint64(record + 8, next);
        if (!writeExactly(moWriteFile, record, sizeof(record))) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Failed to write next file record");
            mbValid = false;
            return false;
        }
        // The next-file record counts too, because the receiver adds one when it passes it.
        // Starting from 4, a data record that fills the page gives 6 and not 5; otherwise the
        // counts would drift apart with each new file.
        ++count;
        QString const name = fileName(msBasePath, next);
        moWriteFile.close();
        if (!moWriteFile.create(name, RawFile::eReadWrite)) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Failed to open next file" << name);
            mbValid = false;
            return false;
        }
        if (!moWriteFile.truncate(0, true)) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Failed to truncate next file" << name);
            mbValid = false;
            return false;
        }
        moState = {next, 0, count};
        newFile = true;
    }
    if (!writeState(moState, 0)) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to update write state");
        mbValid = false;
        return false;
    }
    // Without a receiver the state file is all there is to update; moLocalWrite keeps the count
    // for availableBufferCount().
    FileChannelShared* const block = mbConnected ? shared() : nullptr;
    if (block == nullptr) {
        moLocalWrite = moState;
        return true;
    }
    if (!mpoFileCondition->lock()) {
        if (!mpoFileCondition->otherEnded()) {
            mbValid = false;
            return false;
        }
        // The receiver was killed holding the lock: the record is in the
        // files and the state file, where its next start reads it.
        QTRACE(eTraceDatachannel, TraceAlways, << "The receiver of" << msBasePath << "has ended; writing on without it");
        mbConnected = false;
        moLocalWrite = moState;
        return true;
    }
    // A receiver waits while the spots are equal, so if they already differ it has records to read
    // and needs no signal. Signalling before the store is enough: both happen under the lock, and
    // the receiver compares the spots while holding it.
    if (newFile || sameSpot(block->moWrite, block->moRead))
        mpoFileCondition->signal();
    block->moWrite = moState;
    mpoFileCondition->unlock();
    return true;
}

// Lends the whole buffer for the caller to fill in place, to be followed by sendBuffer() with the
// length. It is refused while a buffer is held, which includes one partly filled by send() or
// used().
Result DatachannelImplFile::getSendBuffer(Extent& extent)
{
    if (mbHeld)
        return Datachannel::eInvalidRequest;
    prepareBuffer();
    extent = moCurrent;
    return Datachannel::eOk;
}

Result DatachannelImplFile::sendBuffer(unsigned length)
{
    if (!mbHeld || length == 0 || length > muiBufferSize)
        return Datachannel::eInvalidRequest;
    // The caller wrote straight into the memory, so the extent is rebuilt from the start and
    // marked as filled up to length. With a buffer of 4096, sendBuffer(100) writes a record of 100
    // bytes.
    moCurrent = Extent(mqBuffer.data(), muiBufferSize);
    moCurrent.used(length);
    return flush();
}

// Sends a partly filled buffer as a short record. With no buffer held there is nothing to do and
// the result is eOk.
Result DatachannelImplFile::flush()
{
    if (!mbIsSend)
        return Datachannel::eInvalidRequest;
    if (!mbHeld)
        return Datachannel::eOk;
    sealBuffer();
    return putData();
}

// Gathers bytes into full buffers, across calls too. With a buffer of 1000, an extent of 2500
// gives two records of 1000 and leaves 500 in the buffer, which go out as a third record if
// flushAtEnd is set and otherwise wait for more data or flush().
Result DatachannelImplFile::send(Extent const& extent, bool flushAtEnd)
{
    while (extent.available() != 0) {
        if (!mbHeld)
            prepareBuffer();
        unsigned const moved = moCurrent.putAvailable(extent);
        QTRACE(eTraceDatachannel, TraceVerbose, << "Attempt to transfer" << moved << "Left" << extent.available());
        if (moCurrent.available() == 0) {
            sealBuffer();
            Result const result = putData();
            if (result != Datachannel::eOk)
                return result;
        }
    }
    return flushAtEnd ? flush() : Datachannel::eOk;
}

// ---- Reader ----

Result DatachannelImplFile::getData()
{
    // Waits for a record and reads it into the buffer. The read spot doesn't move here but in
    // releaseBuffer(), so a record that was read and not released is read again by the next start.
    // Next-file records are handled inside the loop and don't reach the caller.
    FileChannelShared* const block = shared();
    bool flushed = false;
    for (;;) {
        if (!mpoFileCondition->lock())
            return lockLost();
        if (!flushed && (block->mucConnected == 0 || sameSpot(block->moWrite, block->moRead))) {
            // Nothing to read: what this thread has sent goes out before it
            // waits, not at the end of the wait's period.
            flushed = true;
            // The lock is given up while flushing, since the sender needs it to publish. The spots
            // may change meanwhile, so they are compared again below before any wait.
            mpoFileCondition->unlock();
            IpcResult sent = eIpcResultOk;
            Datachannel::flushLink(*mpoMessaging, sent);
            if (!mpoFileCondition->lock())
                return lockLost();
        }
        Result waited = Datachannel::eOk;
        // Checked again after each wake-up, as a wake-up alone doesn't prove that a sender is
        // connected and has written something.
        while (block->mucConnected == 0 || sameSpot(block->moWrite, block->moRead)) {
            waited = mpoFileCondition->wait();
            if (waited != Datachannel::eOk)
                break;
        }
        // A wait that lost the lock to a dead sender does not hold it.
        if (mpoFileCondition->otherEnded())
            return lockLost();
        // The file is read without the lock. The sender publishes a spot after the bytes are
        // written, so spots that differ mean the record at the read position is complete.
        mpoFileCondition->unlock();
        // The one interruption that leaves the channel valid: the caller can deal with its message
        // and call again, and nothing has been read from the file yet.
        if (waited == Datachannel::eMessagePending) {
            mpoFileCondition->setHeartbeat(muiWaitPeriod);
            return waited;
        }
        if (waited != Datachannel::eOk) {
            mbValid = false;
            return waited;
        }

        unsigned char header[4 + HEADER_NEXT_FILE];
        if (!readExactly(moReadFile, header, 4)) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Failed to read record size");
            mbValid = false;
            return Datachannel::eReceiveError;
        }
        quint32 const headerLength = getUint32(header);
        // Just the two known lengths pass, which also keeps the next read inside the 16 bytes of
        // header[].
        if (headerLength != HEADER_DATA && headerLength != HEADER_NEXT_FILE) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Invalid header size" << headerLength << "reading record header");
            mbValid = false;
            return Datachannel::eReceiveError;
        }
        if (!readExactly(moReadFile, header + 4, headerLength)) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Failed to read record header");
            mbValid = false;
            return Datachannel::eReceiveError;
        }
        quint32 const type = getUint32(header + 4);
        if (type == RECORD_DATA && headerLength == HEADER_DATA) {
            quint32 const length = getUint32(header + 8);
            if (length == 0) {
                QTRACE(eTraceDatachannel, TraceAlways, << "Invalid zero length record");
                mbValid = false;
                return Datachannel::eReceiveError;
            }
            // Sender and receiver agree on the buffer size at set-up, so a longer record means a
            // broken stream. The test comes before the resize, so a wild length doesn't cause a
            // huge allocation.
            if (length > muiBufferSize) {
                QTRACE(eTraceDatachannel, TraceAlways, << "Invalid data size" << length << "reading data record");
                mbValid = false;
                return Datachannel::eReceiveError;
            }
            mqBuffer.resize(static_cast<qsizetype>(length));
            if (!readExactly(moReadFile, mqBuffer.data(), length)) {
                QTRACE(eTraceDatachannel, TraceAlways, << "Failed to read" << length << "byte record");
                mbValid = false;
                return Datachannel::eReceiveError;
            }
            // Unlike a writer's extent, this one covers exactly the record, so its available part
            // is what the caller hasn't taken yet.
            moCurrent = Extent(mqBuffer.data(), length);
            mbHeld = true;
            return Datachannel::eOk;
        }
        if (type == RECORD_NEXT_FILE && headerLength == HEADER_NEXT_FILE) {
            quint64 const next = getUint64(header + 8);
            QString const name = fileName(msBasePath, next);
            // File numbers must rise. A link back to the current or an earlier file would make the
            // reader run in circles.
            if (next <= moState.muiFile) {
                QTRACE(eTraceDatachannel, TraceAlways, << "Invalid next file" << next);
                mbValid = false;
                return Datachannel::eReceiveError;
            }
            // The receiver removes each data file once it has passed its next-file record; the
            // mark has to be set before the close that acts on it.
            moReadFile.deleteOnClose();
            moReadFile.close();
            if (!moReadFile.open(name, RawFile::eReadOnly)) {
                QTRACE(eTraceDatachannel, TraceAlways, << "Failed to open next file" << name << "for reading");
                mbValid = false;
                return Datachannel::eReceiveError;
            }
            if (!moReadFile.setPosition(0, RawFile::eStart)) {
                QTRACE(eTraceDatachannel, TraceAlways, << "Failed to position next file" << name << "for reading");
                mbValid = false;
                return Datachannel::eReceiveError;
            }
            // The count is passed on as it is, because updateReadState() adds the one for the
            // next-file record.
            moState = {next, 0, moState.muiCount};
            if (!updateReadState()) {
                mbValid = false;
                return Datachannel::eReceiveError;
            }
            // Back to the wait, as the new file may still be empty: after a page change the
            // sender's spot is file 2, position 0, and so is the reader's now.
            continue;
        }
        QTRACE(eTraceDatachannel, TraceAlways, << "Invalid record type" << type);
        mbValid = false;
        return Datachannel::eReceiveError;
    }
}

// Common exit of getData() when the lock can't be had or was lost with the sender. The channel is
// invalid from here on, whichever the cause.
Result DatachannelImplFile::lockLost()
{
    // A sender killed holding the lock: what it wrote is in the files and
    // the state file, where the next receiver reads it.
    if (mpoFileCondition->otherEnded())
        QTRACE(eTraceDatachannel, TraceAlways, << "The sender of" << msBasePath << "has ended holding the lock");
    mbValid = false;
    return Datachannel::eInternalError;
}

// Takes the position from the file itself, behind the record just read, and counts that record. It
// must run once per record, or the count no longer matches the sender's.
bool DatachannelImplFile::updateReadState()
{
    moState.muiPosition = moReadFile.getPosition();
    ++moState.muiCount;
    FileChannelShared* const block = shared();
    // A lock that can't be had doesn't fail the call: the result depends on the state file, which
    // is what the next start reads.
    if (block != nullptr && mpoFileCondition->lock()) {
        block->moRead = moState;
        mpoFileCondition->unlock();
    }
    return writeState(moState, sizeof(FileChannelState));
}

// Lends the next record to the caller without copying it. Each successful call needs a
// releaseBuffer() before the next one.
Result DatachannelImplFile::getReceiveBuffer(Extent& extent)
{
    if (mbHeld)
        return Datachannel::eInvalidRequest;
    Result const result = getData();
    if (result == Datachannel::eOk)
        extent = moCurrent;
    return result;
}

// Ends the use of a record and moves the read spot past it, in the shared block and the state
// file. If that fails the buffer stays held and the channel is invalid.
Result DatachannelImplFile::releaseBuffer()
{
    if (!mbHeld)
        return Datachannel::eInvalidRequest;
    if (!updateReadState()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to update read position");
        mbValid = false;
        return Datachannel::eSendError;
    }
    mbHeld = false;
    mqBuffer.clear();
    moCurrent = Extent();
    return Datachannel::eOk;
}

// Fills the whole extent, waiting for more records as needed. With records of 1000, an extent of
// 1500 takes one record and half of the next; the other 500 bytes stay held for the following
// call. The extent keeps its progress, so after eMessagePending the same one can be passed again.
Result DatachannelImplFile::receive(Extent& extent)
{
    while (extent.available() != 0) {
        if (!mbHeld) {
            Result const result = getData();
            if (result != Datachannel::eOk)
                return result;
        }
        moCurrent.getAvailable(extent);
        if (moCurrent.available() == 0) {
            Result const result = releaseBuffer();
            if (result != Datachannel::eOk)
                return result;
        }
    }
    return Datachannel::eOk;
}

// ---- Either side ----

void DatachannelImplFile::waitPeriod(unsigned milliseconds)
{
    muiWaitPeriod = milliseconds != 0 ? milliseconds : WAIT_PERIOD;
    // A sender or a channel that failed to open may have no condition, hence the test before it is
    // used.
    if (!mbIsSend && mbValid)
        mpoFileCondition->setHeartbeat(muiWaitPeriod);
}

// Counts the current buffer alone: free room for a sender, unread bytes for a receiver. A result
// of 0 doesn't tell whether records are waiting in the files.
unsigned DatachannelImplFile::availableSize()
{
    return mbHeld ? moCurrent.available() : 0;
}

// Gives the rest of the current buffer for use in place, to be followed by used(). For a receiver
// without a buffer this waits in getData(); a sender gets a fresh one.
Result DatachannelImplFile::available(Extent& extent)
{
    if (!mbHeld) {
        if (mbIsSend) {
            prepareBuffer();
        } else {
            Result const result = getData();
            if (result != Datachannel::eOk)
                return result;
        }
    }
    extent = moCurrent.availableExtent();
    return Datachannel::eOk;
}

// Advances past bytes filled or read in place. When nothing is left, the buffer is sent or
// released at once: with 1000 bytes available, used(400) keeps it and a further used(600)
// completes it.
Result DatachannelImplFile::used(unsigned count)
{
    if (!mbHeld) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Attempt to use a buffer when no buffer is present");
        return Datachannel::eInvalidRequest;
    }
    if (count > moCurrent.available())
        return Datachannel::eInvalidArgument;
    moCurrent.used(count);
    if (moCurrent.available() != 0)
        return Datachannel::eOk;
    if (mbIsSend) {
        sealBuffer();
        return putData();
    }
    return releaseBuffer();
}

// Counts records written and not yet released, next-file records included: written 12 and read 9
// gives 3. An unconnected sender uses its local states, where the read count stays as it was when
// the files were opened.
Result DatachannelImplFile::availableBufferCount(quint64& count)
{
    FileChannelShared* const block = mbConnected ? shared() : nullptr;
    FileChannelState write = moLocalWrite;
    FileChannelState read = moLocalRead;
    if (block != nullptr && mpoFileCondition->lock()) {
        write = block->moWrite;
        read = block->moRead;
        mpoFileCondition->unlock();
    }
    // The difference is unsigned, so a read count ahead of the write count gives 0 and not a huge
    // number.
    count = write.muiCount >= read.muiCount ? write.muiCount - read.muiCount : 0;
    QTRACE(eTraceDatachannel, TraceDebug, << "Write" << write.muiCount << "Read" << read.muiCount << "Available" << count);
    return Datachannel::eOk;
}

// Details a sender needs to connect; fileSetupSend() looks them up by these names, so a renamed
// entry breaks the link. The handle values mean something only together with ProcessId. Needs a
// condition, which a sender without a receiver doesn't have.
XmlList DatachannelImplFile::receiveDetails()
{
    XmlList details;
    details.set(QStringLiteral("Type"), "Receive", XmlList::eSetCreate);
    details.set(QStringLiteral("Transport"), "File", XmlList::eSetCreate);
    details.set(QStringLiteral("PeerAddress"), Datachannel::physicalAddress().toXml(), XmlList::eSetCreate);
    details.set(QStringLiteral("FileBasePath"), msBasePath, XmlList::eSetCreate);
    details.set(QStringLiteral("FileBufferSize"), muiBufferSize, XmlList::eSetCreate);
    details.set(QStringLiteral("FilePageSize"), static_cast<unsigned long long>(muiPageSize), XmlList::eSetCreate);
    details.set(QStringLiteral("MemoryId"), moProvider.id().toXml(), XmlList::eSetCreate);
    details.set(QStringLiteral("ProcessId"), static_cast<unsigned long long>(Context::OSPid()), XmlList::eSetCreate);
    details.set(QStringLiteral("MutexHandle"), static_cast<unsigned long long>(mpoFileCondition->mutexHandle()),
                XmlList::eSetCreate);
    details.set(QStringLiteral("GateHandle"), static_cast<unsigned long long>(mpoFileCondition->gateHandle()),
                XmlList::eSetCreate);
    details.set(QStringLiteral("QueueHandle"), static_cast<unsigned long long>(mpoFileCondition->queueHandle()),
                XmlList::eSetCreate);
    return details;
}

// Joins a running sender to a receiver without opening its files again. Everything is first set up
// in a local record, so a failure leaves the channel as it was.
Result DatachannelImplFile::connect(XmlList const& receiveDetails)
{
    DatachannelSetup setup;
    Result const checked = datachannelCheckReceiveDetails(receiveDetails, Datachannel::eTransportFile, setup);
    if (checked != Datachannel::eOk)
        return checked;
    // Details of type "Send" pass fileSetupSend() but bring no receiver, so they are refused here.
    if (!fileSetupSend(receiveDetails, setup) || !setup.mbConnected)
        return Datachannel::eInternalError;
    mpoMemory = setup.mpoMemory;
    mpoFileCondition = setup.mpoCondition;
    moPeer = setup.moPeer;
    mbConnected = true;
    // Needs the new memory and condition in place. It passes on moState, which covers the records
    // written before the receiver was connected.
    publishConnected();
    return Datachannel::eOk;
}

} // namespace Quarn
