/*
 * Loads an XML work file into a DOM document and answers questions about the Node elements below
 * its root. read() has to succeed before the look-ups find anything; until then they yield null
 * elements, which can be passed on to further look-ups without a check. Static helpers work on an
 * element they are given, while the members start from the document's root. Links between nodes
 * are Connection children that name a target id, and andChain() follows those of type AND from box
 * to box. The free functions at the end work on paths and names and need no document.
 */
#include "rulesbuilder/uiworkfile.h"

#include "rulesbuilder/compiler.h"

#include "baselibrary/trace.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <zlib.h>

using Quarn::eTraceApplication;

namespace {

QString const NODE = QStringLiteral("Node");
QString const ID = QStringLiteral("Id");
QString const CONNECTION = QStringLiteral("Connection");
QString const DETAILS = QStringLiteral("Details");
QString const VALUE = QStringLiteral("value");
QString const DIRECTION = QStringLiteral("direction");
QString const TYPE = QStringLiteral("type");
QString const AND = QStringLiteral("AND");

// The checksum is fed in chunks of this size.
constexpr qint64 CRC_CHUNK = 64 * 1024;

// Direction and type must match on the same Connection. A node with a "to" link of type OR and a
// "from" link of type AND has no "to" link of type AND.
bool hasAndConnection(QDomElement const& node, QString const& direction)
{
    for (QDomElement c = node.firstChildElement(CONNECTION); !c.isNull(); c = c.nextSiblingElement(CONNECTION)) {
        if (c.attribute(DIRECTION) == direction && c.attribute(TYPE) == AND)
            return true;
    }
    return false;
}

} // namespace

// Stores its arguments without touching the file. The compiler may be null; otherwise it must
// outlive this object, which calls it when reporting.
UiWorkFile::UiWorkFile(QString const& path, Compiler* compiler) : msPath(path), mpoCompiler(compiler) {}

UiWorkFile::~UiWorkFile() = default;

// Parses into a local document and takes it over on success, so a failed read leaves the content
// of an earlier one in place.
bool UiWorkFile::read()
{
    QFile file(msPath);
    // This failure goes to the trace and not to the compiler, so a missing file does not raise the
    // error count.
    if (!file.open(QIODevice::ReadOnly)) {
        QTRACE(eTraceApplication, TraceAlways, << "Failed to open rules file " << msPath);
        return false;
    }
    QString message;
    int line = 0;
    int column = 0;
    QDomDocument document;
    // The false turns namespace processing off, so tag names stay as written, prefix included.
    if (!document.setContent(&file, false, &message, &line, &column)) {
        QTRACE(eTraceApplication, TraceAlways, << "Failed to read rules file " << msPath);
        // The texts are filled in by one arg() call, so a "%3" inside the path or the parser's
        // message is not taken for a placeholder.
        error(QStringLiteral("Error 10098: Error reading '%1' %2 Line %3 Col %4")
                  .arg(msPath, message, QString::number(line), QString::number(column)));
        file.close();
        return false;
    }
    moDocument = document;
    QFileInfo const info(msPath);
    QTRACE(eTraceApplication, TraceTesting,
           << "Opened rules file " << msPath << "size" << static_cast<long long>(info.size()) << "Last Modified"
           << info.lastModified().toString(QStringLiteral("hh:mm ddd MMMM d yyyy")));
    file.close();
    return true;
}

void UiWorkFile::error(QString const& text) const
{
    if (mpoCompiler != nullptr)
        mpoCompiler->error(text);
}

void UiWorkFile::warning(QString const& text) const
{
    if (mpoCompiler != nullptr)
        mpoCompiler->warning(text);
}

QString UiWorkFile::fileName() const
{
    return QFileInfo(msPath).fileName();
}

// Cuts at the first dot: "Finance data.old.cls" gives "Finance data", and a name that starts with
// a dot gives an empty string.
QString UiWorkFile::baseName() const
{
    return fileName().section(QLatin1Char('.'), 0, 0);
}

// Reads the file from disk again at each call and does not need read(). If the file has changed
// since read(), the value belongs to the new content and not to the document held here.
quint32 UiWorkFile::crc() const
{
    return fileCrc(msPath);
}

// ------------------------------------------------------------- look-ups

QDomElement UiWorkFile::rootElement(QString const& tag) const
{
    return moDocument.documentElement().firstChildElement(tag);
}

QDomElement UiWorkFile::firstRootChild() const
{
    return moDocument.documentElement().firstChildElement();
}

QDomElement UiWorkFile::nextSameTag(QDomElement const& element)
{
    if (element.isNull())
        return QDomElement();
    return element.nextSiblingElement(element.tagName());
}

// -1 means there is no Id child. A value that is missing or no number gives 0, so 0 does not prove
// that the file says 0.
int UiWorkFile::elementId(QDomElement const& element)
{
    QDomElement const id = element.firstChildElement(ID);
    if (id.isNull())
        return -1;
    return id.attribute(VALUE).toInt();
}

// Without a Details child the look-up runs on a null element and yields an empty string, the same
// as for a missing attribute.
QString UiWorkFile::detailsAttribute(QDomElement const& element, QString const& attribute)
{
    return element.firstChildElement(DETAILS).attribute(attribute);
}

QString UiWorkFile::nameOf(QDomElement const& element)
{
    return element.attribute(QStringLiteral("name"));
}

QString UiWorkFile::defaultNameOf(QDomElement const& element)
{
    return element.attribute(QStringLiteral("defaultname"));
}

QString UiWorkFile::typeOf(QDomElement const& element)
{
    return element.attribute(TYPE);
}

QString UiWorkFile::tagOf(QDomElement const& element)
{
    return element.tagName();
}

// Either level may be missing: a child sought in a null element is null again.
QDomElement UiWorkFile::uiValues(QDomElement const& element)
{
    return element.firstChildElement(QStringLiteral("DetailsScreen")).firstChildElement(QStringLiteral("UiValues"));
}

QDomElement UiWorkFile::uiTranslation(QDomElement const& element)
{
    return element.firstChildElement(QStringLiteral("CompilerInfo"))
        .firstChildElement(QStringLiteral("UiTranslation"));
}

// Starts behind the given element, so passing the last match steps to the next one.
QDomElement UiWorkFile::nextNodeOfType(QDomElement const& element, QString const& type)
{
    for (QDomElement node = element.nextSiblingElement(NODE); !node.isNull(); node = node.nextSiblingElement(NODE)) {
        if (typeOf(node) == type)
            return node;
    }
    return QDomElement();
}

QDomElement UiWorkFile::firstNodeOfType(QDomElement const& parent, QString const& type)
{
    QDomElement const first = parent.firstChildElement(NODE);
    // A null first child is returned as it is and serves as the "not found" result.
    if (first.isNull() || typeOf(first) == type)
        return first;
    return nextNodeOfType(first, type);
}

QDomElement UiWorkFile::firstNodeOfType(QString const& type) const
{
    return firstNodeOfType(moDocument.documentElement(), type);
}

// With several nodes of the same type and id, the first in document order wins.
QDomElement UiWorkFile::findNodeOfType(QDomElement const& parent, QString const& type, int id)
{
    for (QDomElement node = firstNodeOfType(parent, type); !node.isNull(); node = nextNodeOfType(node, type)) {
        if (elementId(node) == id)
            return node;
    }
    return QDomElement();
}

QDomElement UiWorkFile::findNodeOfType(QString const& type, int id) const
{
    return findNodeOfType(moDocument.documentElement(), type, id);
}

// Looks at ids alone, whatever the type. An id of -1 finds the first node without an Id child, and
// 0 also finds one whose id is no number.
QDomElement UiWorkFile::findNode(QDomElement const& parent, int id)
{
    for (QDomElement node = parent.firstChildElement(NODE); !node.isNull(); node = node.nextSiblingElement(NODE)) {
        if (elementId(node) == id)
            return node;
    }
    return QDomElement();
}

// ----------------------------------------------------------- AND chains

bool UiWorkFile::isHeadNode(QDomElement const& element)
{
    // The null test is needed because a null element has no connections and would otherwise pass
    // as a head. Only the node's own "to" links count; a "from" link in another node that points
    // here does not change the answer.
    return !element.isNull() && !hasAndConnection(element, QStringLiteral("to"));
}

QDomElement UiWorkFile::firstHeadNode() const
{
    QDomElement const first = moDocument.documentElement().firstChildElement(NODE);
    if (first.isNull() || isHeadNode(first))
        return first;
    return nextHeadNode(first);
}

// Scans later siblings in document order, so heads come in the order of the file and not in that
// of their links.
QDomElement UiWorkFile::nextHeadNode(QDomElement const& element)
{
    for (QDomElement node = element.nextSiblingElement(NODE); !node.isNull(); node = node.nextSiblingElement(NODE)) {
        if (isHeadNode(node))
            return node;
    }
    return QDomElement();
}

QDomElement UiWorkFile::nextAndNode(QDomElement const& element)
{
    for (QDomElement c = element.firstChildElement(CONNECTION); !c.isNull(); c = c.nextSiblingElement(CONNECTION)) {
        // The first "from" link of type AND decides and later ones are not followed. The target is
        // sought among the siblings, before or after this node; an id found nowhere gives a null
        // element, which ends the chain.
        if (c.attribute(DIRECTION) == QStringLiteral("from") && c.attribute(TYPE) == AND)
            return findNode(element.parentNode().toElement(), c.attribute(QStringLiteral("id")).toInt());
    }
    return QDomElement();
}

QList<QDomElement> UiWorkFile::andChain(QDomElement const& head) const
{
    QList<QDomElement> chain;
    for (QDomElement box = head; !box.isNull(); box = nextAndNode(box)) {
        // QDomElement compares by the node it refers to, not by content, so two boxes with equal
        // text stay distinct. For links 1, 2, 3 and back to 1 the list is 1, 2, 3; without this
        // test the loop would not end.
        if (chain.contains(box)) {
            QTRACE(eTraceApplication, TraceAlways,
                   << "AND chain of" << fileName() << "leads back to box" << elementId(box) << ", it ends there");
            break;
        }
        chain.append(box);
    }
    return chain;
}

// ------------------------------------------------------- free functions

quint32 fileCrc(QString const& path)
{
    // The path is opened and hashed exactly as given, so two spellings of one file give two
    // checksums.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0xFFFFFFFFu;
    QByteArray const name = path.toUtf8();
    // With a null buffer crc32() returns its start value, and each later call continues from the
    // previous result. The chunk size therefore does not affect the checksum.
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<Bytef const*>(name.constData()), static_cast<uInt>(name.size()));
    QByteArray chunk;
    while (!file.atEnd()) {
        chunk = file.read(CRC_CHUNK);
        // An empty chunk before the end means the read failed. Returning the failure value avoids
        // a checksum over part of the file and keeps the loop from spinning.
        if (chunk.isEmpty())
            return 0xFFFFFFFFu;
        crc = crc32(crc, reinterpret_cast<Bytef const*>(chunk.constData()), static_cast<uInt>(chunk.size()));
    }
    return static_cast<quint32>(crc);
}

// Compares case-sensitively and returns the first position, or -1 if there is none. Only the
// listed paths lose their folder, so name must come without one.
int indexOfFileName(QString const& name, QStringList const& paths)
{
    for (qsizetype i = 0; i < paths.size(); ++i) {
        if (QFileInfo(paths.at(i)).fileName() == name)
            return static_cast<int>(i);
    }
    return -1;
}

bool isPlainName(QString const& name)
{
    // "." and ".." are refused only as whole names, so "a..b" passes. A slash or a null character
    // is refused anywhere in the name.
    return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}
