/*
 * Checks that the cloud web service classes build the right request bytes and read replies
 * correctly, by comparing their output with literal text, tables of cases, a stored request and an
 * independent MIME parser. The request tests share one path: fill a command or a part, call
 * format, which yields the announced length, then read it piece by piece until it reports 0, and
 * rewind it to get the same bytes again. The helpers at the top do the draining, blank out the
 * changing Date line and build a three-part upload. The reply tests feed XML and raw HTTP headers
 * to the parsers and look at both the return value and what happens to the output argument on
 * failure. The trace tests open a trace file first, run the code and then search the file's text.
 */
#include "baselibrary/tests/tracetesthelpers.h"
#include "baselibrary/trace.h"
#include "replication/catalogstore/webservice/cloudcodes.h"
#include "replication/catalogstore/webservice/httpheader.h"
#include "replication/catalogstore/webservice/multipart.h"
#include "replication/catalogstore/webservice/wscmd.h"
#include "replication/catalogstore/webservice/wsrsp.h"
#include "replication/catalogstore/webservice/xmlrsp.h"

#include <QFile>
#include <QLocale>
#include <QTimeZone>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

// The command and its parts must carry the same text, since the Content-Type header, the line
// before each part and the closing line all repeat it. It has the 38 characters that makeBoundary
// produces, so lengths worked out with it are realistic.
QString const BOUNDARY = QStringLiteral("{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}");

// Everything a command hands out through read, until it reports 0.
QByteArray drain(WsCmd& command, bool* failed = nullptr)
{
    QByteArray out;
    // The bound turns a read that never reports an end into a failed comparison instead of a test
    // that hangs.
    for (int guard = 0; guard < 100000; ++guard) {
        unsigned length = 0;
        char const* bytes = command.read(length);
        // This test comes before the append because the length is then an error marker, not a
        // count of bytes behind the pointer.
        if (length == WsCmd::READ_ERROR) {
            if (failed)
                *failed = true;
            // Bytes read before the error are still returned, so a caller who cares about failure
            // has to pass the flag; the result alone cannot tell an error from a normal end.
            return out;
        }
        if (length == 0)
            return out;
        out.append(bytes, length);
    }
    return out;
}

QByteArray drainPart(MultiPart& part, QList<qint64>* sizes = nullptr)
{
    QByteArray out;
    for (int guard = 0; guard < 100000; ++guard) {
        qint64 size = 0;
        char const* bytes = part.read(size);
        // The size is recorded before the end check, so the list also holds the terminating 0.
        // Expected lists in the tests therefore finish with 0.
        if (sizes)
            sizes->append(size);
        if (size <= 0)
            return out;
        out.append(bytes, static_cast<qsizetype>(size));
    }
    return out;
}

// The Date line is the one field that changes: checked for its form, then
// replaced by a fixed text.
QByteArray withFixedDate(QByteArray request)
{
    // The line ends on both sides make the pattern match a whole header line. A date in another
    // form, such as a day written 05, is not replaced and so shows up as a difference in the byte
    // comparison.
    static QRegularExpression const date(QStringLiteral(
        "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [1-9][0-9]? (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-5][0-9] GMT\r\n"));
    // Latin-1 maps each byte to one character and back, so binary body bytes such as 0x01 survive
    // the trip through QString.
    QString text = QString::fromLatin1(request);
    text.replace(date, QStringLiteral("\r\nDate: (now)\r\n"));
    return text.toLatin1();
}

// Builds a POST to /upload with two text parts, the token and the folder, followed by the given
// content part. That part must have been made with BOUNDARY. With selfContained true the command
// hands out the whole body; with false it stops after the last part's header and leaves the data
// and the closing line to the caller.
std::shared_ptr<WsDataCmd> uploadCommand(bool selfContained, std::shared_ptr<MultiPart> content)
{
    auto command = std::make_shared<WsDataCmd>(selfContained);
    command->boundary(BOUNDARY);
    command->addHeader(QStringLiteral("Content-Type"), QStringLiteral("multipart/form-data; boundary=") + BOUNDARY);
    command->addMultiPart(std::make_shared<MultiPart>(BOUNDARY, QStringLiteral("uploadToken"), QStringLiteral("UT-123"),
                                                      MultiPartPairs(), QStringLiteral("text/plain"),
                                                      QStringLiteral("form-data"), MultiPartPairs()));
    command->addMultiPart(std::make_shared<MultiPart>(BOUNDARY, QStringLiteral("destFolderPath"),
                                                      QStringLiteral("/backups/a"), MultiPartPairs(),
                                                      QStringLiteral("text/plain"), QStringLiteral("form-data"),
                                                      MultiPartPairs()));
    // Added last, because in the streamed form the data follows directly after this part's header.
    command->addMultiPart(std::move(content));
    command->request(QStringLiteral("POST"));
    command->url(QStringLiteral("127.0.0.1:8080"));
    command->method(QStringLiteral("upload"));
    return command;
}

// The extra pair a file part puts on its Content-Disposition line, for example filename="five.bin"
// after the name.
MultiPartPairs fileName(QString const& name)
{
    return {qMakePair(QStringLiteral("filename"), name)};
}

} // namespace

TEST(CloudCodes, TextsAndTheServiceCodeMap)
{
    struct Row { int code; char const* text; };
    // Codes 0 to 16 each have their own text; -1 and 17 lie just outside that range and must fall
    // back to the text of code 1.
    Row const rows[] = {
        {0, "No error"}, {1, "Unknown error"}, {2, "Internal error"}, {3, "Error creating command"},
        {4, "Error signing command"}, {5, "Error sending/receiving command"}, {6, "Socket error"},
        {7, "Invalid response"}, {8, "Interrupted by messaging system"}, {9, "Invalid arguements to cloud api"},
        {10, "File does not exist or is not a file"}, {11, "Unable to connect to URL"},
        {12, "Unable to resolve URL"}, {13, "Unable to upload to URL"}, {14, "Unable to download from URL"},
        {15, "Error boundary, should not be displayed"}, {16, "Cloud session has timed out"},
        {-1, "Unknown error"}, {17, "Unknown error"},
    };
    for (Row const& row : rows)
        EXPECT_EQ(CloudCodes::text(row.code), QString::fromLatin1(row.text)) << row.code;
    EXPECT_EQ(CloudException(9).text(), QStringLiteral("Invalid arguements to cloud api"));
    EXPECT_EQ(CloudException(16).code(), 16);

    struct Reply { char const* body; int code; };
    // The mapping under test: 0 is success whatever message comes with it, 80006 becomes the
    // session timeout code 16, other numbers become the unknown error 1, and a missing or
    // non-numeric code, or a body that is not XML, becomes the invalid response 7.
    Reply const replies[] = {
        {"<Response><ResponseCode>0</ResponseCode></Response>", 0},
        {"<Response><ResponseCode>0</ResponseCode><ErrorMessage>ignored</ErrorMessage></Response>", 0},
        {"<Response><ResponseCode>1</ResponseCode></Response>", 1},
        {"<Response><ResponseCode>80006</ResponseCode><ErrorMessage>expired</ErrorMessage></Response>", 16},
        {"<Response><ResponseCode>70005</ResponseCode><ErrorMessage>bad</ErrorMessage></Response>", 1},
        {"<Response><ErrorMessage>no code</ErrorMessage></Response>", 7},
        {"<Response><ResponseCode>x</ResponseCode></Response>", 7},
        {"not xml", 7},
    };
    for (Reply const& reply : replies) {
        XmlRsp xml;
        // The result is not checked because the last row is meant to fail here; nvnxResultCode
        // must still give 7 for an object that holds no parsed document.
        xml.setContent(QByteArray(reply.body));
        EXPECT_EQ(nvnxResultCode(xml), reply.code) << reply.body;
    }
}

TEST(CloudCodes, TheServiceMessageIsTracedAfterItsPrefix)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString const base = dir.filePath(QStringLiteral("codes"));
    Quarn::Trace trace;
    // The trace has to be open and its level raised before nvnxResultCode runs, or the message
    // would have nowhere to go. The file is written under the base name with .tra added, which is
    // the name read back below.
    ASSERT_TRUE(trace.file(base, 0, 0, Quarn::Trace::eTraceFileText));
    Quarn::Trace::setLevel(TraceDebug, 0u);
    XmlRsp xml;
    ASSERT_TRUE(xml.setContent("<R><ResponseCode>5</ResponseCode><ErrorMessage>Folder missing</ErrorMessage></R>"));
    EXPECT_EQ(nvnxResultCode(xml), 1);
    // A success reply that carries a message must leave no trace of it, so the word Quiet is
    // searched for as the counterpart of Folder missing.
    XmlRsp ok;
    ASSERT_TRUE(ok.setContent("<R><ResponseCode>0</ResponseCode><ErrorMessage>Quiet</ErrorMessage></R>"));
    EXPECT_EQ(nvnxResultCode(ok), 0);
    QString const all = TraceTestHelpers::readLines(base + QStringLiteral(".tra")).join(QLatin1Char('\n'));
    EXPECT_TRUE(all.contains(QStringLiteral("Nirvanix error: 'Folder missing'"))) << all.toStdString();
    EXPECT_FALSE(all.contains(QStringLiteral("Quiet")));
}

TEST(XmlRsp, GettersFollowTheirEdgeCases)
{
    XmlRsp xml;
    // Each element stands for one edge case: a repeated name, an empty element, trailing letters
    // after digits, a value beyond 32 bits, a negative, mixed-case booleans and text split over
    // nested elements.
    ASSERT_TRUE(xml.setContent("<R><A>first</A><A>second</A><Empty/><N>12</N><Bad>12x</Bad><Big>9000000000</Big>"
                               "<Neg>-3</Neg><T>TRUE</T><F>False</F><Y>yes</Y><Nest><In>x</In>y</Nest></R>"));
    QString text;
    EXPECT_TRUE(xml.getString(QStringLiteral("A"), text));
    // With a repeated name the first element in the document wins.
    EXPECT_EQ(text, QStringLiteral("first"));
    EXPECT_TRUE(xml.getString(QStringLiteral("Nest"), text));
    // The text of a nested element is joined with that of its parent in document order: x from In,
    // then y.
    EXPECT_EQ(text, QStringLiteral("xy"));
    text = QStringLiteral("kept");
    // An empty element counts as a failure just like a missing one, and neither touches the output
    // argument, so a caller's default survives.
    EXPECT_FALSE(xml.getString(QStringLiteral("Empty"), text));
    EXPECT_FALSE(xml.getString(QStringLiteral("Missing"), text));
    EXPECT_EQ(text, QStringLiteral("kept"));

    struct IntRow { char const* name; bool ok; qint32 value; };
    // A missing element leaves the 77 in place, while an element that is there but does not parse
    // sets the output to 0. Big falls in the second group because 9000000000 is above 2147483647,
    // the largest qint32.
    IntRow const ints[] = {{"N", true, 12}, {"Bad", false, 0}, {"Neg", true, -3}, {"Big", false, 0},
                           {"Missing", false, 77}};
    for (IntRow const& row : ints) {
        qint32 value = 77;
        EXPECT_EQ(xml.getInt(QString::fromLatin1(row.name), value), row.ok) << row.name;
        EXPECT_EQ(value, row.value) << row.name;
    }
    qint64 big = 0;
    EXPECT_TRUE(xml.getInt64(QStringLiteral("Big"), big));
    EXPECT_EQ(big, 9000000000LL);
    // Starts at a nonzero value so that the 0 written after the failed read of -3 further down
    // cannot be mistaken for an untouched variable.
    quint64 ubig = 5;
    EXPECT_TRUE(xml.getUInt64(QStringLiteral("Big"), ubig));
    EXPECT_EQ(ubig, 9000000000ULL);
    EXPECT_FALSE(xml.getUInt64(QStringLiteral("Neg"), ubig));
    EXPECT_EQ(ubig, 0u);

    struct BoolRow { char const* name; bool result; bool start; bool value; };
    // Booleans differ from the other getters: a missing element returns true and keeps the start
    // value, so it acts as an optional field. Text that is present but is neither true nor false,
    // or is empty, returns false and also keeps the start value.
    BoolRow const bools[] = {{"T", true, false, true}, {"F", true, true, false}, {"Y", false, true, true},
                             {"Missing", true, true, true}, {"Missing", true, false, false},
                             {"Empty", false, true, true}};
    for (BoolRow const& row : bools) {
        bool value = row.start;
        EXPECT_EQ(xml.getBool(QString::fromLatin1(row.name), value), row.result) << row.name;
        EXPECT_EQ(value, row.value) << row.name;
    }
}

TEST(WsRsp, StoresHeadersAndTextBodiesAsItsDestinationAllows)
{
    WsRsp reply(WsRsp::eDataDestString);
    EXPECT_EQ(reply.contentLength(), 0u);
    // An unparsable header is refused and the reply goes on reporting no valid header.
    EXPECT_FALSE(reply.setHeader(HttpResponseHeader(QByteArray("garbage\r\n\r\n"))));
    EXPECT_FALSE(reply.headerValid());
    EXPECT_TRUE(reply.setHeader(HttpResponseHeader(QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n"))));
    EXPECT_EQ(reply.contentLength(), 42u);
    // The refused header does not replace the one stored before it, so the length stays 42 from
    // the earlier call.
    EXPECT_FALSE(reply.setHeader(HttpResponseHeader(QByteArray("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"))));
    EXPECT_EQ(reply.contentLength(), 42u);

    // Text that is not XML is not kept at all: both the text and the parsed document stay empty.
    EXPECT_FALSE(reply.setString("this is not xml"));
    EXPECT_TRUE(reply.text().isEmpty());
    QString value;
    EXPECT_FALSE(reply.xml().getString(QStringLiteral("ResponseCode"), value));

    WsRsp good(WsRsp::eDataDestString);
    EXPECT_TRUE(good.setString("<R><ResponseCode>0</ResponseCode></R>"));
    EXPECT_EQ(good.text(), QStringLiteral("<R><ResponseCode>0</ResponseCode></R>"));

    // With a file as destination, text returns the path rather than a body, and setString refuses
    // even well-formed XML without parsing it.
    WsRsp file(QStringLiteral("/tmp/x"), WsRsp::eDataDestFile);
    EXPECT_FALSE(file.setString("<R><ResponseCode>0</ResponseCode></R>"));
    EXPECT_EQ(file.text(), QStringLiteral("/tmp/x"));
    EXPECT_FALSE(file.xml().parsed());
}

TEST(WsRsp, TheTracedResponseShowsNamesAndLengthsOnly)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString const base = dir.filePath(QStringLiteral("rsp"));
    Quarn::Trace trace;
    ASSERT_TRUE(trace.file(base, 0, 0, Quarn::Trace::eTraceFileText));
    Quarn::Trace::setLevel(TraceDebug, 0u);
    WsRsp reply(WsRsp::eDataDestString);
    // The response holds two tokens, one at the top level and one nested, so that hiding values is
    // checked at both depths.
    ASSERT_TRUE(reply.setString("<Response><ResponseCode>0</ResponseCode><SessionToken>sEcReT-tOkEn-42</SessionToken>"
                                "<Upload><UploadToken>uPlOaD-77</UploadToken></Upload></Response>"));
    // A parse failure must not put the rejected input into the trace either, so broken text
    // containing the same token is parsed while the trace is open.
    reply.xml().setContent("<broken sEcReT-tOkEn-42");
    QStringList const lines = TraceTestHelpers::readLines(base + QStringLiteral(".tra"));
    QString const all = lines.join(QLatin1Char('\n'));
    EXPECT_FALSE(all.contains(QStringLiteral("sEcReT"))) << all.toStdString();
    EXPECT_FALSE(all.contains(QStringLiteral("uPlOaD"))) << all.toStdString();
    // Values are replaced by their length: sEcReT-tOkEn-42 has 15 characters and uPlOaD-77 has 9.
    // Nested elements appear in inner braces.
    EXPECT_TRUE(all.contains(QStringLiteral("cloud response: 'Response={ ResponseCode=(1 characters) "
                                            "SessionToken=(15 characters) Upload={ UploadToken=(9 characters) } }'")))
        << all.toStdString();
}

TEST(HttpResponseHeader, ParsesStatusAndFieldsAndRefusesMalformedHeaders)
{
    // The lower-case name and the blanks around 17 check that field names are matched without
    // regard to case and that values are trimmed before the number is read.
    HttpResponseHeader const header(QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\ncontent-length:  17 \r\n"
                                               "Connection: keep-alive\r\n\r\n"));
    ASSERT_TRUE(header.isValid());
    EXPECT_EQ(header.statusCode(), 200);
    EXPECT_EQ(header.reasonPhrase(), QStringLiteral("OK"));
    EXPECT_EQ(header.majorVersion(), 1);
    EXPECT_EQ(header.minorVersion(), 1);
    EXPECT_TRUE(header.hasContentLength());
    EXPECT_EQ(header.contentLength(), 17u);
    EXPECT_EQ(header.value(QStringLiteral("CONNECTION")), QStringLiteral("keep-alive"));
    EXPECT_EQ(header.fields().size(), 3);

    // The result is the offset just past the empty line: 15 characters of status line plus the 4
    // of the two line ends give 19, which is where the body starts. Without an empty line it is
    // -1, meaning more bytes are needed.
    EXPECT_EQ(HttpResponseHeader::headerEnd("HTTP/1.1 200 OK\r\n\r\nbody"), 19);
    EXPECT_EQ(HttpResponseHeader::headerEnd("HTTP/1.1 200 OK\r\n"), -1);
    // The reason phrase, and the blank before it, may be absent.
    EXPECT_TRUE(HttpResponseHeader(QByteArray("HTTP/1.0 404\r\n\r\n")).isValid());

    char const* const bad[] = {
        "HTTP/1.1 200 OK\r\n",                               // no empty line
        "HTTP/1.1 200 OK\r\n\r\nextra",                      // more than a header
        "HTTP/1.1 20x OK\r\n\r\n",                           // status not a number
        "HTTP/1.1 200OK\r\n\r\n",                            // no space after the code
        "FTP/1.1 200 OK\r\n\r\n",                            // not HTTP
        "HTTP/1.1 200 OK\r\nNo colon\r\n\r\n",               // field without a name
        "HTTP/1.1 200 OK\r\nA: b\r\n folded\r\n\r\n",        // folded line
        "HTTP/1.1 200 OK\nA: b\r\n\r\n",                     // bare LF
        "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",     // bad length
        "HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n",            // blank in a name
    };
    for (char const* text : bad)
        EXPECT_FALSE(HttpResponseHeader(QByteArray(text)).isValid()) << text;
}

// Base path, name space and method become the three path segments, and the single parameter goes
// into the body. Header order, spelling and line ends are compared too, so a change to any of them
// shows up here.
TEST(WsCmd, PostWithOneParameterIsByteExact)
{
    WsCmd command;
    command.url(QStringLiteral("h"));
    command.basePath(QStringLiteral("b"));
    command.nameSpace(QStringLiteral("n"));
    command.method(QStringLiteral("m"));
    command.request(QStringLiteral("POST"));
    EXPECT_TRUE(command.addParam(QStringLiteral("k"), QStringLiteral("v")));
    quint64 size = 0;
    ASSERT_TRUE(command.format(size));
    QByteArray const bytes = drain(command);
    // The size from format counts header and body together, whereas Content-length counts only the
    // 3 bytes of k=v.
    EXPECT_EQ(size, static_cast<quint64>(bytes.size()));
    EXPECT_EQ(withFixedDate(bytes), QByteArray("POST /b/n/m HTTP/1.1\r\n"
                                               "Host: h\r\n"
                                               "Content-Type: application/x-www-form-urlencoded\r\n"
                                               "Content-length: 3\r\n"
                                               "Date: (now)\r\n"
                                               "User-agent: QuarnCloud\r\n"
                                               "Referer: rbose\r\n"
                                               "Accept: */*\r\n"
                                               "pragma: no-cache\r\n"
                                               "\r\n"
                                               "k=v"));
}

TEST(WsCmd, DatesAreEnglishWhateverTheLocale)
{
    // The default locale is global to the process, so it is kept here and put back at the end; the
    // checks in between do not leave the function early.
    QLocale const saved;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(WsCmd::httpDate(QDateTime(QDate(2010, 1, 5), QTime(9, 7, 3), Qt::UTC)),
              QStringLiteral("Tue, 5 Jan 2010 09:07:03 GMT"));
    EXPECT_EQ(WsCmd::httpDate(QDateTime(QDate(2026, 12, 19), QTime(23, 59, 59), Qt::UTC)),
              QStringLiteral("Sat, 19 Dec 2026 23:59:59 GMT"));
    // A local time is given in UTC.
    EXPECT_EQ(WsCmd::httpDate(QDateTime(QDate(2010, 1, 5), QTime(10, 7, 3), QTimeZone(3600))),
              QStringLiteral("Tue, 5 Jan 2010 09:07:03 GMT"));
    QLocale::setDefault(saved);
}

// Switching the standard headers off leaves only the request line and Host. The slashes inside the
// name space and method remain separators, while the blank becomes %20.
TEST(WsCmd, DownloadGetCarriesOnlyItsRequestLineAndHost)
{
    WsCmd command;
    command.url(QStringLiteral("127.0.0.1:9000"));
    command.basePath(QStringLiteral("TOKEN"));
    command.nameSpace(QStringLiteral("app/user"));
    command.method(QStringLiteral("dir/file name.bin"));
    command.request(QStringLiteral("GET"));
    command.standardHeaders(false);
    quint64 size = 0;
    ASSERT_TRUE(command.format(size));
    EXPECT_EQ(drain(command), QByteArray("GET /TOKEN/app/user/dir/file%20name.bin HTTP/1.1\r\nHost: 127.0.0.1:9000\r\n\r\n"));
    // The token travels in the path here, so the readable form of the command must leave the base
    // path out.
    EXPECT_FALSE(command.text().contains(QStringLiteral("TOKEN")));
}

TEST(WsCmd, PathsParametersAndHeadersFollowTheirRules)
{
    struct PathRow { char const* base; char const* space; char const* method; char const* path; };
    // Empty segments are skipped without leaving a double slash, and with nothing set the path is
    // a single slash. In the last row a slash in the method is kept, the plus becomes %2B, and the
    // accented letter is encoded as its two UTF-8 bytes.
    PathRow const paths[] = {{"b", "", "m x", "/b/m%20x"}, {"", "", "", "/"}, {"", "n", "m", "/n/m"},
                             {"b", "n", "m", "/b/n/m"}, {"", "", "\xc3\xa9/a+b", "/%C3%A9/a%2Bb"}};
    for (PathRow const& row : paths) {
        WsCmd command;
        command.basePath(QString::fromUtf8(row.base));
        command.nameSpace(QString::fromUtf8(row.space));
        command.method(QString::fromUtf8(row.method));
        command.request(QStringLiteral("POST"));
        quint64 size = 0;
        ASSERT_TRUE(command.format(size));
        EXPECT_EQ(command.header().path(), QString::fromLatin1(row.path)) << row.path;
    }

    struct ParamRow { QList<QPair<QString, QString>> params; QByteArray body; };
    // Names and values are encoded more strictly than paths: a slash becomes %2F as well, and &
    // and = inside a value are encoded so they cannot be taken for separators. The characters - .
    // _ ~ stay as they are.
    ParamRow const params[] = {
        {{{QStringLiteral("a"), QStringLiteral("1")}, {QStringLiteral("b"), QStringLiteral("2")}}, "a=1&b=2"},
        {{{QStringLiteral("password"), QStringLiteral("p&w=rd")}}, "password=p%26w%3Drd"},
        {{{QStringLiteral("filePath"), QStringLiteral("/x/A+b/c d")}}, "filePath=%2Fx%2FA%2Bb%2Fc%20d"},
        {{{QStringLiteral("n"), QString::fromUtf8("\xc3\xa9")}}, "n=%C3%A9"},
        {{{QStringLiteral("a b"), QStringLiteral("-._~")}}, "a%20b=-._~"},
    };
    for (ParamRow const& row : params) {
        WsCmd command;
        command.request(QStringLiteral("POST"));
        for (auto const& pair : row.params)
            ASSERT_TRUE(command.addParam(pair.first, pair.second));
        quint64 size = 0;
        ASSERT_TRUE(command.format(size));
        QByteArray const bytes = drain(command);
        // Including the empty line in the comparison proves that the body consists of exactly
        // these bytes, with nothing before them.
        EXPECT_TRUE(bytes.endsWith("\r\n\r\n" + row.body)) << bytes.toStdString();
        EXPECT_EQ(command.header().value(QStringLiteral("Content-length")), QString::number(row.body.size()));
    }

    WsCmd command;
    // An empty name is refused and leaves no entry behind.
    EXPECT_FALSE(command.addParam(QString(), QStringLiteral("v")));
    EXPECT_TRUE(command.params().isEmpty());
    // The largest quint64 must come out as digits without passing through a signed type, which
    // would turn it into -1.
    command.addParam(QStringLiteral("n"), quint64(18446744073709551615ULL));
    EXPECT_EQ(command.params().at(0).second, QStringLiteral("18446744073709551615"));

    // Setting a header again under a different case replaces the value but keeps the first
    // spelling and position, so X-First ends up as 2. Headers set by hand come before the standard
    // ones, a header without a name is dropped, and the method is written as given, here in lower
    // case. Without parameters there is no Content-length line.
    WsCmd typed;
    typed.request(QStringLiteral("post"));
    typed.addHeader(QStringLiteral("content-type"), QStringLiteral("text/xml"));
    typed.addHeader(QStringLiteral("X-First"), QStringLiteral("1"));
    typed.addHeader(QString(), QStringLiteral("ignored"));
    typed.addHeader(QStringLiteral("x-first"), QStringLiteral("2"));
    quint64 size = 0;
    ASSERT_TRUE(typed.format(size));
    EXPECT_EQ(withFixedDate(drain(typed)), QByteArray("post / HTTP/1.1\r\n"
                                                      "content-type: text/xml\r\n"
                                                      "X-First: 2\r\n"
                                                      "Host: \r\n"
                                                      "Date: (now)\r\n"
                                                      "User-agent: QuarnCloud\r\n"
                                                      "Referer: rbose\r\n"
                                                      "Accept: */*\r\n"
                                                      "pragma: no-cache\r\n"
                                                      "\r\n"));
}

// Walks a command through its states: unformatted, formatted, drained, rewound and cleared.
// Reading before format gives READ_ERROR, while reading after the end gives 0, so the two cases
// can be told apart.
TEST(WsCmd, ReadHandsTheRequestOutOncePerReset)
{
    WsCmd command;
    unsigned length = 0;
    EXPECT_EQ(command.read(length), nullptr);
    EXPECT_EQ(length, WsCmd::READ_ERROR);
    EXPECT_EQ(command.text(), QStringLiteral("(command unformatted)"));
    command.method(QStringLiteral("login"));
    command.request(QStringLiteral("POST"));
    command.addParam(QStringLiteral("appKey"), QStringLiteral("KEY-secret"));
    command.addParam(QStringLiteral("userName"), QStringLiteral("alice"));
    command.addParam(QStringLiteral("password"), QStringLiteral("PW-secret"));
    command.addParam(QStringLiteral("sessionToken"), QStringLiteral("TOK-secret"));
    // Before format the readable text shows the method name but none of the parameters already
    // added.
    EXPECT_EQ(command.text(), QStringLiteral("login(command unformatted)"));
    quint64 size = 0;
    ASSERT_TRUE(command.format(size));
    QByteArray const first = drain(command);
    EXPECT_EQ(static_cast<quint64>(first.size()), size);
    EXPECT_EQ(command.read(length), nullptr);
    EXPECT_EQ(length, 0u);
    // dataReset only rewinds the read position; the formatted request is kept, so no new call to
    // format is needed.
    command.dataReset();
    EXPECT_EQ(drain(command), first);
    QString const text = command.text();
    EXPECT_TRUE(text.contains(QStringLiteral("userName=alice")));
    // The key, password and session token values all contain the word secret, so one search covers
    // the three, while the user name remains readable.
    EXPECT_FALSE(text.contains(QStringLiteral("secret"))) << text.toStdString();

    // Unlike dataReset, this drops the parameters and the formatted request, so reading is an
    // error again until the next format.
    command.reset();
    EXPECT_TRUE(command.params().isEmpty());
    EXPECT_EQ(command.read(length), nullptr);
    EXPECT_EQ(length, WsCmd::READ_ERROR);
    EXPECT_TRUE(command.standardHeaders());
    EXPECT_FALSE(command.subCommand());
}

TEST(WsDataCmd, BoundariesAreBracedLowerCaseUuids)
{
    QRegularExpression const form(QStringLiteral("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$"));
    QString const one = WsDataCmd::makeBoundary();
    // 32 hex digits, 4 hyphens and 2 braces make 38 characters.
    EXPECT_EQ(one.size(), 38);
    EXPECT_TRUE(form.match(one).hasMatch()) << one.toStdString();
    EXPECT_NE(one, WsDataCmd::makeBoundary());
}

TEST(MultiPart, TextPartsEndAsTheirContentSays)
{
    struct Row { char const* content; MultiPartPairs parameters; QByteArray bytes; };
    // Non-empty content gets a line end of its own after it, as abc does. Empty content adds
    // nothing, so that part stops right after the blank line that ends its header. The empty
    // disposition passed below comes out as form-data.
    Row const rows[] = {
        {"", {}, "--B\r\nContent-Disposition: form-data; name=\"f\"\r\nContent-Type: text/plain\r\n\r\n"},
        {"abc", {}, "--B\r\nContent-Disposition: form-data; name=\"f\"\r\nContent-Type: text/plain\r\n\r\nabc\r\n"},
        {"x", fileName(QStringLiteral("a.txt")),
         "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\nx\r\n"},
    };
    for (Row const& row : rows) {
        MultiPart part(QStringLiteral("B"), QStringLiteral("f"), QString::fromLatin1(row.content), row.parameters,
                       QStringLiteral("text/plain"), QString(), MultiPartPairs());
        qint64 size = -1;
        qint64 length = 0;
        // A part reports -1 when read before format, and 0 only at its proper end.
        EXPECT_EQ(part.read(size), nullptr);
        EXPECT_EQ(size, -1);
        ASSERT_TRUE(part.format(length));
        EXPECT_EQ(length, row.bytes.size());
        EXPECT_EQ(drainPart(part), row.bytes);
        // As with commands, rewinding does not call for another format.
        part.reset();
        EXPECT_EQ(drainPart(part), row.bytes);
    }
}

TEST(MultiPart, NamesThatCouldForgeAPartAreRefused)
{
    // A quote would close the quoted name early, and a line break would start a header line of its
    // own. These characters and the zero character are therefore refused at format rather than
    // escaped.
    QString const bad[] = {QStringLiteral("a\"b"), QStringLiteral("a\rb"), QStringLiteral("a\nb"),
                           QString(QStringLiteral("a")) + QChar(0)};
    for (QString const& text : bad) {
        qint64 length = 0;
        // The same text is tried as the part name, then as the file name, then as the value of an
        // extra header, since all three are written into the part's header.
        MultiPart named(QStringLiteral("B"), text, QString(), {}, QStringLiteral("text/plain"), QString(), {});
        EXPECT_FALSE(named.format(length));
        QByteArray data("12345");
        BufferMultiPart file(Quarn::Extent(data.data(), 5), text, QStringLiteral("B"), QStringLiteral("fileContent"),
                             fileName(text), QStringLiteral("binary/octet-stream"), QString(), {});
        EXPECT_FALSE(file.format(length));
        DataMultiPart header(5, QStringLiteral("B"), QStringLiteral("fileContent"), {},
                             QStringLiteral("binary/octet-stream"), QString(), {{QStringLiteral("X"), text}});
        EXPECT_FALSE(header.format(length));
    }
    // The upload command fails to format, so nothing is ever sent.
    QByteArray data("12345");
    auto command = uploadCommand(true, std::make_shared<BufferMultiPart>(
        Quarn::Extent(data.data(), 5), QStringLiteral("a\"b"), BOUNDARY, QStringLiteral("fileContent"),
        fileName(QStringLiteral("a\"b")), QStringLiteral("binary/octet-stream"), QString(), MultiPartPairs()));
    quint64 size = 0;
    EXPECT_FALSE(command->format(size));
    // One refused part fails the whole command, which then behaves as unformatted: reading it
    // gives READ_ERROR and no bytes of the parts before it.
    unsigned length = 0;
    command->read(length);
    EXPECT_EQ(length, WsCmd::READ_ERROR);
}

TEST(MultiPart, FilePartsHandOutHeaderChunksAndTheLineEnd)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The sizes sit around the 65536-byte chunk: nothing to read, exactly one chunk, and one chunk
    // plus a single byte.
    for (int bytes : {0, 65536, 65537}) {
        QString const path = dir.filePath(QStringLiteral("f%1").arg(bytes));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray content(bytes, 'z');
        file.write(content);
        // Closed first so that the whole content is on disk when format takes the file's size.
        file.close();
        FileMultiPart part(path, QStringLiteral("dest"), QStringLiteral("B"), QStringLiteral("fileContent"),
                           fileName(QStringLiteral("dest")), QStringLiteral("binary/octet-stream"), QString(), {});
        qint64 length = 0;
        ASSERT_TRUE(part.format(length));
        QList<qint64> sizes;
        QByteArray const out = drainPart(part, &sizes);
        QByteArray const header = "--B\r\nContent-Disposition: form-data; name=\"fileContent\"; filename=\"dest\"\r\n"
                                  "Content-Type: binary/octet-stream\r\n\r\n";
        EXPECT_EQ(out, header + content + "\r\n");
        EXPECT_EQ(length, out.size());
        // One read returns the header, then come the data chunks, then the 2-byte line end, then
        // 0. For 65537 bytes this gives header, 65536, 1, 2, 0. An empty file goes straight from
        // the header to the line end, because a chunk of size 0 would be taken for the end of the
        // part.
        QList<qint64> expected{header.size()};
        if (bytes >= 65536)
            expected << 65536;
        if (bytes > 65536)
            expected << bytes - 65536;
        expected << 2 << 0;
        EXPECT_EQ(sizes, expected) << bytes;
        part.reset();
        EXPECT_EQ(drainPart(part), out);
    }
    // A path that does not exist and a path that is a directory both fail at format, before
    // anything is handed out.
    FileMultiPart missing(dir.filePath(QStringLiteral("none")), QStringLiteral("d"), QStringLiteral("B"),
                          QStringLiteral("f"), {}, QStringLiteral("binary/octet-stream"), QString(), {});
    qint64 length = 0;
    EXPECT_FALSE(missing.format(length));
    FileMultiPart folder(dir.path(), QStringLiteral("d"), QStringLiteral("B"), QStringLiteral("f"), {},
                         QStringLiteral("binary/octet-stream"), QString(), {});
    EXPECT_FALSE(folder.format(length));
}

TEST(MultiPart, BufferAndDataPartsReportWhatTheyHandOut)
{
    QByteArray data(70000, 'q');
    BufferMultiPart buffer(Quarn::Extent(data.data(), static_cast<unsigned>(data.size())), QStringLiteral("d"),
                           QStringLiteral("B"), QStringLiteral("fileContent"), {}, QStringLiteral("binary/octet-stream"),
                           QString(), {});
    qint64 length = 0;
    ASSERT_TRUE(buffer.format(length));
    QList<qint64> sizes;
    QByteArray const out = drainPart(buffer, &sizes);
    EXPECT_EQ(length, out.size());
    EXPECT_TRUE(out.endsWith(data + "\r\n"));
    // 70000 bytes leave as 65536 and 4464, then the line end and 0; the header size at the front
    // is skipped.
    EXPECT_EQ(sizes.mid(1), (QList<qint64>{65536, 70000 - 65536, 2, 0}));
    buffer.reset();
    EXPECT_EQ(drainPart(buffer), out);

    // This part knows only the length of its data, not the bytes. Reading yields just the header,
    // yet format announces header plus 1002, which is 1000 bytes of data and the 2-byte line end
    // that whoever streams the data has to send.
    DataMultiPart streamed(1000, QStringLiteral("B"), QStringLiteral("fileContent"), {},
                           QStringLiteral("binary/octet-stream"), QString(), {});
    ASSERT_TRUE(streamed.format(length));
    EXPECT_EQ(streamed.dataLength(), 1002);
    QByteArray const header = drainPart(streamed);
    EXPECT_EQ(length, header.size() + 1002);
    // Starts at 7 to show that the read really writes 0 at the end.
    qint64 size = 7;
    EXPECT_EQ(streamed.read(size), nullptr);
    EXPECT_EQ(size, 0);
    streamed.reset();
    EXPECT_EQ(drainPart(streamed), header);
}

TEST(WsDataCmd, BufferUploadMatchesItsGoldenFileAndParsesAsMime)
{
    // Five bytes chosen to disturb text handling: a control character, a quote and a line feed
    // among letters. The length is given explicitly.
    QByteArray data("\x01h\"i\n", 5);
    auto command = uploadCommand(true, std::make_shared<BufferMultiPart>(
        Quarn::Extent(data.data(), 5), QStringLiteral("five.bin"), BOUNDARY, QStringLiteral("fileContent"),
        fileName(QStringLiteral("five.bin")), QStringLiteral("binary/octet-stream"), QString(), MultiPartPairs()));
    quint64 size = 0;
    ASSERT_TRUE(command->format(size));
    QByteArray const bytes = drain(*command);
    EXPECT_EQ(size, static_cast<quint64>(bytes.size()));
    QByteArray const fixed = withFixedDate(bytes);
    QFile golden(QStringLiteral(QUARN_CLOUD_GOLDEN "/upload5.http"));
    ASSERT_TRUE(golden.open(QIODevice::ReadOnly));
    // The stored request is compared after the date is fixed, so its own Date line must hold the
    // same replacement text.
    EXPECT_EQ(fixed, golden.readAll());
    // The first empty line ends the request header; later ones belong to the parts. Skipping its 4
    // bytes gives the start of the body, whose length must equal the declared Content-length.
    qsizetype const body = bytes.indexOf("\r\n\r\n") + 4;
    EXPECT_EQ(command->header().value(QStringLiteral("Content-length")), QString::number(bytes.size() - body));

    command->dataReset();
    // The raw bytes are compared, Date line included, so rewinding must return the request made by
    // format and not build it anew with a later time.
    EXPECT_EQ(drain(*command), bytes);

    // An independent MIME parser reads the same three parts.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile out(dir.filePath(QStringLiteral("request")));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
    out.close();
    // A raw string, so the backslash sequences reach Python untouched. The script puts only the
    // Content-Type line in front of the body, since the parser learns the boundary from it, and
    // prints each part's name, file name and content in hex.
    QString const script = QStringLiteral(R"(
import sys, email, email.policy
raw = open(sys.argv[1], 'rb').read()
head, body = raw.split(b'\r\n\r\n', 1)
ctype = [l for l in head.split(b'\r\n') if l.lower().startswith(b'content-type:')][0].split(b':', 1)[1].strip()
msg = email.message_from_bytes(b'Content-Type: ' + ctype + b'\r\n\r\n' + body, policy=email.policy.HTTP)
for part in msg.iter_parts():
    payload = part.get_payload(decode=True)
    print(part.get_param('name', header='content-disposition'), part.get_filename(), payload.hex())
)");
    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), script, out.fileName()});
    // Also fails when python3 cannot be started, so the interpreter has to be on the path of the
    // machine that runs the tests.
    ASSERT_TRUE(python.waitForFinished(30000));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    EXPECT_EQ(QString::fromLatin1(python.readAllStandardOutput()),
              QStringLiteral("uploadToken None %1\ndestFolderPath None %2\nfileContent five.bin %3\n")
                  .arg(QString::fromLatin1(QByteArray("UT-123").toHex()),
                       QString::fromLatin1(QByteArray("/backups/a").toHex()), QString::fromLatin1(data.toHex())));
}

TEST(WsDataCmd, AStreamedCommandStopsBeforeTheClosingBoundary)
{
    auto command = uploadCommand(false, std::make_shared<DataMultiPart>(
        1000, BOUNDARY, QStringLiteral("fileContent"), fileName(QStringLiteral("big.bin")),
        QStringLiteral("binary/octet-stream"), QString(), MultiPartPairs()));
    quint64 size = 0;
    ASSERT_TRUE(command->format(size));
    QByteArray const bytes = drain(*command);
    // The size from format covers only what the command itself hands out, unlike Content-length,
    // which also counts the bytes sent afterwards.
    EXPECT_EQ(size, static_cast<quint64>(bytes.size()));
    EXPECT_TRUE(bytes.endsWith("Content-Type: binary/octet-stream\r\n\r\n")) << bytes.toStdString();
    EXPECT_EQ(command->finalBoundary(), (QStringLiteral("--") + BOUNDARY + QStringLiteral("--\r\n")).toLatin1());
    qsizetype const body = bytes.indexOf("\r\n\r\n") + 4;
    quint64 const declared = command->header().value(QStringLiteral("Content-length")).toULongLong();
    // What the session adds: the data, its line end and the closing boundary.
    EXPECT_EQ(declared, static_cast<quint64>(bytes.size() - body) + 1000 + 2 + command->finalBoundary().size());
    EXPECT_EQ(withFixedDate(bytes.left(body)),
              QByteArray("POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=") + BOUNDARY.toLatin1() +
                  "\r\nContent-length: " + QByteArray::number(declared) +
                  "\r\nHost: 127.0.0.1:8080\r\nDate: (now)\r\nUser-agent: QuarnCloud\r\nReferer: rbose\r\n"
                  "Accept: */*\r\npragma: no-cache\r\n\r\n");
    // Stopping early is a normal end and not an error, so the next read gives 0 rather than
    // READ_ERROR.
    unsigned length = 5;
    EXPECT_EQ(command->read(length), nullptr);
    EXPECT_EQ(length, 0u);
    command->dataReset();
    EXPECT_EQ(drain(*command), bytes);
}

// The two refusals show up at different points: parameters make format fail, while a command
// without parts formats and then fails on reading. A caller therefore has to check both results.
TEST(WsDataCmd, RefusesParametersAndEmptyBodies)
{
    WsDataCmd withParams(true);
    withParams.addParam(QStringLiteral("a"), QStringLiteral("b"));
    quint64 size = 0;
    EXPECT_FALSE(withParams.format(size));

    WsDataCmd empty(true);
    empty.boundary(BOUNDARY);
    ASSERT_TRUE(empty.format(size));
    bool failed = false;
    drain(empty, &failed);
    EXPECT_TRUE(failed);
}
