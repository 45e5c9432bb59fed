// Every system-log text of the suite's sources, formatted as the log keeper
// formats it with a sample value for each of its placeholders, leaves no
// placeholder behind: the texts are numbered from 1 without a gap and use
// only the letters a sender can fill.

#include "logkeeper/logcomposer.h"

#include "baselibrary/datasize.h"
#include "baselibrary/formattedtext.h"
#include "baselibrary/log.h"
#include "baselibrary/machinename.h"

#include <QDate>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTime>

#include <gtest/gtest.h>

#include <map>

namespace {

// One text of the sources and where it stands.
struct TextS {
    QString msText;
    QString msWhere;
};

// The string literals of one C++ source, adjacent ones joined as the
// compiler joins them; comments, character literals and raw strings are
// skipped. Escapes stay as written, which keeps every "%".
QList<TextS> literalsOf(QByteArray const& source, QString const& file)
{
    QList<TextS> found;
    char const* const text = source.constData();
    qsizetype const size = source.size();
    qsizetype i = 0;
    int line = 1;
    // The literal being joined, open while only blanks or comments followed it.
    QByteArray current;
    int currentLine = 0;
    bool open = false;
    auto flush = [&] {
        if (open)
            found.append({QString::fromUtf8(current), file + QLatin1Char(':') + QString::number(currentLine)});
        open = false;
        current.clear();
    };
    // Moves past the text up to and with `end`, counting lines.
    auto skipPast = [&](QByteArray const& end) {
        qsizetype const at = source.indexOf(end, i);
        qsizetype const stop = at < 0 ? size : at + end.size();
        for (; i < stop; ++i)
            line += text[i] == '\n' ? 1 : 0;
    };
    while (i < size) {
        char const c = text[i];
        char const next = i + 1 < size ? text[i + 1] : '\0';
        if (c == '\n') {
            ++line;
            ++i;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '/' && next == '/') {
            skipPast("\n");
        } else if (c == '/' && next == '*') {
            i += 2;
            skipPast("*/");
        } else if (c == 'R' && next == '"') {
            flush();
            qsizetype const paren = source.indexOf('(', i + 2);
            if (paren < 0)
                break;
            QByteArray const close = ')' + source.mid(i + 2, paren - i - 2) + '"';
            i = paren;
            skipPast(close);
        } else if (c == '"') {
            if (!open) {
                open = true;
                currentLine = line;
            }
            ++i;
            while (i < size && text[i] != '"' && text[i] != '\n') {
                if (text[i] == '\\' && i + 1 < size) {
                    current += text[i];
                    ++i;
                }
                current += text[i];
                ++i;
            }
            ++i;
        } else if (c == '\'') {
            flush();
            ++i;
            while (i < size && text[i] != '\'' && text[i] != '\n')
                i += text[i] == '\\' ? 2 : 1;
            ++i;
        } else {
            flush();
            ++i;
        }
    }
    flush();
    return found;
}

// A log placeholder, "%<number><letter>"; the letters a sender can fill
// through Quarn::Log.
QRegularExpression const PLACEHOLDER(QStringLiteral("%([1-9][0-9]?)([a-z])"));
QString const LETTERS = QStringLiteral("silbdtmhpc");
// A conversion of the printf family ("%08x", "%-9s", "%6.2f", "%d"): such a
// text is not a log text.
QRegularExpression const KEY(QStringLiteral("^%[1-9][0-9]?[a-z]$"));
QRegularExpression const PRINTF(QStringLiteral("%(?:[-+ #0.]|[1-9][0-9]*\\.|[a-zA-Z])"));

// The log texts of the suite's own sources: every literal that holds a log
// placeholder, outside the tests, benchmarks and fuzz targets; read once.
QList<TextS> const& logTexts()
{
    static QList<TextS> texts;
    if (!texts.isEmpty())
        return texts;
    QString const top = QStringLiteral(QUARN_SOURCE_DIR);
    QSet<QString> const skipped{QStringLiteral("tests"), QStringLiteral("benchmarks"), QStringLiteral("fuzz"),
                                QStringLiteral("build"), QStringLiteral("searchserver"), QStringLiteral(".git")};
    QDirIterator it(top, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QString const path = it.next();
        QStringList const parts = path.mid(top.size() + 1).split(QLatin1Char('/'));
        bool skip = false;
        for (qsizetype i = 0; i + 1 < parts.size(); ++i)
            skip = skip || skipped.contains(parts[i]) || parts[i].startsWith(QLatin1String("build"));
        if (skip)
            continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (TextS const& literal : literalsOf(file.readAll(), parts.join(QLatin1Char('/')))) {
            // A placeholder alone is the key of a value, not a text.
            if (PLACEHOLDER.match(literal.msText).hasMatch() && !PRINTF.match(literal.msText).hasMatch() &&
                !KEY.match(literal.msText).hasMatch())
                texts.append(literal);
        }
    }
    return texts;
}

// The text as the log keeper writes it, each placeholder given a sample of
// its kind; the reason it cannot be, when a placeholder is out of order or
// of no kind a sender fills.
QString formatted(LogComposer& composer, QString const& text, QString& fault)
{
    std::map<int, QChar> places;
    for (QRegularExpressionMatch const& match : PLACEHOLDER.globalMatch(text))
        places[match.captured(1).toInt()] = match.captured(2).at(0);
    int expected = 1;
    for (auto const& [number, letter] : places) {
        if (number != expected++) {
            fault = QStringLiteral("placeholder %") + QString::number(expected - 1) + QStringLiteral(" is missing");
            return QString();
        }
        if (!LETTERS.contains(letter)) {
            fault = QStringLiteral("no value can fill %") + QString::number(number) + letter;
            return QString();
        }
    }
    Quarn::Log log;
    log.initialiseMessage(QStringLiteral("Test"), eLogLevelInformation, Quarn::Log::Attributes()) << text;
    for (auto const& [number, letter] : places) {
        switch (letter.toLatin1()) {
        case 'i': log << 7; break;
        case 'l': log << 7LL; break;
        case 'b': log << true; break;
        case 'd': log << QDate(2027, 1, 2); break;
        case 't': log << QTime(3, 4, 5); break;
        case 'm': log << Quarn::MachineName(QStringLiteral("node@1234")); break;
        case 'h': log << Quarn::Html(QStringLiteral("<b>sample</b>")); break;
        case 'p': log << Quarn::PlainText(QStringLiteral("sample")); break;
        case 'c': log << Quarn::DataSize(2048, eSizePrefixKilo); break;
        default: log << QStringLiteral("sample"); break;
        }
    }
    Quarn::XmlList body = log.entry();
    body.set(QStringLiteral("Source"), QStringLiteral("node@1234"), Quarn::XmlList::eSetModify);
    LogComposer::Record const record = composer.writeLog(
        body, Quarn::MsgAddress(Quarn::MachineName(QStringLiteral("node@1234")), QStringLiteral("HubLogger"), QString()));
    bool ok = true;
    return record.row.value(&ok, QStringLiteral("Log"));
}

TEST(LogTextsTest, SourcesHoldLogTexts)
{
    QList<TextS> const texts = logTexts();
    // Known texts of the node manager, the restore acceptor and the search
    // program are among them: the scan reads the sources.
    QStringList found;
    for (TextS const& text : texts)
        found.append(text.msText);
    EXPECT_GT(texts.size(), 300);
    EXPECT_TRUE(found.contains(QStringLiteral("Search request received from main ui %1p")));
    EXPECT_TRUE(found.contains(QStringLiteral("Restore request received from main ui, %1p")));
    EXPECT_TRUE(found.contains(QStringLiteral("Partial resynchronization of %1m to %2s required %3p")));
}

TEST(LogTextsTest, EveryLogTextFormatsWithoutAPlaceholderLeft)
{
    QTemporaryDir saves;
    ASSERT_TRUE(saves.isValid());
    LogComposer composer(saves.path());
    QRegularExpression const left(QStringLiteral("%[0-9]"));
    for (TextS const& text : logTexts()) {
        QString fault;
        QString const line = formatted(composer, text.msText, fault);
        EXPECT_TRUE(fault.isEmpty()) << text.msWhere.toStdString() << ": \"" << text.msText.toStdString()
                                     << "\": " << fault.toStdString();
        if (fault.isEmpty())
            EXPECT_FALSE(line.contains(left)) << text.msWhere.toStdString() << ": \"" << text.msText.toStdString()
                                              << "\" gives \"" << line.toStdString() << "\"";
    }
}

// The samples reach the text as the console and the tools show it.
TEST(LogTextsTest, SamplesFillTheirPlaces)
{
    QTemporaryDir saves;
    ASSERT_TRUE(saves.isValid());
    LogComposer composer(saves.path());
    QString fault;
    EXPECT_EQ(formatted(composer, QStringLiteral("%1i of %2m to %3s, %4p"), fault).toStdString(),
              "7 of 'node' to sample, (Attachment 1) *** Attachment count: 1 ***");
    EXPECT_TRUE(fault.isEmpty());
    formatted(composer, QStringLiteral("Only %2s"), fault);
    EXPECT_EQ(fault.toStdString(), "placeholder %1 is missing");
    formatted(composer, QStringLiteral("A %1u"), fault);
    EXPECT_EQ(fault.toStdString(), "no value can fill %1u");
}

} // namespace
