#ifndef FILTERDRIVER_COMMON_FILTERRULES_H
#define FILTERDRIVER_COMMON_FILTERRULES_H

#include "filterdriver/common/filenamepattern.h"
#include "replication/common/distypes.h"

#include <QByteArray>
#include <QChar>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <array>
#include <memory>
#include <vector>

// Attribute types of a rule, one list per type; the numbers are those that
// capture records carry.
enum FilterAttribute {
    eAttrUid = 0,
    eAttrGid = 1,
    eAttrPath = 2,
    eAttrFileName = 3,
    eAttrProcess = 4,
    eAttrTime = 5,
    eAttrFileage = 6,
    eAttrAction = 7,
    eAttrOperation = 8,
    eAttrArchive = 9,
    eAttrCommsMode = 10,
    eAttrFsType = 11,
    eAttrNewer = 12,
    eAttrOlder = 13,
    eAttrWithin = 14,
    eAttrWithout = 15,
    eAttrExUser = 16,
    eAttrFileOwner = 17,
    eAttrFileSize = 18,
    eAttrEndList = 19
};

enum FilterOperation {
    eOpOpen = 0,
    eOpClose = 1,
    eOpRead = 2,
    eOpWrite = 3,
    eOpWritePath = 4,
    eOpRename = 5,
    eOpCreate = 6,
    eOpSymlink = 7,
    eOpLink = 8,
    eOpUnlink = 9,
    eOpMkdir = 10,
    eOpRmdir = 11,
    eOpMknod = 12,
    eOpTruncate = 13,
    eOpGetAttr = 14,
    eOpSetAttr = 15,
    eOpGetEa = 16,
    eOpSetEa = 17,
    eOpRemoveEa = 18,
    eOpGetQuota = 19,
    eOpSetQuota = 20,
    eOpGetSecurity = 21,
    eOpSetSecurity = 22,
    eOpGetVolumeInfo = 23,
    eOpSetVolumeInfo = 24,
    eOpGetFsctl = 25,
    eOpSetFsctl = 26,
    eOpMail = 27,
    eOpCalendar = 28,
    eOpContacts = 29,
    eOpTasks = 30,
    eOpNotes = 31,
    eOpInvalid = 999
};

enum FilterAction {
    eActionLogNothing = 0,
    eActionLogAccess = 1,
    eActionLogChanged = 2,
    eActionLogChangedAndLocation = 3,
    eActionLogChangedAndData = 4,
    eActionLogStats = 5,
    eActionBlockOperation = 6,
    eActionInvalid = 999
};

enum FilterFsType { eFsFixedRW = 0, eFsFixedRom = 1, eFsTempRW = 2, eFsTempRom = 3, eFsInvalid = 999 };

// The capture modes are those of the distribution rules (journaled 0, sync
// 1, async 2), so that the distributor reads both kinds of rules together.
using CommsMode = CommsModeE;

// Exchange content classes, as the Exchange helpers classify items.
enum ContentClass {
    eContentClassUnknown = 0,
    eContentClassFolder = 1,
    eContentClassItem = 2,
    eContentClassMessage = 3,
    eContentClassPerson = 4,
    eContentClassAppointment = 5,
    eContentClassNote = 6,
    eContentClassActivity = 7,
    eContentClassTask = 8,
    eContentClassStoreEvent = 9
};

// The rules of one filter rules file ("filterrules.cfg") as the user side
// reads them: the distributor, resync and validation ask it which rules an
// operation on a file falls under. Every term means what it means to the
// capture daemon, which reads the same file: paths are Linux paths, "*/"
// stands for the mount point of every volume of the volume table, sizes are
// in MiB, and a line the daemon would refuse fails here too.
//
// The parser is strict: one bad line fails the whole load. The table is
// filled by load() and only read afterwards; the object has no lock, so a
// caller sharing it between threads serialises its calls.
class FilterRules {
public:
    // One path value. A directory part ending in the separator is matched
    // by its star-separated parts; a whole-tree path also accepts every
    // directory below.
    struct Path {
        QChar moSeparator;
        bool mbHasDirectory = false;
        bool mbWholeTree = false;
        QStringList mtParts;
        QStringList mtComponents;
        FileNamePattern moFileName;
        QString msText;
        // An unexpanded "$[...]" macro: matches nothing.
        bool mbUnexpandedMacro = false;
        // A path ending in the separator also names that directory itself
        // (its parent directory and its last component), as the daemon
        // reads it; null otherwise.
        std::shared_ptr<Path const> mpoItself;
        // The length of that directory's last component: most names differ
        // in length and need not reach the directory itself.
        qsizetype miItselfNameLength = -1;

        bool matchDirectory(QStringView directory) const;
        // The path test of one entry: directory part and file name.
        bool matches(QStringView directory, QStringView fileName) const;
    };

    // One signed value of a rule.
    struct Attribute {
        enum ValueTypeE { eValueNumber = 1, eValueText = 2, eValuePath = 3, eValueBytes = 4, eValueFileName = 6 };

        int miType = 0;
        QString msText;
        quint32 muiNumber = 0;
        Path moPath;
        FileNamePattern moName;
        QByteArray mqBytes;
        bool mbInclude = true;
    };

    // The result of one matching rule.
    struct RuleMatch {
        int miRuleId = 0;
        int miAction = eActionInvalid;
        int miOperation = eOpInvalid;
        int miCommsMode = eCommsJournaled;

        bool operator==(RuleMatch const& other) const = default;
    };

    // A directory the rules name: ends with the separator, or is empty (no
    // directory named: every directory).
    struct DirEntry {
        QChar moSeparator;
        QString msDirectory;
        bool mbWholeTree = false;

        // Holds a separator, or is empty.
        bool hasSeparator() const;
        bool endsWithSeparator() const;
        QString parent() const;
        QString lastComponent() const;
    };

    // One rule: a list of attributes per attribute type, in file order.
    struct Rule {
        std::array<QList<Attribute>, eAttrEndList> matAttributes;

        QList<Attribute> const& list(FilterAttribute type) const { return matAttributes[type]; }

        int firstOperation() const;
        int firstAction() const;
        int firstCommsMode() const;
        bool isOperation(int operation) const { return firstOperation() == operation; }
        bool isAction(int action) const { return firstAction() == action; }
        bool hasPaths() const { return !matAttributes[eAttrPath].isEmpty(); }
        bool hasFileNames() const { return !matAttributes[eAttrFileName].isEmpty(); }
        bool hasExUsers() const { return !matAttributes[eAttrExUser].isEmpty(); }
        int uidCount() const { return static_cast<int>(matAttributes[eAttrUid].size()); }
        QList<int> fsTypes() const;

        bool matchPath(QStringView directory, QStringView fileName) const;
        bool matchFileName(QStringView fileName) const;
        bool matchOwner(QString const& ownerSid) const;
        bool matchSize(quint64 size) const;
        bool matchFsType(int fsType) const;
        bool matchModified(quint32 modified, quint64 nowSeconds) const;
        bool matchDirectoryOnly(QStringView directory, bool defaultResult) const;

        // Kept for the Exchange filter's interface; nothing to do here.
        void exchangeDirectoryHash() const;
        int saveExchangeItem(QString const& item, int value) const;
    };

    // Files larger than the daemon reads are refused here too.
    static constexpr qint64 MAXIMUM_FILE_BYTES = 131072;
    static constexpr int MAXIMUM_PATH_STARS = 8;

    // Reads the mount points of the volume table of this installation.
    explicit FilterRules(QChar separator = QLatin1Char('/'));
    // Uses the given mount points for "*/".
    FilterRules(QChar separator, QStringList const& mountPoints);

    // Reads fileName with keyword set 1, 2 or 3 and keeps the wanted rules
    // (empty sets want everything; rule 0 is always kept). Returns loaded().
    bool load(QSet<int> const& ruleIds, QSet<int> const& operations, QSet<int> const& actions,
              QString const& fileName, int keywordSet);
    // Keeps paths and file names as written whatever the keyword set, for
    // readers that meet names case-sensitively as the capture daemon does
    // (set before load()).
    void setKeepNameCase(bool keep) { mbKeepNameCase = keep; }
    bool processLine(QString const& line);
    bool addAttributeToRule(QString const& key, QString const& value, bool include);

    bool loaded() const { return mbLoaded; }
    int lineCount() const { return miLineCount; }
    QMap<int, Rule> const& rules() const { return mtRules; }
    QStringList const& fixedDrives() const { return mtFixedDrives; }

    // The rules that an operation on directory + fileName falls under,
    // appended to matches. size is in bytes; modified in seconds since 1970;
    // an empty owner text is an owner that could not be had.
    bool matchingRules(QList<RuleMatch>& matches, int operation, QString const& directory, QString const& fileName,
                       int fsType, QString const& ownerSid, quint32 modified, quint64 size) const;
    bool excludeDirectory(QString const& directory, QString const& fileName) const;
    // 0 no decision, 1 save, 3 excluded by rule 0.
    int saveDirectory(QString const& directory, int operation, int fsType) const;
    QList<DirEntry>& directories(QList<DirEntry>& entries) const;
    QStringList fileNames() const;
    QSet<int> ruleIds() const;
    bool userList(QList<Attribute>& users) const;
    // 0, 4 or 5 (block_operation).
    int saveExchangeItem(QString const& item, int operation) const;
    static int itemTypeToOperation(int contentClass);

private:
    enum CaseE { eCaseRefused = 0, eCaseAsWritten = 1, eCaseLower = 2 };

    // What matching needs of a rule without reading it: its number, first
    // operation and which of its lists are not empty (bit per attribute
    // type), in table order.
    struct IndexEntryS {
        int miRuleId;
        int miOperation;
        unsigned muiLists;
        Rule const* mpoRule;
    };

    // Indexes the table again when it changed since the last index.
    void refreshIndex() const;

    CaseE caseOf(int type) const;
    bool casedValue(int type, QString const& value, QString& cased) const;
    bool buildPath(QString const& value, Path& path) const;

    QChar moSeparator;
    int miLineCount;
    int miKeywordSet;
    QMap<int, Rule> mtRules;
    int miCurrent;
    bool mbHasCurrent;
    QStringList mtFixedDrives;
    bool mbLoaded;
    bool mbKeepNameCase = false;
    // Rebuilt by load(), or by the first question after a table change made
    // outside it. Its pointers lead into the map's shared data, which a copy
    // of the object shares too; every change of this object's map marks the
    // index stale before anything reads it.
    mutable std::vector<IndexEntryS> mtIndex;
    mutable bool mbIndexStale;
};

#endif
