#include "baselibrary/convertabledatasize.h"

#include <QCoreApplication>
#include <QLocale>

#include <cmath>

namespace Quarn {

namespace {

// 2 to the power of exponent, exactly, by repeated squaring.
double powerOfTwo(unsigned exponent)
{
    double result = 1.0;
    double base = 2.0;
    while (exponent != 0) {
        if ((exponent & 1) != 0)
            result *= base;
        base *= base;
        exponent >>= 1;
    }
    return result;
}

QString unitText(ConvertableDataSize::SizeScaleE scale)
{
    switch (scale) {
    case ConvertableDataSize::eBytes:
        return QCoreApplication::translate("Quarn::ConvertableDataSize", " B");
    case ConvertableDataSize::eKiloBytes:
        return QCoreApplication::translate("Quarn::ConvertableDataSize", " KB");
    case ConvertableDataSize::eMegaBytes:
        return QCoreApplication::translate("Quarn::ConvertableDataSize", " MB");
    case ConvertableDataSize::eGigaBytes:
        return QCoreApplication::translate("Quarn::ConvertableDataSize", " GB");
    case ConvertableDataSize::eTeraBytes:
        return QCoreApplication::translate("Quarn::ConvertableDataSize", " TB");
    }
    return QString();
}

} // namespace

void ConvertableDataSize::convertUnits(SizeScaleE scale)
{
    int const difference = static_cast<int>(meScale) - static_cast<int>(scale);
    if (difference > 0)
        mdSize *= powerOfTwo(static_cast<unsigned>(difference));
    else if (difference < 0)
        mdSize /= powerOfTwo(static_cast<unsigned>(-difference));
    meScale = scale;
}

void ConvertableDataSize::normalise()
{
    if (mdSize == 0.0) {
        meScale = eBytes;
        return;
    }
    if (mdSize >= 1.0 && mdSize < 1024.0)
        return;
    double const power = std::log2(mdSize) + static_cast<double>(meScale);
    if (power >= 40.0)
        convertUnits(eTeraBytes);
    else if (power >= 30.0)
        convertUnits(eGigaBytes);
    else if (power >= 20.0)
        convertUnits(eMegaBytes);
    else if (power >= 10.0)
        convertUnits(eKiloBytes);
    else
        convertUnits(eBytes);
}

QString ConvertableDataSize::toString() const
{
    int decimals = 2;
    if (meScale == eBytes) {
        decimals = 0;
    } else if (mdSize >= 10.0 && std::isfinite(mdSize)) {
        int const digitsBeforePoint = static_cast<int>(std::floor(std::log10(mdSize)));
        decimals = 2 - digitsBeforePoint > 0 ? 2 - digitsBeforePoint : 0;
    }
    return QLocale().toString(mdSize, 'f', decimals) + unitText(meScale);
}

QString ConvertableDataSize::normalised(unsigned long long bytes)
{
    ConvertableDataSize size(static_cast<double>(bytes), eBytes);
    size.normalise();
    return size.toString();
}

QString ConvertableDataSize::addDelimiters(unsigned long long value)
{
    QString const digits = QString::number(value);
    QString result;
    result.reserve(digits.size() + digits.size() / 3);
    qsizetype const length = digits.size();
    for (qsizetype i = 0; i < length; ++i) {
        if (i > 0 && (length - i) % 3 == 0)
            result += QLatin1Char(',');
        result += digits.at(i);
    }
    return result;
}

} // namespace Quarn
