#include "replication/distributor/filelogstate.h"

#include <QDir>
#include <QFileInfo>

namespace {

void putU64(QByteArray& out, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t getU64(char const* in)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(in[i]);
    return value;
}

} // namespace

QByteArray FileLogState::encode() const
{
    QByteArray out;
    out.reserve(SIZE);
    putU64(out, mulCurrentAck);
    putU64(out, mulCurrentPosition);
    QByteArray name = msCurrentFile.toLocal8Bit();
    if (name.size() >= static_cast<qsizetype>(FILE_FIELD_SIZE))
        name = QFileInfo(msCurrentFile).fileName().toLocal8Bit();
    if (name.size() >= static_cast<qsizetype>(FILE_FIELD_SIZE))
        name.clear(); // No file name is that long; nothing that cannot be read back is stored.
    out.append(name);
    out.append(QByteArray(SIZE - out.size(), '\0'));
    return out;
}

bool FileLogState::decode(QByteArray const& record, QString const& journalDirectory)
{
    if (record.size() != static_cast<qsizetype>(SIZE))
        return false;
    char const* const bytes = record.constData();
    mulCurrentAck = getU64(bytes);
    mulCurrentPosition = getU64(bytes + 8);
    QByteArray const field = record.mid(16, FILE_FIELD_SIZE);
    qsizetype const end = field.indexOf('\0');
    QString const name = QString::fromLocal8Bit(end < 0 ? field : field.left(end));
    if (!name.isEmpty() && !name.contains(QLatin1Char('/')) && !journalDirectory.isEmpty())
        msCurrentFile = QDir(journalDirectory).filePath(name);
    else
        msCurrentFile = name;
    return true;
}
