/*
 * Inserts the differentiator into the first path on each call, never into the current one, so
 * prefixes do not pile up: /d/f with X gives /d/X_f, then /d/X_(2)_f.
 */
#include "restoreclient/restoreacceptor/targetpath.h"

#include "restoreclient/restoreacceptor/restoretrace.h"

TargetPath::TargetPath(QString const& path, QString const& differentiator, QString const& delimiter)
    : msDifferentiator(differentiator), msDelimiter(delimiter.isEmpty() ? QStringLiteral("/") : delimiter),
      msCurrentPath(path), msFirstPath(path)
{
    RESTORE_TRACE(TraceVerbose, << "Created desired path for item:" << path);
}

bool TargetPath::differentiate()
{
    if (miCount >= MAX_DIFFERENTIATIONS)
        return false;
    // Looked up once, since the first path never changes; -1 means it holds no delimiter.
    if (miCount == 0)
        miInsertionPoint = static_cast<int>(msFirstPath.lastIndexOf(msDelimiter));
    ++miCount;
    QString insert;
    if (msDifferentiator.isEmpty())
        insert = QStringLiteral("(%1)_").arg(miCount);
    else if (miCount == 1)
        insert = msDifferentiator + QStringLiteral("_");
    else
        insert = msDifferentiator + QStringLiteral("_(%1)_").arg(miCount);
    // For /d/f the delimiter is at 2, so at is 3; without one the insert goes in front.
    int const at = miInsertionPoint < 0 ? 0 : miInsertionPoint + static_cast<int>(msDelimiter.size());
    msCurrentPath = msFirstPath.left(at) + insert + msFirstPath.mid(at);
    return true;
}

QString TargetPath::path(bool separator) const
{
    return separator ? msCurrentPath + msDelimiter : msCurrentPath;
}
