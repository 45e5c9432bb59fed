/*
 * Builds and reads the byte form of a directory index key and supplies the calls through which the
 * B+ tree stores and compares it. The constructors lay out name, directory id and hash through
 * build() and then fill in value fields. The tree's side works on the same bytes: save() writes
 * them all, equal() looks at the identity alone and restore() brings back only the value. Words
 * are changed in mqKey itself, so code that touches the hash bytes must change mtHash with them.
 */
#include "replication/repository/dirkey.h"

#include "replication/repository/repositorytrace.h"

#include "baselibrary/legacyhash.h"

#include <QtEndian>

#include <cstring>

namespace {

std::uint64_t read64(char const* data, unsigned offset)
{
    return qFromLittleEndian<quint64>(data + offset);
}

std::uint32_t read32(char const* data, unsigned offset)
{
    return qFromLittleEndian<quint32>(data + offset);
}

QString storedName(char const* data, unsigned size)
{
    if (size < DirKey::NAME + 2)
        return QString();
    // The stored length is not relied on: a 56-byte key has room for (56 - 48 - 2) / 2 = 3 units,
    // so a larger count is cut to 3.
    std::uint32_t n = read32(data, DirKey::NAME_LENGTH);
    if (n > (size - DirKey::NAME - 2) / 2)
        n = (size - DirKey::NAME - 2) / 2;
    QString name(static_cast<qsizetype>(n), Qt::Uninitialized);
    for (std::uint32_t i = 0; i < n; ++i)
        name[i] = QChar(qFromLittleEndian<quint16>(data + DirKey::NAME + 2 * i));
    return name;
}

} // namespace

DirKey::DirKey() : mqKey(EMPTY_SIZE, '\0'), mtHash{0, 0} {}

DirKey::DirKey(std::uint64_t directoryId, QString const& name, std::uint32_t type) : mtHash{0, 0}
{
    build(directoryId, name);
    setWord(LINK_ID, type != 0 ? 1 : 0);
    setWord(TYPE, type);
}

DirKey::DirKey(DirKey const& from, std::uint64_t directoryId, QString const& name) : mtHash{0, 0}
{
    // Position and hash sequence stay zero, since they belong to the entry and index place of the
    // old key; the live-only bit comes along with the type word.
    build(directoryId, name);
    setFileId(from.fileId());
    setWord(LINK_ID, from.linkId());
    setWord(TYPE, from.typeWord());
}

DirKey::DirKey(DirKey const& other)
    : Quarn::BPlusTree::Key(other), mqKey(other.mqKey), msName(other.msName), mtHash(other.mtHash)
{
}

DirKey& DirKey::operator=(DirKey const& other)
{
    mqKey = other.mqKey;
    msName = other.msName;
    mtHash = other.mtHash;
    return *this;
}

DirKey::~DirKey() = default;

std::uint32_t DirKey::hashOf(std::uint64_t directoryId, QString const& name)
{
    // Shifting by 31 brings the upper id bits into the 32 bits kept: id 0x100000005 gives 5 ^ 2 =
    // 7 before the name's hash is mixed in.
    return Quarn::legacyHash(name) ^ static_cast<std::uint32_t>(directoryId ^ (directoryId >> 31));
}

QString DirKey::fold(QString const& name, bool caseSensitive)
{
    return caseSensitive ? name : name.toLower();
}

void DirKey::build(std::uint64_t directoryId, QString const& name)
{
    unsigned const n = static_cast<unsigned>(name.size());
    // The fresh zero-filled buffer drops every value field, so callers set file id, link and type
    // afterwards. A two-unit name takes 48 + 4 + 2 = 54 bytes, the last two being the zero unit.
    mqKey = QByteArray(static_cast<qsizetype>(NAME + 2 * n + 2), '\0');
    msName = name;
    char* data = mqKey.data();
    qToLittleEndian<quint32>(n, data + NAME_LENGTH);
    qToLittleEndian<quint64>(directoryId, data + DIRECTORY_ID);
    for (unsigned i = 0; i < n; ++i)
        qToLittleEndian<quint16>(name.at(i).unicode(), data + NAME + 2 * i);
    mtHash = {hashOf(directoryId, name), 0};
    setWord(HASH, mtHash.hash);
}

std::uint32_t DirKey::word(unsigned offset) const
{
    return read32(mqKey.constData(), offset);
}

void DirKey::setWord(unsigned offset, std::uint32_t value)
{
    qToLittleEndian<quint32>(value, mqKey.data() + offset);
}

void DirKey::setHash(Quarn::BPlusTree::KeyHash const& hash)
{
    // Both copies change together, because hash() answers from mtHash while save() writes the
    // stored bytes.
    mtHash = hash;
    setWord(HASH, hash.hash);
    setWord(SEQUENCE, hash.sequence);
}

Quarn::BPlusTree::KeyHash const& DirKey::hash() const
{
    return mtHash;
}

unsigned DirKey::size() const
{
    return static_cast<unsigned>(mqKey.size());
}

bool DirKey::save(Quarn::BPlusTree::KeyData const& data)
{
    if (data.size < size())
        return false;
    std::memcpy(data.data, mqKey.constData(), size());
    return true;
}

bool DirKey::restore(Quarn::BPlusTree::KeyData const& data)
{
    // Equal size is needed but does not prove equal identity; directory id and name stay as this
    // key was built, so the data should be of an entry that equal() accepts.
    if (data.size != size())
        return false;
    std::memcpy(mqKey.data(), data.data, VALUE_SIZE);
    mtHash = {word(HASH), word(SEQUENCE)};
    return true;
}

bool DirKey::equal(Quarn::BPlusTree::KeyData const& data) const
{
    // The size test comes first and keeps memcmp inside the data; it also stands in for the name
    // length at offset 32, which is not compared.
    return data.size == size() && std::memcmp(data.data + DIRECTORY_ID, mqKey.constData() + DIRECTORY_ID,
                                              size() - DIRECTORY_ID) == 0;
}

void DirKey::display(Quarn::BPlusTree::KeyData const& data) const
{
    if (data.size < NAME + 2) {
        REPOSITORY_TRACE(TraceAlways, << "Short key of" << data.size << "bytes");
        return;
    }
    std::uint32_t const type = read32(data.data, TYPE);
    REPOSITORY_TRACE(TraceAlways, << "Id" << Quarn::hex << read64(data.data, DIRECTORY_ID) << "Name"
                                  << storedName(data.data, data.size) << "Type" << (type & TYPE_MASK)
                                  << "LiveOnly" << ((type & LIVE_ONLY) != 0) << "FileId" << Quarn::hex
                                  << read64(data.data, FILE_ID) << "Position" << read64(data.data, POSITION)
                                  << "Hash" << Quarn::hex << read32(data.data, HASH));
}

void DirKey::clear()
{
    mqKey = QByteArray(EMPTY_SIZE, '\0');
    msName.clear();
    mtHash = {0, 0};
}

std::uint64_t DirKey::position() const
{
    return read64(mqKey.constData(), POSITION);
}

void DirKey::setPosition(std::uint64_t position)
{
    qToLittleEndian<quint64>(position, mqKey.data() + POSITION);
}

std::uint64_t DirKey::fileId() const
{
    return read64(mqKey.constData(), FILE_ID);
}

void DirKey::setFileId(std::uint64_t fileId)
{
    qToLittleEndian<quint64>(fileId, mqKey.data() + FILE_ID);
}

std::uint32_t DirKey::linkId() const
{
    return word(LINK_ID);
}

std::uint32_t DirKey::linkNumber() const
{
    std::uint32_t const link = linkId();
    return link == 0 ? 1 : link;
}

void DirKey::setLinkId(std::uint32_t linkId)
{
    setWord(LINK_ID, linkId);
}

std::uint32_t DirKey::typeWord() const
{
    return word(TYPE);
}

void DirKey::setType(std::uint32_t type)
{
    // A word of 0x80000001 given type 2 becomes 0x80000002; bits 16 to 30 are dropped.
    setWord(TYPE, (type & TYPE_MASK) | (typeWord() & LIVE_ONLY));
}

void DirKey::setLiveOnly(bool liveOnly)
{
    setWord(TYPE, liveOnly ? typeWord() | LIVE_ONLY : typeWord() & TYPE_MASK);
}

std::uint64_t DirKey::id() const
{
    return read64(mqKey.constData(), DIRECTORY_ID);
}

void DirKey::trace(Quarn::Trace& trace) const
{
    trace << "(Key Id" << Quarn::hex << id() << "Name" << msName << "Type" << type() << "LiveOnly" << liveOnly()
          << "FileId" << Quarn::hex << fileId() << "Pos" << position() << "Hash" << Quarn::hex << mtHash.hash
          << ")";
}

Quarn::Trace& operator<<(Quarn::Trace& trace, DirKey const& key)
{
    key.trace(trace);
    return trace;
}
