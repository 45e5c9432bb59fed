#ifndef QUARN_TEST_DATAMAKER_DATAMAKER_H
#define QUARN_TEST_DATAMAKER_DATAMAKER_H

#include "test/datamaker/randomsource.h"
#include "test/datamaker/weightedlist.h"

#include "baselibrary/rawfile.h"

#include <QElapsedTimer>
#include <QHash>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <ostream>
#include <vector>

namespace Quarn::DataMaker {

// How files of one kind grow and shrink.
struct FileType {
    enum FlagE : std::int32_t { eFixedBlockSize = 1, eAlwaysOpen = 2 };
    std::int32_t miFlags = 0;
    std::int32_t miBlockSize = 1024;
    std::int64_t miMaxSize = 1000000;
};

// One directory of the generated tree.
struct DirEntry {
    QString msPath;
    std::int32_t miDepth = 0;
    std::int32_t miEntries = 0;
};

// One file of the generated tree; the file is open while mpoFile is set.
struct FileEntry {
    QString msPath;
    boost::shared_ptr<RawFile> mpoFile;
    std::int64_t miSize = 0;
    FileType moType;
};

// What a run did so far.
struct Statistics {
    std::int64_t miSpaceUsed = 0;
    std::int64_t miTotalWritten = 0;
    std::int32_t miDirectories = 0;
    std::int32_t miFiles = 0;
    std::int32_t miOpens = 0;
    std::int32_t miCreates = 0;
    std::int32_t miDeletes = 0;
    std::int32_t miRenames = 0;
    std::int32_t miShrinks = 0;
    std::int32_t miWriteOps = 0;
    std::int32_t miSleeps = 0;
};

// The test-data generator: reads its configuration (variables and file
// types), then draws weighted operations and applies each to a tree of
// directories and files under the test directory, printing progress and
// statistics to `out`, until an iteration or capacity limit ends the run.
// The run is reproducible: one seed and one configuration give one sequence
// of operations, names and sizes.
//
// Invariants: the block buffer is at least as large as the largest block
// size of the file types; the space used is the sum of the files' counted
// sizes. One thread.
class DataMaker {
public:
    enum ResultE {
        // Go on (configuration read, or an operation done).
        eContinue = -1,
        eSucceeded = 0,
        // The configuration could not be read: the run did not start.
        eFailed = 1
    };

    DataMaker(std::ostream& out, std::ostream& error);

    // Puts the defaults, then reads the file: its options, the root
    // directory and the file types. eContinue, or eFailed with its line on
    // the error stream.
    ResultE readConfiguration(QString const& path);

    // Readies the run after the configuration: seeds the generator, fills
    // the operation list and makes the block buffer.
    void prepare();

    // The whole run after the configuration: prepares, draws the operations
    // and prints the statistics. The exit code.
    int run();

    // Operation codes in the order of the operation list.
    enum OperationE {
        eCreatePath = 1,
        eRenamePath = 2,
        eRemovePath = 3,
        eCreateFile = 4,
        eRenameFile = 5,
        eRemoveFile = 6,
        eGrowFile = 7,
        eShrinkFile = 8,
        eOpenFile = 9,
        eCloseFile = 10,
        eSleep = 11
    };

    // One operation; eContinue, or the exit code when it ends the program.
    int perform(OperationE operation);

    QHash<QString, std::int32_t>& integers() { return mtIntegers; }
    QHash<QString, QString>& strings() { return mtStrings; }
    WeightedList<FileType>& fileTypes() { return moFileTypes; }
    WeightedList<DirEntry>& directories() { return moDirectories; }
    WeightedList<FileEntry>& files() { return moFiles; }
    Statistics const& statistics() const { return moStatistics; }
    Statistics& statistics() { return moStatistics; }
    RandomSource& random() { return moRandom; }
    std::size_t blockBufferSize() const { return mtBlock.size(); }

    // The rate in MiB per second of `bytes` over `seconds`; 0 when the time
    // is not above 0.
    static float rate(std::int64_t bytes, double seconds);

private:
    void setDefaults();
    int createPath();
    int createFile();
    void removeFile();
    void growOrShrink(bool grow);
    void openFile();
    void closeFile();
    void openOrClose(FileEntry& file);
    void reopen(FileEntry& file);
    void log(QString const& line);
    void printFilesLine(float rate);
    void printStatistics();
    std::int32_t integer(char const* name) const { return mtIntegers.value(QString::fromLatin1(name)); }
    QString newName(QString const& prefix);

    std::ostream& moOut;
    std::ostream& moError;
    QHash<QString, std::int32_t> mtIntegers;
    QHash<QString, QString> mtStrings;
    WeightedList<FileType> moFileTypes;
    WeightedList<DirEntry> moDirectories;
    WeightedList<FileEntry> moFiles;
    WeightedList<OperationE> moOperations;
    Statistics moStatistics;
    RandomSource moRandom;
    std::vector<unsigned char> mtBlock;
    std::int32_t miNameCounter = 1;
    QElapsedTimer moLineTimer;
    QElapsedTimer moBlockTimer;
    QElapsedTimer moRunTimer;
};

} // namespace Quarn::DataMaker

#endif
