#include "rulesbuilder/path.h"

namespace {

QChar const BACKSLASH = QLatin1Char('\\');
QChar const SLASH = QLatin1Char('/');
QChar const STAR = QLatin1Char('*');
QChar const COLON = QLatin1Char(':');

} // namespace

Path::Path() : mbValid(false), meKind(ePathNone) {}

Path::Path(QString const& text) : mbValid(false), msPath(text), meKind(ePathNone)
{
    if (msPath.isEmpty())
        return;
    QChar const first = msPath.at(0);
    bool const oneCharacter = msPath.size() == 1;
    if (first == SLASH) {
        meKind = ePathLinux;
    } else if ((first.isLetter() || first == STAR) && (oneCharacter || msPath.at(1) == COLON)) {
        meKind = ePathWindows;
    } else if (first == STAR && (oneCharacter || msPath.at(1) == BACKSLASH)) {
        meKind = ePathWindows;
    } else if (msPath.startsWith(QLatin1String("$[")) && msPath.contains(QLatin1Char(']'))) {
        meKind = ePathVariable;
        mbValid = true;
    }

    if (meKind == ePathWindows) {
        msPath.replace(SLASH, BACKSLASH);
        if (windowsFormOk()) {
            mbValid = true;
            if (msPath.startsWith(QLatin1String("*:\\")))
                msPath.replace(QLatin1String("*:\\"), QLatin1String("*\\"));
        }
    } else if (meKind == ePathLinux) {
        mbValid = linuxFormOk();
    }

    if (tooManyWildcards() || !wildcardUsageOk())
        mbValid = false;
}

QString Path::withTrailingSeparator() const
{
    if (!mbValid)
        return msPath;
    QChar separator;
    if (meKind == ePathWindows)
        separator = BACKSLASH;
    else if (meKind == ePathLinux)
        separator = SLASH;
    else
        return msPath;
    if (msPath.endsWith(separator))
        return msPath;
    return msPath + separator;
}

bool Path::tooManyWildcards() const
{
    return msPath.count(STAR) > MAXIMUM_WILDCARDS;
}

// One asterisk per path component. The driver reads "/" as a separator as
// well as "\", so either ends a component.
bool Path::wildcardUsageOk() const
{
    bool starInComponent = false;
    for (QChar const c : msPath) {
        if (c == STAR) {
            if (starInComponent)
                return false;
            starInComponent = true;
        } else if (c == BACKSLASH || c == SLASH) {
            starInComponent = false;
        }
    }
    return true;
}

bool Path::windowsFormOk() const
{
    if (msPath.isEmpty())
        return false;
    QChar const first = msPath.at(0);
    bool startOk = first.isLetter();
    if (!startOk && first == STAR)
        startOk = msPath.mid(1, 2) == QLatin1String(":\\") || msPath.left(2) == QLatin1String("*\\");
    if (!startOk)
        return false;
    if (msPath.contains(QLatin1String("\\\\")))
        return false;
    static QString const FORBIDDEN = QStringLiteral("\":|<>");
    for (qsizetype i = 2; i < msPath.size(); ++i) {
        if (FORBIDDEN.contains(msPath.at(i)))
            return false;
    }
    return true;
}

bool Path::linuxFormOk() const
{
    return msPath.startsWith(SLASH) && !msPath.contains(QLatin1String("//"));
}
