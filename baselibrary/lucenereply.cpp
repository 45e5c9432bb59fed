// Replies of the search server and the reader of the reply stream.
#include "baselibrary/lucenecomm.h"

#include "baselibrary/trace.h"
#include "platform/filenames.h"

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

LuceneComm::Response responseOf(QString const& code)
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
        if (code == QLatin1String(entry.code))
            return entry.response;
    }
    return LuceneComm::eResponseInvalid;
}

LuceneComm::Clause clauseOf(QString const& name)
{
    if (name == QLatin1String("Status") || name == QLatin1String("St"))
        return LuceneComm::eClauseStatus;
    if (name == QLatin1String("Hits") || name == QLatin1String("Hi"))
        return LuceneComm::eClauseHits;
    if (name == QLatin1String("Field") || name == QLatin1String("Fd"))
        return LuceneComm::eClauseField;
    if (name == QLatin1String("Seq"))
        return LuceneComm::eClauseSequence;
    return LuceneComm::eClauseUnknown;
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

bool LuceneComm::Reply::hasClause(Clause clause) const
{
    for (ClauseEntry const& entry : mtClauses) {
        if (entry.first == clause)
            return true;
    }
    return false;
}

unsigned int LuceneComm::Reply::clauseValueCount(Clause clause) const
{
    for (ClauseEntry const& entry : mtClauses) {
        if (entry.first == clause)
            return static_cast<unsigned int>(entry.second.size());
    }
    return 0;
}

QString LuceneComm::Reply::clauseValue(Clause clause, unsigned int index) const
{
    for (ClauseEntry const& entry : mtClauses) {
        if (entry.first == clause)
            return index < static_cast<unsigned int>(entry.second.size()) ? entry.second[index] : QString();
    }
    return QString();
}

QString LuceneComm::Reply::field(bool* found, QString const& name) const
{
    for (ClauseEntry const& entry : mtClauses) {
        if (entry.first == eClauseField && !entry.second.isEmpty() && entry.second[0] == name)
            return entry.second.size() > 1 ? entry.second[1] : QString();
    }
    if (found != nullptr)
        *found = false;
    return QString();
}

bool LuceneComm::Reply::isField(qsizetype index) const
{
    return mtClauses[index].first == eClauseField && mtClauses[index].second.size() >= 2;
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
    return miCursor < mtClauses.size() ? mtClauses[miCursor].first : eClauseUnknown;
}

unsigned int LuceneComm::Reply::clauseValueCount() const
{
    return miCursor < mtClauses.size() ? static_cast<unsigned int>(mtClauses[miCursor].second.size()) : 0;
}

QString LuceneComm::Reply::clauseValue(unsigned int index) const
{
    if (miCursor >= mtClauses.size())
        return QString();
    QStringList const& values = mtClauses[miCursor].second;
    return index < static_cast<unsigned int>(values.size()) ? values[index] : QString();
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

void LuceneComm::ReplyReader::startClause(QString const& name)
{
    meClause = clauseOf(name);
    muiClauseValues = 0;
    if (meClause == eClauseUnknown)
        QTRACE(eTraceLucene, TraceDebug, << "Unknown clause" << name);
    else if (meClause != eClauseSequence)
        moReply.mtClauses.append(Reply::ClauseEntry(meClause, QStringList()));
}

void LuceneComm::ReplyReader::takeValue(char const* data, unsigned int end)
{
    if (meClause == eClauseUnknown)
        return;
    QString value = QString::fromUtf8(data + muiTokenStart, static_cast<qsizetype>(end - muiTokenStart));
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
    if (!moReply.mtClauses.isEmpty())
        moReply.mtClauses.last().second.append(value);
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
                QString const code =
                    QString::fromUtf8(data + muiTokenStart, static_cast<qsizetype>(i - muiTokenStart)).trimmed();
                moReply = Reply(responseOf(code));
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
                startClause(QString::fromUtf8(data + muiTokenStart, static_cast<qsizetype>(i - muiTokenStart)));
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
                queue.append(moReply);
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
