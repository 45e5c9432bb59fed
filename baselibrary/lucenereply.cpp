// Replies of the search server and the reader of the reply stream.
#include "baselibrary/lucenecomm.h"

#include "baselibrary/trace.h"
#include "platform/filenames.h"

#include <QByteArrayView>
#include <QStringDecoder>

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The bytes [begin, end) without the white space around them.
QByteArrayView trimmedBytes(char const* begin, char const* end)
{
    while (begin < end && isWhite(*begin))
        ++begin;
    while (end > begin && isWhite(end[-1]))
        --end;
    return QByteArrayView(begin, end - begin);
}

template <qsizetype N>
bool is(QByteArrayView bytes, char const (&text)[N])
{
    return bytes.size() == N - 1 && std::memcmp(bytes.data(), text, N - 1) == 0;
}

LuceneComm::Response responseOf(QByteArrayView code)
{
    if (is(code, "SM"))
        return LuceneComm::eResponseSearchMatch;
    struct Entry {
        char code[4];
        LuceneComm::Response response;
    };
    static Entry const table[] = {
        {"IO", LuceneComm::eResponseIndexOpen},       {"IC", LuceneComm::eResponseIndexClose},
        {"IZ", LuceneComm::eResponseIndexOptimise},   {"IA", LuceneComm::eResponseIndexAdd},
        {"IS", LuceneComm::eResponseIndexSearch},     {"ID", LuceneComm::eResponseIndexDelete},
        {"IDQ", LuceneComm::eResponseIndexDeleteQuery}, {"CM", LuceneComm::eResponseIndexCommit},
        {"SR", LuceneComm::eResponseSearchResults},   {"NP", LuceneComm::eResponseIndexNoop},
        {"TL", LuceneComm::eResponseIndexTraceLevel},
    };
    for (Entry const& entry : table) {
        if (code == QByteArrayView(entry.code, qsizetype(std::strlen(entry.code))))
            return entry.response;
    }
    return LuceneComm::eResponseInvalid;
}

LuceneComm::Clause clauseOf(QByteArrayView name)
{
    if (is(name, "Fd") || is(name, "Field"))
        return LuceneComm::eClauseField;
    if (is(name, "Seq"))
        return LuceneComm::eClauseSequence;
    if (is(name, "St") || is(name, "Status"))
        return LuceneComm::eClauseStatus;
    if (is(name, "Hi") || is(name, "Hits"))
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

// The first of [from, size) that is byte; size if none is.
unsigned int byteFrom(char const* data, unsigned int from, unsigned int size, char byte)
{
    while (from < size && data[from] != byte)
        ++from;
    return from;
}

// The first of [from, size) that is a quote or a backslash; size if none is.
unsigned int quoteOrBackslash(char const* data, unsigned int from, unsigned int size)
{
#if defined(__SSE2__)
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const backslash = _mm_set1_epi8('\\');
    for (; size - from >= 16; from += 16) {
        __m128i const bytes = _mm_loadu_si128(reinterpret_cast<__m128i const*>(data + from));
        int const found =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
        if (found != 0)
            return from + static_cast<unsigned int>(__builtin_ctz(static_cast<unsigned int>(found)));
    }
#endif
    while (from < size && data[from] != '"' && data[from] != '\\')
        ++from;
    return from;
}

// Decodes UTF-8 from in[at, size) on to out[at...), as decodeUtf8 reads
// it, when it holds only the common valid sequences: no noncharacter. The
// units written up to at and after it, or -1 for anything else.
qsizetype decodeCommonUtf8(char16_t* out, unsigned char const* in, qsizetype at, qsizetype size)
{
    auto continues = [&](qsizetype i) { return i < size && (in[i] & 0xC0u) == 0x80u; };
    qsizetype written = at;
    while (at < size) {
        unsigned char const lead = in[at];
        char32_t point = 0;
        if (lead < 0x80u) {
            point = lead;
            at += 1;
        } else if (lead >= 0xC2u && lead <= 0xDFu && continues(at + 1)) {
            point = (char32_t(lead & 0x1Fu) << 6) | (in[at + 1] & 0x3Fu);
            at += 2;
        } else if (lead >= 0xE0u && lead <= 0xEFu && continues(at + 1) && continues(at + 2)) {
            point = (char32_t(lead & 0x0Fu) << 12) | (char32_t(in[at + 1] & 0x3Fu) << 6) | (in[at + 2] & 0x3Fu);
            if (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))
                return -1;
            at += 3;
        } else if (lead >= 0xF0u && lead <= 0xF4u && continues(at + 1) && continues(at + 2) && continues(at + 3)) {
            point = (char32_t(lead & 0x07u) << 18) | (char32_t(in[at + 1] & 0x3Fu) << 12) |
                    (char32_t(in[at + 2] & 0x3Fu) << 6) | (in[at + 3] & 0x3Fu);
            if (point < 0x10000 || point > 0x10FFFF)
                return -1;
            at += 4;
        } else {
            return -1;
        }
        if ((point >= 0xFDD0 && point <= 0xFDEF) || (point & 0xFFFEu) == 0xFFFEu)
            return -1;
        if (point >= 0x10000) {
            out[written++] = QChar::highSurrogate(point);
            out[written++] = QChar::lowSurrogate(point);
        } else {
            out[written++] = static_cast<char16_t>(point);
        }
    }
    return written;
}

// Decodes the bytes to out as QString::fromUtf8 reads them, except that a
// byte order mark at the start is a character of the value (a file's name
// may begin with U+FEFF), out having room for one unit more than there are
// bytes; the units written. wide tells whether the bytes were more than
// ASCII.
qsizetype decodeUtf8(char16_t* out, QByteArrayView bytes, bool& wide)
{
    unsigned char const* const in = reinterpret_cast<unsigned char const*>(bytes.data());
    qsizetype const size = bytes.size();
    qsizetype i = 0;
#if defined(__SSE2__)
    // ASCII sixteen, eight and four bytes at a time, then byte by byte.
    __m128i const zero = _mm_setzero_si128();
    for (; size - i >= 16; i += 16) {
        __m128i const chunk = _mm_loadu_si128(reinterpret_cast<__m128i const*>(in + i));
        if (_mm_movemask_epi8(chunk) != 0)
            break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(chunk, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(chunk, zero));
    }
    if (size - i >= 8) {
        __m128i const chunk = _mm_loadl_epi64(reinterpret_cast<__m128i const*>(in + i));
        if (_mm_movemask_epi8(chunk) == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(chunk, zero));
            i += 8;
        }
    }
    if (size - i >= 4) {
        int word = 0;
        std::memcpy(&word, in + i, 4);
        __m128i const chunk = _mm_cvtsi32_si128(word);
        if (_mm_movemask_epi8(chunk) == 0) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(chunk, zero));
            i += 4;
        }
    }
#endif
    for (; i < size && in[i] < 0x80u; ++i)
        out[i] = in[i];
    wide = i < size;
    if (!wide)
        return size;
    qsizetype const written = decodeCommonUtf8(out, in, i, size);
    if (written >= 0)
        return written;
    // Stateless, the decoder reads every text as fromUtf8 does, but for a
    // leading byte order mark, which it keeps; it needs the unit more.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    Q_ASSERT(decoder.requiredSpace(size) <= size + 1);
    QChar* const begin = reinterpret_cast<QChar*>(out);
    return decoder.appendToBuffer(begin, bytes) - begin;
}

// Drops the white space around the text, as QString::trimmed does; its new length.
qsizetype trim(char16_t* text, qsizetype length)
{
    QStringView const value = QStringView(text, length).trimmed();
    std::copy(value.utf16(), value.utf16() + value.size(), text);
    return value.size();
}

// Takes the escapes out of the text: a backslash before a backslash or a
// quote stands for the character after it. Its new length.
qsizetype unescape(char16_t* text, qsizetype length)
{
    qsizetype out = 0;
    for (qsizetype i = 0; i < length; ++i) {
        if (text[i] == u'\\' && i + 1 < length && (text[i + 1] == u'\\' || text[i + 1] == u'"'))
            ++i;
        text[out++] = text[i];
    }
    return out;
}

// Decodes a value's bytes to out by the reader's rules, out having room for
// one unit more than there are bytes: unquoted values are trimmed, escapes
// taken out of quoted ones, and file names' bytes that are not UTF-8 come in
// the names' text form, which is turned back; a value taken as it came is
// decoded alone. Its length.
qsizetype decodeValue(char16_t* out, QByteArrayView bytes, bool quoted, bool escaped, bool asItCame)
{
    bool wide = false;
    qsizetype length = decodeUtf8(out, bytes, wide);
    if (asItCame)
        return length;
    if (!quoted)
        length = trim(out, length);
    else if (escaped)
        length = unescape(out, length);
    if (wide && Platform::textFormHoldsBytes(QStringView(out, length))) {
        QString const names = Platform::textFormToFileNames(QStringView(out, length));
        // The text form of a name is never shorter than the name.
        Q_ASSERT(names.size() <= length);
        length = std::min(length, names.size());
        std::copy(names.utf16(), names.utf16() + length, out);
    }
    return length;
}

// The number a sequence clause's value gives: the plain digits every server
// reply carries, or else the value read as text; 0 when it is no number.
unsigned long long sequenceValue(QByteArrayView bytes, bool quoted, bool escaped)
{
    unsigned long long sequence = 0;
    if (!escaped && sequenceOf(bytes, sequence))
        return sequence;
    QVarLengthArray<char16_t, 64> text(bytes.size() + 1);
    qsizetype const length = decodeValue(text.data(), bytes, quoted, escaped, false);
    bool ok = false;
    sequence = QStringView(text.constData(), length).toULongLong(&ok);
    return ok ? sequence : 0;
}

// The characters [begin, begin + size) of text as a string sharing its storage.
QString sharedPart(QString const& text, qsizetype begin, qsizetype size)
{
    QString::DataPointer part = text.data_ptr();
    part.ptr += begin;
    part.size = size;
    return QString(std::move(part));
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

QStringView LuceneComm::Reply::valueText(qsizetype value) const
{
    qsizetype const begin = value == 0 ? 0 : qsizetype(mtValueEnds[value - 1]) + 1;
    return QStringView(msText.constData() + begin, qsizetype(mtValueEnds[value]) - begin);
}

QString LuceneComm::Reply::valueOf(ClauseEntry const& entry, qsizetype index) const
{
    if (index < 0 || index >= qsizetype(entry.count))
        return QString();
    QStringView const value = valueText(qsizetype(entry.first) + index);
    return sharedPart(msText, value.data() - msText.constData(), value.size());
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
        if (entry.type == eClauseField && entry.count > 0 && valueText(entry.first) == name)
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
    muiReplyStart = 0;
    meClause = eClauseUnknown;
    moReply = Reply();
    mtValues.clear();
}

void LuceneComm::ReplyReader::startClause(QByteArrayView name)
{
    meClause = clauseOf(name);
    if (meClause == eClauseUnknown) {
        QTRACE(eTraceLucene, TraceDebug, << "Unknown clause" << QString::fromUtf8(name.data(), name.size()));
    } else if (meClause != eClauseSequence) {
        moReply.mtClauses.append(Reply::ClauseEntry{meClause, static_cast<quint32>(mtValues.size()), 0});
    }
}

void LuceneComm::ReplyReader::takeValue(char const* data, unsigned int begin, unsigned int end, bool quoted,
                                        bool escaped)
{
    if (meClause == eClauseSequence) {
        moReply.mulSequence =
            sequenceValue(QByteArrayView(data + begin, static_cast<qsizetype>(end - begin)), quoted, escaped);
    } else if (meClause != eClauseUnknown) {
        mtValues.append(ValueBytes{begin - muiReplyStart, end - muiReplyStart, quoted, escaped});
        ++moReply.mtClauses.last().count;
    }
}

void LuceneComm::ReplyReader::finishReply(char const* reply, QList<Reply>& queue)
{
    if (!mtValues.isEmpty()) {
        // Each value has room for its bytes and the NUL after it.
        qsizetype room = 0;
        for (ValueBytes const& value : mtValues)
            room += static_cast<qsizetype>(value.end - value.begin) + 1;
        QString text(room, Qt::Uninitialized);
        char16_t* const units = reinterpret_cast<char16_t*>(text.data());
        qsizetype at = 0;
        for (Reply::ClauseEntry const& clause : moReply.mtClauses) {
            for (quint32 k = 0; k < clause.count; ++k) {
                ValueBytes const& value = mtValues[clause.first + k];
                QByteArrayView const bytes(reply + value.begin, static_cast<qsizetype>(value.end - value.begin));
                // A field's name is taken as it came when it is quoted without escapes.
                bool const asItCame = clause.type == eClauseField && k == 0 && value.quoted && !value.escaped;
                qsizetype const length = decodeValue(units + at, bytes, value.quoted, value.escaped, asItCame);
                if (clause.type == eClauseStatus && k == 0) {
                    QStringView const status(units + at, length);
                    if (status.startsWith(u'T')) {
                        moReply.meStatus = eStatusSuccess;
                        if (moReply.meResponse == eResponseIndexSearch ||
                            moReply.meResponse == eResponseSearchResults) {
                            bool ok = false;
                            unsigned int const matches = status.mid(1).toUInt(&ok);
                            moReply.muiMatches = ok ? matches : 0;
                        }
                    } else if (status.size() >= 2 && status[1] == u'M') {
                        moReply.meStatus = eStatusM;
                    }
                }
                at += length;
                moReply.mtValueEnds.append(static_cast<quint32>(at));
                units[at++] = u'\0';
            }
        }
        text.resize(at);
        moReply.msText = std::move(text);
    }
    queue.append(std::move(moReply));
    moReply = Reply();
    mtValues.clear();
}

unsigned int LuceneComm::ReplyReader::scan(char const* data, unsigned int size, QList<Reply>& queue)
{
    // The state stays in locals while the bytes are read.
    unsigned int state = muiState;
    bool quoted = mbQuoted;
    bool pending = mbPending;
    bool escaped = mbEscaped;
    unsigned int tokenStart = muiTokenStart;
    unsigned int consumed = 0;
    unsigned int i = muiPosition;
    for (; i < size; ++i) {
        char const c = data[i];
        switch (state) {
        case eBeforeReply:
            if (isWhite(c)) {
                consumed = i + 1;
            } else {
                tokenStart = i;
                muiReplyStart = i;
                state = eInCode;
            }
            break;
        case eInCode:
            if (c == '(') {
                moReply.meResponse = responseOf(trimmedBytes(data + tokenStart, data + i));
                state = eBeforeClause;
            }
            break;
        case eBeforeClause:
            if (isWhite(c))
                break;
            if (c == ')') {
                state = eAfterClauseList;
            } else {
                tokenStart = i;
                state = eInClauseName;
            }
            break;
        case eInClauseName: {
            unsigned int const open = byteFrom(data, i, size, '(');
            if (open < size) {
                startClause(QByteArrayView(data + tokenStart, static_cast<qsizetype>(open - tokenStart)));
                state = eBeforeValue;
            }
            i = open < size ? open : size - 1;
            break;
        }
        case eBeforeValue:
            if (isWhite(c))
                break;
            if (c == '"') {
                quoted = true;
                pending = false;
                escaped = false;
                tokenStart = i + 1;
                state = eInValue;
                // Most values hold no escape: such a value is read to its
                // closing quote at once.
                unsigned int const stop = quoteOrBackslash(data, i + 1, size);
                if (stop < size && data[stop] == '"') {
                    takeValue(data, tokenStart, stop, true, false);
                    state = eAfterQuotedValue;
                    i = stop;
                } else {
                    i = stop - 1;
                }
            } else if (c == ')') {
                state = eAfterClause;
            } else {
                quoted = false;
                tokenStart = i;
                state = eInValue;
            }
            break;
        case eInValue:
            if (quoted) {
                if (c == '\\') {
                    if (pending) {
                        escaped = true;
                        pending = false;
                    } else {
                        pending = true;
                    }
                } else if (c == '"') {
                    if (pending) {
                        escaped = true;
                        pending = false;
                    } else {
                        takeValue(data, tokenStart, i, quoted, escaped);
                        state = eAfterQuotedValue;
                    }
                } else {
                    // The run of plain characters up to the next quote or
                    // backslash is passed over at once.
                    pending = false;
                    i = quoteOrBackslash(data, i + 1, size) - 1;
                }
            } else if (c == ',') {
                takeValue(data, tokenStart, i, quoted, escaped);
                state = eBeforeValue;
            } else if (c == ')') {
                takeValue(data, tokenStart, i, quoted, escaped);
                state = eAfterClause;
            }
            break;
        case eAfterClauseList:
            if (c == ';') {
                finishReply(data + muiReplyStart, queue);
                consumed = i + 1;
                state = eBeforeReply;
            }
            break;
        case eAfterClause:
            if (c == ')')
                state = eAfterClauseList;
            else if (c == ',')
                state = eBeforeClause;
            break;
        case eAfterQuotedValue:
            if (c == ')')
                state = eAfterClause;
            else if (c == ',')
                state = eBeforeValue;
            break;
        default:
            state = eBeforeReply;
            break;
        }
    }
    muiState = state;
    mbQuoted = quoted;
    mbPending = pending;
    mbEscaped = escaped;
    // Positions are kept relative to the first byte the caller keeps.
    muiPosition = i - consumed;
    muiTokenStart = tokenStart >= consumed ? tokenStart - consumed : 0;
    muiReplyStart = muiReplyStart >= consumed ? muiReplyStart - consumed : 0;
    return consumed;
}

} // namespace Quarn
