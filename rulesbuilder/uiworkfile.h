#ifndef RULESBUILDER_UIWORKFILE_H
#define RULESBUILDER_UIWORKFILE_H

#include <QDomDocument>
#include <QDomElement>
#include <QList>
#include <QString>
#include <QStringList>

class Compiler;

// The base of every reader of the console's saved work files: the file's
// path, its parsed document and the compiler that hears its messages, with
// the element look-ups that all work files share (the graph of "Node"
// elements, their "Id", "Connection" and "Details" children, and the
// "DetailsScreen"/"UiValues" and "CompilerInfo"/"UiTranslation" sections).
//
// A reader reads one file, once. The document stays empty until read()
// succeeds, so every look-up before then (or after a failed read) answers a
// null element, an empty text or -1. Look-ups never report anything.
class UiWorkFile {
public:
    UiWorkFile(QString const& path, Compiler* compiler);
    virtual ~UiWorkFile();

    bool read();

    void error(QString const& text) const;
    void warning(QString const& text) const;

    QString const& path() const { return msPath; }
    QString fileName() const;
    QString baseName() const;
    quint32 crc() const;

    QDomElement rootElement(QString const& tag) const;
    QDomElement firstRootChild() const;
    static QDomElement nextSameTag(QDomElement const& element);
    static int elementId(QDomElement const& element);
    static QString detailsAttribute(QDomElement const& element, QString const& attribute);
    static QString nameOf(QDomElement const& element);
    static QString defaultNameOf(QDomElement const& element);
    static QString typeOf(QDomElement const& element);
    static QString tagOf(QDomElement const& element);
    static QDomElement uiValues(QDomElement const& element);
    static QDomElement uiTranslation(QDomElement const& element);

    static QDomElement nextNodeOfType(QDomElement const& element, QString const& type);
    static QDomElement firstNodeOfType(QDomElement const& parent, QString const& type);
    QDomElement firstNodeOfType(QString const& type) const;
    static QDomElement findNodeOfType(QDomElement const& parent, QString const& type, int id);
    QDomElement findNodeOfType(QString const& type, int id) const;
    static QDomElement findNode(QDomElement const& parent, int id);

    // Head nodes: "Node" children of the document element that no AND link
    // arrives at.
    QDomElement firstHeadNode() const;
    static QDomElement nextHeadNode(QDomElement const& element);
    static bool isHeadNode(QDomElement const& element);
    // The node that the element's outgoing AND link leads to.
    static QDomElement nextAndNode(QDomElement const& element);
    // The boxes of one AND chain from its head, in link order. A chain whose
    // links lead back to a box already in it ends before that box.
    QList<QDomElement> andChain(QDomElement const& head) const;

protected:
    Compiler* compiler() const { return mpoCompiler; }
    QDomDocument const& document() const { return moDocument; }

private:
    UiWorkFile(UiWorkFile const&) = delete;
    UiWorkFile& operator=(UiWorkFile const&) = delete;

    QString msPath;
    QDomDocument moDocument;
    Compiler* mpoCompiler;
};

// The checksum by which a work file's content is recognised: CRC-32 over the
// path's UTF-8 bytes and then the file's content; 0xFFFFFFFF when the file
// cannot be read.
quint32 fileCrc(QString const& path);

// The index of the first path whose file name (without folder) is name;
// -1 when none.
int indexOfFileName(QString const& name, QStringList const& paths);

// True when a name taken from a work file may become a file name in a folder
// of ours: not empty, not "." or "..", and without "/" or NUL, so that it
// names an entry of that folder and nothing elsewhere.
bool isPlainName(QString const& name);

#endif
