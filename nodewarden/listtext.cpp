/*
 * Turns a list into one line of trace text by walking its items and calling itself for each nested
 * list.
 */
#include "nodewarden/listtext.h"

#include <QStringList>

using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

// Deep lists are cut off rather than recursed into without end.
int const MAXIMUM_DEPTH = 16;

// Takes the iterator by value, so the caller's position does not move. A list with a number and a
// nested string reads "Port=80 Inner={Name=(4 characters)}", and an empty list gives an empty
// text.
QString itemsText(XmlListIterator it, int depth)
{
    QStringList parts;
    for (; !it.isNull(); it.next()) {
        QString value;
        switch (it.type()) {
        case XmlList::eTypeList:
            // Top-level items have depth 0 and each brace adds one, so sixteen levels of braces
            // are opened and a list found inside the sixteenth is shown as "{...}".
            value = depth < MAXIMUM_DEPTH ? QLatin1Char('{') + itemsText(it.listIterator(), depth + 1) + QLatin1Char('}')
                                          : QStringLiteral("{...}");
            break;
        case XmlList::eTypeString:
            value = QStringLiteral("(%1 characters)").arg(it.getString().size());
            break;
        case XmlList::eTypeInt32:
            value = QString::number(it.getInt32());
            break;
        case XmlList::eTypeUint32:
            value = QString::number(it.getUint32());
            break;
        case XmlList::eTypeInt64:
            value = QString::number(it.getInt64());
            break;
        case XmlList::eTypeUint64:
            value = QString::number(it.getUint64());
            break;
        case XmlList::eTypeBool:
            value = it.getBool() ? QStringLiteral("true") : QStringLiteral("false");
            break;
        case XmlList::eTypeByteArray:
            value = QStringLiteral("(%1 bytes)").arg(it.getQByteArray().size());
            break;
        default:
            value = QStringLiteral("?");
            break;
        }
        parts.append(it.name() + QLatin1Char('=') + value);
    }
    return parts.join(QLatin1Char(' '));
}

} // namespace

QString listText(XmlList const& list)
{
    return itemsText(list.first(), 0);
}
