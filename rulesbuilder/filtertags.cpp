#include "rulesbuilder/filtertags.h"

#include "rulesbuilder/compiler.h"
#include "rulesbuilder/nodeprofile.h"
#include "rulesbuilder/policy.h"

#include "baselibrary/config.h"
#include "baselibrary/trace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <limits>

using Quarn::eTraceApplication;

namespace {

QString const ROOT = QStringLiteral("qftag");
QString const POLICY = QStringLiteral("policy");
QString const FILE_ELEMENT = QStringLiteral("file");
QString const ID = QStringLiteral("id");

// Tags become rule numbers that the rules carry as positive 32-bit signed
// numbers; a loaded range beyond them is not ours.
constexpr quint64 LARGEST_TAG = static_cast<quint64>(std::numeric_limits<int>::max());

quint32 unsignedAttribute(QXmlStreamAttributes const& attributes, QString const& name)
{
    bool ok = false;
    quint32 const value = attributes.value(name).toUInt(&ok);
    return ok ? value : 0;
}

quint32 signedAttribute(QXmlStreamAttributes const& attributes, QString const& name)
{
    bool ok = false;
    qint32 const value = attributes.value(name).toInt(&ok);
    return ok ? static_cast<quint32>(value) : 0;
}

QString signedText(quint32 value)
{
    return QString::number(static_cast<qint32>(value));
}

// Reads the "file" children's "id" values of the element the reader stands on.
void readChecksums(QXmlStreamReader& reader, QList<quint32>& out)
{
    while (reader.readNextStartElement()) {
        if (reader.name() == FILE_ELEMENT)
            out.append(signedAttribute(reader.attributes(), ID));
        reader.skipCurrentElement();
    }
}

void writeChecksums(QXmlStreamWriter& writer, QString const& element, QList<quint32> const& checksums)
{
    writer.writeStartElement(element);
    for (quint32 checksum : checksums) {
        writer.writeEmptyElement(FILE_ELEMENT);
        writer.writeAttribute(ID, signedText(checksum));
    }
    writer.writeEndElement();
}

bool keyLess(QString const& name, quint32 mode, PolicyTagRange const& record)
{
    if (name != record.msName)
        return name < record.msName;
    return mode < record.muiMode;
}

bool recordLess(PolicyTagRange const& record, QString const& name, quint32 mode)
{
    if (record.msName != name)
        return record.msName < name;
    return record.muiMode < mode;
}

} // namespace

FilterTags::FilterTags(quint32 compileTime, Compiler* compiler)
    : mpoCompiler(compiler), muiCompileTime(compileTime), muiNextTag(1), muiMaxReplayId(0)
{
}

FilterTags::~FilterTags() = default;

void FilterTags::error(QString const& text) const
{
    if (mpoCompiler != nullptr)
        mpoCompiler->error(text);
}

void FilterTags::warning(QString const& text) const
{
    if (mpoCompiler != nullptr)
        mpoCompiler->warning(text);
}

// ---------------------------------------------------------------- loading

bool FilterTags::initTags(QString const& path)
{
    msFileName = path;
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        error(QStringLiteral("Error 10069: Previously implemented tags file '") + path + QStringLiteral("' not found"));
        return false;
    }
    QXmlStreamReader reader(&file);
    while (!reader.atEnd() && !reader.isStartElement())
        reader.readNext();
    bool result = true;
    if (!reader.isStartElement() || reader.name() != ROOT || reader.attributes().value(QStringLiteral("version")) != VERSION) {
        // A file without any element is no table of ours either: said so,
        // rather than leaving a compile that writes nothing without a word.
        error(QStringLiteral("Error 10067: Previously implemented tags file '") + path +
              QStringLiteral("' is an unknown/unsupported version.") + QStringLiteral("Issuing new rule tags"));
        result = false;
    } else {
        while (!reader.atEnd()) {
            reader.readNext();
            if (!reader.isStartElement())
                continue;
            QXmlStreamAttributes const attributes = reader.attributes();
            if (reader.name() == POLICY) {
                auto record = std::make_unique<PolicyTagRange>();
                record->muiFileCrc = signedAttribute(attributes, QStringLiteral("file"));
                record->msName = attributes.value(QStringLiteral("name")).toString();
                record->msFileName = attributes.value(QStringLiteral("filename")).toString();
                record->muiMode = unsignedAttribute(attributes, QStringLiteral("mode"));
                record->muiAllocated = unsignedAttribute(attributes, QStringLiteral("allocated"));
                bool usable = true;
                while (reader.readNextStartElement()) {
                    if (reader.name() == QStringLiteral("tags")) {
                        QXmlStreamAttributes const range = reader.attributes();
                        record->muiFirst = unsignedAttribute(range, QStringLiteral("first"));
                        record->muiCount = unsignedAttribute(range, QStringLiteral("count"));
                        quint64 const end = static_cast<quint64>(record->muiFirst) + record->muiCount;
                        if (end > LARGEST_TAG + 1) {
                            QTRACE(eTraceApplication, TraceAlways,
                                   << "Tag range of" << record->msName << "beyond the largest tag, not loaded");
                            usable = false;
                        } else if (end > muiNextTag) {
                            muiNextTag = static_cast<quint32>(end);
                        }
                        reader.skipCurrentElement();
                    } else if (reader.name() == QStringLiteral("classifications")) {
                        readChecksums(reader, record->mtClassificationCrcs);
                    } else if (reader.name() == QStringLiteral("operations")) {
                        readChecksums(reader, record->mtOperationCrcs);
                    } else {
                        reader.skipCurrentElement();
                    }
                }
                if (usable)
                    mtTags.push_back(std::move(record));
            } else if (reader.name() == QStringLiteral("replay")) {
                muiMaxReplayId = unsignedAttribute(attributes, QStringLiteral("maxid"));
            } else if (reader.name() == QStringLiteral("compiled")) {
                // The compile time names the rule set: a set compiled in the
                // second of the one before it, or under a clock set back,
                // takes the next second, so that no two sets share a name and
                // a newer set never looks older to the nodes.
                quint32 const previous = unsignedAttribute(attributes, QStringLiteral("time"));
                if (previous >= muiCompileTime && previous < std::numeric_limits<quint32>::max())
                    muiCompileTime = previous + 1;
            }
        }
        if (reader.hasError())
            QTRACE(eTraceApplication, TraceAlways,
                   << "Tags file" << path << "ends in a fault at line" << reader.lineNumber() << ":"
                   << reader.errorString());
    }
    std::stable_sort(mtTags.begin(), mtTags.end(), [](auto const& one, auto const& other) {
        return recordLess(*one, other->msName, other->muiMode);
    });
    QTRACE(eTraceApplication, TraceTesting,
           << "Loaded" << recordCount() << "tag ranges from" << path << "next tag" << muiNextTag << "max replay id"
           << muiMaxReplayId);
    return result;
}

quint32 FilterTags::highestReplayId(QString const& rulesFolder)
{
    quint32 highest = 0;
    if (rulesFolder.isEmpty())
        return highest;
    QDir const folder(rulesFolder);
    for (QString const& node : folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        Quarn::Config rules;
        if (!NodeProfile::loadExisting(rules, folder.filePath(node) + QStringLiteral("/replayrules.cfg")))
            continue;
        for (Quarn::XmlListIterator it = rules.first(QStringLiteral("ReplayStream")); !it.isNull();
             it.next(QStringLiteral("ReplayStream"))) {
            Quarn::XmlList stream;
            unsigned id = 0;
            if (it.type() == Quarn::XmlList::eTypeList && rules.get(stream, it) &&
                stream.get(id, QStringLiteral("ReplayId")) && id > highest)
                highest = id;
            if (it.isLast())
                break;
        }
    }
    return highest;
}

// ---------------------------------------------------------------- issuing

FilterTags::Records::const_iterator FilterTags::upperBound(QString const& name, quint32 mode) const
{
    return std::upper_bound(mtTags.begin(), mtTags.end(), 0,
                            [&](int, auto const& record) { return keyLess(name, mode, *record); });
}

FilterTags::Records::const_iterator FilterTags::lowerBound(QString const& name, quint32 mode) const
{
    return std::lower_bound(mtTags.begin(), mtTags.end(), 0,
                            [&](auto const& record, int) { return recordLess(*record, name, mode); });
}

int FilterTags::findOldPolicyTags(Policy const& policy) const
{
    QString const name = policy.name();
    quint32 const mode = static_cast<quint32>(policy.commsMode());
    auto const end = upperBound(name, mode);
    for (auto it = lowerBound(name, mode); it != end; ++it) {
        if ((*it)->mtClassificationCrcs == policy.classificationCrcs())
            return static_cast<int>(it - mtTags.begin());
    }
    return recordCount();
}

bool FilterTags::issueTags(QList<Policy*> const& policies)
{
    for (Policy* policy : policies)
        issuePolicyTags(*policy);
    return true;
}

bool FilterTags::issuePolicyTags(Policy& policy)
{
    int const found = findOldPolicyTags(policy);
    PolicyTagRange* record = nullptr;
    bool const reused = found < recordCount();
    if (reused) {
        record = mtTags.at(static_cast<std::size_t>(found)).get();
    } else {
        auto added = std::make_unique<PolicyTagRange>();
        added->msName = policy.name();
        added->msFileName = policy.path();
        added->muiMode = static_cast<quint32>(policy.commsMode());
        added->muiFirst = muiNextTag;
        added->muiFileCrc = policy.crc();
        added->mtClassificationCrcs = policy.classificationCrcs();
        added->mtOperationCrcs = policy.operationCrcs();
        record = added.get();
        auto const position = upperBound(added->msName, added->muiMode);
        mtTags.insert(mtTags.begin() + (position - mtTags.cbegin()), std::move(added));
    }
    record->muiAllocated = muiCompileTime;
    quint32 const issued = static_cast<quint32>(policy.allocateTags(static_cast<int>(record->muiFirst), !reused));
    if (!reused) {
        record->muiCount = issued;
        muiNextTag = record->muiFirst + issued;
        QTRACE(eTraceApplication, TraceTesting,
               << "Policy" << record->msName << "new tags" << record->muiFirst << "count" << issued);
        return true;
    }
    record->msFileName = policy.path();
    if (issued <= record->muiCount) {
        QTRACE(eTraceApplication, TraceTesting,
               << "Policy" << record->msName << "keeps tags" << record->muiFirst << "count" << record->muiCount);
        return true;
    }
    warning(QStringLiteral("Warning 10131: Policy '") + record->msName +
            QStringLiteral("' assigned new rule tags due to unexpected profile changes"));
    record->muiFirst = muiNextTag;
    record->muiCount = static_cast<quint32>(policy.allocateTags(static_cast<int>(record->muiFirst), true));
    muiNextTag += record->muiCount;
    QTRACE(eTraceApplication, TraceTesting,
           << "Policy" << record->msName << "moved to tags" << record->muiFirst << "count" << record->muiCount);
    return true;
}

// ----------------------------------------------------------------- saving

bool FilterTags::saveTags(QString const& path)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        error(QStringLiteral("Error 10068: Failed to write  filter tags file '") + path + QStringLiteral("': ") +
              file.errorString());
        return false;
    }
    QXmlStreamWriter writer(&file);
    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(4);
    writer.writeStartDocument();
    writer.writeDTD(QStringLiteral("<!DOCTYPE qftag>"));
    writer.writeStartElement(ROOT);
    writer.writeAttribute(QStringLiteral("version"), VERSION);
    writer.writeEmptyElement(QStringLiteral("compiled"));
    writer.writeAttribute(QStringLiteral("time"), QString::number(muiCompileTime));
    writer.writeEmptyElement(QStringLiteral("replay"));
    writer.writeAttribute(QStringLiteral("maxid"), QString::number(muiMaxReplayId));
    for (auto const& record : mtTags) {
        if (!QFileInfo::exists(record->msFileName)) {
            QTRACE(eTraceApplication, TraceTesting, << "Policy file of" << record->msName << "gone, tags dropped");
            continue;
        }
        writer.writeStartElement(POLICY);
        writer.writeAttribute(QStringLiteral("name"), record->msName);
        writer.writeAttribute(QStringLiteral("filename"), record->msFileName);
        writer.writeAttribute(QStringLiteral("mode"), QString::number(record->muiMode));
        writer.writeAttribute(QStringLiteral("allocated"), QString::number(record->muiAllocated));
        writer.writeAttribute(QStringLiteral("file"), signedText(record->muiFileCrc));
        writer.writeEmptyElement(QStringLiteral("tags"));
        writer.writeAttribute(QStringLiteral("first"), QString::number(record->muiFirst));
        writer.writeAttribute(QStringLiteral("count"), QString::number(record->muiCount));
        writeChecksums(writer, QStringLiteral("classifications"), record->mtClassificationCrcs);
        writeChecksums(writer, QStringLiteral("operations"), record->mtOperationCrcs);
        writer.writeEndElement();
    }
    writer.writeEndElement();
    writer.writeEndDocument();
    if (writer.hasError() || !file.commit()) {
        error(QStringLiteral("Error 10068: Failed to write  filter tags file '") + path + QStringLiteral("': ") +
              file.errorString());
        return false;
    }
    return true;
}
