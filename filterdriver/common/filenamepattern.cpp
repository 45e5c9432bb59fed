#include "filterdriver/common/filenamepattern.h"

#include <cstring>

namespace {

QChar const STAR = QLatin1Char('*');
QChar const DOT = QLatin1Char('.');

// Exact comparisons of UTF-16 code units, the hot path of matching.
bool same(QStringView text, QStringView other)
{
    return text.size() == other.size() && std::memcmp(text.data(), other.data(), sizeof(QChar) * text.size()) == 0;
}

bool startsWith(QStringView text, QStringView prefix)
{
    if (prefix.size() > text.size())
        return false;
    // Most candidates differ within their first characters: a plain loop
    // leaves them sooner than a library call would.
    QChar const* a = text.data();
    QChar const* b = prefix.data();
    for (qsizetype i = 0; i < prefix.size(); ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

bool endsWith(QStringView text, QStringView suffix)
{
    return suffix.size() <= text.size() &&
           std::memcmp(text.data() + (text.size() - suffix.size()), suffix.data(), sizeof(QChar) * suffix.size()) == 0;
}

} // namespace

FileNamePattern::FileNamePattern() : mbHasPattern(false), miDotAnchor(-1)
{
}

bool FileNamePattern::starsPlaceable(QStringView text)
{
    qsizetype const first = text.indexOf(STAR);
    if (first < 0)
        return true;
    qsizetype const second = text.indexOf(STAR, first + 1);
    if (second < 0)
        return true;
    if (text.indexOf(STAR, second + 1) >= 0)
        return false;
    return text.mid(first + 1, second - first - 1).contains(DOT);
}

bool FileNamePattern::build(QString const& text)
{
    *this = FileNamePattern();
    if (!starsPlaceable(text))
        return false;
    msText = text;
    if (text.isEmpty())
        return true;
    mbHasPattern = true;
    mtParts = text.split(STAR, Qt::SkipEmptyParts);
    if (text.startsWith(STAR))
        mtParts.prepend(QString());
    if (text.endsWith(STAR))
        mtParts.append(QString());
    if (mtParts.size() == 2)
        mtParts.insert(1, QString());
    if (mtParts.size() == 3)
        miDotAnchor = static_cast<int>(mtParts.at(1).lastIndexOf(DOT));
    return true;
}

bool FileNamePattern::matchFile(QStringView name) const
{
    if (mtParts.size() == 1)
        return same(name, mtParts.at(0));
    if (mtParts.size() != 3)
        return false;
    QStringView rest = name;
    QString const& prefix = mtParts.at(0);
    QString const& middle = mtParts.at(1);
    QString const& suffix = mtParts.at(2);
    if (!prefix.isEmpty()) {
        if (!startsWith(rest, prefix))
            return false;
        rest = rest.mid(prefix.size());
    }
    if (!suffix.isEmpty()) {
        if (!endsWith(rest, suffix))
            return false;
        rest.chop(suffix.size());
    }
    if (middle.isEmpty())
        return true;
    if (rest.size() < middle.size() || miDotAnchor < 0)
        return false;
    qsizetype const lastDot = rest.lastIndexOf(DOT);
    if (lastDot < miDotAnchor)
        return false;
    return startsWith(rest.mid(lastDot - miDotAnchor), middle);
}
