#ifndef REPLICATION_REPOSITORY_DIRKEY_H
#define REPLICATION_REPOSITORY_DIRKEY_H

#include "baselibrary/bplustree.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace Quarn {
class Trace;
}

// The key of a store's directory index: one per named entry of a directory.
// Stored form (little-endian), 50 + 2n bytes for a name of n UTF-16 units:
//   0 u64 position of the entry in its directory's Data stream
//   8 u64 file id of the object the entry names
//  16 u32 link id (0 is read as 1)
//  20 u32 type word: bits 0-15 type (2 = directory), bit 31 live-only
//  24 u32 hash of (directory id, name), 28 u32 hash sequence (the tree's)
//  32 u32 name length, 36 u32 reserved
//  40 u64 file id of the directory holding the entry
//  48 name in UTF-16LE and a zero unit
// The identity of a key is its bytes from offset 40 on (directory and name);
// the first 32 bytes are its value. The name in a key is already folded the
// way the store compares names (lower case unless the store is
// case-sensitive); the hash is computed over the folded name and must stay
// exactly as it is, since it is kept in the index file. mtHash always mirrors
// bytes 24-31 of the stored form.
class DirKey : public Quarn::BPlusTree::Key {
public:
    static constexpr unsigned POSITION = 0;
    static constexpr unsigned FILE_ID = 8;
    static constexpr unsigned LINK_ID = 16;
    static constexpr unsigned TYPE = 20;
    static constexpr unsigned HASH = 24;
    static constexpr unsigned SEQUENCE = 28;
    static constexpr unsigned NAME_LENGTH = 32;
    static constexpr unsigned DIRECTORY_ID = 40;
    static constexpr unsigned NAME = 48;
    static constexpr unsigned VALUE_SIZE = 32;
    static constexpr unsigned EMPTY_SIZE = 56;
    static constexpr std::uint32_t TYPE_MASK = 0xFFFFu;
    static constexpr std::uint32_t LIVE_ONLY = 0x80000000u;
    static constexpr std::uint32_t DIRECTORY = 2;

    DirKey();
    DirKey(std::uint64_t directoryId, QString const& name, std::uint32_t type);
    DirKey(DirKey const& from, std::uint64_t directoryId, QString const& name);
    DirKey(DirKey const& other);
    DirKey& operator=(DirKey const& other);
    ~DirKey() override;

    // The index hash of a folded name in a directory.
    static std::uint32_t hashOf(std::uint64_t directoryId, QString const& name);
    // A name as keys of a store hold it.
    static QString fold(QString const& name, bool caseSensitive);

    void setHash(Quarn::BPlusTree::KeyHash const& hash) override;
    Quarn::BPlusTree::KeyHash const& hash() const override;
    unsigned size() const override;
    bool save(Quarn::BPlusTree::KeyData const& data) override;
    bool restore(Quarn::BPlusTree::KeyData const& data) override;
    bool equal(Quarn::BPlusTree::KeyData const& data) const override;
    void display(Quarn::BPlusTree::KeyData const& data) const override;

    void clear();

    std::uint64_t position() const;
    void setPosition(std::uint64_t position);
    std::uint64_t fileId() const;
    void setFileId(std::uint64_t fileId);
    // The link id as stored; linkNumber() reads 0 as 1.
    std::uint32_t linkId() const;
    std::uint32_t linkNumber() const;
    void setLinkId(std::uint32_t linkId);
    std::uint32_t typeWord() const;
    std::uint32_t type() const { return typeWord() & TYPE_MASK; }
    bool liveOnly() const { return (typeWord() & LIVE_ONLY) != 0; }
    // Sets the type, keeping the live-only bit.
    void setType(std::uint32_t type);
    // Sets bit 31, or clears every bit above the type.
    void setLiveOnly(bool liveOnly);
    std::uint64_t id() const;
    QString const& name() const { return msName; }
    QByteArray const& stored() const { return mqKey; }

    void trace(Quarn::Trace& trace) const;

private:
    void build(std::uint64_t directoryId, QString const& name);
    std::uint32_t word(unsigned offset) const;
    void setWord(unsigned offset, std::uint32_t value);

    QByteArray mqKey;
    QString msName;
    Quarn::BPlusTree::KeyHash mtHash;
};

Quarn::Trace& operator<<(Quarn::Trace& trace, DirKey const& key);

#endif
