#ifndef NODEWARDEN_APPLICATIONLIST_H
#define NODEWARDEN_APPLICATIONLIST_H

#include "baselibrary/config.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// One group of an application's files: directories (each ending in '/'; none
// stands for any directory) and file names or patterns (none stands for all
// files). Both lists stay sorted and free of duplicates and empty strings.
class ApplicationSet {
public:
    void addPath(QString const& path);
    void addFile(QString const& file);
    QStringList mtPaths;
    QStringList mtFiles;
};

// An application of this node by name, with the sets its path entries
// made. It is valid once one path entry has been accepted.
class Application {
public:
    Application() = default;
    explicit Application(QString const& name) : msName(name) {}

    // Copies set index to paths and files; an index past the end leaves both.
    void getSet(int index, QStringList& paths, QStringList& files) const;
    // Adds one path entry; "%NAME%" in the path is taken from the
    // environment or, for "HKEY_LOCAL_MACHINE\key\value", from the registry.
    void addPathSpec(QString path, bool recurse, QString filespec);
    // Joins sets of equal paths or equal files until no two remain alike.
    void mergeSets();

    bool mbValid = false;
    QString msName;
    QList<ApplicationSet> mtSets;
};

// The applications of this node: the writers' components where a writer
// lister reports them, then the static file "applications.cfg", which adds
// applications or extends those already known. Built once per rewrite of the
// node's filter rules and read-only afterwards.
class ApplicationList : public Quarn::Config {
public:
    // Reads "applications.cfg" of the configuration directory.
    ApplicationList();
    // Reads the given definition file instead (tests).
    explicit ApplicationList(QString const& staticFile);

    // The application of that exact name, or the default (not valid, no sets).
    Application lookup(QString const& name) const;
    // Adds or extends applications from a definition list (the static file's
    // or a writer lister's reply).
    void loadDefinitions(Quarn::XmlList const& list);

private:
    void loadStatic(QString const& staticFile);
    void traceApplications() const;

    Application moDefault;
    QHash<QString, Application> mtApplications;
};

#endif
