#ifndef RESTORECLIENT_RESTOREACCEPTOR_RESTORERECORD_H
#define RESTORECLIENT_RESTOREACCEPTOR_RESTORERECORD_H

#include "replication/common/repmetadata.h"

#include "baselibrary/datachannel.h"
#include "baselibrary/packbuffer.h"

#include <QString>

#include <cstdint>

// One record of a restore data channel as the acceptor reads it: a u32
// length L (the bytes after it), then L bytes holding the u32 type, the
// common head (u64 object id, u32 job id, u32 restore id) and the fields of
// the type, PackBuffer packing. A Data record's L covers its fields only;
// its Size data bytes follow it on the channel. decode takes the L bytes and
// is true only when they hold one record of a known type exactly, with no
// byte left over; a Data record must carry an empty sparse map (no sender
// writes another) and stay below 2^63 bytes. read takes one record off a
// channel, wherever the channel's buffers divide it.
struct RestoreRecord {
    enum TypeE : std::uint32_t {
        eError = 1,
        eHeader = 2,
        eData = 3,
        eMetadata = 4,
        eMetadataPath = 5,
        eFinish = 6,
        eLink = 7,
        eLinkPath = 8
    };

    // The longest record the protocol needs; a longer length is a channel
    // fault and is never allocated.
    static constexpr std::uint32_t MAX_LENGTH = 4u << 20;
    static constexpr std::uint32_t MIN_LENGTH = 4;

    std::uint32_t muiType = 0;
    std::uint64_t mulObjectId = 0;
    std::uint32_t muiJobId = 0;
    std::uint32_t muiRestoreId = 0;

    // Error.
    std::uint32_t muiCode = 0;
    QString msText;
    QString msIdentifier;
    // Header.
    QString msStreamName;
    std::uint32_t muiStreamId = 0;
    std::uint32_t muiStreamAttributes = 0;
    std::uint64_t mulStreamSize = 0;
    std::uint64_t mulReserved = 0;
    // Data.
    std::uint64_t mulOffset = 0;
    std::uint32_t muiSize = 0;
    std::uint32_t muiSparseMap = 0;
    // Metadata (and identifier above); the path of types 5 and 8.
    RepMetadata moMetadata;
    bool mbLinked = false;
    QString msPath;
    // Finish.
    std::uint32_t muiStatus = 0;
    std::uint32_t muiCount = 0;
    // Link.
    std::uint64_t mulLinkedId = 0;

    enum ReadE { eReadOk, eReadChannelFault, eReadBadLength, eReadMalformed };

    // Decodes the L bytes of one record; the text says why it failed.
    bool decode(Quarn::UnpackBuffer& bytes, QString& error);
    // Reads the length word and the L bytes of the next record from the
    // channel and decodes them; a Data record's data bytes stay on the
    // channel. A length outside MIN_LENGTH..MAX_LENGTH is refused before
    // anything is allocated. The text says why it failed.
    ReadE read(Quarn::Datachannel& channel, QString& error);
};

#endif
