#include "baselibrary/uiscreen.h"

#include "baselibrary/trace.h"

#include <QFile>

namespace Quarn {

namespace {

QString const ROOT = QStringLiteral("root");
QString const DEFINITION = QStringLiteral("LogKeeperUiScreenDefinition");
QString const ATTRIBUTES = QStringLiteral("LogKeeperUiScreenAttributes");

} // namespace

UiScreen::UiScreen(QString const& definitionFile, QDomElement const& attributes)
{
    QDomElement root = createElement(ROOT);
    appendChild(root);

    QDomDocument parsed;
    QString message;
    int line = 0;
    int column = 0;
    QFile file(definitionFile);
    bool opened = file.open(QIODevice::ReadOnly);
    if (!opened)
        message = file.errorString();
    if (!opened || !parsed.setContent(&file, false, &message, &line, &column)) {
        QTRACE(eTraceApplication, TraceAlways,
               << "UiScreen: failed to read definition file" << message << "on line" << line << "column" << column);
        return;
    }
    QTRACE(eTraceApplication, TraceNormal, << "UiScreen: set xml contents from" << definitionFile);

    QDomElement definition = createElement(DEFINITION);
    for (QDomNode node = parsed.firstChild(); !node.isNull(); node = node.nextSibling()) {
        // The XML declaration and a document type belong to the file, not to its content.
        if (node.isProcessingInstruction() && node.nodeName() == QLatin1String("xml"))
            continue;
        QDomNode copy = importNode(node, true);
        if (!copy.isNull())
            definition.appendChild(copy);
    }
    QDomElement values = createElement(ATTRIBUTES);
    values.appendChild(importNode(attributes, true));
    root.appendChild(definition);
    root.appendChild(values);
}

QDomElement UiScreen::definition() const
{
    return documentElement().firstChildElement(DEFINITION);
}

QDomElement UiScreen::attributes() const
{
    return documentElement().firstChildElement(ATTRIBUTES);
}

void UiScreen::setAttributeValues(QDomElement const& element)
{
    QDomElement values = attributes();
    if (values.isNull()) {
        values = createElement(ATTRIBUTES);
        documentElement().appendChild(values);
    }
    while (!values.firstChild().isNull())
        values.removeChild(values.firstChild());
    values.appendChild(importNode(element, true));
}

} // namespace Quarn
