#ifndef REPLICATION_COMMON_FILEHANDLE_H
#define REPLICATION_COMMON_FILEHANDLE_H

#include <QByteArray>
#include <QString>

#include <cstdint>

// The name of one object (file, directory or snapshot root) in one
// repository store: 32 bytes, copied and compared as a whole, sent as those
// bytes (little-endian) or as their Base64 text. The last two words belong
// to the store and are carried unchanged. All zero bytes is the invalid
// handle.
class FileHandle {
public:
    enum TypeE : std::uint32_t { eInvalid = 0, eRaw = 1, ePassive = 2, eSnapshot = 3, eFileId = 4 };

    static constexpr unsigned SIZE = 32;

    FileHandle();
    FileHandle(std::uint64_t id, std::uint64_t store, std::uint32_t type, std::uint32_t instance);

    static FileHandle invalid() { return FileHandle(); }
    bool isInvalid() const;

    // -1, 0 or 1: the 32 bytes as unsigned bytes, the first most significant.
    int compare(FileHandle const& other) const;
    bool operator==(FileHandle const& other) const { return compare(other) == 0; }
    bool operator!=(FileHandle const& other) const { return compare(other) != 0; }
    bool operator<(FileHandle const& other) const { return compare(other) < 0; }

    QByteArray toBytes() const;
    // The handle of exactly 32 bytes; the invalid handle for any other size.
    static FileHandle fromBytes(QByteArray const& bytes);
    // Standard Base64 with padding: 44 characters.
    QString toString() const;
    // The decoded handle when the text decodes to exactly 32 bytes, else the
    // invalid handle.
    static FileHandle fromString(QString const& text);

    std::uint64_t ulId;
    std::uint64_t ulStore;
    std::uint32_t uiType;
    std::uint32_t uiInstance;
    std::uint32_t uiStoreWord1;
    std::uint32_t uiStoreWord2;
};

static_assert(sizeof(FileHandle) == FileHandle::SIZE, "a handle is its 32 bytes");

#endif
