#include "rulesbuilder/xmlrulesfile.h"

#include "rulesbuilder/compiler.h"
#include "rulesbuilder/uiworkfile.h"

#include "baselibrary/trace.h"

#include <QFile>
#include <QFileInfo>

using Quarn::eTraceApplication;

namespace {

QString const ITEM = Quarn::XmlList::KEYWORD_ITEM;
QString const NAME = Quarn::XmlList::KEYWORD_NAME;
QString const ARGTYPE = Quarn::XmlList::KEYWORD_ARGTYPE;

QFileDevice::Permissions const FILE_PERMISSIONS = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Every name a node's rules folder gives a file of its own.
QStringList const RULES_FILE_NAMES = {QStringLiteral("policyrules.cfg"),   QStringLiteral("dispatcherrules.cfg"),
                                      QStringLiteral("replayrules.cfg"),   QStringLiteral("filterrules.cfg"),
                                      QStringLiteral("batchrules.cfg"),    QStringLiteral("exchangerules.cfg"),
                                      QStringLiteral("forwardrules.cfg"),  QStringLiteral("contacts.cfg"),
                                      QStringLiteral("snapmgrrules.cfg")};

constexpr qint64 COPY_CHUNK = 65536;

} // namespace

bool isRulesFileName(QString const& name)
{
    return RULES_FILE_NAMES.contains(name);
}

bool copyRulesFile(QString const& source, QString const& folder, QString const& name)
{
    if (folder.isEmpty() || !isPlainName(name) || isRulesFileName(name))
        return false;
    QString const target = folder + QLatin1Char('/') + name;
    QFileInfo const existing(target);
    if (existing.exists() || existing.isSymLink())
        return true;
    QFileInfo const from(source);
    if (!from.isFile() || from.isSymLink())
        return false;
    QFile input(source);
    if (!input.open(QIODevice::ReadOnly))
        return false;
    QSaveFile output(target);
    if (!output.open(QIODevice::WriteOnly) || !output.setPermissions(FILE_PERMISSIONS))
        return false;
    while (!input.atEnd()) {
        QByteArray const chunk = input.read(COPY_CHUNK);
        if (chunk.isEmpty() && !input.atEnd())
            return false;
        if (output.write(chunk) != chunk.size())
            return false;
    }
    return output.commit();
}

XmlRulesFile::XmlRulesFile(QString const& fileName, QString const& version, Quarn::MachineName const& node,
                           Compiler* compiler, QString const& failureText)
    : mpoCompiler(compiler), moNode(node), msFailureText(failureText), mbOpen(false), mbFailureReported(false)
{
    msDirectory = compiler != nullptr ? compiler->nodeFolder(node) : QString();
    QString const folder =
        msDirectory.isEmpty() && compiler != nullptr ? compiler->rulesDir() + QLatin1Char('/') + node.fullName()
                                                     : msDirectory;
    msPath = folder + QLatin1Char('/') + fileName;
    bool opened = !msDirectory.isEmpty() && isPlainName(fileName);
    if (opened) {
        moFile.setFileName(msPath);
        opened = moFile.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text) &&
                 moFile.setPermissions(FILE_PERMISSIONS);
        if (!opened)
            moFile.cancelWriting();
    }
    if (!opened) {
        QTRACE(eTraceApplication, TraceAlways,
               << "Failed to open" << fileName << "for " << node.fullName() << ":" << msPath);
        return;
    }
    setDevice(&moFile);
    setAutoFormatting(true);
    writeStartDocument();
    writeStartElement(Quarn::XmlList::KEYWORD_HEADER);
    writeEmptyElement(QStringLiteral("version"));
    if (!version.isEmpty())
        writeAttribute(QStringLiteral("number"), version);
    QDateTime const time = compiler->startTime();
    writeAttribute(QStringLiteral("time"),
                   QDateTime::fromSecsSinceEpoch(time.toSecsSinceEpoch()).toString(QStringLiteral("yyMMdd-hh:mm:ss")));
    mbOpen = true;
}

XmlRulesFile::~XmlRulesFile()
{
    if (!mbOpen)
        return;
    writeEndElement();
    writeEndDocument();
    mbOpen = false;
    if (hasError() || !moFile.commit()) {
        // The file never takes its name: the node's set goes with the
        // failed compile.
        QTRACE(eTraceApplication, TraceAlways, << "Failed to write" << msPath << ":" << moFile.errorString());
        reportFailure();
    }
}

void XmlRulesFile::error(QString const& text) const
{
    if (mpoCompiler != nullptr)
        mpoCompiler->error(text);
}

void XmlRulesFile::reportFailure() const
{
    if (mbFailureReported)
        return;
    mbFailureReported = true;
    error(msFailureText + moNode.nodeName() + QStringLiteral("':") + msPath);
}

void XmlRulesFile::discard()
{
    if (!mbOpen)
        return;
    mbOpen = false;
    // Nothing was committed: the temporary file goes, the name was never
    // taken.
    moFile.cancelWriting();
    moFile.commit();
    QTRACE(eTraceApplication, TraceTesting, << "Discarded" << msPath);
}

void XmlRulesFile::beginList(QString const& name)
{
    if (!mbOpen)
        return;
    writeStartElement(ITEM);
    writeAttribute(NAME, name);
    writeAttribute(ARGTYPE, Quarn::XmlList::TYPE_LIST);
}

void XmlRulesFile::endList()
{
    if (mbOpen)
        writeEndElement();
}

void XmlRulesFile::writeValue(QString const& name, QString const& text, QString const& type)
{
    if (!mbOpen)
        return;
    writeStartElement(ITEM);
    writeAttribute(NAME, name);
    writeAttribute(ARGTYPE, Quarn::XmlList::KEYWORD_SINGLE);
    writeStartElement(Quarn::XmlList::KEYWORD_VALUE);
    writeAttribute(Quarn::XmlList::KEYWORD_TYPE, type);
    writeCharacters(text);
    writeEndElement();
    writeEndElement();
}

void XmlRulesFile::writeInt32(QString const& name, qint32 value)
{
    writeValue(name, QString::number(value), Quarn::XmlList::TYPE_INT32);
}

void XmlRulesFile::writeUint32(QString const& name, quint32 value)
{
    writeValue(name, QString::number(value), Quarn::XmlList::TYPE_UINT32);
}

void XmlRulesFile::writeBool(QString const& name, bool value)
{
    writeValue(name, value ? Quarn::XmlList::KEYWORD_TRUE : Quarn::XmlList::KEYWORD_FALSE,
               Quarn::XmlList::TYPE_BOOL);
}

void XmlRulesFile::writeFlag(QString const& name, bool value)
{
    if (value)
        writeBool(name, true);
}

void XmlRulesFile::writeXmlList(QString const& name, Quarn::XmlList const& list)
{
    if (!mbOpen)
        return;
    beginList(name);
    writeListItems(list.first());
    endList();
}

void XmlRulesFile::writeListItems(Quarn::XmlListIterator it)
{
    // Walked in place: a nested list is not copied out of its document.
    for (; !it.isNull(); it.next()) {
        QString const name = it.name();
        switch (it.type()) {
        case Quarn::XmlList::eTypeList:
            beginList(name);
            writeListItems(it.listIterator());
            endList();
            break;
        case Quarn::XmlList::eTypeString:
            writeValue(name, it.getString(), Quarn::XmlList::TYPE_STRING);
            break;
        case Quarn::XmlList::eTypeInt32:
            writeInt32(name, it.getInt32());
            break;
        case Quarn::XmlList::eTypeUint32:
            writeUint32(name, it.getUint32());
            break;
        case Quarn::XmlList::eTypeBool:
            writeBool(name, it.getBool());
            break;
        default:
            QTRACE(eTraceApplication, TraceVerbose, << "Attempt to write value of unknown type to rules");
            break;
        }
    }
}

void XmlRulesFile::writeMachine(QString const& listName, QString const& machine, QStringList const& routes)
{
    if (!mbOpen)
        return;
    beginList(listName);
    writeValue(QStringLiteral("Name"), machine, Quarn::XmlList::TYPE_STRING);
    writeUint32(QStringLiteral("OsType"), mpoCompiler->nodeOsType(Quarn::MachineName(machine)));
    if (!routes.isEmpty()) {
        beginList(QStringLiteral("Route"));
        for (QString const& hop : routes)
            writeValue(QStringLiteral("Name"), hop, Quarn::XmlList::TYPE_STRING);
        endList();
    }
    endList();
}

bool XmlRulesFile::copyIntoFolder(QString const& source, QString const& name) const
{
    return copyRulesFile(source, msDirectory, name);
}
