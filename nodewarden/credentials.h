#ifndef NODEWARDEN_CREDENTIALS_H
#define NODEWARDEN_CREDENTIALS_H

#include "baselibrary/xmllist.h"

#include <QString>

// The credentials of agentless nodes, kept out of the node list. An agentless
// node's details carry its account under "Configuration" / "Authorization"
// ("Username", "Password", "AppKey"). The node manager keeps everything of
// that list but the user name in a file of its own, readable by root only
// (mode 0600, in the directory "credentials" of the configuration directory,
// mode 0700), and leaves in the details only the user name and the item
// "CredentialsFile" with the file's path. The file's content is the whole
// "Authorization" list in the text form of a list, so every process that may
// read it finds the account there.
//
// So the details that the node list saves, traces and hands out in node
// information never hold a secret; they are filled in again only for the
// processes that log in with them (the catalogue store, a proxy's verifier).
class AgentlessCredentials {
public:
    static QString const AUTHORIZATION;
    static QString const CONFIGURATION;
    static QString const FILE_ITEM;

    // The directory of the credential files.
    static QString directory();
    // The file that holds the credentials of the node called name.
    static QString pathFor(QString const& name);

    // Moves the secrets of details (of the node called name) into its file
    // and answers the details without them; details without secrets come back
    // unchanged. False, and `stored` untouched, when the file cannot be
    // written: the secrets are then not kept anywhere.
    static bool separate(QString const& name, Quarn::XmlList const& details, Quarn::XmlList& stored);
    // The details of the node called name with its account read back from
    // its file (never from a path the details name).
    static Quarn::XmlList withSecrets(QString const& name, Quarn::XmlList const& details);
    // Removes the file of the node called name.
    static void forget(QString const& name);
    // Whether the details hold any secret in clear.
    static bool holdsSecrets(Quarn::XmlList const& details);
};

#endif
