#ifndef REPLICATION_CATALOGSTORE_WEBSERVICE_NVNXAPI_H
#define REPLICATION_CATALOGSTORE_WEBSERVICE_NVNXAPI_H

#include "replication/catalogstore/webservice/api.h"
#include "replication/catalogstore/webservice/login.h"

// The API of the Nirvanix-style web service our own quarncloud answers. Its
// one changing state is the session token of the last successful login,
// which no trace shows. Uses its session to ask for storage and download
// nodes.
class NvnxApi : public Api {
public:
    NvnxApi(Cloud const& cloud, QString const& application, Session& session);

    int sign(WsCmd& command) override;
    int login(WsRsp& reply) override;
    int login(WsCmd& command, Quarn::XmlList const& details) override;
    int login(WsCmd& command) override;
    int upload(WsRsp& reply) override;
    int upload(WsDataCmd& command, Quarn::Extent const& buffer, quint64 size, QString const& destFile,
               QString const& destFolder) override;
    int upload(WsDataCmd& command, QString const& localFile, quint64 size, QString const& destFile,
               QString const& destFolder) override;
    int upload(WsDataCmd& command, quint64 size, QString const& destFile, QString const& destFolder) override;
    int download(WsCmd& command, QString const& file, QString const& folder) override;
    int deleteDir(WsRsp& reply) override;
    int deleteDir(WsCmd& command, QString const& path) override;
    int createDir(WsRsp& reply) override;
    int createDir(WsCmd& command, QString const& path) override;
    int deleteFile(WsRsp& reply) override;
    int deleteFile(WsCmd& command, QString const& path) override;
    int fileInfo(WsRsp& reply, bool& exists, bool& isFile, quint64& size) override;
    int fileInfo(WsCmd& command, QString const& path) override;

    int getStorageNode(quint64 size, QString& host, QString& token);
    int getDownloadNode(QString& node, QString const& path);

private:
    int uploadCommon(QString& boundary, QString& host, WsDataCmd& command, quint64 size, QString const& destFile,
                     QString const& destFolder);
    // The part list of an upload ends with the file content part.
    void finishUpload(WsDataCmd& command, QString const& host);

    std::shared_ptr<AuthToken> mpoToken;
    Session* mpoSession;
};

#endif
