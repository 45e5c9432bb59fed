#ifndef QUARN_FORMATTEDTEXT_H
#define QUARN_FORMATTEDTEXT_H

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace Quarn {

// A plain-text document, such as the detailed report that a system log entry
// carries as the value of a placeholder. Services build it line by line. Its
// binary form is its text in UTF-8; reading a binary form or a file stops at
// the first zero byte.
class PlainText {
public:
    PlainText() = default;
    explicit PlainText(QString const& text) : msContents(text) {}
    // The text of the file directory + "/" + fileName; empty when the file
    // cannot be read.
    PlainText(QString const& directory, QString const& fileName);

    bool isEmpty() const { return msContents.isEmpty(); }
    QString const& contents() const { return msContents; }
    QString const& toString() const { return msContents; }
    void setContents(QString const& text) { msContents = text; }
    void fromString(QString const& text) { msContents = text; }
    void clear() { msContents.clear(); }

    void append(QString const& text) { msContents += text; }
    void appendLine(QString const& text);
    void append(QStringList const& texts);
    void appendLine(QStringList const& texts);

    QByteArray toBinary() const { return msContents.toUtf8(); }
    void fromBinary(QByteArray const& bytes);

private:
    QString msContents;
};

// An HTML document carried like PlainText; nothing parses or checks the HTML.
class Html {
public:
    Html() = default;
    explicit Html(QString const& text) : msContents(text) {}
    // As PlainText's file constructor.
    Html(QString const& directory, QString const& fileName);

    bool isEmpty() const { return msContents.isEmpty(); }
    QString const& contents() const { return msContents; }
    QString const& toString() const { return msContents; }
    void setContents(QString const& text) { msContents = text; }
    void fromString(QString const& text) { msContents = text; }

    QByteArray toBinary() const { return msContents.toUtf8(); }
    void fromBinary(QByteArray const& bytes);

private:
    QString msContents;
};

} // namespace Quarn

#endif
