#ifndef TEST_SUPPORT_ITEMSTEXT_H
#define TEST_SUPPORT_ITEMSTEXT_H

// The items of a message body as one line of text ("name=value", lists in
// braces), as the recording stand-ins of the tests write them.

#include "baselibrary/xmllist.h"

#include <QString>
#include <QStringList>

inline QString itemsText(Quarn::XmlListIterator it)
{
    QStringList parts;
    for (; !it.isNull(); it.next()) {
        QString value;
        switch (it.type()) {
        case Quarn::XmlList::eTypeList:
            value = QLatin1Char('{') + itemsText(it.listIterator()) + QLatin1Char('}');
            break;
        case Quarn::XmlList::eTypeBool:
            value = it.getBool() ? QStringLiteral("true") : QStringLiteral("false");
            break;
        case Quarn::XmlList::eTypeUint32:
            value = QString::number(it.getUint32());
            break;
        case Quarn::XmlList::eTypeInt32:
            value = QString::number(it.getInt32());
            break;
        case Quarn::XmlList::eTypeUint64:
            value = QString::number(it.getUint64());
            break;
        default:
            value = it.getString();
            break;
        }
        parts.append(it.name() + QLatin1Char('=') + value);
    }
    return parts.join(QLatin1Char(' '));
}

#endif
