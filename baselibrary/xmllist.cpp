#include "baselibrary/xmllist.h"

#include "platform/filenames.h"

#include "baselibrary/buffer.h"
#include "baselibrary/extent.h"
#include "baselibrary/machinename.h"
#include "baselibrary/trace.h"

#include <QDomNamedNodeMap>
#include <QXmlStreamReader>

#include <algorithm>
#include <vector>

// Entry and exit lines of the list operations: one per read or write of an
// item, so only at TraceDebug.
#define XMLLIST_IN(operands) QTRACE_INDENT(::Quarn::eTraceXmlList, TraceDebug, 1, operands)
#define XMLLIST_OUT(operands) QTRACE_INDENT(::Quarn::eTraceXmlList, TraceDebug, -1, operands)
#define XMLLIST_OUT_DEBUG(operands) QTRACE_INDENT(::Quarn::eTraceXmlList, TraceDebug, -1, operands)
#define XMLLIST_TRACE(level, operands) QTRACE(::Quarn::eTraceXmlList, level, operands)

namespace Quarn {

namespace {

// Texts of the trace lines of one value type.
struct KindS {
    QString const& msWord;
    char const* mpcGetIn;
    char const* mpcGetOut;
    char const* mpcGetFailed;
    char const* mpcSetIn;
    char const* mpcSetOut;
    char const* mpcSetFailed;
};

KindS const kString{XmlList::TYPE_STRING,
                    "IN:get (QString)",
                    "OUT: (QString)",
                    "Failed to get string value for",
                    "IN:set (QString)",
                    "OUT:set (QString)",
                    "Failed to set string"};
KindS const kInt32{XmlList::TYPE_INT32,
                   "IN:get (int32)",
                   "OUT:get (int32)",
                   "Failed to get int32 value for",
                   "IN:set (int32)",
                   "OUT:set (int32)",
                   "Failed to set int32 value, config name invalid"};
KindS const kUint32{XmlList::TYPE_UINT32,
                    "IN:get (uint32)",
                    "OUT:get (uint32)",
                    "Failed to get uint32 value for",
                    "IN:set (uint32)",
                    "OUT:set (uint32)",
                    "Failed to set uint32 value, config name invalid"};
KindS const kInt64{XmlList::TYPE_INT64,
                   "IN:get (int64)",
                   "OUT:get (int64)",
                   "Failed to get int64 value for",
                   "IN:set (int64)",
                   "OUT:set (int64)",
                   "Failed to set int64 value, config name invalid"};
KindS const kUint64{XmlList::TYPE_UINT64,
                    "IN:get (uint64)",
                    "OUT:get (uint64)",
                    "Failed to get uint64 value for",
                    "IN:set (uint64)",
                    "OUT:set (uint64)",
                    "Failed to set uint64 value, config name invalid"};
KindS const kBool{XmlList::TYPE_BOOL,
                  "IN:get (bool)",
                  "OUT:get (bool)",
                  "Failed to get bool value for",
                  "IN:set",
                  "OUT:set",
                  "Failed to set bool value, config name invalid"};
KindS const kBytes{XmlList::TYPE_BYTE_ARRAY,
                   "IN:get (Byte Array)",
                   "OUT:get (Byte Array)",
                   "Failed to get Byte Array value for",
                   "IN:set (QByteArray)",
                   "OUT:set (QByteArray)",
                   "Failed to set QByteArray value, config name invalid"};

// Buffer sizes are unsigned and Buffer::allocate doubles its capacity up to
// the size asked for, so byte values read into a Buffer stay at or below 2 GiB.
constexpr qsizetype kMaximumBufferBytes = qsizetype(1) << 31;

// String values may be secrets (passwords in message bodies and configuration
// files): traces show their length only.
QString traced(QString const& value) { return QStringLiteral("(%1 characters)").arg(value.size()); }
template <typename T> T traced(T value) { return value; }

bool itemNameValid(QString const& name)
{
    if (!name.isEmpty())
        return true;
    XMLLIST_TRACE(TraceAlways, << "Can't find a null or empty item name");
    return false;
}

bool isListItem(QDomElement const& item) { return item.attribute(XmlList::KEYWORD_ARGTYPE) == XmlList::TYPE_LIST; }

QDomElement firstItem(QDomNode const& parent) { return parent.firstChildElement(XmlList::KEYWORD_ITEM); }

QDomElement nextItem(QDomElement const& item) { return item.nextSiblingElement(XmlList::KEYWORD_ITEM); }

QDomElement findItem(QDomNode const& parent, QString const& name)
{
    for (QDomElement item = firstItem(parent); !item.isNull(); item = nextItem(item)) {
        if (item.attribute(XmlList::KEYWORD_NAME) == name)
            return item;
    }
    return QDomElement();
}

QDomElement ensureRoot(QDomDocument& doc)
{
    QDomElement root = doc.documentElement();
    if (root.isNull()) {
        root = doc.createElement(XmlList::KEYWORD_HEADER);
        doc.appendChild(root);
    }
    return root;
}

void removeChildren(QDomNode& node)
{
    while (node.hasChildNodes())
        node.removeChild(node.firstChild());
}

// Appends deep copies of the child nodes of source to target. The copies are
// all made before the first is appended, so a list copied into itself works.
void appendCopies(QDomElement& target, QDomNode const& source)
{
    QDomDocument doc = target.ownerDocument();
    std::vector<QDomNode> copies;
    for (QDomNode child = source.firstChild(); !child.isNull(); child = child.nextSibling())
        copies.push_back(doc.importNode(child, true));
    for (QDomNode& copy : copies)
        target.appendChild(copy);
}

// The text of the item's value when its type word is exactly type.
bool readValue(QDomElement const& item, QString const& type, QString& text)
{
    QDomElement value = item.firstChildElement(XmlList::KEYWORD_VALUE);
    if (value.isNull()) {
        XMLLIST_TRACE(TraceAlways, << "Failed to find a value element for config item"
                                   << item.attribute(XmlList::KEYWORD_NAME));
        return false;
    }
    if (value.attribute(XmlList::KEYWORD_TYPE) != type) {
        XMLLIST_TRACE(TraceAlways, << "config item" << item.attribute(XmlList::KEYWORD_NAME) << "is not a" << type
                                   << "type");
        return false;
    }
    text = value.text();
    return true;
}

// Replaces the text of the item's value when its type word is exactly type.
bool writeValue(QDomElement const& item, QString const& type, QString const& text)
{
    QDomElement value = item.firstChildElement(XmlList::KEYWORD_VALUE);
    if (value.isNull()) {
        XMLLIST_TRACE(TraceAlways, << "Failed to find a value for config item " << item.attribute(XmlList::KEYWORD_NAME));
        return false;
    }
    if (value.attribute(XmlList::KEYWORD_TYPE) != type) {
        XMLLIST_TRACE(TraceAlways, << "config item is not a" << type << "argument type");
        return false;
    }
    removeChildren(value);
    value.appendChild(value.ownerDocument().createTextNode(text));
    return true;
}

void createValue(QDomElement& parent, QString const& name, QString const& type, QString const& text)
{
    QDomDocument doc = parent.ownerDocument();
    QDomElement item = doc.createElement(XmlList::KEYWORD_ITEM);
    item.setAttribute(XmlList::KEYWORD_NAME, name);
    item.setAttribute(XmlList::KEYWORD_ARGTYPE, XmlList::KEYWORD_SINGLE);
    QDomElement value = doc.createElement(XmlList::KEYWORD_VALUE);
    value.setAttribute(XmlList::KEYWORD_TYPE, type);
    value.appendChild(doc.createTextNode(text));
    item.appendChild(value);
    parent.appendChild(item);
}

void createList(QDomElement& parent, QString const& name, QDomNode const& source)
{
    QDomElement item = parent.ownerDocument().createElement(XmlList::KEYWORD_ITEM);
    item.setAttribute(XmlList::KEYWORD_NAME, name);
    item.setAttribute(XmlList::KEYWORD_ARGTYPE, XmlList::TYPE_LIST);
    appendCopies(item, source);
    parent.appendChild(item);
}

// Value encodings.
QString encode(QString const& value) { return value; }
QString encode(int value) { return QString::number(value); }
QString encode(unsigned int value) { return QString::number(value); }
QString encode(long long value) { return QString::number(value); }
QString encode(unsigned long long value) { return QString::number(value); }
QString encode(bool value) { return value ? XmlList::KEYWORD_TRUE : XmlList::KEYWORD_FALSE; }
QString encode(QByteArray const& value) { return QString::fromLatin1(value.toBase64()); }

bool boolFromString(QString const& text)
{
    if (text == QLatin1String("1") || text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (text == QLatin1String("0") || text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return false;
    XMLLIST_TRACE(TraceAlways, << "Invalid bool value needs to be"
                               << "1, true, True, TRUE or 0, false, False, FALSE not" << text);
    return false;
}

// Value decodings: a text that is not a decimal number in range reads as 0.
void decode(QString const& text, QString& out) { out = text; }
void decode(QString const& text, int& out)
{
    bool ok = false;
    int const value = text.toInt(&ok, 10);
    out = ok ? value : 0;
}
void decode(QString const& text, unsigned int& out)
{
    bool ok = false;
    unsigned int const value = text.toUInt(&ok, 10);
    out = ok ? value : 0;
}
void decode(QString const& text, long long& out)
{
    bool ok = false;
    long long const value = text.toLongLong(&ok, 10);
    out = ok ? value : 0;
}
void decode(QString const& text, unsigned long long& out)
{
    bool ok = false;
    unsigned long long const value = text.toULongLong(&ok, 10);
    out = ok ? value : 0;
}
void decode(QString const& text, bool& out) { out = boolFromString(text); }
void decode(QString const& text, QByteArray& out) { out = QByteArray::fromBase64(text.toUtf8()); }

// Base64 text of more than this many characters decodes to more than a
// Buffer may hold.
bool fitsBuffer(QString const& text) { return text.size() / 4 * 3 <= kMaximumBufferBytes; }

// The text of the first top-level item of that name, when its type is type.
bool namedText(QDomDocument const& doc, QString const& name, QString const& type, QString& text)
{
    if (!itemNameValid(name))
        return false;
    QDomElement item = findItem(doc.documentElement(), name);
    if (item.isNull()) {
        XMLLIST_TRACE(TraceVerbose, << "Failed to find config item to get" << name);
        return false;
    }
    return readValue(item, type, text);
}

template <typename T> bool namedGet(QDomDocument const& doc, T& out, QString const& name, KindS const& kind)
{
    XMLLIST_IN(<< kind.mpcGetIn << name);
    QString text;
    bool const result = namedText(doc, name, kind.msWord, text);
    if (result) {
        decode(text, out);
        XMLLIST_TRACE(TraceVerbose, << "Got a value of" << traced(out) << "for" << name);
        XMLLIST_OUT(<< kind.mpcGetOut << name << traced(out) << result);
    } else {
        XMLLIST_TRACE(TraceVerbose, << kind.mpcGetFailed << name);
        XMLLIST_OUT(<< kind.mpcGetOut << name << result);
    }
    return result;
}

bool namedGetBytes(QDomDocument const& doc, QByteArray& out, QString const& name, bool forBuffer)
{
    XMLLIST_IN(<< kBytes.mpcGetIn << name);
    QString text;
    bool result = namedText(doc, name, kBytes.msWord, text);
    if (result && forBuffer && !fitsBuffer(text)) {
        XMLLIST_TRACE(TraceAlways, << "config item" << name << "holds more data than a buffer takes:" << text.size()
                                   << "characters");
        result = false;
    }
    if (result) {
        decode(text, out);
        XMLLIST_TRACE(TraceVerbose, << "Got a" << static_cast<long long>(out.size()) << "byte buffer for" << name);
    } else {
        XMLLIST_TRACE(TraceVerbose, << kBytes.mpcGetFailed << name);
    }
    XMLLIST_OUT(<< kBytes.mpcGetOut << name << result);
    return result;
}

// The named write of a single value (eSetModify changes the first item of the
// name when there is one, anything else adds an item at the end).
bool setSingle(QDomDocument& doc, QString const& name, QString const& text, XmlList::SetTypeE how, KindS const& kind)
{
    if (how == XmlList::eSetModify) {
        QDomElement item = findItem(doc.documentElement(), name);
        if (!item.isNull())
            return writeValue(item, kind.msWord, text);
    }
    QDomElement root = ensureRoot(doc);
    createValue(root, name, kind.msWord, text);
    return true;
}

template <typename T>
bool namedSet(QDomDocument& doc, QString const& name, T const& value, XmlList::SetTypeE how, KindS const& kind)
{
    XMLLIST_IN(<< kind.mpcSetIn << name);
    bool const result = itemNameValid(name) && setSingle(doc, name, encode(value), how, kind);
    if (!result)
        XMLLIST_TRACE(TraceAlways, << kind.mpcSetFailed);
    XMLLIST_OUT(<< kind.mpcSetOut << name << traced(value) << result);
    return result;
}

bool namedSetString(QDomDocument& doc, QString const& name, QString const& value, XmlList::SetTypeE how)
{
    XMLLIST_IN(<< kString.mpcSetIn << name);
    bool result = false;
    if (name.isEmpty()) {
        itemNameValid(name);
        XMLLIST_TRACE(TraceAlways, << "Failed to set string, config name invalid");
    } else {
        result = setSingle(doc, name, value, how, kString);
        if (result)
            XMLLIST_TRACE(TraceVerbose, << "Set" << name << "to" << traced(value));
        else
            XMLLIST_TRACE(TraceAlways, << kString.mpcSetFailed);
    }
    XMLLIST_OUT(<< kString.mpcSetOut << name << result);
    return result;
}

// Reads through an iterator: out is always written (the default on failure).
template <typename T> bool iteratorGet(QDomElement const& item, T& out, KindS const& kind)
{
    QString text;
    if (!item.isNull() && readValue(item, kind.msWord, text)) {
        decode(text, out);
        return true;
    }
    out = T();
    return false;
}

bool iteratorGetBool(QDomElement const& item, bool& out)
{
    if (iteratorGet(item, out, kBool))
        return true;
    XMLLIST_TRACE(TraceAlways, << "Invalid bool value needs to be" << "1, true, True, TRUE or 0, false, False, FALSE not"
                               << QString());
    return false;
}

bool iteratorGetBytes(QDomElement const& item, QByteArray& out, bool forBuffer)
{
    QString text;
    if (!item.isNull() && readValue(item, kBytes.msWord, text)) {
        if (!forBuffer || fitsBuffer(text)) {
            decode(text, out);
            return true;
        }
        XMLLIST_TRACE(TraceAlways, << "config item" << item.attribute(XmlList::KEYWORD_NAME)
                                   << "holds more data than a buffer takes:" << text.size() << "characters");
    }
    out = QByteArray();
    return false;
}

template <typename T> bool iteratorModify(QDomElement const& item, T const& value, KindS const& kind)
{
    return writeValue(item, kind.msWord, encode(value));
}

template <typename T>
bool iteratorCreate(QDomElement const& item, QString const& name, T const& value, KindS const& kind)
{
    if (!itemNameValid(name) || item.isNull() || !isListItem(item))
        return false;
    QDomElement parent = item;
    createValue(parent, name, kind.msWord, encode(value));
    return true;
}

// ---------------------------------------------------------------------------
// Text form writer: one element per line, one space of indent per depth, LF
// line ends, no declaration. Text written next to a text node gets no line
// break or indent, so mixed content reads back as written. Attributes come
// "name", "argtype", "type" first, then the others by name.

bool isXmlChar(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// A file name's byte that is not UTF-8 travels in the suite's strings as
// the lone surrogate U+DC80 + byte (platform/filenames.h), which XML cannot
// carry: the text form holds it as the platform's text form of names has it
// (U+FDD0 and U+0080 + byte), a U+FDD0 of the text itself twice. A control
// character that XML cannot carry either (a name may hold one) goes the same
// way, as U+FDD0 and its picture U+2400 + code point.
constexpr char16_t BYTE_ESCAPE = 0xFDD0;
constexpr char16_t CONTROL_PICTURES = 0x2400;

bool isNameByte(char16_t c)
{
    return c >= 0xDC80 && c <= 0xDCFF;
}

bool isEscapedControl(char16_t c)
{
    return c >= 0x01 && c < 0x20 && !isXmlChar(c);
}

// Escapes the characters XML reserves, and a file name's bytes and control
// characters as above. Any other character that XML 1.0 cannot carry at all
// (U+0000, other unpaired surrogates, U+FFFE, U+FFFF) is written as U+FFFD:
// the text must stay readable by every reader.
void appendEscaped(QString& out, QString const& text, bool attribute)
{
    qsizetype const n = text.size();
    QChar const* data = text.constData();
    for (qsizetype i = 0; i < n; ++i) {
        char16_t const c = data[i].unicode();
        switch (c) {
        case u'<':
            out += QLatin1String("&lt;");
            continue;
        case u'&':
            out += QLatin1String("&amp;");
            continue;
        case u'>':
            if (i >= 2 && data[i - 1] == u']' && data[i - 2] == u']')
                out += QLatin1String("&gt;");
            else
                out += QChar(c);
            continue;
        case u'"':
            if (attribute)
                out += QLatin1String("&quot;");
            else
                out += QChar(c);
            continue;
        case u'\r':
            out += QLatin1String("&#xd;");
            continue;
        case u'\n':
            if (attribute)
                out += QLatin1String("&#xa;");
            else
                out += QChar(c);
            continue;
        case u'\t':
            if (attribute)
                out += QLatin1String("&#x9;");
            else
                out += QChar(c);
            continue;
        default:
            break;
        }
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(data[i + 1].unicode())) {
            out += data[i];
            out += data[i + 1];
            ++i;
        } else if (c == BYTE_ESCAPE) {
            out += QChar(BYTE_ESCAPE);
            out += QChar(BYTE_ESCAPE);
        } else if (isNameByte(c)) {
            out += QChar(BYTE_ESCAPE);
            out += QChar(static_cast<char16_t>(c - 0xDC00));
        } else if (isEscapedControl(c)) {
            out += QChar(BYTE_ESCAPE);
            out += QChar(static_cast<char16_t>(CONTROL_PICTURES + c));
        } else if (QChar::isSurrogate(c) || !isXmlChar(c)) {
            out += QChar(QChar::ReplacementCharacter);
        } else {
            out += QChar(c);
        }
    }
}

int attributeRank(QString const& name)
{
    if (name == XmlList::KEYWORD_NAME)
        return 0;
    if (name == XmlList::KEYWORD_ARGTYPE)
        return 1;
    if (name == XmlList::KEYWORD_TYPE)
        return 2;
    return 3;
}

class TextWriter {
public:
    explicit TextWriter(QString& out) : msOut(out) {}

    void writeNode(QDomNode const& node, int depth)
    {
        if (node.isElement()) {
            writeElement(node.toElement(), depth);
        } else if (node.isCDATASection()) {
            msOut += QLatin1String("<![CDATA[");
            QString value = node.nodeValue();
            value.replace(QLatin1String("]]>"), QLatin1String("]]]]><![CDATA[>"));
            msOut += value;
            msOut += QLatin1String("]]>");
        } else if (node.isText()) {
            appendEscaped(msOut, node.nodeValue(), false);
        } else if (node.isComment()) {
            indent(node, depth);
            QString value = node.nodeValue();
            while (value.contains(QLatin1String("--")))
                value.replace(QLatin1String("--"), QLatin1String("- -"));
            msOut += QLatin1String("<!--");
            msOut += value;
            if (value.endsWith(u'-'))
                msOut += u' ';
            msOut += QLatin1String("-->");
            lineEnd(node);
        }
    }

private:
    static bool isText(QDomNode const& node) { return !node.isNull() && node.isText(); }

    void indent(QDomNode const& node, int depth)
    {
        if (!isText(node.previousSibling()))
            msOut += QString(depth, u' ');
    }

    void lineEnd(QDomNode const& node)
    {
        if (!isText(node.nextSibling()))
            msOut += u'\n';
    }

    void writeElement(QDomElement const& element, int depth)
    {
        indent(element, depth);
        QString const tag = element.tagName();
        msOut += u'<';
        msOut += tag;
        writeAttributes(element);
        QDomNode child = element.firstChild();
        if (child.isNull()) {
            msOut += QLatin1String("/>");
        } else {
            msOut += u'>';
            if (!isText(child))
                msOut += u'\n';
            for (; !child.isNull(); child = child.nextSibling())
                writeNode(child, depth + 1);
            if (!isText(element.lastChild()))
                msOut += QString(depth, u' ');
            msOut += QLatin1String("</");
            msOut += tag;
            msOut += u'>';
        }
        lineEnd(element);
    }

    void writeAttributes(QDomElement const& element)
    {
        QDomNamedNodeMap const attributes = element.attributes();
        int const count = attributes.count();
        if (count == 0)
            return;
        mtAttributes.clear();
        for (int i = 0; i < count; ++i) {
            QDomAttr const attribute = attributes.item(i).toAttr();
            mtAttributes.push_back({attribute.name(), attribute.value()});
        }
        std::sort(mtAttributes.begin(), mtAttributes.end(), [](Attribute const& a, Attribute const& b) {
            int const rankA = attributeRank(a.msName), rankB = attributeRank(b.msName);
            return rankA != rankB ? rankA < rankB : a.msName < b.msName;
        });
        for (Attribute const& attribute : mtAttributes) {
            msOut += u' ';
            msOut += attribute.msName;
            msOut += QLatin1String("=\"");
            appendEscaped(msOut, attribute.msValue, true);
            msOut += u'"';
        }
    }

    struct Attribute {
        QString msName;
        QString msValue;
    };

    QString& msOut;
    std::vector<Attribute> mtAttributes;
};

// ---------------------------------------------------------------------------
// Reader: builds the document from untrusted text. Document types are refused
// (so no entity is ever declared or expanded), white-space-only text is
// dropped, comments are kept, processing instructions and the declaration are
// dropped, and nesting deeper than MAXIMUM_PARSE_DEPTH is refused.

bool isXmlWhiteSpace(QString const& text)
{
    for (QChar const c : text) {
        if (c != u' ' && c != u'\t' && c != u'\n' && c != u'\r')
            return false;
    }
    return true;
}

class TextReader {
public:
    TextReader(QDomDocument& doc, QByteArray const& bytes) : moDoc(doc), moReader(bytes)
    {
        moReader.setNamespaceProcessing(false);
    }

    bool read()
    {
        QDomNode parent = moDoc;
        int depth = 0;
        while (!moReader.atEnd()) {
            switch (moReader.readNext()) {
            case QXmlStreamReader::StartElement: {
                flushText(parent);
                if (++depth > XmlList::MAXIMUM_PARSE_DEPTH) {
                    moReader.raiseError(QStringLiteral("Elements nested too deeply"));
                    break;
                }
                QDomElement element = moDoc.createElement(moReader.qualifiedName().toString());
                for (QXmlStreamAttribute const& attribute : moReader.attributes())
                    element.setAttribute(attribute.qualifiedName().toString(),
                                         Platform::textFormToFileNames(attribute.value()));
                parent.appendChild(element);
                parent = element;
                break;
            }
            case QXmlStreamReader::EndElement:
                flushText(parent);
                parent = parent.parentNode();
                --depth;
                break;
            case QXmlStreamReader::Characters:
                msText += moReader.text();
                break;
            case QXmlStreamReader::Comment:
                flushText(parent);
                parent.appendChild(moDoc.createComment(moReader.text().toString()));
                break;
            case QXmlStreamReader::DTD:
                moReader.raiseError(QStringLiteral("Document type declarations are not accepted"));
                break;
            case QXmlStreamReader::EntityReference:
                moReader.raiseError(QStringLiteral("Entity references are not accepted"));
                break;
            default:
                break;
            }
        }
        return !moReader.hasError();
    }

    qint64 line() const { return moReader.lineNumber(); }
    qint64 column() const { return moReader.columnNumber(); }
    QString error() const { return moReader.errorString(); }

private:
    void flushText(QDomNode& parent)
    {
        if (msText.isEmpty())
            return;
        if (!isXmlWhiteSpace(msText) && parent.isElement())
            parent.appendChild(moDoc.createTextNode(Platform::textFormToFileNames(msText)));
        msText.clear();
    }

    QDomDocument& moDoc;
    QXmlStreamReader moReader;
    QString msText;
};

} // namespace

// ---------------------------------------------------------------------------
// XmlList

XmlList::XmlList() : mbValid(true) { ensureRoot(moDoc); }

XmlList::XmlList(XmlList const& other) = default;

XmlList& XmlList::operator=(XmlList const& other) = default;

XmlList::~XmlList() = default;

bool XmlList::isEmpty() const { return !moDoc.documentElement().hasChildNodes(); }

unsigned int XmlList::size() const
{
    unsigned int count = 0;
    for (QDomElement item = firstItem(moDoc.documentElement()); !item.isNull(); item = nextItem(item))
        ++count;
    return count;
}

bool XmlList::clear()
{
    moDoc = QDomDocument();
    ensureRoot(moDoc);
    mbValid = true;
    return true;
}

XmlList XmlList::clone() const
{
    XmlList copy;
    QDomElement root = copy.moDoc.documentElement();
    appendCopies(root, moDoc.documentElement());
    return copy;
}

QByteArray XmlList::toBinary() const
{
    XMLLIST_IN(<< "IN:toBinary");
    QByteArray bytes;
    if (!isEmpty()) {
        QString text;
        TextWriter writer(text);
        for (QDomNode node = moDoc.firstChild(); !node.isNull(); node = node.nextSibling())
            writer.writeNode(node, 0);
        bytes = text.toUtf8();
    }
    XMLLIST_OUT_DEBUG(<< "OUT:toBinary" << static_cast<long long>(bytes.size()));
    return bytes;
}

bool XmlList::fromBinary(QByteArray const& bytes)
{
    XMLLIST_IN(<< "IN:fromBinary" << static_cast<long long>(bytes.size()));
    if (bytes.isEmpty()) {
        clear();
    } else {
        // The shared document's content is replaced, so every copy sees it.
        removeChildren(moDoc);
        TextReader reader(moDoc, bytes);
        mbValid = reader.read();
        if (!mbValid) {
            XMLLIST_TRACE(TraceAlways, << "Error parsing XML at line" << reader.line() << "column" << reader.column()
                                       << reader.error());
            removeChildren(moDoc);
            ensureRoot(moDoc);
        }
    }
    XMLLIST_OUT_DEBUG(<< "OUT:fromBinary" << mbValid);
    return mbValid;
}

XmlListIterator XmlList::first() const { return XmlListIterator(firstItem(moDoc.documentElement())); }

XmlListIterator XmlList::first(QString const& name) const
{
    return XmlListIterator(findItem(moDoc.documentElement(), name));
}

bool XmlList::remove(QString const& name)
{
    XMLLIST_IN(<< "IN:removeItem" << name);
    bool result = false;
    QDomElement root = moDoc.documentElement();
    QDomElement item = findItem(root, name);
    if (item.isNull()) {
        XMLLIST_TRACE(TraceAlways, << "Failed to find config item to delete" << name);
    } else if (root.removeChild(item).isNull()) {
        XMLLIST_TRACE(TraceAlways, << "Failed to remove" << name);
    } else {
        XMLLIST_TRACE(TraceVerbose, << "Removed" << name << "successfully");
        result = true;
    }
    XMLLIST_OUT(<< "OUT:removeItem" << name << result);
    return result;
}

bool XmlList::setObjectName(QString const& className) { return set(KEYWORD_OBJECT_NAME, className, eSetModify); }

bool XmlList::isObject(QString const& className) const
{
    QString name;
    return get(name, KEYWORD_OBJECT_NAME) && name == className;
}

// Named reads.

bool XmlList::get(QString& out, QString const& name) const
{
    if (name.isEmpty())
        XMLLIST_TRACE(TraceAlways, << "Invalid configitem name" << name);
    return namedGet(moDoc, out, name, kString);
}

bool XmlList::get(MachineName& out, QString const& name) const
{
    QString text;
    bool const result = get(text, name);
    if (result)
        out = MachineName(text);
    XMLLIST_OUT(<< "OUT: (MachineName)" << name << result);
    return result;
}

bool XmlList::get(int& out, QString const& name) const { return namedGet(moDoc, out, name, kInt32); }

bool XmlList::get(unsigned int& out, QString const& name) const { return namedGet(moDoc, out, name, kUint32); }

bool XmlList::get(long long& out, QString const& name) const { return namedGet(moDoc, out, name, kInt64); }

bool XmlList::get(unsigned long long& out, QString const& name) const { return namedGet(moDoc, out, name, kUint64); }

bool XmlList::get(bool& out, QString const& name) const { return namedGet(moDoc, out, name, kBool); }

bool XmlList::get(QByteArray& out, QString const& name) const { return namedGetBytes(moDoc, out, name, false); }

bool XmlList::get(Buffer& out, QString const& name) const
{
    QByteArray bytes;
    if (!namedGetBytes(moDoc, bytes, name, true))
        return false;
    out.copy(bytes);
    return true;
}

bool XmlList::get(XmlList& out, QString const& name) const
{
    XMLLIST_IN(<< "IN:get (XmlList)" << name);
    bool result = false;
    if (itemNameValid(name)) {
        QDomElement item = findItem(moDoc.documentElement(), name);
        if (item.isNull() || !isListItem(item)) {
            XMLLIST_TRACE(TraceVerbose, << "Failed to get list" << name << "it is not of type list");
        } else {
            QDomElement target = ensureRoot(out.moDoc);
            appendCopies(target, item);
            result = true;
        }
    }
    XMLLIST_OUT(<< "OUT:get (XmlList)" << name << result);
    return result;
}

// Named writes.

bool XmlList::set(QString const& name, QString const& value, SetTypeE how)
{
    return namedSetString(moDoc, name, value, how);
}

bool XmlList::set(QString const& name, char const* value, SetTypeE how)
{
    return namedSetString(moDoc, name, QString::fromLatin1(value), how);
}

bool XmlList::set(QString const& name, int value, SetTypeE how) { return namedSet(moDoc, name, value, how, kInt32); }

bool XmlList::set(QString const& name, unsigned int value, SetTypeE how)
{
    return namedSet(moDoc, name, value, how, kUint32);
}

bool XmlList::set(QString const& name, long long value, SetTypeE how)
{
    return namedSet(moDoc, name, value, how, kInt64);
}

bool XmlList::set(QString const& name, unsigned long long value, SetTypeE how)
{
    return namedSet(moDoc, name, value, how, kUint64);
}

bool XmlList::set(QString const& name, bool value, SetTypeE how) { return namedSet(moDoc, name, value, how, kBool); }

bool XmlList::set(QString const& name, QByteArray const& value, SetTypeE how)
{
    XMLLIST_IN(<< kBytes.mpcSetIn << name);
    bool const result = itemNameValid(name) && setSingle(moDoc, name, encode(value), how, kBytes);
    if (!result)
        XMLLIST_TRACE(TraceAlways, << kBytes.mpcSetFailed);
    XMLLIST_OUT(<< kBytes.mpcSetOut << name << static_cast<long long>(value.size()) << result);
    return result;
}

bool XmlList::set(QString const& name, Extent const& value, SetTypeE how)
{
    return set(name, value.toQByteArray(), how);
}

bool XmlList::set(QString const& name, XmlList const& list, SetTypeE how)
{
    XMLLIST_IN(<< "IN:set (XmlList)" << name);
    XMLLIST_IN(<< "IN:setList" << name);
    bool result = false;
    if (name.isEmpty()) {
        XMLLIST_TRACE(TraceAlways, << "Invalid item name" << name);
    } else {
        QDomElement item;
        if (how == eSetModify)
            item = findItem(moDoc.documentElement(), name);
        if (item.isNull()) {
            XMLLIST_TRACE(TraceVerbose,
                          << "configitem" << name << "does not exist (or creating not modifiying) - creating it");
            XMLLIST_IN(<< "IN:addList" << name);
            QDomElement root = ensureRoot(moDoc);
            createList(root, name, list.moDoc.documentElement());
            XMLLIST_OUT(<< "OUT:addList" << name);
            result = true;
        } else if (!isListItem(item)) {
            XMLLIST_TRACE(TraceAlways, << "failed to set list," << name << "is not a list type");
            XMLLIST_TRACE(TraceAlways, << "Failed to set list" << name);
        } else {
            // Copies first: the list written may be this one.
            std::vector<QDomNode> copies;
            for (QDomNode child = list.moDoc.documentElement().firstChild(); !child.isNull();
                 child = child.nextSibling())
                copies.push_back(moDoc.importNode(child, true));
            removeChildren(item);
            for (QDomNode& copy : copies)
                item.appendChild(copy);
            result = true;
        }
    }
    XMLLIST_OUT(<< "OUT:setList" << name << result);
    XMLLIST_OUT(<< "OUT:set (XmlList)" << name << result);
    return result;
}

// Reads through an iterator.

bool XmlList::get(QString& out, XmlListIterator const& it) const
{
    QString text;
    if (it.isNull() || !readValue(it.moElement, TYPE_STRING, text))
        return false;
    out = text;
    return true;
}

bool XmlList::get(MachineName& out, XmlListIterator const& it) const
{
    QString text;
    if (!get(text, it))
        return false;
    out = MachineName(text);
    return true;
}

bool XmlList::get(unsigned int& out, XmlListIterator const& it) const { return iteratorGet(it.moElement, out, kUint32); }

bool XmlList::get(int& out, XmlListIterator const& it) const { return iteratorGet(it.moElement, out, kInt32); }

bool XmlList::get(unsigned long long& out, XmlListIterator const& it) const
{
    return iteratorGet(it.moElement, out, kUint64);
}

bool XmlList::get(long long& out, XmlListIterator const& it) const { return iteratorGet(it.moElement, out, kInt64); }

bool XmlList::get(bool& out, XmlListIterator const& it) const { return iteratorGetBool(it.moElement, out); }

bool XmlList::get(QByteArray& out, XmlListIterator const& it) const
{
    return iteratorGetBytes(it.moElement, out, false);
}

bool XmlList::get(Buffer& out, XmlListIterator const& it) const
{
    QByteArray bytes;
    bool const result = iteratorGetBytes(it.moElement, bytes, true);
    out.copy(bytes);
    return result;
}

bool XmlList::get(XmlList& out, XmlListIterator const& it) const
{
    if (it.type() != eTypeList)
        return false;
    QDomElement target = ensureRoot(out.moDoc);
    appendCopies(target, it.moElement);
    return true;
}

// Changes through an iterator.

bool XmlList::modify(XmlListIterator const& it, char const* value)
{
    return iteratorModify(it.moElement, QString::fromLatin1(value), kString);
}

bool XmlList::modify(XmlListIterator const& it, QString const& value)
{
    return iteratorModify(it.moElement, value, kString);
}

bool XmlList::modify(XmlListIterator const& it, unsigned int value)
{
    return iteratorModify(it.moElement, value, kUint32);
}

bool XmlList::modify(XmlListIterator const& it, int value) { return iteratorModify(it.moElement, value, kInt32); }

bool XmlList::modify(XmlListIterator const& it, unsigned long long value)
{
    return iteratorModify(it.moElement, value, kUint64);
}

bool XmlList::modify(XmlListIterator const& it, long long value)
{
    return iteratorModify(it.moElement, value, kInt64);
}

bool XmlList::modify(XmlListIterator const& it, bool value) { return iteratorModify(it.moElement, value, kBool); }

bool XmlList::modify(XmlListIterator const& it, QByteArray const& value)
{
    return iteratorModify(it.moElement, value, kBytes);
}

bool XmlList::modify(XmlListIterator const& it, Extent const& value)
{
    return iteratorModify(it.moElement, value.toQByteArray(), kBytes);
}

bool XmlList::modify(XmlListIterator& it, XmlList const& list)
{
    if (it.isNull())
        return false;
    std::vector<QDomNode> copies;
    QDomDocument doc = it.moElement.ownerDocument();
    for (QDomNode child = list.moDoc.documentElement().firstChild(); !child.isNull(); child = child.nextSibling())
        copies.push_back(doc.importNode(child, true));
    removeChildren(it.moElement);
    for (QDomNode& copy : copies)
        it.moElement.appendChild(copy);
    return true;
}

bool XmlList::create(XmlListIterator& it, QString const& name, char const* value)
{
    return iteratorCreate(it.moElement, name, QString::fromLatin1(value), kString);
}

bool XmlList::create(XmlListIterator& it, QString const& name, QString const& value)
{
    return iteratorCreate(it.moElement, name, value, kString);
}

bool XmlList::create(XmlListIterator& it, QString const& name, unsigned int value)
{
    return iteratorCreate(it.moElement, name, value, kUint32);
}

bool XmlList::create(XmlListIterator& it, QString const& name, int value)
{
    return iteratorCreate(it.moElement, name, value, kInt32);
}

bool XmlList::create(XmlListIterator& it, QString const& name, unsigned long long value)
{
    return iteratorCreate(it.moElement, name, value, kUint64);
}

bool XmlList::create(XmlListIterator& it, QString const& name, long long value)
{
    return iteratorCreate(it.moElement, name, value, kInt64);
}

bool XmlList::create(XmlListIterator& it, QString const& name, bool value)
{
    return iteratorCreate(it.moElement, name, value, kBool);
}

bool XmlList::create(XmlListIterator& it, QString const& name, QByteArray const& value)
{
    return iteratorCreate(it.moElement, name, value, kBytes);
}

bool XmlList::create(XmlListIterator& it, QString const& name, Extent const& value)
{
    return iteratorCreate(it.moElement, name, value.toQByteArray(), kBytes);
}

bool XmlList::create(XmlListIterator& it, QString const& name, XmlList const& list)
{
    if (!itemNameValid(name) || it.isNull() || !isListItem(it.moElement))
        return false;
    createList(it.moElement, name, list.moDoc.documentElement());
    return true;
}

// ---------------------------------------------------------------------------
// XmlListIterator

bool XmlListIterator::isLast() const { return moElement.isNull() || nextItem(moElement).isNull(); }

bool XmlListIterator::next()
{
    moElement = nextItem(moElement);
    return !moElement.isNull();
}

bool XmlListIterator::next(QString const& name)
{
    if (!itemNameValid(name)) {
        moElement = QDomElement();
        return false;
    }
    do {
        moElement = nextItem(moElement);
    } while (!moElement.isNull() && moElement.attribute(XmlList::KEYWORD_NAME) != name);
    return !moElement.isNull();
}

XmlListIterator XmlListIterator::listIterator() const
{
    if (moElement.isNull())
        return XmlListIterator();
    if (!isListItem(moElement)) {
        XMLLIST_TRACE(TraceDebug, << "This is a" << moElement.attribute(XmlList::KEYWORD_ARGTYPE) << "not a List");
        return XmlListIterator();
    }
    return XmlListIterator(firstItem(moElement));
}

XmlListIterator XmlListIterator::listIterator(QString const& name) const
{
    if (!itemNameValid(name)) {
        XMLLIST_TRACE(TraceDebug, << name << "is invalid");
        return XmlListIterator();
    }
    XmlListIterator it = listIterator();
    while (!it.isNull() && it.name() != name)
        it.next();
    return it;
}

XmlList::ValueTypeE XmlListIterator::type() const
{
    if (moElement.isNull())
        return XmlList::eTypeInvalid;
    if (isListItem(moElement))
        return XmlList::eTypeList;
    QDomElement value = moElement.firstChildElement(XmlList::KEYWORD_VALUE);
    if (value.isNull())
        return XmlList::eTypeInvalid;
    QString const word = value.attribute(XmlList::KEYWORD_TYPE);
    static struct {
        QString const& msWord;
        XmlList::ValueTypeE meType;
    } const kTypes[] = {
        {XmlList::TYPE_STRING, XmlList::eTypeString}, {XmlList::TYPE_INT32, XmlList::eTypeInt32},
        {XmlList::TYPE_UINT32, XmlList::eTypeUint32}, {XmlList::TYPE_INT64, XmlList::eTypeInt64},
        {XmlList::TYPE_UINT64, XmlList::eTypeUint64}, {XmlList::TYPE_BOOL, XmlList::eTypeBool},
        {XmlList::TYPE_BYTE_ARRAY, XmlList::eTypeByteArray}, {XmlList::TYPE_LIST, XmlList::eTypeList},
    };
    for (auto const& entry : kTypes) {
        if (word == entry.msWord)
            return entry.meType;
    }
    return XmlList::eTypeInvalid;
}

QString XmlListIterator::name() const { return moElement.attribute(XmlList::KEYWORD_NAME); }

bool XmlListIterator::remove()
{
    if (moElement.isNull())
        return false;
    QDomElement const following = nextItem(moElement);
    QDomNode parent = moElement.parentNode();
    if (!parent.isNull())
        parent.removeChild(moElement);
    moElement = following;
    return true;
}

QString XmlListIterator::getString() const
{
    QString out;
    if (!moElement.isNull())
        readValue(moElement, XmlList::TYPE_STRING, out);
    return out;
}

unsigned int XmlListIterator::getUint32() const
{
    unsigned int out = 0;
    iteratorGet(moElement, out, kUint32);
    return out;
}

int XmlListIterator::getInt32() const
{
    int out = 0;
    iteratorGet(moElement, out, kInt32);
    return out;
}

unsigned long long XmlListIterator::getUint64() const
{
    unsigned long long out = 0;
    iteratorGet(moElement, out, kUint64);
    return out;
}

long long XmlListIterator::getInt64() const
{
    long long out = 0;
    iteratorGet(moElement, out, kInt64);
    return out;
}

bool XmlListIterator::getBool() const
{
    bool out = false;
    iteratorGetBool(moElement, out);
    return out;
}

XmlList XmlListIterator::getXmlList() const
{
    XmlList out;
    if (!moElement.isNull() && isListItem(moElement)) {
        QDomElement root = out.moDoc.documentElement();
        appendCopies(root, moElement);
    }
    return out;
}

QByteArray XmlListIterator::getQByteArray() const
{
    QByteArray out;
    iteratorGetBytes(moElement, out, false);
    return out;
}

QString XmlListIterator::getString(QString const& name) const
{
    XmlListIterator const it = listIterator(name);
    if (it.isNull()) {
        XMLLIST_TRACE(TraceDebug, << "Failed to find" << name);
        return QString();
    }
    return it.getString();
}

unsigned int XmlListIterator::getUint32(QString const& name) const { return listIterator(name).getUint32(); }

int XmlListIterator::getInt32(QString const& name) const { return listIterator(name).getInt32(); }

unsigned long long XmlListIterator::getUint64(QString const& name) const { return listIterator(name).getUint64(); }

long long XmlListIterator::getInt64(QString const& name) const { return listIterator(name).getInt64(); }

bool XmlListIterator::getBool(QString const& name) const
{
    XmlListIterator const it = listIterator(name);
    return it.isNull() ? false : it.getBool();
}

XmlList XmlListIterator::getXmlList(QString const& name) const { return listIterator(name).getXmlList(); }

QByteArray XmlListIterator::getQByteArray(QString const& name) const { return listIterator(name).getQByteArray(); }

} // namespace Quarn
