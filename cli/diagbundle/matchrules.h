#ifndef QUARN_CLI_DIAGBUNDLE_MATCHRULES_H
#define QUARN_CLI_DIAGBUNDLE_MATCHRULES_H

#include "baselibrary/xmllist.h"

#include <QString>
#include <QStringList>

#include <cstdint>

namespace Quarn::Diag {

// The rules of one file entry of "diagbundle.cfg", turned into decisions about
// the names of one folder: which files are taken whole, which only as their
// tail, which newest one of a mask, and whether subfolders are followed.
// A value belongs to one folder level of one entry; a copy with the depth
// lowered by one goes to each subfolder. Only valid rules (a recognised match
// action) filter a listing. Listings hold regular files or real folders
// only: a symbolic link, a FIFO, a socket or a device is never listed, so the
// walk follows no link and never opens anything that could block.
// Names match masks case-sensitively (file names are case-sensitive here);
// the action words are read without regard to case.
class MatchRules {
public:
    enum MatchActionE { eIgnore = 0, eCopyFile = 1, eLatest = 2, eLast = 3 };
    enum EntryKindE { eNoEntry = 0, eWholeFile = 1, eDirectory = 2, eFileTail = 3 };
    enum ListKindE { eListFiles = 0, eListDirectories = 1 };

    // The default rules: every file whole, every subfolder without limit.
    MatchRules();
    // Rules read from a "Dump" or "MiniDump" block.
    explicit MatchRules(XmlList const& block);

    QStringList const& listDirectory(QString const& directory, ListKindE kind);
    // The next listed name and what to do with it. For eFileTail, tailFile
    // receives a descriptor opened for reading, positioned at the tail's
    // start, which the caller closes; without tailFile a tail counts as a
    // whole file.
    EntryKindE nextEntry(QString& name, int* tailFile = nullptr);
    QString describe() const;

    bool isValid() const { return mbValid; }
    MatchActionE matchAction() const { return meMatchAction; }
    MatchActionE nonMatchAction() const { return meNonMatchAction; }
    std::uint32_t tailBytes() const { return muiTailBytes; }
    QString const& nameMask() const { return msNameMask; }
    int depth() const { return miDepth; }
    void setDepth(int depth) { miDepth = depth; }

    // Whether name matches one of the mask's patterns.
    bool matches(QString const& name) const;
    MatchActionE actionFor(QString const& name) const;

private:
    bool mbValid;
    QString msNameMask;
    MatchActionE meMatchAction;
    std::uint32_t muiTailBytes;
    MatchActionE meNonMatchAction;
    QString moDirectory;
    QStringList mtEntries;
    qsizetype muiNextEntry;
    int miDepth;
    ListKindE meKind;
};

} // namespace Quarn::Diag

#endif
