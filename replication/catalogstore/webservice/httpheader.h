#ifndef REPLICATION_CATALOGSTORE_WEBSERVICE_HTTPHEADER_H
#define REPLICATION_CATALOGSTORE_WEBSERVICE_HTTPHEADER_H

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// An ordered list of HTTP header fields. Setting a name already present
// (compared ignoring case) replaces the value in place and keeps the first
// spelling and position; a new name is appended.
class HttpHeaderFields {
public:
    void setValue(QString const& name, QString const& value);
    bool hasKey(QString const& name) const;
    QString value(QString const& name) const;
    QList<QPair<QString, QString>> const& fields() const { return mtFields; }
    void clear() { mtFields.clear(); }

protected:
    QList<QPair<QString, QString>> mtFields;
};

// The request line and header fields of one HTTP/1.1 request.
class HttpRequestHeader : public HttpHeaderFields {
public:
    void setRequest(QString const& method, QString const& path);
    QString const& method() const { return msMethod; }
    QString const& path() const { return msPath; }
    // Request line, one line per field, the empty line; all ended by CR LF.
    QByteArray toByteArray() const;

private:
    QString msMethod;
    QString msPath;
};

// The status line and header fields of one HTTP reply, parsed from the bytes
// up to and including the empty line. Not valid until a parse succeeded.
class HttpResponseHeader : public HttpHeaderFields {
public:
    HttpResponseHeader() = default;
    // Parses a whole header; a header that does not parse leaves this one
    // not valid.
    explicit HttpResponseHeader(QByteArray const& text);

    // Where the header of data ends (just past its empty line), or -1 while
    // the empty line has not arrived.
    static qsizetype headerEnd(QByteArray const& data);

    bool isValid() const { return mbValid; }
    int statusCode() const { return miStatus; }
    QString const& reasonPhrase() const { return msReason; }
    int majorVersion() const { return miMajor; }
    int minorVersion() const { return miMinor; }
    bool hasContentLength() const;
    // The Content-Length value, 0 when missing or not a number.
    quint64 contentLength() const;

private:
    bool parse(QByteArray const& text);

    bool mbValid = false;
    int miStatus = 0;
    int miMajor = 0;
    int miMinor = 0;
    QString msReason;
};

#endif
