#ifndef QUARN_CLI_SYSTEMLOGVIEW_ATTACHMENTREADER_H
#define QUARN_CLI_SYSTEMLOGVIEW_ATTACHMENTREADER_H

#include <QByteArray>
#include <QString>

// Reads the attachment files a log entry names, and only those that lie in
// the log keeper's attachment folder: a path is resolved (its folders, links
// and ".." taken as the file system has them) and must then name a regular
// file below the folder; the file itself is opened without following a link.
// An entry's path list comes from outside the tool, so any other path is
// refused rather than read.
class AttachmentReader {
public:
    enum ResultE { eResultRead = 0, eResultOutside = 1, eResultUnreadable = 2 };

    // The folder is resolved once; a folder that does not exist admits no path.
    explicit AttachmentReader(QString const& folder);

    ResultE read(QString const& path, QByteArray& contents) const;

    // The folder's resolved path; empty when it does not exist.
    QString const& folder() const { return msFolder; }

private:
    QString msFolder;
};

#endif
