#include "baselibrary/machinename.h"
#include "baselibrary/legacyhash.h"

namespace Quarn {

MachineName::MachineName(QString const& fullName) : msFullName(fullName), muiHash(legacyHash(fullName)) {}

QString MachineName::nodeName() const
{
    qsizetype const at = msFullName.indexOf(QLatin1Char('@'));
    return at < 0 ? msFullName : msFullName.left(at);
}

QString MachineName::machineId() const
{
    qsizetype const at = msFullName.indexOf(QLatin1Char('@'));
    return at < 0 ? msFullName : msFullName.mid(at + 1);
}

} // namespace Quarn
