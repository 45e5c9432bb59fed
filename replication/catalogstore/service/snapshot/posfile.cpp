/*
 * Keeps one 64-bit position in a 16-byte file: the constructor loads it or writes 0, and set()
 * rewrites the whole block in place and flushes it.
 */
#include "replication/catalogstore/service/snapshot/posfile.h"

#include <QtEndian>

PosFile::PosFile(QString const& path)
    : moFile(path), mbValid(false), mbHadPosition(false), mbDelete(false), mulPosition(0)
{
    bool const existed = moFile.exists();
    if (!moFile.open(QIODevice::ReadWrite))
        return;
    if (existed) {
        QByteArray const bytes = moFile.read(SIZE);
        // A short file or another marker counts as holding no position: it is overwritten with 0
        // and hadPosition() stays false.
        if (bytes.size() == SIZE && qFromLittleEndian<quint64>(bytes.constData() + 8) == MARKER) {
            mulPosition = qFromLittleEndian<quint64>(bytes.constData());
            mbHadPosition = true;
            mbValid = true;
            return;
        }
    }
    mbValid = set(0);
}

PosFile::~PosFile()
{
    moFile.close();
    if (mbDelete)
        moFile.remove();
}

bool PosFile::set(std::uint64_t position)
{
    char bytes[SIZE];
    qToLittleEndian<quint64>(position, bytes);
    qToLittleEndian<quint64>(MARKER, bytes + 8);
    if (!moFile.isOpen() || !moFile.seek(0) || moFile.write(bytes, SIZE) != SIZE || !moFile.flush())
        return false;
    mulPosition = position;
    return true;
}
