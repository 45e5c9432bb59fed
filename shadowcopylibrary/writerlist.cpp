/*
 * Builds a list of shadow-copy writers in memory and prints it as typed-list items. load() puts
 * the suite's own writer first and then the writers of the drop-in files, so the print order is
 * the load order. Input that is left out adds a line to mtProblems and does not stop the load.
 * print() only reads what the load steps gathered, so they have to run before it.
 */
#include "shadowcopylibrary/writerlist.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/xmllist.h"
#include "platform/atomicfile.h"
#include "platform/helperapi.h"
#include "platform/volumetable.h"

#include <QDir>

namespace {

// The kinds loadDropIns() accepts, compared exactly. The accepted name becomes msKind, and print()
// later tells "Exclude" from the rest by it.
QStringList const FILE_KINDS{QStringLiteral("Path"), QStringLiteral("Database"), QStringLiteral("Log"),
                             QStringLiteral("Exclude")};

XmlListPrinter::FileDescriptionS wholeFolder(QString const& path)
{
    XmlListPrinter::FileDescriptionS file;
    file.msPath = path;
    file.mbRecurse = true;
    file.msFileSpec = QStringLiteral("*");
    return file;
}

} // namespace

QString const WriterList::SUITE_WRITER = QStringLiteral("KeldramWriter");
QString const WriterList::DROP_IN_FOLDER = QStringLiteral("writers.d");

// Appends to mtWriters and mtProblems without clearing them, so a second call on the same object
// lists each writer again.
void WriterList::load()
{
    addSuiteWriter(Quarn::FixedPath::catalogStoreSaves(), Quarn::FixedPath::repository(),
                   Quarn::FixedPath::repositoryStores(), Quarn::FixedPath::repositoryStreams());
    // With an empty configuration directory the joined path would become "/writers.d" at the root
    // of the file system.
    if (!Quarn::FixedPath::config().isEmpty())
        loadDropIns(Quarn::FixedPath::config() + QLatin1Char('/') + DROP_IN_FOLDER);
}

void WriterList::addSuiteWriter(QString const& catalogStore, QString const& repository, QString const& stores,
                                QString const& streams)
{
    if (catalogStore.isEmpty() || repository.isEmpty())
        return;
    WriterS writer;
    writer.msName = SUITE_WRITER;
    writer.mtFiles.append({QStringLiteral("Path"), wholeFolder(catalogStore)});
    writer.mtFiles.append({QStringLiteral("Path"), wholeFolder(repository)});
    for (QString const& folder : {stores, streams}) {
        // The repository entry above is recursive with "*", so a folder inside it is covered
        // already and would be named twice. With repository "/r", stores "/r/stores" is skipped,
        // while streams "/s/streams" gets its own entry.
        if (!folder.isEmpty() && !Quarn::Platform::VolumeTable::pathIsInside(folder, repository))
            writer.mtFiles.append({QStringLiteral("Path"), wholeFolder(folder)});
    }
    mtWriters.append(writer);
}

void WriterList::loadDropIns(QString const& folder)
{
    QDir const directory(folder);
    // Having no drop-in folder is a normal state and is not reported as a problem.
    if (!directory.exists())
        return;
    if (!Quarn::Platform::isTrustedFile(folder)) {
        mtProblems.append(QStringLiteral("Drop-in folder %1 is writable by others or not owned by root").arg(folder));
        return;
    }
    for (QString const& name : directory.entryList({QStringLiteral("*.cfg")}, QDir::Files, QDir::Name)) {
        QString const path = folder + QLatin1Char('/') + name;
        if (!Quarn::Platform::isTrustedFile(path)) {
            mtProblems.append(QStringLiteral("Drop-in %1 is writable by others or not owned by root").arg(path));
            continue;
        }
        QByteArray bytes;
        unsigned error = 0;
        if (Quarn::Platform::readFile(path, MAXIMUM_DROP_IN_BYTES, bytes, error) != Quarn::Platform::eReadFileOk) {
            mtProblems.append(QStringLiteral("Drop-in %1 cannot be read").arg(path));
            continue;
        }
        Quarn::XmlList list;
        if (!list.fromBinary(bytes)) {
            mtProblems.append(QStringLiteral("Drop-in %1 is not a typed list").arg(path));
            continue;
        }
        // Writers are taken over one at a time, so those read before or after an item of the wrong
        // type still count.
        for (Quarn::XmlListIterator it = list.first(); !it.isNull(); it.next()) {
            if (it.type() != Quarn::XmlList::eTypeList) {
                mtProblems.append(QStringLiteral("Drop-in %1: item \"%2\" is not a writer list").arg(path, it.name()));
                continue;
            }
            WriterS writer;
            writer.msName = it.name();
            for (Quarn::XmlListIterator entry = it.listIterator(); !entry.isNull(); entry.next()) {
                if (!FILE_KINDS.contains(entry.name()) || entry.type() != Quarn::XmlList::eTypeList) {
                    mtProblems.append(
                        QStringLiteral("Drop-in %1: writer %2: item \"%3\" left out").arg(path, writer.msName, entry.name()));
                    continue;
                }
                FileS file;
                file.msKind = entry.name();
                file.moFile.msPath = entry.getString(QStringLiteral("path"));
                file.moFile.mbRecurse = entry.getBool(QStringLiteral("recurse"));
                file.moFile.msFileSpec = entry.getString(QStringLiteral("filespec"));
                writer.mtFiles.append(file);
            }
            // A writer is kept even when none of its entries was accepted, and equal names are not
            // merged: two drop-ins naming the same writer give two items in print().
            mtWriters.append(writer);
        }
    }
}

void WriterList::print(XmlListPrinter& printer, QString const& name) const
{
    for (WriterS const& writer : mtWriters) {
        // A name that matches no writer prints nothing and reports nothing.
        if (!name.isEmpty() && writer.msName != name)
            continue;
        // The start line, each file and the end line go out as separate items, so the printer's
        // size limit applies to each of them and not to the writer as a whole.
        printer.text(XmlListPrinter::writerStart(writer.msName));
        // A component's files first, then what the writer excludes.
        for (FileS const& file : writer.mtFiles) {
            if (file.msKind != QLatin1String("Exclude"))
                printer.fileItem(file.msKind, file.moFile, true);
        }
        for (FileS const& file : writer.mtFiles) {
            if (file.msKind == QLatin1String("Exclude"))
                printer.fileItem(file.msKind, file.moFile, true);
        }
        printer.text(XmlListPrinter::writerEnd());
    }
}
