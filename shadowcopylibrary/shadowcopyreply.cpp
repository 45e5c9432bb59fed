#include "shadowcopylibrary/shadowcopyreply.h"

#include <QtEndian>

namespace Quarn {

QString const ShadowCopyReply::END_LINE = QStringLiteral("</quarnxmllist>\n");

void ShadowCopyReply::append(char const* data, qsizetype n)
{
    mqBytes.append(data, n);
}

bool ShadowCopyReply::complete() const
{
    qsizetype const units = mqBytes.size() / 2;
    qsizetype const endUnits = END_LINE.size();
    if (units < endUnits)
        return false;
    char const* const tail = mqBytes.constData() + (units - endUnits) * 2;
    for (qsizetype i = 0; i < endUnits; ++i) {
        if (qFromLittleEndian<quint16>(tail + i * 2) != END_LINE.at(i).unicode())
            return false;
    }
    return true;
}

QString ShadowCopyReply::text() const
{
    qsizetype const units = mqBytes.size() / 2;
    QString out(units, Qt::Uninitialized);
    QChar* const target = out.data();
    for (qsizetype i = 0; i < units; ++i)
        target[i] = QChar(qFromLittleEndian<quint16>(mqBytes.constData() + i * 2));
    return out;
}

} // namespace Quarn
