#ifndef REPLICATION_CATALOGSTORE_WEBSERVICE_WSCMD_H
#define REPLICATION_CATALOGSTORE_WEBSERVICE_WSCMD_H

#include "replication/catalogstore/webservice/httpheader.h"
#include "replication/catalogstore/webservice/multipart.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>

// One HTTP/1.1 request to the cloud service: where it goes, its parameters
// and, once formatted, its exact bytes, handed out once per dataReset.
// Parameters travel form-encoded in the body, never in the path.
class WsCmd {
public:
    static constexpr unsigned READ_ERROR = 0xFFFFFFFFu;

    WsCmd();
    virtual ~WsCmd();
    WsCmd(WsCmd const&) = delete;
    WsCmd& operator=(WsCmd const&) = delete;

    virtual void reset();
    virtual bool format(quint64& size);
    // The next bytes to send; length 0 when all is sent, READ_ERROR on failure.
    virtual char const* read(unsigned& length);
    virtual void dataReset();

    void basePath(QString const& value) { msBasePath = value; }
    QString const& basePath() const { return msBasePath; }
    void url(QString const& value) { msUrl = value; }
    QString const& url() const { return msUrl; }
    void method(QString const& value) { msMethod = value; }
    QString const& method() const { return msMethod; }
    void nameSpace(QString const& value) { msNameSpace = value; }
    QString const& nameSpace() const { return msNameSpace; }
    void request(QString const& value) { msRequest = value; }
    QString const& request() const { return msRequest; }
    void subCommand(bool value) { mbSubCommand = value; }
    bool subCommand() const { return mbSubCommand; }
    void standardHeaders(bool value) { mbStandardHeaders = value; }
    bool standardHeaders() const { return mbStandardHeaders; }

    bool addParam(QString const& name, QString const& value);
    bool addParam(QString const& name, quint32 value);
    bool addParam(QString const& name, quint64 value);
    bool addHeader(QString const& name, QString const& value);
    bool addHeader(QString const& name, quint32 value);
    bool addHeader(QString const& name, quint64 value);
    void setContentLength(quint64 length);
    // Appends the parameters as application/x-www-form-urlencoded pairs
    // joined by "&"; length receives the text's byte count.
    void paramsString(unsigned& length, QString& text) const;
    QList<QPair<QString, QString>> const& params() const { return mtParams; }
    HttpRequestHeader const& header() const { return moHeader; }

    // The request for traces: no password, application key or token.
    QString text() const;

    // The Date header's form of a UTC time: "Tue, 5 Jan 2010 09:07:03 GMT",
    // with English names whatever the locale.
    static QString httpDate(QDateTime const& utc);

    // Bytes outside A-Z, a-z, 0-9 and "-._~" (and "/" when keepSlash) as
    // %XX with upper-case digits.
    static QByteArray percentEncode(QString const& text, bool keepSlash);

protected:
    QString msUrl;
    QString msBasePath;
    QString msMethod;
    QList<QPair<QString, QString>> mtParams;
    HttpRequestHeader moHeader;
    QString msNameSpace;
    QString msRequest;
    QByteArray mqRequest;
    bool mbSent = false;
    bool mbSubCommand = false;
    bool mbStandardHeaders = true;
};

// An upload request: a multipart/form-data body of parts handed out one after
// another. A command that is not self-contained stops after its last part;
// the session then streams the data and sends the closing boundary itself.
class WsDataCmd : public WsCmd {
public:
    explicit WsDataCmd(bool selfContained);
    ~WsDataCmd() override;

    bool format(quint64& size) override;
    char const* read(unsigned& length) override;
    void dataReset() override;

    void boundary(QString const& value) { msBoundary = value; }
    QString const& boundary() const { return msBoundary; }
    void addMultiPart(std::shared_ptr<MultiPart> part) { mtParts.append(std::move(part)); }
    QByteArray const& finalBoundary() const { return mqFinalBoundary; }
    // A fresh braced lower-case UUID, 38 characters.
    static QString makeBoundary();

private:
    QList<std::shared_ptr<MultiPart>> mtParts;
    QString msBoundary;
    unsigned muiPart = 0;
    std::shared_ptr<MultiPart> mpoPart;
    QByteArray mqFinalBoundary;
    bool mbDone = false;
    bool mbSelfContained;
};

#endif
