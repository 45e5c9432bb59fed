/*
 * Defines how a rules set travels as a byte stream and how it is stored on the node. Each file is
 * one record: a header with two lengths, the name, then the data; a header with a name length of 0
 * ends the set. sendFile() and sendEnd() write this form through a callback, and receiveSet()
 * reads it back, passing each file through receiveFile(), install() and a receipt before it takes
 * the next. Both sides must consume exactly the lengths announced, as nothing else marks where a
 * record starts.
 */
#include "nodewarden/rulesstream.h"

#include "nodewarden/applicationlist.h"
#include "nodewarden/filterpolicy.h"
#include "nodewarden/macrolist.h"

#include "baselibrary/trace.h"
#include "baselibrary/userids.h"
#include "baselibrary/xmllist.h"
#include "platform/atomicfile.h"

#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <QtEndian>

#include <cstring>

namespace {

// Rules files may hold passwords: they are for their owner alone.
unsigned const FILE_MODE = 0600;

// The files completeSet() makes sure of: one that the set did not bring is created with empty
// content.
QStringList const DISTRIBUTION_FILES = {QStringLiteral("dispatcherrules.cfg"), QStringLiteral("policyrules.cfg"),
                                        QStringLiteral("replayrules.cfg"), QStringLiteral("forwardrules.cfg")};

// A replaced file keeps its mode, so one an older release left readable by
// others is narrowed to its owner before its new content goes in.
bool keepForOwner(QString const& path)
{
    QFileInfo const existing(path);
    // A missing path, a directory or a link is left alone and counts as success; setting
    // permissions on a link would change its target.
    if (!existing.isFile() || existing.isSymLink())
        return true;
    return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// Drops the old id line: "$5\nabc\n" gives "abc\n". Content without a line break is taken as an id
// line alone and gives nothing.
QByteArray withoutFirstLine(QByteArray const& content)
{
    qsizetype const end = content.indexOf('\n');
    return end < 0 ? QByteArray() : content.mid(end + 1);
}

} // namespace

// Bytes 0 to 3 hold the name length and bytes 4 to 11 the data length, both little-endian whatever
// the machine. A 15-byte name with 300 data bytes starts 0F 00 00 00 and goes on 2C 01, then six
// zero bytes.
QByteArray RulesStream::header(quint32 nameBytes, quint64 dataBytes)
{
    QByteArray bytes(HEADER_SIZE, '\0');
    qToLittleEndian<quint32>(nameBytes, bytes.data());
    qToLittleEndian<quint64>(dataBytes, bytes.data() + 4);
    return bytes;
}

// Reads HEADER_SIZE bytes laid out by header(). The lengths come back as they are; receiveFile()
// checks their limits.
void RulesStream::parseHeader(char const* bytes, quint32& nameBytes, quint64& dataBytes)
{
    nameBytes = qFromLittleEndian<quint32>(bytes);
    dataBytes = qFromLittleEndian<quint64>(bytes + 4);
}

// Refuses both kinds of slash and the two dot names, so that a name joined to a directory stays
// directly inside it. The limit counts UTF-8 bytes, not characters: "é" takes two.
bool RulesStream::isPlainName(QString const& name)
{
    QByteArray const bytes = name.toUtf8();
    return !bytes.isEmpty() && bytes.size() <= qsizetype(MAX_NAME_BYTES) && !bytes.contains('/') && !bytes.contains('\\')
           && !bytes.contains('\0') && name != QLatin1String(".") && name != QLatin1String("..");
}

// The name must not be empty, because its length of 0 would read as the end of the set. An empty
// file is valid and sends no data block.
RulesStream::SendResultE RulesStream::sendFile(WriteT const& write, QString const& path, QString const& name)
{
    QFile file(path);
    if (!file.exists())
        return eSendMissing;
    if (!file.open(QIODevice::ReadOnly))
        return eSendOpenFailed;
    QByteArray const nameBytes = name.toUtf8();
    // The length is fixed here and announced in the header; bytes added to the file later are not
    // sent.
    quint64 const length = quint64(file.size());
    QByteArray const head = header(quint32(nameBytes.size()), length);
    if (!write(head.constData(), HEADER_SIZE) || !write(nameBytes.constData(), unsigned(nameBytes.size())))
        return eSendDetailsFailed;
    QByteArray block(BLOCK_SIZE, '\0');
    quint64 sent = 0;
    SendResultE result = eSendOk;
    while (sent < length) {
        qint64 const wanted = qint64(std::min<quint64>(length - sent, BLOCK_SIZE));
        qint64 const got = file.read(block.data(), wanted);
        if (got <= 0) {
            result = eSendReadFailed;
            break;
        }
        if (!write(block.constData(), unsigned(got)))
            return eSendDataFailed;
        sent += quint64(got);
    }
    // After a failed or short read the rest is sent as zeros, because the receiver waits for the
    // announced length. If 100 bytes were announced and 60 could be read, 40 zero bytes follow.
    // The result stays eSendReadFailed, so the caller knows the content is bad.
    while (sent < length) {
        unsigned const count = unsigned(std::min<quint64>(length - sent, BLOCK_SIZE));
        std::memset(block.data(), 0, count);
        if (!write(block.constData(), count))
            return eSendDataFailed;
        sent += count;
    }
    return result;
}

bool RulesStream::sendEnd(WriteT const& write)
{
    QByteArray const marker = endMarker();
    return write(marker.constData(), HEADER_SIZE);
}

RulesStream::ReceiveResultE RulesStream::receiveFile(ReadT const& read, QString& name, QByteArray& data, bool& nameValid)
{
    name.clear();
    data.clear();
    nameValid = false;
    char head[HEADER_SIZE];
    if (!read(head, HEADER_SIZE)) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Error receiving lengths over datachannel");
        return eReceiveFailed;
    }
    quint32 nameBytes = 0;
    quint64 dataBytes = 0;
    parseHeader(head, nameBytes, dataBytes);
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Read" << nameBytes << "byte filename");
    if (nameBytes == 0)
        return eReceiveEnd;
    // Both lengths come from the other side, so they are checked before any memory is reserved for
    // them.
    if (nameBytes > MAX_NAME_BYTES || dataBytes > MAX_FILE_BYTES) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Refused rules file record of" << nameBytes << "name bytes and"
                                                      << dataBytes << "data bytes");
        return eReceiveFailed;
    }
    QByteArray nameData(qsizetype(nameBytes), '\0');
    if (!read(nameData.data(), nameBytes)) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Error receiving filename over datachannel");
        return eReceiveFailed;
    }
    name = QString::fromUtf8(nameData);
    // Bytes that are not valid UTF-8 change in the conversion, so encoding the name again and
    // comparing shows them up. A bad name does not stop the read: the data is still taken in, and
    // the sender can be told of the refusal in a receipt.
    nameValid = isPlainName(name) && name.toUtf8() == nameData;
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Read " << name << " Length " << dataBytes);
    data.resize(qsizetype(dataBytes));
    quint64 received = 0;
    while (received < dataBytes) {
        unsigned const count = unsigned(std::min<quint64>(dataBytes - received, BLOCK_SIZE));
        if (!read(data.data() + received, count)) {
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "Error receiving file data over datachannel");
            data.clear();
            return eReceiveFailed;
        }
        received += count;
    }
    return eReceiveFile;
}

QByteArray RulesStream::idLine(unsigned rulesId)
{
    return QByteArray("$") + QByteArray::number(rulesId);
}

// Puts the new id line in place of the first line, trims the others and drops blank ones: "$5\n a
// \n\nb" with id 7 becomes "$7\na\nb\n".
QByteArray RulesStream::setRulesId(QByteArray const& content, unsigned rulesId)
{
    QByteArray out = idLine(rulesId) + '\n';
    QByteArray const body = withoutFirstLine(content);
    for (QByteArray const& line : body.split('\n')) {
        QByteArray const trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            out += trimmed + '\n';
    }
    return out;
}

QByteArray RulesStream::setRulesIdAndUsers(QByteArray const& content, unsigned rulesId)
{
    QByteArray out = idLine(rulesId) + '\n';
    QByteArray body = withoutFirstLine(content);
    MacroList const macros;
    Quarn::UserIds userIds;
    ApplicationList const applications;
    QTextStream in(&body, QIODevice::ReadOnly);
    in.setEncoding(QStringConverter::Utf8);
    // Append makes the rewritten body follow the id line already in out; without it the writing
    // would start at the first byte.
    QTextStream stream(&out, QIODevice::WriteOnly | QIODevice::Append);
    stream.setEncoding(QStringConverter::Utf8);
    FilterPolicy::rewriteBody(in, stream, macros, userIds, applications);
    // Text may still sit in the stream's own buffer, and out must hold all of it before it is
    // returned.
    stream.flush();
    return out;
}

// Filter and batch rules get a new id line and a rewritten body, exchange rules a new id line and
// tidied lines; any other file is stored byte for byte. The name is checked here again, so a
// direct call is held to the same rule as receiveSet().
bool RulesStream::install(QDir const& directory, QString const& name, QByteArray const& data, unsigned rulesId)
{
    if (!isPlainName(name))
        return false;
    QByteArray content = data;
    if (name == QLatin1String("filterrules.cfg") || name == QLatin1String("batchrules.cfg")) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "setRulesIdAndUsersInFilterRules - " << name << rulesId);
        content = setRulesIdAndUsers(data, rulesId);
    } else if (name == QLatin1String("exchangerules.cfg")) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "setRulesIdInFilterRules - " << name << rulesId);
        content = setRulesId(data, rulesId);
    }
    QString const path = directory.absoluteFilePath(name);
    Quarn::Platform::FileLock lock(path);
    unsigned error = 0;
    if (!lock.isLocked() || !keepForOwner(path) || !Quarn::Platform::replaceFile(path, content, FILE_MODE, error)) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Failed to store rules file" << path << error);
        QFile::remove(path + QStringLiteral(".lock"));
        return false;
    }
    QFile::remove(path + QStringLiteral(".lock"));
    return true;
}

bool RulesStream::receiveSet(ReadT const& read, ReceiptT const& receipt, QDir const& directory, unsigned rulesId)
{
    if (!QDir().mkpath(directory.absolutePath()))
        return false;
    for (;;) {
        QString name;
        QByteArray data;
        bool nameValid = false;
        ReceiveResultE const result = receiveFile(read, name, data, nameValid);
        if (result == eReceiveEnd)
            return completeSet(directory);
        if (result == eReceiveFailed)
            return false;
        // A bad name never reaches install(), but still gets its receipt below with a false
        // result.
        bool const stored = nameValid && install(directory, name, data, rulesId);
        if (!stored)
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "Failed to store received rules file" << name);
        // The receipt goes out before the loop gives up, so the sender learns of a failed store
        // instead of waiting for its timeout. One refused file ends the whole set.
        if (!receipt(name, stored) || !stored)
            return false;
    }
}

// Runs after the end marker. A failure on one file does not stop the others from being handled,
// but makes the whole set count as not received.
bool RulesStream::completeSet(QDir const& directory)
{
    bool ok = true;
    for (QString const& name : DISTRIBUTION_FILES) {
        QString const path = directory.absoluteFilePath(name);
        if (QFile::exists(path)) {
            // keepForOwner() stands first so that it still runs when ok is already false.
            ok = keepForOwner(path) && ok;
            continue;
        }
        Quarn::XmlList empty;
        empty.clear();
        unsigned error = 0;
        if (!Quarn::Platform::replaceFile(path, empty.getXmlDoc().toByteArray(), FILE_MODE, error))
            ok = false;
    }
    return ok;
}
