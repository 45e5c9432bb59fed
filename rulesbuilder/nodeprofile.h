#ifndef RULESBUILDER_NODEPROFILE_H
#define RULESBUILDER_NODEPROFILE_H

#include "baselibrary/config.h"
#include "baselibrary/machinename.h"
#include "baselibrary/xmllist.h"

#include <QString>

// What the compiler needs to know of a node of the system that the saved
// work does not hold: its operating system and the roles it may play, from
// the node's profile. The master reads its own "profile.cfg"; for every
// other node the copy it keeps in its profiles folder.
//
// A profile that is missing, unreadable, or whose file the node's name
// cannot name gives an empty profile: not valid, type and version 0, no role
// allowed. The object is read once, when it is made.
class NodeProfile : public Quarn::Config {
public:
    explicit NodeProfile(Quarn::MachineName const& machine);

    // "Quarn"/capability/"Allowed"; false when the profile did not load or
    // any level is missing.
    bool allowed(QString const& capability) const;

    bool loaded() const { return mbLoaded; }
    QString const& name() const { return msName; }
    bool authorized() const { return mbAuthorized; }
    Quarn::XmlList const& osDetails() const { return moOsDetails; }
    bool valid() const { return mbValid; }
    // "OsDetails"/"Type" and "Version"; 0 when missing.
    unsigned osType() const;
    unsigned osVersion() const;

    // The file the machine's profile is read from; empty when the name is
    // not one a file of the profiles folder may carry.
    static QString profilePath(Quarn::MachineName const& machine);
    // This machine's full name: its context's machine, or, for a context
    // that has none (standalone), the name in this machine's profile.
    static Quarn::MachineName thisMachine();
    // Loads a configuration file only when it is a regular file that
    // parses: a missing file is no empty list here.
    static bool loadExisting(Quarn::Config& config, QString const& path);

private:
    bool mbLoaded;
    QString msName;
    bool mbAuthorized;
    Quarn::XmlList moOsDetails;
    bool mbValid;
};

#endif
