#ifndef RULESBUILDER_DATACLASSIFICATION_H
#define RULESBUILDER_DATACLASSIFICATION_H

#include "rulesbuilder/uiworkfile.h"

#include "baselibrary/xmllist.h"

#include <QStringList>
#include <QTextStream>

#include <memory>
#include <vector>

// One group of AND-linked boxes of a data classification: the filter-rule
// terms it selects ("+path=/data/", "-filename=*.tmp", "+inside=86400") and
// the restrictions that go with them. Every term is a sign ("+" include,
// "-" exclude), a parameter, "=" and a value. The path terms stand first,
// ordered by depth.
struct DataSet {
    explicit DataSet(int id);

    // The operating-system type the set's boxes ask for (1 Windows, 3
    // Linux), else the kind of its paths.
    int osKind() const;

    int miId;
    QStringList mtTerms;
    bool mbHasNewerThan;
    bool mbHasOlderThan;
    bool mbHasApplication;
    int miPathKind;
    bool mbOsRestricted;
    bool mbLinux;
    bool mbWin2003;
    bool mbWinXp;
    bool mbWinVista;
    bool mbWin2008;
    bool mbWin7;
};

// The reader of a classification work file (".cls"): each head box of the
// console's drawing and the boxes AND-linked to it become one DataSet.
// Which control becomes which term is said by each box's translation section;
// only folder lists, file lists, age filters and operating-system boxes are
// computed here. Problems in the user's entries are reported through the
// compiler; reading never stops early.
//
// Invariant after read(): every box was read once, into the set of its chain;
// filterType is 0 only when no box was read.
class DataClassification : public UiWorkFile {
public:
    enum FilterTypeE { eFilterNone = 0, eFilterFileSystem = 1, eFilterExchange = 2 };

    DataClassification(QString const& path, Compiler* compiler);
    ~DataClassification() override;

    // Reads the file; the number of data sets (0 when it cannot be read).
    int read();

    // The checksum taken when the reader was made.
    quint32 crc() const { return muiCrc; }
    int filterType() const { return miFilterType; }
    int dataSetCount() const { return static_cast<int>(mtDataSets.size()); }
    DataSet const& dataSet(int index) const { return *mtDataSets.at(static_cast<std::size_t>(index)); }

    bool appliesToOs(int index, int osType, int osVersion) const;
    bool pathKindMatches(int index, int kind) const;
    bool hasOtherTerms(int index) const;
    int findTerm(int index, QString const& key, int start) const;
    void writeTerms(int index, QTextStream& out) const;
    bool toXmlList(Quarn::XmlList& list) const;
    bool includePaths(int index, QStringList& paths) const;
    void dump() const;

    // The seconds in count units ("Second(s)" .. "Week(s)"); 0 for other units.
    static quint32 secondsOf(QString const& count, QString const& units);
    // A date as the console saves it (ISO 8601, local time unless it says
    // otherwise) in seconds since 1970; false when it does not read or does
    // not fit 32 bits.
    static bool dateSeconds(QString const& text, quint32& seconds);

private:
    void readBox(DataSet& set, QDomElement const& box);
    int filterTypeOf(QDomElement const& box);
    void processWidget(DataSet& set, QDomElement const& control, QString const& sign, QString const& parameter);
    void addFolders(DataSet& set, QDomElement const& control, QString const& sign, QString const& parameter);
    void addAge(DataSet& set, QDomElement const& control, QString const& sign, bool newer, bool period);
    void addTerm(DataSet& set, QString const& sign, QString const& parameter, QString const& value);
    void checkFileName(QString const& value);
    QString quotedName() const;

    quint32 muiCrc;
    std::vector<std::unique_ptr<DataSet>> mtDataSets;
    int miFilterType;
};

#endif
