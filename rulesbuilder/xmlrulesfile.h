#ifndef RULESBUILDER_XMLRULESFILE_H
#define RULESBUILDER_XMLRULESFILE_H

#include "baselibrary/machinename.h"
#include "baselibrary/xmllist.h"

#include <QSaveFile>
#include <QString>
#include <QStringList>
#include <QXmlStreamWriter>

class Compiler;

// The common frame of a node's XML rules files (dispatcher, forwarding,
// replay, policy and contacts rules): the file in the node's folder of the
// new rules, the declaration, the root "quarnxmllist" with its "version"
// element, and typed writers of the item/value form that the nodes read as
// an XmlList. Derived writers add their items and complete the file when
// they are destroyed.
//
// A file is complete or absent: it is written under a temporary name and
// takes its own name only when the writer is destroyed with everything
// written; discard() and every failure leave nothing behind. The file has
// mode 0600: rules may hold credentials. A writer whose file did not open is
// inert: its writes and discard() do nothing. Single-threaded, as the
// compiler.
class XmlRulesFile : public QXmlStreamWriter {
public:
    // failureText begins the writer's own open error (its number and text up
    // to the node's name).
    XmlRulesFile(QString const& fileName, QString const& version, Quarn::MachineName const& node, Compiler* compiler,
                 QString const& failureText);
    virtual ~XmlRulesFile();

    bool fileOk() const { return mbOpen; }
    void error(QString const& text) const;
    QString const& fileName() const { return msPath; }
    QString const& directory() const { return msDirectory; }
    Quarn::MachineName const& node() const { return moNode; }
    Compiler* compiler() const { return mpoCompiler; }
    // Closes the file and leaves nothing of it behind.
    void discard();

    void beginList(QString const& name);
    void endList();
    void writeValue(QString const& name, QString const& text, QString const& type);
    void writeInt32(QString const& name, qint32 value);
    void writeUint32(QString const& name, quint32 value);
    void writeBool(QString const& name, bool value);
    // A "True" bool item when value is set; nothing when it is not.
    void writeFlag(QString const& name, bool value);
    void writeXmlList(QString const& name, Quarn::XmlList const& list);
    void writeMachine(QString const& listName, QString const& machine, QStringList const& routes);

    // Copies source into the node's folder under name (a plain name that is
    // none of the rules files' names), mode 0600, whole or not at all. An
    // existing entry of that name is left alone (true, nothing copied).
    // False when the copy failed.
    bool copyIntoFolder(QString const& source, QString const& name) const;

protected:
    // The writer's open error, reported once: the failure text, the node's
    // name, "':" and the path.
    void reportFailure() const;

private:
    XmlRulesFile(XmlRulesFile const&) = delete;
    XmlRulesFile& operator=(XmlRulesFile const&) = delete;

    void writeListItems(Quarn::XmlListIterator it);

    Compiler* mpoCompiler;
    Quarn::MachineName moNode;
    QString msFailureText;
    QString msDirectory;
    QString msPath;
    QSaveFile moFile;
    bool mbOpen;
    mutable bool mbFailureReported;
};

// The names of the files a node's rules folder holds; nothing else may take
// one of them.
bool isRulesFileName(QString const& name);

// Copies a regular file into folder/name, mode 0600, through a temporary
// file; an existing entry of that name is left alone. True when the entry
// exists afterwards.
bool copyRulesFile(QString const& source, QString const& folder, QString const& name);

#endif
