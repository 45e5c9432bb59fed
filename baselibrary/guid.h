#ifndef QUARN_GUID_H
#define QUARN_GUID_H

#include <QList>
#include <QPair>
#include <QString>

namespace Quarn {

// A globally unique identifier as five blocks of 8, 4, 4, 4 and 12 hexadecimal
// digits, built from its 16 binary bytes (the first three fields least
// significant byte first, as a GUID is laid out in memory) or from any text
// holding its digits. Letter case of a text is kept; comparisons are exact.
// A default value has no blocks at all; any other has exactly five, which may
// be short or empty when too few digits were given.
class Guid {
public:
    Guid() = default;
    explicit Guid(QString const& text);
    Guid(unsigned char const* bytes, int length);

    // The blocks joined without separators.
    QString cleanString() const;
    // "{", the blocks joined by "-", "}".
    QString formattedString() const;

    // Whether text, stripped of everything but hexadecimal digits, equals
    // cleanString().
    bool match(QString const& text) const;
    bool match(Guid const& other) const;

private:
    void defineLayout();
    void splitStringToBlocks(QString const& text);

    // (digits, length) per block.
    QList<QPair<QString, int>> mtBlocks;
};

} // namespace Quarn

#endif
