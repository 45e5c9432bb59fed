#include "baselibrary/logmessagetext.h"

#include <QRegularExpression>

namespace Quarn {

QString LogMessageText::shown(QString const& stored)
{
    static QRegularExpression const COUNT(QStringLiteral(" \\*\\*\\* Attachment count: ([1-9][0-9]*) \\*\\*\\*$"));
    QRegularExpressionMatch const count = COUNT.match(stored);
    if (!count.hasMatch())
        return stored;
    QString text = stored.left(count.capturedStart());
    int const attachments = count.captured(1).toInt();
    // Each attachment's mark stands once, in the order they were saved; the
    // last of each is taken, since a value before it may hold the same text.
    for (int number = attachments; number >= 1; --number) {
        QString const mark = QStringLiteral("(Attachment %1)").arg(number);
        qsizetype const at = text.lastIndexOf(mark);
        if (at < 0)
            continue;
        // The blank before a mark goes with it.
        qsizetype const from = at > 0 && text.at(at - 1) == QLatin1Char(' ') ? at - 1 : at;
        text.remove(from, at + mark.size() - from);
    }
    while (text.endsWith(QLatin1Char(' ')) || text.endsWith(QLatin1Char(',')) || text.endsWith(QLatin1Char(':')))
        text.chop(1);
    return text;
}

} // namespace Quarn
