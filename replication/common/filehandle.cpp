/*
 * Converts handles to and from bytes and Base64 text and orders them, always treating the object
 * as one flat block of 32 bytes.
 */
#include "replication/common/filehandle.h"

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "handles are sent in host order");

FileHandle::FileHandle() : ulId(0), ulStore(0), uiType(eInvalid), uiInstance(0), uiStoreWord1(0), uiStoreWord2(0) {}

FileHandle::FileHandle(std::uint64_t id, std::uint64_t store, std::uint32_t type, std::uint32_t instance)
    : ulId(id), ulStore(store), uiType(type), uiInstance(instance), uiStoreWord1(0), uiStoreWord2(0)
{
}

bool FileHandle::isInvalid() const { return *this == FileHandle(); }

int FileHandle::compare(FileHandle const& other) const
{
    // This is byte order, not numeric order: on a little-endian host id 256 (bytes 00 01) sorts
    // before id 1 (bytes 01 00).
    int const result = std::memcmp(this, &other, SIZE);
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

QByteArray FileHandle::toBytes() const { return QByteArray(reinterpret_cast<char const*>(this), SIZE); }

FileHandle FileHandle::fromBytes(QByteArray const& bytes)
{
    FileHandle handle;
    if (bytes.size() == SIZE)
        std::memcpy(static_cast<void*>(&handle), bytes.constData(), SIZE);
    return handle;
}

QString FileHandle::toString() const { return QString::fromLatin1(toBytes().toBase64()); }

FileHandle FileHandle::fromString(QString const& text)
{
    QByteArray::FromBase64Result const decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // Malformed text fails the decode; well-formed text of another length is turned into the
    // invalid handle by fromBytes.
    return decoded ? fromBytes(decoded.decoded) : FileHandle();
}
