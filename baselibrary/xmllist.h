#ifndef QUARN_XMLLIST_H
#define QUARN_XMLLIST_H

#include <QByteArray>
#include <QDomDocument>
#include <QDomElement>
#include <QString>

namespace Quarn {

class Buffer;
class Extent;
class MachineName;
class XmlListIterator;

// An ordered list of named, typed items (bool, int32, int64, uint32, uint64,
// string, data, nested list): the body of every message and the content of
// every configuration file. The items live in a DOM document under one root
// element; an item is <item name=".." argtype="single|list">, a single item
// holds one <value type="..">text</value>, a list item holds its items.
//
// The document handle is explicitly shared: copies of a list and the iterators
// taken from it see and change the same items; clone() and clear() leave the
// sharing. The valid flag belongs to each object. The document always has a
// root element (also after a failed parse). Nothing is locked: a document and
// all lists and iterators sharing it are used by one thread at a time.
//
// The text form is written by our own writer (one element per line, one space
// of indent per level, LF line ends, no declaration); the binary form is that
// text in UTF-8. The reader is lenient (white space, attribute order, root
// name, argtype words) but refuses document types and never expands entities.
class XmlList {
public:
    enum ValueTypeE {
        eTypeInvalid = 0,
        eTypeList = 1,
        eTypeString = 2,
        eTypeInt32 = 3,
        eTypeUint32 = 4,
        eTypeInt64 = 5,
        eTypeUint64 = 6,
        eTypeBool = 7,
        eTypeByteArray = 8
    };

    // eSetModify changes the first item of the name (adding it when there is
    // none); eSetCreate, and any other value, always adds an item at the end.
    enum SetTypeE : int { eSetCreate = 0, eSetModify = 1 };

    static inline QString const KEYWORD_ITEM = QStringLiteral("item");
    static inline QString const KEYWORD_NAME = QStringLiteral("name");
    static inline QString const KEYWORD_VALUE = QStringLiteral("value");
    static inline QString const KEYWORD_TYPE = QStringLiteral("type");
    static inline QString const KEYWORD_ARGTYPE = QStringLiteral("argtype");
    static inline QString const KEYWORD_SINGLE = QStringLiteral("single");
    static inline QString const KEYWORD_HEADER = QStringLiteral("quarnxmllist");
    static inline QString const KEYWORD_TRUE = QStringLiteral("True");
    static inline QString const KEYWORD_FALSE = QStringLiteral("False");
    static inline QString const TYPE_BOOL = QStringLiteral("bool");
    static inline QString const TYPE_INT32 = QStringLiteral("int32");
    static inline QString const TYPE_INT64 = QStringLiteral("int64");
    static inline QString const TYPE_UINT32 = QStringLiteral("uint32");
    static inline QString const TYPE_UINT64 = QStringLiteral("uint64");
    static inline QString const TYPE_STRING = QStringLiteral("string");
    static inline QString const TYPE_LIST = QStringLiteral("list");
    static inline QString const TYPE_BYTE_ARRAY = QStringLiteral("data");

    // The string item naming the class of an object written into a list.
    static inline QString const KEYWORD_OBJECT_NAME = QStringLiteral("QuarnObjectName");

    // Parsed documents nested deeper than this many elements are refused.
    static constexpr int MAXIMUM_PARSE_DEPTH = 512;

    XmlList();
    XmlList(XmlList const& other);
    XmlList& operator=(XmlList const& other);
    ~XmlList();

    bool isValid() const { return mbValid; }
    explicit operator bool() const { return mbValid; }

    bool isEmpty() const;
    unsigned int size() const;
    bool clear();
    XmlList clone() const;
    QDomDocument getXmlDoc() const { return moDoc; }

    QByteArray toBinary() const;
    bool fromBinary(QByteArray const& bytes);

    XmlListIterator first() const;
    XmlListIterator first(QString const& name) const;
    bool remove(QString const& name);

    // Objects written into a list: sets KEYWORD_OBJECT_NAME (eSetModify), and
    // tells whether the list carries that class name.
    bool setObjectName(QString const& className);
    bool isObject(QString const& className) const;

    // Named reads of the first top-level item of that name; out is written
    // only on success (a list is appended to out).
    bool get(QString& out, QString const& name) const;
    bool get(MachineName& out, QString const& name) const;
    bool get(int& out, QString const& name) const;
    bool get(unsigned int& out, QString const& name) const;
    bool get(long long& out, QString const& name) const;
    bool get(unsigned long long& out, QString const& name) const;
    bool get(bool& out, QString const& name) const;
    bool get(QByteArray& out, QString const& name) const;
    bool get(Buffer& out, QString const& name) const;
    bool get(XmlList& out, QString const& name) const;

    // Named writes of a top-level item.
    bool set(QString const& name, QString const& value, SetTypeE how);
    bool set(QString const& name, char const* value, SetTypeE how);
    bool set(QString const& name, int value, SetTypeE how);
    bool set(QString const& name, unsigned int value, SetTypeE how);
    bool set(QString const& name, long long value, SetTypeE how);
    bool set(QString const& name, unsigned long long value, SetTypeE how);
    bool set(QString const& name, bool value, SetTypeE how);
    bool set(QString const& name, QByteArray const& value, SetTypeE how);
    bool set(QString const& name, Extent const& value, SetTypeE how);
    bool set(QString const& name, XmlList const& list, SetTypeE how);

    // Reads of the item an iterator stands on. Numeric, bool and byte forms
    // always write out (0, false, empty on failure); the string and machine
    // name forms only on success; the list form appends only for a list item.
    bool get(QString& out, XmlListIterator const& it) const;
    bool get(MachineName& out, XmlListIterator const& it) const;
    bool get(unsigned int& out, XmlListIterator const& it) const;
    bool get(int& out, XmlListIterator const& it) const;
    bool get(unsigned long long& out, XmlListIterator const& it) const;
    bool get(long long& out, XmlListIterator const& it) const;
    bool get(bool& out, XmlListIterator const& it) const;
    bool get(QByteArray& out, XmlListIterator const& it) const;
    bool get(Buffer& out, XmlListIterator const& it) const;
    bool get(XmlList& out, XmlListIterator const& it) const;

    // Changes the value of the single item under the iterator; fails when its
    // value has another type.
    bool modify(XmlListIterator const& it, char const* value);
    bool modify(XmlListIterator const& it, QString const& value);
    bool modify(XmlListIterator const& it, unsigned int value);
    bool modify(XmlListIterator const& it, int value);
    bool modify(XmlListIterator const& it, unsigned long long value);
    bool modify(XmlListIterator const& it, long long value);
    bool modify(XmlListIterator const& it, bool value);
    bool modify(XmlListIterator const& it, QByteArray const& value);
    bool modify(XmlListIterator const& it, Extent const& value);
    // Replaces all content of the item with copies of the list's items.
    bool modify(XmlListIterator& it, XmlList const& list);

    // Adds an item at the end of the list item the iterator stands on; fails
    // for an empty name or when that item is not a list.
    bool create(XmlListIterator& it, QString const& name, char const* value);
    bool create(XmlListIterator& it, QString const& name, QString const& value);
    bool create(XmlListIterator& it, QString const& name, unsigned int value);
    bool create(XmlListIterator& it, QString const& name, int value);
    bool create(XmlListIterator& it, QString const& name, unsigned long long value);
    bool create(XmlListIterator& it, QString const& name, long long value);
    bool create(XmlListIterator& it, QString const& name, bool value);
    bool create(XmlListIterator& it, QString const& name, QByteArray const& value);
    bool create(XmlListIterator& it, QString const& name, Extent const& value);
    bool create(XmlListIterator& it, QString const& name, XmlList const& list);

private:
    friend class XmlListIterator;

    bool mbValid;
    QDomDocument moDoc;
};

// A position on one item of a list or of a nested list: the element handle of
// the item, or null. It shares the document of the list it came from, so
// changes made through it are changes of that list; it keeps its item alive
// (detached) when another holder removes it.
class XmlListIterator {
public:
    XmlListIterator() = default;
    XmlListIterator(QDomElement const& element) : moElement(element) {}
    XmlListIterator& operator=(QDomElement const& element)
    {
        moElement = element;
        return *this;
    }

    bool isNull() const { return moElement.isNull(); }
    bool isLast() const;
    // Step to the next item at the same level; false when none follows.
    bool next();
    // Step to the next following item of that name; false when none follows.
    bool next(QString const& name);
    XmlListIterator listIterator() const;
    XmlListIterator listIterator(QString const& name) const;
    XmlList::ValueTypeE type() const;
    QString name() const;
    // Removes the current item and stands on the item that followed it.
    bool remove();

    QString getString() const;
    unsigned int getUint32() const;
    int getInt32() const;
    unsigned long long getUint64() const;
    long long getInt64() const;
    bool getBool() const;
    XmlList getXmlList() const;
    QByteArray getQByteArray() const;

    // The same, of the item of that name inside the current list item.
    QString getString(QString const& name) const;
    unsigned int getUint32(QString const& name) const;
    int getInt32(QString const& name) const;
    unsigned long long getUint64(QString const& name) const;
    long long getInt64(QString const& name) const;
    bool getBool(QString const& name) const;
    XmlList getXmlList(QString const& name) const;
    QByteArray getQByteArray(QString const& name) const;

private:
    friend class XmlList;
    QDomElement moElement;
};

} // namespace Quarn

#endif
