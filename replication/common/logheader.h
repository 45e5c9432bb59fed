#ifndef REPLICATION_COMMON_LOGHEADER_H
#define REPLICATION_COMMON_LOGHEADER_H

#include "replication/common/logioread.h"

#include "baselibrary/buffer.h"
#include "baselibrary/hashedstring.h"
#include "baselibrary/packbuffer.h"

#include <QList>
#include <QString>

class QIODevice;

namespace Quarn {
class Datachannel;
class RawFile;
} // namespace Quarn

constexpr unsigned LOG_HEADER_START_MAGIC = 0xDEF345AD;
constexpr unsigned LOG_HEADER_END_MAGIC = 0x54DEAD3F;

// The framing header in front of each log entry on a data channel and in the
// distributor's cache files: a size word, the start magic and the type, then
// for an entry the policy ids, the record's sequence number, the source
// machine and the body size, or for a continuation the next file's path, and
// the end magic. Decoding reads the 8-byte prefix, then the remainder that
// its size word announces; every length and count is checked against a cap
// and against the bytes received before anything is sized from it.
//
// One object per reading or writing thread, reused for every entry of a
// stream; it is not shared between threads.
class LogHeader {
public:
    enum TypeE : unsigned { eLogTypeEntry = 1001, eLogTypeContinuation = 1002 };

    // The largest remainder a header may announce.
    static constexpr unsigned REMAINDER_MAX = 8192;

    LogHeader();

    unsigned type() const { return muiType; }
    void setType(unsigned type) { muiType = type; }
    QList<unsigned> const& policyIds() const { return mtPolicyIds; }
    void setPolicyIds(QList<unsigned> const& ids) { mtPolicyIds = ids; }
    quint64 sequence() const { return mulSequence; }
    void setSequence(quint64 sequence) { mulSequence = sequence; }
    Quarn::HashedString const& sourceMachine() const { return moSourceMachine; }
    void setSourceMachine(Quarn::HashedString const& machine) { moSourceMachine = machine; }
    QString const& nextFile() const { return msNextFile; }
    void setNextFile(QString const& path) { msNextFile = path; }
    unsigned bodySize() const { return muiBodySize; }
    void setBodySize(unsigned size) { muiBodySize = size; }
    unsigned totalSize() const { return muiTotalSize; }
    unsigned remainderLength() const { return muiRemainderLength; }
    static constexpr unsigned prefixLength() { return 8; }

    // The header image, size word included.
    bool encode(Quarn::Extent& extent);
    bool send(Quarn::Datachannel& channel);
    bool writeToFile(QIODevice& file);
    bool writeToFile(Quarn::RawFile& file);
    // The header at the start of `buffer`, sized for the body to follow;
    // the position is left after the header.
    bool toBuffer(Quarn::Buffer& buffer);

    bool receive(Quarn::Datachannel& channel);
    bool receive(QIODevice& file);
    bool receive(Quarn::RawFile& file);
    bool receive(LogIoRead const& reader);
    // The same decoding for a reader that takes the two parts apart: the
    // 8-byte prefix (after which remainderLength() is known), then exactly
    // that many bytes of remainder.
    bool receivePrefix(Quarn::Extent const& prefix);
    bool receiveRemainder(Quarn::Extent const& remainder);

private:
    bool decodePrefix();
    bool decodeRemainder();

    Quarn::PackBuffer moPack;
    Quarn::UnpackBuffer moUnpack;
    Quarn::Buffer moReceive;
    unsigned muiType;
    QList<unsigned> mtPolicyIds;
    quint64 mulSequence;
    Quarn::HashedString moSourceMachine;
    QString msNextFile;
    unsigned muiRemainderLength;
    unsigned muiBodySize;
    unsigned muiTotalSize;
};

#endif
