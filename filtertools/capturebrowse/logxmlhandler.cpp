/*
 * Streams XML from a device and builds a DOM tree for one PATH at a time. parse turns the reader's
 * tokens into calls of startElement, characters and endElement, which share the stack of open
 * elements; the end of the outermost PATH passes the finished tree to the model.
 */
#include "filtertools/capturebrowse/logxmlhandler.h"

#include "filtertools/capturebrowse/fileopsmodel.h"

#include <QIODevice>
#include <QXmlStreamReader>

namespace {

const QString PATH_ELEMENT = QStringLiteral("PATH");

} // namespace

bool LogXmlHandler::parse(QIODevice* device)
{
    QXmlStreamReader reader(device);
    for (;;) {
        QXmlStreamReader::TokenType const token = reader.readNext();
        // Running out of input is an error that more data can clear, so after a successful wait
        // the same reader reads on.
        if (reader.hasError()) {
            // A device still being written may simply have nothing yet.
            if (reader.error() == QXmlStreamReader::PrematureEndOfDocumentError && device->isSequential() &&
                device->waitForReadyRead(-1))
                continue;
            msError = reader.errorString();
            return false;
        }
        switch (token) {
        case QXmlStreamReader::StartElement:
            startElement(reader.name().toString());
            break;
        case QXmlStreamReader::EndElement:
            endElement(reader.name().toString());
            break;
        case QXmlStreamReader::Characters:
            characters(reader.text().toString());
            break;
        case QXmlStreamReader::EndDocument:
            return true;
        default:
            break;
        }
    }
}

void LogXmlHandler::startElement(QString const& name)
{
    if (!mtStack.isEmpty()) {
        // moDocument makes the nodes but they hang under moPath. QDomElement copies share one
        // node, so appending through the stack's copy fills that tree.
        QDomElement element = moDocument.createElement(name);
        mtStack.last().appendChild(element);
        mtStack.append(element);
    } else if (name == PATH_ELEMENT) {
        moPath = moDocument.createElement(name);
        mtStack.append(moPath);
    }
}

void LogXmlHandler::characters(QString const& text)
{
    if (!mtStack.isEmpty())
        mtStack.last().appendChild(moDocument.createTextNode(text));
}

void LogXmlHandler::endElement(QString const& name)
{
    if (mtStack.isEmpty())
        return;
    mtStack.removeLast();
    // A PATH nested in another leaves the stack non-empty here and stays part of the outer one.
    if (mtStack.isEmpty() && name == PATH_ELEMENT) {
        mpoModel->addPath(moPath);
        moPath = QDomElement();
    }
}
