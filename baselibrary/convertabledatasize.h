#ifndef QUARN_CONVERTABLEDATASIZE_H
#define QUARN_CONVERTABLEDATASIZE_H

#include <QString>

namespace Quarn {

// An amount of data in a power-of-two unit, for people to read: converts
// between units, picks the unit that reads best and prints the amount with its
// unit (for example "1.50 MB"). The scale is the power of two of one unit in
// bytes; any power converts, only the listed ones have a unit text.
class ConvertableDataSize {
public:
    enum SizeScaleE {
        eBytes = 0,
        eKiloBytes = 10,
        eMegaBytes = 20,
        eGigaBytes = 30,
        eTeraBytes = 40
    };

    ConvertableDataSize(double size = 0.0, SizeScaleE scale = eBytes) : mdSize(size), meScale(scale) {}

    void setSize(double size) { mdSize = size; }
    void setScale(SizeScaleE scale) { meScale = scale; }
    double size() const { return mdSize; }
    SizeScaleE scale() const { return meScale; }

    // Expresses the same amount in another unit.
    void convertUnits(SizeScaleE scale);

    // Moves to the unit in which the amount reads best: 1 up to 1024 of it, as
    // far as the units reach.
    void normalise();

    // The amount in the default locale's number format with its unit text.
    QString toString() const;

    // A byte count in its best unit, for display.
    static QString normalised(unsigned long long bytes);

    // The decimal digits of value with a comma between groups of three.
    static QString addDelimiters(unsigned long long value);

private:
    double mdSize;
    SizeScaleE meScale;
};

} // namespace Quarn

#endif
