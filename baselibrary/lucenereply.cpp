// Replies of the search server and the reader of the reply stream.
#include "baselibrary/lucenecomm.h"

#include "baselibrary/trace.h"
#include "platform/filenames.h"

#include <QByteArrayView>

#include <utility>

namespace Quarn {

namespace {

enum ReaderStateE {
    eBeforeReply = 0,
    eInCode = 1,
    eBeforeClause = 2,
    eInClauseName = 3,
    eBeforeValue = 4,
    eInValue = 5,
    eAfterClauseList = 6,
    eAfterClause = 7,
    eAfterQuotedValue = 8
};

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Clauses a search match is given room for at its start: its fields.
qsizetype const REPLY_CLAUSES = 8;

// The bytes [begin, end) without the white space around them.
QByteArrayView trimmedBytes(char const* begin, char const* end)
{
    while (begin < end && isWhite(*begin))
        ++begin;
    while (end > begin && isWhite(end[-1]))
        --end;
    return QByteArrayView(begin, end - begin);
}

LuceneComm::Response responseOf(QByteArrayView code)
{
    struct Entry {
        char const* code;
        LuceneComm::Response response;
    };
    static Entry const table[] = {
        {"IO", LuceneComm::eResponseIndexOpen},       {"IC", LuceneComm::eResponseIndexClose},
        {"IZ", LuceneComm::eResponseIndexOptimise},   {"IA", LuceneComm::eResponseIndexAdd},
        {"IS", LuceneComm::eResponseIndexSearch},     {"ID", LuceneComm::eResponseIndexDelete},
        {"SM", LuceneComm::eResponseSearchMatch},     {"IDQ", LuceneComm::eResponseIndexDeleteQuery},
        {"CM", LuceneComm::eResponseIndexCommit},     {"SR", LuceneComm::eResponseSearchResults},
        {"NP", LuceneComm::eResponseIndexNoop},       {"TL", LuceneComm::eResponseIndexTraceLevel},
    };
    for (Entry const& entry : table) {
        if (code == QByteArrayView(entry.code))
            return entry.response;
    }
    return LuceneComm::eResponseInvalid;
}

LuceneComm::Clause clauseOf(QByteArrayView name)
{
    if (name == QByteArrayView("Fd") || name == QByteArrayView("Field"))
        return LuceneComm::eClauseField;
    if (name == QByteArrayView("Seq"))
        return LuceneComm::eClauseSequence;
    if (name == QByteArrayView("St") || name == QByteArrayView("Status"))
        return LuceneComm::eClauseStatus;
    if (name == QByteArrayView("Hi") || name == QByteArrayView("Hits"))
        return LuceneComm::eClauseHits;
    return LuceneComm::eClauseUnknown;
}

// An unsigned decimal number of 64 bits written as digits alone (white
// space around them allowed); false for anything else.
bool sequenceOf(QByteArrayView text, unsigned long long& value)
{
    text = trimmedBytes(text.data(), text.data() + text.size());
    if (text.isEmpty())
        return false;
    unsigned long long number = 0;
    for (char const c : text) {
        if (c < '0' || c > '9')
            return false;
        unsigned const digit = static_cast<unsigned>(c - '0');
        if (number > (~0ull - digit) / 10)
            return false;
        number = number * 10 + digit;
    }
    value = number;
    return true;
}

QString unescape(QString const& value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        QChar const c = value[i];
        if (c == u'\\' && i + 1 < value.size() && (value[i + 1] == u'\\' || value[i + 1] == u'"')) {
            out += value[i + 1];
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------- Reply

LuceneComm::Reply::Reply() : Reply(eResponseInvalid) {}

LuceneComm::Reply::Reply(Response response)
    : meResponse(response), mulSequence(0), muiMatches(0), meStatus(eStatusUnset), miCursor(0)
{
}

QString LuceneComm::Reply::responseName() const
{
    static char const* const names[] = {"Invalid",     "IndexOpen",   "IndexClose",  "IndexOptimse",
                                        "IndexAdd",    "IndexSearch", "IndexDelete", "SearchMatch",
                                        "IndexDeleteQuery", "IndexCommit", "SearchResults", "IndexNoop",
                                        "IndexTraceLevel"};
    unsigned const index = static_cast<unsigned>(meResponse);
    if (index >= sizeof(names) / sizeof(names[0]))
        return QString();
    return QLatin1String(names[index]);
}

QString LuceneComm::Reply::clauseName(Clause clause) const
{
    static char const* const names[] = {"Unknown", "Status", "Hits", "Field", "Sequence"};
    unsigned const index = static_cast<unsigned>(clause);
    if (index >= sizeof(names) / sizeof(names[0]))
        return QString();
    return QLatin1String(names[index]);
}

QString LuceneComm::Reply::valueOf(ClauseEntry const& entry, qsizetype index) const
{
    return index >= 0 && index < entry.count ? mtValues[entry.first + index] : QString();
}

bool LuceneComm::Reply::hasClause(Clause clause) const
{
    for (ClauseEntry const& entry : mtClauses) {
        if (entry.type == clause)
            return true;
    }
    return false;
}

unsigned int LuceneComm::Reply::clauseValueCount(Clause clause) const
{
    for (ClauseEntry const& entry : mtClauses) {
        if (entry.type == clause)
            return static_cast<unsigned int>(entry.count);
    }
    return 0;
}

QString LuceneComm::Reply::clauseValue(Clause clause, unsigned int index) const
{
    for (ClauseEntry const& entry : mtClauses) {
        if (entry.type == clause)
            return valueOf(entry, static_cast<qsizetype>(index));
    }
    return QString();
}

QString LuceneComm::Reply::field(bool* found, QString const& name) const
{
    for (ClauseEntry const& entry : mtClauses) {
        if (entry.type == eClauseField && entry.count > 0 && mtValues[entry.first] == name)
            return valueOf(entry, 1);
    }
    if (found != nullptr)
        *found = false;
    return QString();
}

bool LuceneComm::Reply::isField(qsizetype index) const
{
    return mtClauses[index].type == eClauseField && mtClauses[index].count >= 2;
}

unsigned int LuceneComm::Reply::fieldCount() const
{
    unsigned int count = 0;
    for (qsizetype i = 0; i < mtClauses.size(); ++i) {
        if (isField(i))
            ++count;
    }
    return count;
}

bool LuceneComm::Reply::firstClause() const
{
    miCursor = 0;
    return miCursor < mtClauses.size();
}

bool LuceneComm::Reply::nextClause() const
{
    if (miCursor < mtClauses.size())
        ++miCursor;
    return miCursor < mtClauses.size();
}

bool LuceneComm::Reply::firstField() const
{
    miCursor = 0;
    while (miCursor < mtClauses.size() && !isField(miCursor))
        ++miCursor;
    return miCursor < mtClauses.size();
}

bool LuceneComm::Reply::nextField() const
{
    if (miCursor < mtClauses.size())
        ++miCursor;
    while (miCursor < mtClauses.size() && !isField(miCursor))
        ++miCursor;
    return miCursor < mtClauses.size();
}

LuceneComm::Clause LuceneComm::Reply::clauseType() const
{
    return miCursor < mtClauses.size() ? mtClauses[miCursor].type : eClauseUnknown;
}

unsigned int LuceneComm::Reply::clauseValueCount() const
{
    return miCursor < mtClauses.size() ? static_cast<unsigned int>(mtClauses[miCursor].count) : 0;
}

QString LuceneComm::Reply::clauseValue(unsigned int index) const
{
    if (miCursor >= mtClauses.size())
        return QString();
    return valueOf(mtClauses[miCursor], static_cast<qsizetype>(index));
}

// ---------------------------------------------------------------- ReplyReader

LuceneComm::ReplyReader::ReplyReader() { reset(); }

void LuceneComm::ReplyReader::reset()
{
    muiState = eBeforeReply;
    mbQuoted = false;
    mbPending = false;
    mbEscaped = false;
    muiPosition = 0;
    muiTokenStart = 0;
    meClause = eClauseUnknown;
    muiClauseValues = 0;
    moReply = Reply();
}

void LuceneComm::ReplyReader::startClause(QByteArrayView name)
{
    meClause = clauseOf(name);
    muiClauseValues = 0;
    if (meClause == eClauseUnknown) {
        QTRACE(eTraceLucene, TraceDebug, << "Unknown clause" << QString::fromUtf8(name.data(), name.size()));
    } else if (meClause != eClauseSequence) {
        moReply.mtClauses.append(Reply::ClauseEntry{meClause, moReply.mtValues.size(), 0});
    }
}

QString LuceneComm::ReplyReader::fieldName(QByteArrayView bytes)
{
    for (QPair<QByteArray, QString> const& known : mtFieldNames) {
        if (QByteArrayView(known.first) == bytes)
            return known.second;
    }
    QString const name = QString::fromUtf8(bytes.data(), bytes.size());
    if (mtFieldNames.size() < FIELD_NAMES_KEPT)
        mtFieldNames.append({QByteArray(bytes.data(), bytes.size()), name});
    return name;
}

void LuceneComm::ReplyReader::takeValue(char const* data, unsigned int end)
{
    if (meClause == eClauseUnknown)
        return;
    unsigned long long sequence = 0;
    if (meClause == eClauseSequence && !mbEscaped &&
        sequenceOf(QByteArrayView(data + muiTokenStart, static_cast<qsizetype>(end - muiTokenStart)), sequence)) {
        // The plain digits every server reply carries; anything else is read as text below.
        ++muiClauseValues;
        moReply.mulSequence = sequence;
        return;
    }
    QByteArrayView const bytes(data + muiTokenStart, static_cast<qsizetype>(end - muiTokenStart));
    if (meClause == eClauseField && muiClauseValues == 0 && mbQuoted && !mbEscaped) {
        // Field names recur in every match: one text of each is shared.
        ++muiClauseValues;
        moReply.mtValues.append(fieldName(bytes));
        ++moReply.mtClauses.last().count;
        return;
    }
    QString value = QString::fromUtf8(bytes.data(), bytes.size());
    if (!mbQuoted)
        value = value.trimmed();
    else if (mbEscaped)
        value = unescape(value);
    // File names' bytes that are not UTF-8 come in the names' text form.
    value = Platform::textFormToFileNames(value);
    unsigned int const index = muiClauseValues++;
    if (meClause == eClauseSequence) {
        bool ok = false;
        unsigned long long const sequence = value.toULongLong(&ok);
        moReply.mulSequence = ok ? sequence : 0;
        return;
    }
    if (meClause == eClauseStatus && index == 0) {
        if (value.startsWith(u'T')) {
            moReply.meStatus = eStatusSuccess;
            if (moReply.meResponse == eResponseIndexSearch || moReply.meResponse == eResponseSearchResults) {
                bool ok = false;
                unsigned int const matches = value.mid(1).toUInt(&ok);
                moReply.muiMatches = ok ? matches : 0;
            }
        } else if (value.size() >= 2 && value[1] == u'M') {
            moReply.meStatus = eStatusM;
        }
    }
    if (!moReply.mtClauses.isEmpty()) {
        moReply.mtValues.append(value);
        ++moReply.mtClauses.last().count;
    }
}

unsigned int LuceneComm::ReplyReader::scan(char const* data, unsigned int size, QList<Reply>& queue)
{
    unsigned int consumed = 0;
    unsigned int i = muiPosition;
    for (; i < size; ++i) {
        char const c = data[i];
        switch (muiState) {
        case eBeforeReply:
            if (isWhite(c)) {
                consumed = i + 1;
            } else {
                muiTokenStart = i;
                muiState = eInCode;
            }
            break;
        case eInCode:
            if (c == '(') {
                moReply = Reply(responseOf(trimmedBytes(data + muiTokenStart, data + i)));
                if (moReply.meResponse == eResponseSearchMatch) {
                    moReply.mtClauses.reserve(REPLY_CLAUSES);
                    // A field clause holds its name and its value.
                    moReply.mtValues.reserve(2 * REPLY_CLAUSES);
                }
                muiState = eBeforeClause;
            }
            break;
        case eBeforeClause:
            if (isWhite(c))
                break;
            if (c == ')') {
                muiState = eAfterClauseList;
            } else {
                muiTokenStart = i;
                muiState = eInClauseName;
            }
            break;
        case eInClauseName:
            if (c == '(') {
                startClause(QByteArrayView(data + muiTokenStart, static_cast<qsizetype>(i - muiTokenStart)));
                muiState = eBeforeValue;
            }
            break;
        case eBeforeValue:
            if (isWhite(c))
                break;
            if (c == '"') {
                mbQuoted = true;
                mbPending = false;
                mbEscaped = false;
                muiTokenStart = i + 1;
                muiState = eInValue;
            } else if (c == ')') {
                muiState = eAfterClause;
            } else {
                mbQuoted = false;
                muiTokenStart = i;
                muiState = eInValue;
            }
            break;
        case eInValue:
            if (mbQuoted) {
                if (c == '\\') {
                    if (mbPending) {
                        mbEscaped = true;
                        mbPending = false;
                    } else {
                        mbPending = true;
                    }
                } else if (c == '"') {
                    if (mbPending) {
                        mbEscaped = true;
                        mbPending = false;
                    } else {
                        takeValue(data, i);
                        muiState = eAfterQuotedValue;
                    }
                } else {
                    mbPending = false;
                }
            } else if (c == ',') {
                takeValue(data, i);
                muiState = eBeforeValue;
            } else if (c == ')') {
                takeValue(data, i);
                muiState = eAfterClause;
            }
            break;
        case eAfterClauseList:
            if (c == ';') {
                queue.append(std::move(moReply));
                moReply = Reply();
                consumed = i + 1;
                muiState = eBeforeReply;
            }
            break;
        case eAfterClause:
            if (c == ')')
                muiState = eAfterClauseList;
            else if (c == ',')
                muiState = eBeforeClause;
            break;
        case eAfterQuotedValue:
            if (c == ')')
                muiState = eAfterClause;
            else if (c == ',')
                muiState = eBeforeValue;
            break;
        default:
            muiState = eBeforeReply;
            break;
        }
    }
    // Positions are kept relative to the first byte the caller keeps.
    muiPosition = i - consumed;
    muiTokenStart = muiTokenStart >= consumed ? muiTokenStart - consumed : 0;
    return consumed;
}

} // namespace Quarn
