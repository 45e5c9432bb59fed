#ifndef NODEWARDEN_RULESSTREAM_H
#define NODEWARDEN_RULESSTREAM_H

#include <QByteArray>
#include <QDir>
#include <QString>

#include <functional>

// The byte stream that carries one rules set from the master's sender to a
// node's receiver: per file a 12-byte header (name length, uint32 LE; data
// length, uint64 LE), the UTF-8 name and the data; a header of 12 zero bytes
// ends the set. The writer and reader here hold no channel of their own: they
// write and read through the functions they are given, so the sender and
// receiver threads put a data channel behind them and tests a byte array.
class RulesStream {
public:
    static constexpr unsigned HEADER_SIZE = 12;
    static constexpr unsigned BLOCK_SIZE = 32768;
    // A name is one plain file name of at most this many bytes.
    static constexpr unsigned MAX_NAME_BYTES = 255;
    // No rules file is larger; a larger length is refused before any read.
    static constexpr quint64 MAX_FILE_BYTES = 512ull * 1024 * 1024;

    // Writes count bytes and flushes them; false when the channel failed.
    using WriteT = std::function<bool(char const* data, unsigned count)>;
    // Reads exactly count bytes; false when the channel failed or the
    // reader must stop.
    using ReadT = std::function<bool(char* data, unsigned count)>;

    static QByteArray header(quint32 nameBytes, quint64 dataBytes);
    static QByteArray endMarker() { return header(0, 0); }
    static void parseHeader(char const* bytes, quint32& nameBytes, quint64& dataBytes);
    // Not empty, at most MAX_NAME_BYTES in UTF-8, no '/', '\' or NUL, not "." or "..".
    static bool isPlainName(QString const& name);

    enum SendResultE { eSendOk = 0, eSendMissing = 1, eSendOpenFailed = 2, eSendDetailsFailed = 3,
                       eSendDataFailed = 4, eSendReadFailed = 5 };
    // Writes the record of one file: header, name, the data in blocks of at
    // most BLOCK_SIZE, each a write of its own. A read failure after the
    // header is made good with zero bytes so that the stream stays in step.
    static SendResultE sendFile(WriteT const& write, QString const& path, QString const& name);
    static bool sendEnd(WriteT const& write);

    enum ReceiveResultE { eReceiveFile = 0, eReceiveEnd = 1, eReceiveFailed = 2 };
    // Reads one record into memory. eReceiveFile gives the name and data;
    // eReceiveEnd the end marker; eReceiveFailed a broken channel, a name or
    // length out of bounds (nothing more can be trusted) or a stop.
    static ReceiveResultE receiveFile(ReadT const& read, QString& name, QByteArray& data, bool& nameValid);

    // The first line of a prepared rules file: "$" and the id.
    static QByteArray idLine(unsigned rulesId);
    // Replaces the first line by the id line, trims every other line and
    // drops the empty ones.
    static QByteArray setRulesId(QByteArray const& content, unsigned rulesId);
    // The same, with the body rewritten for this node (macros, accounts,
    // applications).
    static QByteArray setRulesIdAndUsers(QByteArray const& content, unsigned rulesId);
    // Stores one received file in directory under its real name, prepared
    // for this node when it is a filter, batch or exchange rules file. The
    // file appears whole or not at all.
    static bool install(QDir const& directory, QString const& name, QByteArray const& data, unsigned rulesId);
    // Tells the sender that one file arrived (true: stored whole).
    using ReceiptT = std::function<bool(QString const& name, bool stored)>;
    // Receives the records of one set into directory until the end marker,
    // answering each with a receipt; a file that fails ends the set after its
    // receipt. A stop or broken channel mid-file leaves nothing under that
    // file's name. True when the end marker arrived and every file was stored;
    // the set is then completed with the replication files it lacks.
    static bool receiveSet(ReadT const& read, ReceiptT const& receipt, QDir const& directory, unsigned rulesId);
    // Creates empty the rules files a node's replication reads that the
    // compiler left out because they would have been empty.
    static bool completeSet(QDir const& directory);
};

#endif
