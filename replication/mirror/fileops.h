#ifndef REPLICATION_MIRROR_FILEOPS_H
#define REPLICATION_MIRROR_FILEOPS_H

#include "filtertools/logrecord.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

class LogEntry;
class MirrorPort;

// One file of the mirror point as the mirror has it open through the
// capture daemon's mirror port: its target name, the daemon's handle of it
// (NO_HANDLE until an exchange gave one) and the create words it was opened
// with, so that it can be opened again after a restart. A null fileops
// (not-mirrored flag) stands for a file the mirror does not mirror: it
// answers every operation with success and sends nothing.
//
// A write of more than 64 KiB (or of more than one message of the port
// carries, MirrorPort::messageLimit) goes as writes of pieces in order,
// each answered before the next goes; the first that fails fails the
// operation, which the sink then has resynchronised.
//
// Used by the thread of the sink that owns it; the port serialises the
// exchanges of all sinks.
class FileOps {
public:
    static constexpr std::uint64_t NO_HANDLE = ~0ull;
    // Fixed part of the serialised form; the two names follow in UTF-16LE.
    static constexpr std::uint32_t SERIAL_FIXED = 38;
    // Statuses the exchange sets for a lost or failed connection.
    static constexpr std::uint32_t STATUS_PORT_GONE = 0xC0000241;
    static constexpr std::uint32_t STATUS_PORT_FAILED = 0xC00000E5;
    static constexpr std::uint32_t STATUS_NOT_FOUND = 0xC0000034;
    static constexpr std::uint32_t STATUS_PATH_NOT_FOUND = 0xC000003A;

    explicit FileOps(MirrorPort* port = nullptr);
    // Restores a serialised FileOps; ok is false for bytes that do not hold
    // exactly one, or (with reopen) when opening it again failed.
    FileOps(MirrorPort* port, QByteArray const& bytes, bool reopen, bool& ok);

    // name = target + the stream name of the record's path (none on Linux).
    void setNames(QString const& target, QString const& streamName);
    // Create words and stream text of a WIN CREATE or REOPEN record.
    void setAttributes(LogRecord const& record);
    void setCreateWords(std::uint32_t access, std::uint32_t attributes, std::uint32_t options,
                        std::uint32_t disposition);

    // Performs the entry's record on the daemon for this file.
    bool doOperation(LogEntry const& entry);
    // Opens the file again from its name and create words.
    bool reopen();
    // Appends the serialised form; false (nothing written) without a handle.
    bool serialize(QByteArray& buffer) const;

    QString const& name() const { return msName; }
    void setName(QString const& name) { msName = name; }
    QString const& streamText() const { return msStream; }
    std::uint64_t openId() const { return mulOpenId; }
    void setOpenId(std::uint64_t id) { mulOpenId = id; }
    bool deleted() const { return mbDeleted; }
    void setDeleted(bool deleted) { mbDeleted = deleted; }
    bool securityOverridden() const { return mbSecurityOverridden; }
    void setSecurityOverridden(bool overridden) { mbSecurityOverridden = overridden; }
    std::uint32_t createWord(int index) const { return muiCreate[index]; }
    std::uint32_t lastStatus() const { return muiLastStatus; }
    bool notMirrored() const { return mbNotMirrored; }
    void setNotMirrored(bool notMirrored) { mbNotMirrored = notMirrored; }

    // The daemon's message of a record: its self-relative form followed by
    // the handle; empty when the record library refuses the record.
    static QByteArray portMessage(LogRecord const* record, std::uint64_t handle);

private:
    // The data bytes of a WRITE or WRITEPATH record that carries its data;
    // 0 for any other.
    static std::uint64_t dataLength(LogRecord const& record);
    bool sendPieces(LogRecord const& record, std::size_t piece);
    // One exchange of message; result says whether the daemon performed it.
    std::uint32_t exchange(QByteArray const& message, bool& result);

    MirrorPort* mpoPort;
    QString msName;
    QString msStream;
    std::uint64_t mulOpenId;
    bool mbDeleted;
    bool mbSecurityOverridden;
    std::uint32_t muiCreate[4];
    std::uint32_t muiLastStatus;
    bool mbNotMirrored;
};

#endif
