#ifndef QUARN_CLI_DIAGBUNDLE_ZIPWRITER_H
#define QUARN_CLI_DIAGBUNDLE_ZIPWRITER_H

#include <QString>

namespace Quarn::Diag {

// The ZIP writer of a diagnostic dump, over minizip: one archive, created new
// (never over an existing file or through a link) with mode 0600, filled with
// plain-file entries and closed. Entry names are UTF-8 (general-purpose flag
// 0x800); an entry of 4 GiB or more is written as ZIP64, and so are the
// archive's directory records once the archive passes 4 GiB. Entries are read
// from descriptors of regular files only; each takes the bytes up to the size
// the file had when it was opened, so a log that grows while it is read ends
// where it stood. Results are 0 on success, else a negative minizip code or
// -errno. Used by one thread.
class ZipWriter {
public:
    ZipWriter() = default;
    ~ZipWriter();
    ZipWriter(ZipWriter const&) = delete;
    ZipWriter& operator=(ZipWriter const&) = delete;

    // errno-style error on failure (EEXIST when the path is taken).
    bool create(QString const& path, int& error);
    bool isOpen() const { return mpoZip != nullptr; }
    // The regular file at path (not followed when a link), whole.
    int addFile(QString const& entryName, QString const& path);
    // An open file from its current position to the end it had on entry.
    int addOpenFile(QString const& entryName, int descriptor);
    int close();

private:
    void* mpoZip = nullptr;
};

} // namespace Quarn::Diag

#endif
