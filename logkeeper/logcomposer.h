#ifndef QUARN_LOGKEEPER_LOGCOMPOSER_H
#define QUARN_LOGKEEPER_LOGCOMPOSER_H

#include "baselibrary/msgaddress.h"
#include "baselibrary/results.h"
#include "baselibrary/xmllist.h"
#include "logkeeper/writer.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

// Turns the body of a log record, as a hub's logger forwards it, into one
// numbered and dated record of the log: the add command for the writer and
// the live row for readers and notification, with the sender's arguments put
// into its text and its html, text, UI-screen and picture arguments saved as
// attachment files.
//
// Attachments lie in "blob/<machine>" of the saves directory, the machine
// being the one that carried the record; a machine name that is not a single
// path component (empty, ".", "..", or holding "/") gets no attachments.
// Files are created with mode 0640 and never replace an existing one. The
// known categories are kept in "categories.kca" of the saves directory, one
// per line, and in memory.
//
// A sender's items named like the fields the log keeper fills itself are not
// taken, and bad parts (a buffered record that is not a list, a picture that
// does not decode, a UI screen that does not parse) are left out; both are
// traced with the sender and the item's name, never its value. The record is
// written without them.
//
// The sequence is the last number given out; each record raises it by one.
// Not thread-safe: the log keeper's main thread composes one record at a time.
class LogComposer {
public:
    // One composed record.
    struct Record {
        Writer::Request request;
        Quarn::Results::Result row;
    };

    explicit LogComposer(QString const& savesDirectory);

    QString const& attachmentDirectory() const { return msAttachmentDirectory; }
    QString const& categoriesPath() const { return msCategoriesPath; }

    unsigned long long sequence() const { return mulSequence; }
    void sequence(unsigned long long sequence) { mulSequence = sequence; }

    // Reads the known categories from the categories file; false when it
    // exists and cannot be read.
    bool loadCategories();
    QString const& categories() const { return msCategories; }

    // Composes one record from body, sent by sender (whose machine names the
    // attachment subdirectory).
    Record writeLog(Quarn::XmlList const& body, Quarn::MsgAddress const& sender);
    // Composes the records of a buffered message in body order: one per
    // "buffer" item that is a list; other items are left out with a trace.
    QList<Record> writeBufferedLog(Quarn::XmlList const& body, Quarn::MsgAddress const& sender);

    // The absolute path of a new attachment file of that extension for
    // machine; empty when the machine's directory cannot be made or the name
    // is not a single path component.
    QString attachmentFileName(QString const& extension, QString const& machine) const;
    // Saves an attachment; its bare file name, or empty on any failure.
    QString saveAttachment(QByteArray const& bytes, QString const& extension, QString const& machine) const;
    // Remembers a category not met before, in memory and in the file.
    void addCategory(QString const& category);

    // Whether a name may stand as an attachment subdirectory.
    static bool validMachineDirectory(QString const& machine);
    // A data size in words: "999 bytes", "1.5 KB", "2000 GB", "50 TB".
    static QString dataSizeText(unsigned long long size, int prefix);
    // A formatted number with at most three digits after its point, without
    // trailing zeros or point.
    static QString trimNumber(QString const& number);

private:
    // One record's working state.
    struct Composition {
        Record record;
        QHash<QString, QString> arguments;
        QString format;
        QString attachments;
        unsigned int attachmentCount = 0;
        bool immutable = false;
        QString machine;
        Quarn::MsgAddress sender;
    };

    void addField(Composition& work, QString const& name, QString const& value);
    void addField(Composition& work, QString const& name, unsigned int value);
    void addField(Composition& work, QString const& name, unsigned long long value);
    void addField(Composition& work, QString const& name, bool value);
    void takeItem(Composition& work, Quarn::XmlListIterator const& item);
    void addArgument(Composition& work, Quarn::XmlListIterator const& item);
    QString attachment(Composition& work, QByteArray const& bytes, QString const& extension);
    void composeText(Composition& work);
    void addTokenInfo(QString const& name, int position, int length);

    QString msAttachmentDirectory;
    QString msCategoriesPath;
    QString msCategories;
    unsigned long long mulSequence;
    QString msMessageText;
    QString msTokenInfo;
};

#endif
