#ifndef REPLICATION_CATALOGSTORE_WEBSERVICE_SESSION_H
#define REPLICATION_CATALOGSTORE_WEBSERVICE_SESSION_H

#include "replication/catalogstore/webservice/cloudcomm.h"

#include "baselibrary/extent.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/xmllist.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

class Api;
class Cloud;
class WsCmd;
class WsDataCmd;
class WsRsp;

// The working conversation with one application of one cloud: log in,
// folders, uploads in one request or streamed, downloads whole or piecewise,
// file details, deletes. It owns the main connection, the sub-command
// connection to upload and download nodes, the API and the current command.
// Every operation answers a CloudCodes value; a CloudException leaves only
// the core and the sub-command runner (and the operations except login()).
//
// A command that meets an expired session logs in once more and is sent
// again with the new token; a second expiry in one call gives 11. The
// sub-command connection stays open only while an upload or download mode is
// set. One thread owns a session; no locks. The cloud must outlive it.
class Session {
public:
    enum ModeE { eModeNone = 0, eModeUpload = 1, eModeDownload = 2 };

    Session(std::shared_ptr<Quarn::MsgCondition> condition, Cloud const& cloud, QString const& application);
    virtual ~Session();
    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;

    bool isValid() const { return mbValid; }
    explicit operator bool() const { return mbValid; }
    ModeE mode() const { return meMode; }

    virtual unsigned login(Quarn::XmlList const& details);
    virtual unsigned login();
    virtual unsigned download(quint64& size, std::shared_ptr<QByteArray>& buffer, QString const& file,
                              QString const& folder);
    virtual unsigned download(quint64& size, QString const& file, QString const& folder);
    // The data steps of a transfer (readFile, writeFile, uploadReply) turn a
    // broken connection into their result code, with the same clean-up as any
    // other failure, instead of letting the socket's exception pass as every
    // other operation does: they run inside stream reads and writes (the
    // cloud restore agent's object stream, the cloud file writer) whose
    // callers handle results only, where an exception would end the thread.
    virtual unsigned readFile(int& got, char* buffer, unsigned size, quint64 outstanding);
    virtual unsigned readFile(int& got, QByteArray& buffer, unsigned size, quint64 outstanding);
    virtual unsigned deleteDirectory(QString const& path);
    virtual unsigned deleteFile(QString const& path);
    virtual unsigned fileInfo(QString const& path, bool& exists, bool& isFile, quint64& size);
    virtual unsigned createDirectory(QString const& path);

    unsigned upload(QString const& localFile, QString const& destFile, QString const& destFolder);
    unsigned upload(Quarn::Extent const& data, QString const& destFile, QString const& destFolder);
    unsigned upload(quint64 size, QString const& destFile, QString const& destFolder);
    unsigned writeFile(Quarn::Extent const& data);
    unsigned uploadReply();

    int runCommand(WsRsp& rsp, WsCmd& cmd, bool sign);
    int runCurrent(WsRsp& rsp, bool sign);
    int runCommand(WsRsp& rsp, WsCmd& cmd, CloudComm& comms, bool sign);
    int subCommand(WsRsp& rsp, WsCmd& cmd, QString const& url, bool sign);
    // "Command failed" / "Command succeeded" with the command's trace text.
    void traceResult(int result, WsCmd const& cmd) const;

    // Whether the sub-command connection is open (between the pieces of an
    // upload or download).
    bool subCommandConnected() const { return moSubCmdComms.connected(); }

private:
    // Runs an operation; when it meets an expired session, logs in again and
    // runs it once more.
    unsigned renewing(std::function<unsigned()> const& operation);
    unsigned loginWith(Quarn::XmlList const* details);
    unsigned download(quint64& size, QString const& file, QString const& folder, int destination, QString& text,
                      std::shared_ptr<QByteArray>& buffer);
    CloudComm& transferComms();

    Cloud const* mpoCloud;
    CloudComm moComms;
    CloudComm moSubCmdComms;
    std::shared_ptr<WsCmd> mpoCmd;
    std::shared_ptr<Api> mpoApi;
    bool mbValid = false;
    ModeE meMode = eModeNone;
    quint32 muiPort = 80;
    // The details of the last login from a message, for a renewal.
    Quarn::XmlList moLoginDetails;
    bool mbDetailsLogin = false;
    bool mbRenewing = false;
};

#endif
