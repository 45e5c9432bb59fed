#ifndef REPLICATION_CATALOGSTORE_WEBSERVICE_XMLRSP_H
#define REPLICATION_CATALOGSTORE_WEBSERVICE_XMLRSP_H

#include <QByteArray>
#include <QDomDocument>
#include <QString>

// A cloud reply's body parsed as XML, read by element name. The parsed flag
// stays false until a text parsed; a failed parse leaves the document empty
// so that every lookup fails.
class XmlRsp {
public:
    XmlRsp() = default;

    bool setContent(QByteArray const& text);
    bool parsed() const { return mbParsed; }
    // The document as text, indented by 1.
    QByteArray toByteArray() const;
    // Every element name with the length of its own text in place of the
    // text, in document order: what a trace may show of a reply.
    QString traceForm() const;

    // The text of the first element of the name; false when there is none
    // or it holds no text.
    bool getString(QString const& name, QString& value) const;
    // The text as a base-10 number; value becomes 0 when the element exists
    // but is no number, and stays as it was when the element is missing.
    bool getInt(QString const& name, qint32& value) const;
    bool getInt64(QString const& name, qint64& value) const;
    bool getUInt64(QString const& name, quint64& value) const;
    // "true" or "false" in any case. No element of the name: true with value
    // left as it was; any other text: false.
    bool getBool(QString const& name, bool& value) const;

private:
    // 0 found, 1 no element of the name, 2 found but no text.
    int lookup(QString const& name, QString& value) const;

    QDomDocument moDocument;
    bool mbParsed = false;
};

#endif
