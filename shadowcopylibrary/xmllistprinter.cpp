/*
 * Turns messages and file descriptions into typed-list markup and writes each piece at once to one
 * descriptor. The public calls format a complete item and pass it to emitItem(), which checks its
 * size, encodes it for the current output mode and records the result. Callers frame the document
 * themselves, with begin() first and end() last. Mode changes apply to the items that follow, and
 * lastResult() and remaining() describe the latest item that was not silenced.
 */
#include "shadowcopylibrary/xmllistprinter.h"

#include "platform/fileapi.h"
#include "platform/helperapi.h"

#include <QByteArray>
#include <QtEndian>

namespace {

constexpr int BUFFER_BYTES = XmlListPrinter::BUFFER_UNITS * 2;
constexpr int NARROW_LIMIT = 4095;

// Repeats until all n bytes are out, since one write may take only part of them. The 1 << 30 cap
// keeps each length within the range of the unsigned parameter.
void writeAll(int descriptor, char const* data, qsizetype n)
{
    while (n > 0) {
        unsigned error = 0;
        std::int64_t const done =
            Quarn::Platform::writeFile(descriptor, data, static_cast<unsigned>(qMin<qsizetype>(n, 1 << 30)), error);
        // Zero ends the loop as well as an error: without progress n would never shrink.
        if (done <= 0)
            return;
        data += done;
        n -= done;
    }
}

// Escapes text that stands between tags, where a double quote may stay as it is. Names inside
// attributes go through escape() with true instead.
QString value(QString const& text)
{
    return XmlListPrinter::escape(text, false);
}

} // namespace

XmlListPrinter::XmlListPrinter()
    : mbEnabled(true),
      miOutput(Quarn::Platform::standardOutput()),
      muiRemaining(BUFFER_BYTES),
      muiLastResult(RESULT_OK),
      mbConsole(true),
      mbWide(false),
      mbErrorWritten(false)
{
}

// The printer is built on first use and lives until the process ends, so its descriptor, mode and
// error flag are shared by all callers.
XmlListPrinter& XmlListPrinter::global()
{
    static XmlListPrinter printer;
    return printer;
}

// Works character by character in one pass, so the "&" of an inserted entity is not escaped again:
// a<b becomes a&lt;b. Text that arrives already escaped is escaped once more, &lt; becoming
// &amp;lt;, so callers must pass raw text.
QString XmlListPrinter::escape(QString const& text, bool inAttribute)
{
    QString out;
    out.reserve(text.size());
    for (QChar const c : text) {
        switch (c.unicode()) {
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '"':
            out += inAttribute ? QLatin1String("&quot;") : QLatin1String("\"");
            break;
        default:
            out += c;
        }
    }
    return out;
}

void XmlListPrinter::emitItem(QString const& item)
{
    // A silenced item leaves the last result and the remaining count as they were.
    if (!mbEnabled)
        return;
    // The extra unit is the terminator: 4,095 units still fit, 4,096 do not. An item that is too
    // long is dropped whole, so the document keeps no half-written tags from it.
    if (item.size() + 1 > BUFFER_UNITS) {
        muiLastResult = RESULT_TOO_LONG;
        muiRemaining = 0;
        return;
    }
    muiLastResult = RESULT_OK;
    // Counted in bytes at two per unit: an item of 100 units leaves 8192 - 202 = 7990.
    muiRemaining = static_cast<unsigned>(BUFFER_BYTES - (item.size() + 1) * 2);
    // Console mode is tested first, so setWide() shows no effect until setHandle() has been
    // called.
    if (mbConsole) {
        QByteArray const bytes = item.toUtf8();
        writeAll(miOutput, bytes.constData(), bytes.size());
    } else if (mbWide) {
        // Two bytes per UTF-16 unit, low byte first whatever the host's byte order, and without a
        // terminator.
        QByteArray bytes(item.size() * 2, Qt::Uninitialized);
        for (qsizetype i = 0; i < item.size(); ++i)
            qToLittleEndian<quint16>(item.at(i).unicode(), bytes.data() + i * 2);
        writeAll(miOutput, bytes.constData(), bytes.size());
    } else {
        QByteArray bytes = item.toUtf8();
        // The check above counted UTF-16 units, but one unit can take three bytes in UTF-8: 2,000
        // such characters pass it and make 6,000 bytes here. Unlike the dropped item above, this
        // one is still written up to the limit, with the result set to RESULT_TOO_LONG.
        if (bytes.size() > NARROW_LIMIT) {
            bytes.truncate(NARROW_LIMIT);
            muiLastResult = RESULT_TOO_LONG;
        }
        writeAll(miOutput, bytes.constData(), bytes.size());
    }
}

void XmlListPrinter::begin()
{
    emitItem(QStringLiteral("<quarnxmllist>\n"));
}

void XmlListPrinter::end()
{
    emitItem(QStringLiteral("</quarnxmllist>\n"));
}

// Takes finished markup and does not escape it. Plain text has to go through escape() first, as
// writerStart() does for the name.
void XmlListPrinter::text(QString const& text)
{
    emitItem(text);
}

void XmlListPrinter::info(QString const& text)
{
    emitItem(QStringLiteral("<item name=\"Info\" argtype=\"list\" >\n"
                            "  <item name=\"Text\" argtype=\"string\" >\n"
                            "    <value type=\"string\" >%1</value>\n"
                            "  </item>\n"
                            "</item>\n")
                 .arg(value(text)));
}

void XmlListPrinter::info(QString const& text, unsigned number)
{
    // Both values go into a single arg() call, which replaces the markers in one pass. With
    // chained calls, a "%2" inside the text would be taken for the second marker.
    emitItem(QStringLiteral("<item name=\"Info\" argtype=\"list\" >\n"
                            "  <item name=\"Text\" argtype=\"single\" >\n"
                            "    <value type=\"string\" >%1</value>\n"
                            "  </item>\n"
                            "  <item name=\"Value\" argtype=\"single\" >\n"
                            "    <value type=\"uint32\" >%2</value>\n"
                            "  </item>\n"
                            "</item>\n")
                 .arg(value(text), QString::number(number)));
}

void XmlListPrinter::info(QString const& text, QString const& drive)
{
    emitItem(QStringLiteral("<item name=\"Info\" argtype=\"list\" >\n"
                            "  <item name=\"Text\" argtype=\"single\" >\n"
                            "    <value type=\"string\" >%1</value>\n"
                            "  </item>\n"
                            "  <item name=\"Drive\" argtype=\"single\" >\n"
                            "    <value type=\"string\" >%2</value>\n"
                            "  </item>\n"
                            "</item>\n")
                 .arg(value(text), value(drive)));
}

void XmlListPrinter::error(QString const& text, unsigned code)
{
    // Set before the item is emitted, so errorWritten() is true even when the printer is quiet or
    // the item was too long. Nothing here clears it again, and warning() leaves it alone.
    mbErrorWritten = true;
    emitItem(QStringLiteral("<item name=\"Error\" argtype=\"list\" >\n"
                            "  <item name=\"Text\" argtype=\"single\" >\n"
                            "    <value type=\"string\" >%1</value>\n"
                            "  </item>\n"
                            "  <item name=\"Code\" argtype=\"single\" >\n"
                            "    <value type=\"uint32\" >%2</value>\n"
                            "  </item>\n"
                            "</item>\n")
                 .arg(value(text), QString::number(code)));
}

void XmlListPrinter::warning(QString const& text, unsigned code)
{
    emitItem(QStringLiteral("<item name=\"Warning\" argtype=\"list\" >\n"
                            "  <item name=\"Text\" argtype=\"single\" >\n"
                            "    <value type=\"string\" >%1</value>\n"
                            "  </item>\n"
                            "  <item name=\"Code\" argtype=\"single\" >\n"
                            "    <value type=\"uint32\" >%2</value>\n"
                            "  </item>\n"
                            "</item>\n")
                 .arg(value(text), QString::number(code)));
}

void XmlListPrinter::drive(QString const& letter, QString const& device)
{
    emitItem(QStringLiteral("<item name=\"Drive\" argtype=\"list\" >\n"
                            "  <item name=\"Letter\" argtype=\"string\" >\n"
                            "    <value type=\"string\" >%1</value>\n"
                            "  </item>\n"
                            "  <item name=\"Device\" argtype=\"int32\" >\n"
                            "    <value type=\"string\" >%2</value>\n"
                            "  </item>\n"
                            "</item>\n")
                 .arg(value(letter), value(device)));
}

// The list form is indented to sit between writerStart() and writerEnd(); the short form is an
// item one level higher.
void XmlListPrinter::fileItem(QString const& name, FileDescriptionS const& file, bool listForm)
{
    if (listForm) {
        emitItem(QStringLiteral("    <item name=\"%1\" argtype=\"list\" >\n"
                                "      <item name=\"path\" argtype=\"single\" >\n"
                                "        <value type=\"string\" >%2</value>\n"
                                "      </item>\n"
                                "      <item name=\"recurse\" argtype=\"single\" >\n"
                                "        <value type=\"bool\" >%3</value>\n"
                                "      </item>\n"
                                "      <item name=\"filespec\" argtype=\"single\" >\n"
                                "        <value type=\"string\" >%4</value>\n"
                                "      </item>\n"
                                "    </item>\n")
                     .arg(escape(name, true), value(file.msPath),
                          file.mbRecurse ? QStringLiteral("True") : QStringLiteral("False"), value(file.msFileSpec)));
    } else {
        // Path "C:\Data", filespec "*" and recurse set give "C:\Data\* /s"; without recurse the "
        // /s" is missing.
        emitItem(QStringLiteral("  <item name=\"%1\" argtype=\"string\" >\n"
                                "    <value type=\"string\" >%2\\%3%4</value>\n"
                                "  </item>\n")
                     .arg(escape(name, true), value(file.msPath), value(file.msFileSpec),
                          file.mbRecurse ? QStringLiteral(" /s") : QString()));
    }
}

// Opens an element that stays open until the text of writerEnd() is printed, so the two have to be
// used in pairs.
QString XmlListPrinter::writerStart(QString const& name)
{
    return QStringLiteral("  <item name=\"%1\" argtype=\"list\" >\n").arg(escape(name, true));
}

QString XmlListPrinter::writerEnd()
{
    return QStringLiteral("  </item>\n");
}

// Leaves console mode for good, as no method sets mbConsole again. The printer does not close the
// descriptor, neither the old one nor the new.
void XmlListPrinter::setHandle(int descriptor)
{
    miOutput = descriptor;
    mbConsole = false;
}

void XmlListPrinter::setWide(bool wide)
{
    mbWide = wide;
}

void XmlListPrinter::setQuiet(bool quiet)
{
    mbEnabled = !quiet;
}

void XmlListPrinter::flush()
{
    // Every item goes straight to its descriptor: nothing is held back.
}
