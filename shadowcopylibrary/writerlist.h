#ifndef WRITERLIST_H
#define WRITERLIST_H

#include "shadowcopylibrary/xmllistprinter.h"

#include <QList>
#include <QString>
#include <QStringList>

// The machine's shadow-copy writers and the files each one names: the suite's
// own writer "KeldramWriter" (the catalogue-store and repository folders, when
// the machine holds a repository) and the writers of the drop-in files.
//
// A drop-in file is a typed-list file "<name>.cfg" in the folder "writers.d" of
// the configuration directory. Each top-level list item is one writer, named by
// the item; inside it the list items "Path" (a component's files), "Database",
// "Log" and "Exclude" each describe files by "path" (string), "recurse" (bool)
// and "filespec" (string), the form the writer lister reports. Files are read
// in name order; one that cannot be read, is not trusted (see
// Quarn::Platform::isTrustedFile) or does not parse is left out whole, and an
// item of another form is left out alone. problems() says what was left out.
class WriterList {
public:
    struct FileS {
        QString msKind;   // "Path", "Database", "Log" or "Exclude"
        XmlListPrinter::FileDescriptionS moFile;
    };
    struct WriterS {
        QString msName;
        QList<FileS> mtFiles;
    };

    static QString const SUITE_WRITER;      // "KeldramWriter"
    static QString const DROP_IN_FOLDER;    // "writers.d"
    static constexpr qint64 MAXIMUM_DROP_IN_BYTES = 1024 * 1024;

    // The suite's writer from the directory layout, then the drop-ins of the
    // configuration directory.
    void load();
    // The suite's writer with these folders (nothing when the catalogue store
    // or the repository is empty; stores and streams only when set and not
    // inside the repository).
    void addSuiteWriter(QString const& catalogStore, QString const& repository, QString const& stores,
                        QString const& streams);
    void loadDropIns(QString const& folder);

    QList<WriterS> const& writers() const { return mtWriters; }
    QStringList const& problems() const { return mtProblems; }

    // Writes the writers (only the one named, when name is not empty; names
    // compare exactly) as the writer lister's items.
    void print(XmlListPrinter& printer, QString const& name) const;

private:
    QList<WriterS> mtWriters;
    QStringList mtProblems;
};

#endif
