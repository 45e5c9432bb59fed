// shadowwriters: lists the machine's shadow-copy writers and the files each
// names, as one typed-list reply. Linked (first argument the link name, or
// --pipe), the reply goes to standard output in UTF-16LE; else to the console
// or to the file named by --output, as 8-bit text unless --w16 is given.

#include "baselibrary/commandline.h"
#include "baselibrary/fixedpath.h"
#include "platform/helperapi.h"
#include "shadowcopylibrary/tracefile.h"
#include "shadowcopylibrary/writerlist.h"
#include "shadowcopylibrary/xmllistprinter.h"

#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

char const USAGE[] = "Usage:\n"
                     "shadowwriters <options>\n"
                     "\n"
                     "shadowwriters options:\n"
                     "  --pipe pipe      Write output to named pipe\n"
                     "  --output file    Write output to named file\n"
                     "  --writer writer  Just write output for named writer\n"
                     "  --w16            Write 16 bit characters (i.e. Unicode)\n"
                     "  --w8             Write 8 bit characters \n";

void silentMessages(QtMsgType, QMessageLogContext const&, QString const&) {}

// An option given last without its value, or a word that is no option.
int usageError(char const* argument, bool missing)
{
    return missing ? Quarn::CommandLine::refuseWith(Quarn::CommandLine::missingValue(argument), USAGE)
                   : Quarn::CommandLine::refuse(argument, USAGE);
}

} // namespace

int main(int argc, char** argv)
{
    Quarn::Platform::ignoreBrokenPipe();
    // Standard error joins the reply on the link: nothing may be written there.
    qInstallMessageHandler(silentMessages);

    QString const folder = TraceFile::findTraceFolder();
    if (!folder.isEmpty()) {
        TraceFile::global().open(folder, QStringLiteral("/shadowwriters"));
        TRACEFILE(2) << "Start";
    }

    bool linked = false;
    bool wide = false;
    QString writer;
    QString output;
    for (int i = 1; i < argc; ++i) {
        char const* const argument = argv[i];
        bool const last = i + 1 >= argc;
        if (std::strcmp(argument, "--help") == 0) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (i == 1 && argument[0] != '-') {
            linked = true;
        } else if (std::strcmp(argument, "--pipe") == 0) {
            if (last)
                return usageError(argument, true);
            linked = true;
            ++i;
        } else if (std::strcmp(argument, "--writer") == 0) {
            if (last)
                return usageError(argument, true);
            writer = QString::fromLocal8Bit(argv[++i]);
        } else if (std::strcmp(argument, "--output") == 0 || std::strcmp(argument, "-o") == 0) {
            if (last)
                return usageError(argument, true);
            output = QString::fromLocal8Bit(argv[++i]);
        } else if (std::strcmp(argument, "--w16") == 0) {
            wide = true;
        } else if (std::strcmp(argument, "--w8") == 0) {
            wide = false;
        } else {
            return usageError(argument, false);
        }
    }
    TRACEFILE(2) << "Requested writer:" << writer;

    XmlListPrinter& printer = XmlListPrinter::global();
    if (linked) {
        printer.setHandle(Quarn::Platform::standardOutput());
        printer.setWide(true);
    } else if (!output.isEmpty()) {
        unsigned error = 0;
        int const file = Quarn::Platform::createOutputFile(output, error);
        if (file >= 0) {
            printer.setHandle(file);
            printer.setWide(wide);
        } else {
            TRACEFILE(0) << "Failed to open output file" << output << error;
        }
    }

    printer.begin();
    if (!Quarn::FixedPath::initialize()) {
        TRACEFILE(0) << "Failed to locate home directory";
        printer.error(QStringLiteral("Failed to locate home directory"), ENOENT);
    } else {
        WriterList writers;
        writers.load();
        for (QString const& problem : writers.problems())
            TRACEFILE(2) << "Left out:" << problem;
        TRACEFILE(2) << "Writer count" << static_cast<unsigned>(writers.writers().size());
        for (WriterList::WriterS const& one : writers.writers()) {
            TRACEFILE(2) << "WRITER:" << one.msName;
            for (WriterList::FileS const& file : one.mtFiles) {
                TRACEFILE(4) << ("  " + file.msKind + (file.moFile.mbRecurse ? " (recurse): " : ": ")).toUtf8().constData()
                             << file.moFile.msPath << file.moFile.msFileSpec;
            }
        }
        writers.print(printer, writer);
    }
    printer.end();
    printer.flush();
    TRACEFILE(2) << "Finish";
    return printer.errorWritten() ? 1 : 0;
}
