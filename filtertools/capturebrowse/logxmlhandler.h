#ifndef FILTERTOOLS_CAPTUREBROWSE_LOGXMLHANDLER_H
#define FILTERTOOLS_CAPTUREBROWSE_LOGXMLHANDLER_H

#include <QDomDocument>
#include <QDomElement>
#include <QList>
#include <QString>

class FileOpsModel;
class QIODevice;

// Reads an analysis document and hands every PATH element, with what it
// holds, to the model as soon as the element ends. Outside a PATH only a
// PATH start counts; the rest (the document element, whitespace) is ignored.
// The element stack is empty whenever no PATH is open.
class LogXmlHandler {
public:
    explicit LogXmlHandler(FileOpsModel* model) : mpoModel(model) {}

    // Parses the whole device, waiting on a device that is still being
    // written (a child process); stops at the end or at the first error, the
    // paths before it handed over. True when the document was well formed.
    bool parse(QIODevice* device);

    void startElement(QString const& name);
    void characters(QString const& text);
    void endElement(QString const& name);

    QString const& errorString() const { return msError; }

private:
    FileOpsModel* mpoModel;
    QDomDocument moDocument;
    QDomElement moPath;
    QList<QDomElement> mtStack;
    QString msError;
};

#endif
