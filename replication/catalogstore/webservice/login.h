#ifndef REPLICATION_CATALOGSTORE_WEBSERVICE_LOGIN_H
#define REPLICATION_CATALOGSTORE_WEBSERVICE_LOGIN_H

#include "baselibrary/xmllist.h"

#include <QString>

// The account with which a cloud application logs in: user name, password
// and the key the provider issued to the application. Valid only when all
// three were found. A value; its texts never reach a trace.
class Login {
public:
    Login() = default;
    explicit Login(Quarn::XmlList const& authorization);

    QString const& username() const { return msUsername; }
    QString const& password() const { return msPassword; }
    QString const& appKey() const { return msAppKey; }
    bool isValid() const { return mbValid; }
    explicit operator bool() const { return mbValid; }

private:
    QString msUsername;
    QString msPassword;
    QString msAppKey;
    bool mbValid = false;
};

// What a successful login returns.
class AuthToken {
public:
    virtual ~AuthToken();
    virtual bool isValid() const = 0;
};

// The service's session token; valid when it is not empty. Never traced.
class NvnxAuthToken : public AuthToken {
public:
    explicit NvnxAuthToken(QString const& sessionToken) : msSessionToken(sessionToken) {}
    QString const& sessionToken() const { return msSessionToken; }
    bool isValid() const override { return !msSessionToken.isEmpty(); }

private:
    QString msSessionToken;
};

#endif
