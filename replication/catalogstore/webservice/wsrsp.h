#ifndef REPLICATION_CATALOGSTORE_WEBSERVICE_WSRSP_H
#define REPLICATION_CATALOGSTORE_WEBSERVICE_WSRSP_H

#include "replication/catalogstore/webservice/httpheader.h"
#include "replication/catalogstore/webservice/xmlrsp.h"

#include <QByteArray>
#include <QString>

#include <memory>

// The reply to one cloud command: its header as received, where its body is
// to go, and the body in the form that destination calls for. Made fresh for
// every command and used by one thread; the header is replaced only by a
// valid one.
class WsRsp {
public:
    enum DataDestE {
        eDataDestFile = 0,
        eDataDestBuffer = 1,
        eDataDestRspBuffer = 2,
        eDataDestString = 3
    };

    explicit WsRsp(DataDestE destination);
    WsRsp(QString const& text, DataDestE destination);

    bool setHeader(HttpResponseHeader const& header);
    HttpResponseHeader const& header() const { return moHeader; }
    bool headerValid() const { return mbHeaderValid; }
    quint64 contentLength() const;
    DataDestE dataDest() const { return meDestination; }

    // Only a string-destination reply takes a text body; it must parse as XML.
    bool setString(QByteArray const& body);
    QString const& text() const { return msText; }

    void setDataBuffer(std::shared_ptr<QByteArray> buffer) { mpoBuffer = std::move(buffer); }
    std::shared_ptr<QByteArray> const& dataBuffer() const { return mpoBuffer; }

    XmlRsp const& xml() const { return moXml; }
    XmlRsp& xml() { return moXml; }

    void traceDest() const;

private:
    HttpResponseHeader moHeader;
    bool mbHeaderValid = false;
    DataDestE meDestination;
    QString msText;
    std::shared_ptr<QByteArray> mpoBuffer;
    XmlRsp moXml;
};

#endif
