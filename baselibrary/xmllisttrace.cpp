#include "baselibrary/xmllisttrace.h"

#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

namespace Quarn {

namespace {

// Appends the items from it on, at one level; false once the limit is passed.
bool appendItems(QString& out, XmlListIterator it)
{
    bool first = true;
    for (; !it.isNull(); it.next()) {
        if (out.size() > TRACE_FORM_LIMIT)
            return false;
        if (!first)
            out += QLatin1Char(' ');
        first = false;
        out += it.name();
        out += QLatin1Char('=');
        switch (it.type()) {
        case XmlList::eTypeList:
            out += QLatin1Char('{');
            if (!appendItems(out, it.listIterator()))
                return false;
            out += QLatin1Char('}');
            break;
        case XmlList::eTypeString:
            out += QStringLiteral("(%1 characters)").arg(it.getString().size());
            break;
        case XmlList::eTypeByteArray:
            out += QStringLiteral("(%1 bytes)").arg(it.getQByteArray().size());
            break;
        case XmlList::eTypeInt32:
            out += QString::number(it.getInt32());
            break;
        case XmlList::eTypeUint32:
            out += QString::number(it.getUint32());
            break;
        case XmlList::eTypeInt64:
            out += QString::number(it.getInt64());
            break;
        case XmlList::eTypeUint64:
            out += QString::number(it.getUint64());
            break;
        case XmlList::eTypeBool:
            out += it.getBool() ? XmlList::KEYWORD_TRUE : XmlList::KEYWORD_FALSE;
            break;
        case XmlList::eTypeInvalid:
            out += QStringLiteral("(invalid)");
            break;
        }
    }
    return out.size() <= TRACE_FORM_LIMIT;
}

} // namespace

QString traceForm(XmlList const& list)
{
    QString out = QStringLiteral("{");
    if (!appendItems(out, list.first())) {
        out.truncate(TRACE_FORM_LIMIT - 3);
        return out + QStringLiteral("...");
    }
    return out + QLatin1Char('}');
}

Trace& operator<<(Trace& trace, XmlList const& list)
{
    return trace << traceForm(list);
}

} // namespace Quarn
