#ifndef REPLICATION_CATALOGSTORE_WEBSERVICE_CLOUD_H
#define REPLICATION_CATALOGSTORE_WEBSERVICE_CLOUD_H

#include "replication/catalogstore/webservice/login.h"

#include "baselibrary/xmllist.h"

#include <QHash>
#include <QHostAddress>
#include <QHostInfo>
#include <QList>
#include <QString>

#include <memory>

// One configured cloud: a provider and one application registered there,
// built from a configuration list the caller holds or from the node
// manager's node information with the account read from the node's
// credentials file. Built once and then only read; its validity is fixed at
// construction. Applications are keyed by their lower-cased names. No value
// of the account reaches a trace: lists are traced in their trace form
// (string values as their lengths).
class Cloud {
public:
    // One application of the cloud: where its web service answers and the
    // account it logs in with. Only the address cache changes after
    // construction; it is not guarded (one session, one thread).
    class Application {
    public:
        Application(Quarn::XmlList const& address, Quarn::XmlList const& authorization);

        QString const& name() const { return msName; }
        QString const& url() const { return msUrl; }
        quint32 port() const { return muiPort; }
        QString const& basePath() const { return msBasePath; }
        Login const& login() const { return moLogin; }
        bool isValid() const { return mbValid; }
        explicit operator bool() const { return mbValid; }
        // The url's addresses, looked up on the first call.
        QList<QHostAddress> addresses();

    private:
        QString msName;
        QString msUrl;
        quint32 muiPort = 80;
        QString msBasePath;
        QHostInfo moHostInfo;
        Login moLogin;
        bool mbValid = false;
    };

    // How long the node manager may take to answer for the node information.
    static constexpr int NODE_INFO_SECONDS = 30;

    Cloud() = default;
    explicit Cloud(Quarn::XmlList const& configuration);
    Cloud(QString const& cloudName, QString const& applicationName);

    QString const& name() const { return msName; }
    // The application stored under exactly that (lower-case) key.
    std::shared_ptr<Application> application(QString const& name) const;
    Quarn::XmlList const& configuration() const { return moConfiguration; }
    bool isValid() const { return mbValid; }
    explicit operator bool() const { return mbValid; }

    // The configuration of the cloud application from the node manager's
    // node information, its account read from the node's credentials file;
    // empty when none. The first matching node with an account wins.
    static Quarn::XmlList nodeAuth(QString const& cloudName, QString const& applicationName);
    // The account of the node called name from its credentials file (found
    // by the name, never by a path the details give); empty when unreadable.
    static Quarn::XmlList credentialsOf(QString const& nodeName);

private:
    bool loadConfig();
    bool loadApplication(Quarn::XmlList const& address, Quarn::XmlList const& authorization);

    Quarn::XmlList moConfiguration;
    QString msName;
    QHash<QString, std::shared_ptr<Application>> mtApplications;
    bool mbValid = false;
};

#endif
