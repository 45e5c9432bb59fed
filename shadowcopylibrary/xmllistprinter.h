#ifndef XMLLISTPRINTER_H
#define XMLLISTPRINTER_H

#include <QString>

// Writes a helper's reply: one typed-list document in text form, item by item,
// each item formatted whole before it is written (at most 4,096 UTF-16 code
// units with the terminator; an item that does not fit is dropped, and the
// last result says so). Output goes to standard output as UTF-8 text
// ("console") until an output descriptor is set; then as UTF-16LE ("wide", the
// form of the link to the shadow-copy library) or as 8-bit UTF-8 text cut at
// 4,095 bytes per item. Texts placed into an item are escaped for XML ("&",
// "<", ">", and a double quote inside a name attribute). A failed write is
// ignored: the reader of an incomplete reply fails the call.
//
// A helper has one printer (global()); it is used by one thread.
class XmlListPrinter {
public:
    // One file of a writer: a directory, whether its subdirectories count, and
    // a file name or pattern.
    struct FileDescriptionS {
        QString msPath;
        bool mbRecurse = false;
        QString msFileSpec;
    };

    static constexpr int BUFFER_UNITS = 4096;
    static constexpr unsigned RESULT_OK = 0;
    static constexpr unsigned RESULT_TOO_LONG = 34;   // ERANGE

    XmlListPrinter();

    static XmlListPrinter& global();

    void begin();
    void end();
    void text(QString const& text);
    void info(QString const& text);
    void info(QString const& text, unsigned value);
    void info(QString const& text, QString const& drive);
    void error(QString const& text, unsigned code);
    void warning(QString const& text, unsigned code);
    void drive(QString const& letter, QString const& device);
    // listForm: the item with path, recurse and filespec fields, as writers
    // report their files; otherwise one string "path\filespec[ /s]".
    void fileItem(QString const& name, FileDescriptionS const& file, bool listForm);

    // The first and last line of a writer's item.
    static QString writerStart(QString const& name);
    static QString writerEnd();

    void setHandle(int descriptor);
    void setWide(bool wide);
    void setQuiet(bool quiet);
    void flush();

    unsigned lastResult() const { return muiLastResult; }
    unsigned remaining() const { return muiRemaining; }
    bool errorWritten() const { return mbErrorWritten; }

    // The XML escapes of item texts; inAttribute adds the double quote.
    static QString escape(QString const& text, bool inAttribute);

private:
    void emitItem(QString const& item);

    bool mbEnabled;
    int miOutput;
    unsigned muiRemaining;
    unsigned muiLastResult;
    bool mbConsole;
    bool mbWide;
    bool mbErrorWritten;
};

#endif
