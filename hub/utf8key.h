#ifndef HUB_UTF8KEY_H
#define HUB_UTF8KEY_H

#include "baselibrary/extent.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstring>

// An owned, NUL-terminated copy of a UTF-8 byte string that compares byte for
// byte with an Extent (equal lengths, equal bytes) and hashes over its bytes,
// so that a packet's address fields can be matched and looked up without
// decoding them. Copies own their bytes.
class Utf8Key {
public:
    Utf8Key() = default;
    explicit Utf8Key(QByteArray const& bytes) : mqBytes(bytes) { mqBytes.detach(); }
    explicit Utf8Key(QString const& text) : mqBytes(text.toUtf8()) {}
    Utf8Key(char const* data, unsigned size) : mqBytes(data, static_cast<qsizetype>(size)) {}

    char const* data() const { return mqBytes.constData(); }
    unsigned size() const { return static_cast<unsigned>(mqBytes.size()); }
    bool isEmpty() const { return mqBytes.isEmpty(); }
    QByteArray const& bytes() const { return mqBytes; }
    Quarn::Extent extent() const { return Quarn::Extent(mqBytes.constData(), size()); }

    bool operator==(Quarn::Extent const& other) const
    {
        return other.size() == size() && (size() == 0 || std::memcmp(other.data(), data(), size()) == 0);
    }
    bool operator!=(Quarn::Extent const& other) const { return !(*this == other); }
    bool operator==(Utf8Key const& other) const { return mqBytes == other.mqBytes; }

private:
    QByteArray mqBytes;
};

inline std::size_t qHash(Utf8Key const& key, std::size_t seed = 0)
{
    return qHash(key.bytes(), seed);
}

#endif
