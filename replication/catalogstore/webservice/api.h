#ifndef REPLICATION_CATALOGSTORE_WEBSERVICE_API_H
#define REPLICATION_CATALOGSTORE_WEBSERVICE_API_H

#include "replication/catalogstore/webservice/commands.h"

#include "baselibrary/extent.h"
#include "baselibrary/xmllist.h"

#include <QString>

#include <memory>

class Cloud;
class Session;
class WsCmd;
class WsDataCmd;
class WsRsp;

// The provider-independent cloud API: operations that fill a command with the
// provider's parameters and operations that read the provider's reply. Every
// operation answers a CloudCodes value. Used by the thread of its session;
// the cloud must outlive it.
class Api {
public:
    Api(Cloud const& cloud, QString const& application, QString const& commandFile);
    virtual ~Api();
    Api(Api const&) = delete;
    Api& operator=(Api const&) = delete;

    virtual int sign(WsCmd& command) = 0;
    virtual int login(WsRsp& reply) = 0;
    virtual int login(WsCmd& command, Quarn::XmlList const& details) = 0;
    virtual int login(WsCmd& command) = 0;
    virtual int upload(WsRsp& reply) = 0;
    virtual int upload(WsDataCmd& command, Quarn::Extent const& buffer, quint64 size, QString const& destFile,
                       QString const& destFolder) = 0;
    virtual int upload(WsDataCmd& command, QString const& localFile, quint64 size, QString const& destFile,
                       QString const& destFolder) = 0;
    virtual int upload(WsDataCmd& command, quint64 size, QString const& destFile, QString const& destFolder) = 0;
    virtual int download(WsCmd& command, QString const& file, QString const& folder) = 0;
    virtual int deleteDir(WsRsp& reply) = 0;
    virtual int deleteDir(WsCmd& command, QString const& path) = 0;
    virtual int createDir(WsRsp& reply) = 0;
    virtual int createDir(WsCmd& command, QString const& path) = 0;
    virtual int deleteFile(WsRsp& reply) = 0;
    virtual int deleteFile(WsCmd& command, QString const& path) = 0;
    virtual int fileInfo(WsRsp& reply, bool& exists, bool& isFile, quint64& size) = 0;
    virtual int fileInfo(WsCmd& command, QString const& path) = 0;

    QString const& application() const { return msApplication; }
    // Namespace, method and verb from the table, host and base path from the
    // application.
    int commandParams(WsCmd& command, QString const& name);

protected:
    Cloud const* mpoCloud;
    QString msApplication;
    Commands moCommands;
};

// Chooses the API of a cloud by its provider name.
class ApiFactory {
public:
    static bool create(std::shared_ptr<Api>& api, Cloud const& cloud, QString const& application, Session& session);
};

#endif
