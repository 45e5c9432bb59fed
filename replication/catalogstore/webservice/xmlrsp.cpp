#include "replication/catalogstore/webservice/xmlrsp.h"

#include "baselibrary/trace.h"

#include <QDomNodeList>

namespace {

// Each element's own direct text is shown as its length only.
void describe(QDomElement const& element, QStringList& out)
{
    int ownText = 0;
    for (QDomNode child = element.firstChild(); !child.isNull(); child = child.nextSibling()) {
        if (child.isText() || child.isCDATASection())
            ownText += child.nodeValue().size();
    }
    bool const hasChildElements = !element.firstChildElement().isNull();
    if (hasChildElements && ownText == 0)
        out << element.tagName() + QStringLiteral("={");
    else
        out << QStringLiteral("%1=(%2 characters)").arg(element.tagName()).arg(ownText) +
                   (hasChildElements ? QStringLiteral("{") : QString());
    for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement())
        describe(child, out);
    if (hasChildElements)
        out << QStringLiteral("}");
}

} // namespace

bool XmlRsp::setContent(QByteArray const& text)
{
    QDomDocument document;
    if (!document.setContent(text)) {
        // As a document set from text that does not parse, this one is empty
        // now. The text may hold tokens: only its size is traced.
        moDocument.clear();
        QTRACE(Quarn::eTraceApplication, TraceAlways,
               << "Failed to parse xml command response:" << QStringLiteral("(%1 bytes)").arg(text.size()));
        return mbParsed;
    }
    moDocument = document;
    mbParsed = true;
    return true;
}

QByteArray XmlRsp::toByteArray() const
{
    return moDocument.toByteArray(1);
}

QString XmlRsp::traceForm() const
{
    QStringList parts;
    QDomElement const root = moDocument.documentElement();
    if (!root.isNull())
        describe(root, parts);
    return parts.join(QLatin1Char(' '));
}

int XmlRsp::lookup(QString const& name, QString& value) const
{
    QDomNodeList const nodes = moDocument.elementsByTagName(name);
    if (nodes.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "No elements named:" << name);
        return 1;
    }
    QDomNode const node = nodes.at(0);
    if (!node.isElement()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "No an element");
        return 2;
    }
    QString const text = node.toElement().text();
    if (text.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to get element value, element" << name);
        return 2;
    }
    value = text;
    return 0;
}

bool XmlRsp::getString(QString const& name, QString& value) const
{
    return lookup(name, value) == 0;
}

bool XmlRsp::getInt(QString const& name, qint32& value) const
{
    QString text;
    if (!getString(name, text))
        return false;
    bool ok = false;
    value = text.toInt(&ok, 10);
    return ok;
}

bool XmlRsp::getInt64(QString const& name, qint64& value) const
{
    QString text;
    if (!getString(name, text))
        return false;
    bool ok = false;
    value = text.toLongLong(&ok, 10);
    return ok;
}

bool XmlRsp::getUInt64(QString const& name, quint64& value) const
{
    QString text;
    if (!getString(name, text))
        return false;
    bool ok = false;
    value = text.toULongLong(&ok, 10);
    return ok;
}

bool XmlRsp::getBool(QString const& name, bool& value) const
{
    QString text;
    int const found = lookup(name, text);
    if (found == 1)
        return true;
    if (found != 0)
        return false;
    if (text.compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0) {
        value = true;
        return true;
    }
    if (text.compare(QStringLiteral("false"), Qt::CaseInsensitive) == 0) {
        value = false;
        return true;
    }
    QTRACE(Quarn::eTraceApplication, TraceAlways,
           << QStringLiteral("Invalid value '%1' bool expected").arg(text));
    return false;
}
