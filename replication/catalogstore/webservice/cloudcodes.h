#ifndef REPLICATION_CATALOGSTORE_WEBSERVICE_CLOUDCODES_H
#define REPLICATION_CATALOGSTORE_WEBSERVICE_CLOUDCODES_H

#include <QString>

#include <exception>
#include <string>

class XmlRsp;

// The outcome of every cloud operation, 0 meaning success. The texts are
// fixed; the table behind them is built once and only read afterwards, so any
// thread may ask for a text.
class CloudCodes {
public:
    enum CodeE {
        eNoError = 0,
        eUnknownError = 1,
        eInternalError = 2,
        eCreateCommand = 3,
        eSignCommand = 4,
        eSendReceive = 5,
        eSocketError = 6,
        eInvalidResponse = 7,
        eInterrupted = 8,
        eInvalidArguments = 9,
        eFileNotFound = 10,
        eConnectUrl = 11,
        eResolveUrl = 12,
        eUploadUrl = 13,
        eDownloadUrl = 14,
        eErrorBoundary = 15,
        eSessionTimeout = 16
    };

    // The code's text; "Unknown error" for a value outside the table.
    static QString text(int code);
};

// Carries a result code through the connection and the session, which catch
// it; never leaves a session operation.
class CloudException : public std::exception {
public:
    explicit CloudException(int code);
    int code() const { return miCode; }
    QString text() const { return CloudCodes::text(miCode); }
    char const* what() const noexcept override { return msWhat.c_str(); }

private:
    int miCode;
    std::string msWhat;
};

// The result code that a service reply stands for: "ResponseCode" mapped
// through the service-code table, 7 when the reply has none.
int nvnxResultCode(XmlRsp const& reply);

#endif
