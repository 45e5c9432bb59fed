/*
 * Puts a random load of file operations on a directory tree and reports how much was written and
 * how fast. readConfiguration comes first, because it sets the variables and adds the root
 * directory and the file types; run then calls prepare and draws one weighted operation per pass
 * until a limit is met. The operations share the lists of directories and files, whose entries
 * carry path, size and open handle, and the counters in moStatistics, which feed both the limits
 * and the printed lines. An operation that returns anything but eContinue ends the run.
 */
#include "test/datamaker/datamaker.h"

#include <QDir>
#include <QDomDocument>
#include <QDomElement>
#include <QFile>
#include <QThread>

#include <algorithm>

namespace Quarn::DataMaker {

namespace {

struct IntegerDefaultS {
    char const* mpcName;
    std::int32_t miValue;
};

// The table also decides which "int" options a configuration may set, since other names are
// refused. The first eleven are operation weights and must be spelled as in OPERATIONS, where
// prepare looks them up. With these defaults GROW_FILE holds 200 of a total weight of 262.
IntegerDefaultS const INTEGER_DEFAULTS[] = {
    {"CREATE_PATH", 10},
    {"RENAME_PATH", 2},
    {"REMOVE_PATH", 2},
    {"CREATE_FILE", 10},
    {"RENAME_FILE", 3},
    {"REMOVE_FILE", 5},
    {"GROW_FILE", 200},
    {"SHRINK_FILE", 10},
    {"OPEN_FILE", 10},
    {"CLOSE_FILE", 10},
    {"SLEEP", 0},
    {"RandomSeed", 10},
    {"RandomData", 1},
    {"FileGrowSizeMax", 1048576},
    {"FileMaxSize", 536870912},
    {"MaxDirectories", 100},
    {"MaxFiles", 10000},
    {"MaxSpaceUsedMb", 100},
    {"Iterations", 1000},
    {"CapacityStop", 0},
    {"LogOperations", 0},
    {"DisplayUpdateFrequency", 2000},
    {"DisplayUpdateFrequency2", 60000},
};

// The operations in the order of the operation list, named by the integer
// variables that give their weights.
struct OperationS {
    char const* mpcName;
    DataMaker::OperationE meCode;
};

OperationS const OPERATIONS[] = {
    {"CREATE_PATH", DataMaker::eCreatePath}, {"RENAME_PATH", DataMaker::eRenamePath},
    {"REMOVE_PATH", DataMaker::eRemovePath}, {"CREATE_FILE", DataMaker::eCreateFile},
    {"RENAME_FILE", DataMaker::eRenameFile}, {"REMOVE_FILE", DataMaker::eRemoveFile},
    {"GROW_FILE", DataMaker::eGrowFile},     {"SHRINK_FILE", DataMaker::eShrinkFile},
    {"OPEN_FILE", DataMaker::eOpenFile},     {"CLOSE_FILE", DataMaker::eCloseFile},
    {"SLEEP", DataMaker::eSleep},
};

// The smallest size of the write buffer; prepare enlarges it when a file type has bigger blocks.
std::size_t const BLOCK_BUFFER_SIZE = 8192;
std::int64_t const MIB = 1048576;

// Base-10 signed 32-bit; text that is no number reads as 0.
std::int32_t number(QString const& text)
{
    // A number outside the 32-bit range also reads as 0, for example "3000000000".
    return text.toInt();
}

// The default stands in only for a missing attribute; one that is present but empty stays empty
// and then counts as 0 in number.
QString attribute(QDomElement const& element, char const* name, char const* defaultValue)
{
    return element.attribute(QString::fromLatin1(name), QString::fromLatin1(defaultValue));
}

std::string text(QString const& value)
{
    return value.toStdString();
}

} // namespace

// The run timer starts here and not in run, so the time spent reading the configuration is part of
// the reported running time.
DataMaker::DataMaker(std::ostream& out, std::ostream& error) : moOut(out), moError(error)
{
    moLineTimer.start();
    moBlockTimer.start();
    moRunTimer.start();
    setDefaults();
}

// Inserting replaces the old value, so a second call puts every known variable back. The lists of
// directories and file types are not touched.
void DataMaker::setDefaults()
{
    for (IntegerDefaultS const& entry : INTEGER_DEFAULTS)
        mtIntegers.insert(QString::fromLatin1(entry.mpcName), entry.miValue);
    mtStrings.insert(QStringLiteral("TestDirectory"), QStringLiteral("/testdata"));
    mtStrings.insert(QStringLiteral("DirPrefix"), QStringLiteral("DIR_"));
    mtStrings.insert(QStringLiteral("FilePrefix"), QStringLiteral("FILE_"));
}

DataMaker::ResultE DataMaker::readConfiguration(QString const& path)
{
    // Options of a file read earlier must not carry over into this one.
    setDefaults();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        moError << "Unable to open config file: " << text(path) << ": " << text(file.errorString()) << std::endl;
        return eFailed;
    }
    moOut << "Using config file: " << text(path) << std::endl;
    QByteArray const content = file.readAll();
    QDomDocument document;
    QString problem;
    int line = 0;
    int column = 0;
    // A file with nothing in it configures nothing: the defaults hold.
    if (!content.trimmed().isEmpty() && !document.setContent(content, &problem, &line, &column)) {
        moError << "Unable to interpret XML in config file: " << text(path) << ": " << text(problem) << " at line "
                << line << std::endl;
        return eFailed;
    }
    // Without a "config" root this element is null, and so is every child asked of it: both loops
    // are passed over and the defaults hold.
    QDomElement const config = document.firstChildElement(QStringLiteral("config"));
    for (QDomElement option = config.firstChildElement(QStringLiteral("option")); !option.isNull();
         option = option.nextSiblingElement(QStringLiteral("option"))) {
        // A missing attribute becomes "NONE", which matches no type and no variable. Such an
        // option is reported and skipped, and reading goes on.
        QString const type = attribute(option, "type", "NONE");
        QString const name = attribute(option, "variable", "NONE");
        QString const value = option.text();
        if (type == QStringLiteral("string")) {
            // Only names put in by setDefaults are accepted, so a misspelt option is reported
            // instead of creating a variable that nothing reads.
            if (!mtStrings.contains(name)) {
                moOut << "Unknown string variable: '" << text(name) << "'" << std::endl;
            } else {
                mtStrings.insert(name, value);
                moOut << "Set string '" << text(name) << "'='" << text(value) << "' " << std::endl;
            }
        } else if (type == QStringLiteral("int")) {
            if (!mtIntegers.contains(name)) {
                moOut << "Unknown int variable: '" << text(name) << "'" << std::endl;
            } else {
                mtIntegers.insert(name, number(value));
                moOut << "Set int '" << text(name) << "'=" << text(value) << " " << std::endl;
            }
        } else {
            moOut << "Bad type defined, needs to be string or int " << std::endl;
        }
    }

    // The root is added after the options because one of them may change TestDirectory. It is the
    // parent from which all other directories grow, and it is not counted in miDirectories.
    DirEntry root;
    root.msPath = mtStrings.value(QStringLiteral("TestDirectory"));
    moDirectories.add(root, 100);

    QDomElement fileType = config.firstChildElement(QStringLiteral("filetype"));
    // The loop below does not run in this case, as fileType is still null, so the default is the
    // only type.
    if (fileType.isNull()) {
        moOut << "No file types specified - one standard default created" << std::endl;
        moFileTypes.add(FileType{0, 4096, 0}, 10);
    }
    for (; !fileType.isNull(); fileType = fileType.nextSiblingElement(QStringLiteral("filetype"))) {
        FileType type;
        std::int32_t const weight = number(attribute(fileType, "weight", "1024"));
        type.miFlags = number(attribute(fileType, "flags", "0"));
        type.miBlockSize = number(attribute(fileType, "blocksize", "1024"));
        type.miMaxSize = number(attribute(fileType, "maxsize", "1000000"));
        moFileTypes.add(type, weight);
        moOut << "Add Filetype: flags=" << type.miFlags << " blocksize=" << type.miBlockSize
              << " maxsize=" << type.miMaxSize << std::endl;
    }
    return eContinue;
}

// MiB per second: 10485760 bytes in 2 seconds give 5.0. The negated comparison also catches a
// negative time and NaN, and a time of 0 gives 0 instead of a division by zero.
float DataMaker::rate(std::int64_t bytes, double seconds)
{
    if (!(seconds > 0))
        return 0.0f;
    return static_cast<float>(static_cast<float>(bytes) / static_cast<float>(seconds) / static_cast<float>(MIB));
}

// Directories and files share one counter, so no number is used twice in a run: after DIR_7 the
// next file is FILE_8.
QString DataMaker::newName(QString const& prefix)
{
    return prefix + QString::number(miNameCounter++);
}

// The switch is looked at here alone, so callers build their text whether or not it is printed.
void DataMaker::log(QString const& line)
{
    if (integer("LogOperations") != 0)
        moOut << text(line) << std::endl;
}

// Sizes are cut to whole MiB, so 1.9 MiB shows as 1. The rate is passed in because the regular
// line covers an interval and the summary covers the whole run.
void DataMaker::printFilesLine(float rate)
{
    moOut << text(QString::asprintf("Files:%4d  Dir:%4d  Space Used:%5dMB  Total Written:%6dMB - %6.2fMB/s\n",
                                    moStatistics.miFiles, moStatistics.miDirectories,
                                    static_cast<int>(moStatistics.miSpaceUsed / MIB),
                                    static_cast<int>(moStatistics.miTotalWritten / MIB), static_cast<double>(rate)));
    moOut.flush();
}

void DataMaker::printStatistics()
{
    std::string const dashes(79, '-');
    qint64 const elapsed = moRunTimer.elapsed();
    // The first rate uses whole seconds and the adjusted one uses milliseconds less one second per
    // sleep. With 105 MiB written in 12500 ms and 2 sleeps, the first is 105 / 12 = 8.75 and the
    // second 105 / 10.5 = 10.00.
    qint64 const seconds = elapsed / 1000;
    moOut << dashes << "\n";
    printFilesLine(rate(moStatistics.miTotalWritten, static_cast<double>(seconds)));
    moOut << text(QString::asprintf("Opens:%d Creates:%d Deletes:%d Renames:%d Shink:%d Write Ops:%d\n",
                                    moStatistics.miOpens, moStatistics.miCreates, moStatistics.miDeletes,
                                    moStatistics.miRenames, moStatistics.miShrinks, moStatistics.miWriteOps));
    double const adjusted = static_cast<double>(elapsed) / 1000.0 - moStatistics.miSleeps;
    moOut << text(QString::asprintf("Running time:%d  Sleeps:%d  Sleep adjusted %6.2fMB/s\n",
                                    static_cast<int>(seconds), moStatistics.miSleeps,
                                    static_cast<double>(rate(moStatistics.miTotalWritten, adjusted))));
    moOut << dashes << std::endl;
}

void DataMaker::prepare()
{
    // Everything random draws from this one generator, so the seed must be set before the first
    // draw.
    moRandom.seed(static_cast<std::uint32_t>(integer("RandomSeed")));
    // Starting from an empty list keeps a second run from adding every weight again.
    moOperations = WeightedList<OperationE>();
    for (OperationS const& operation : OPERATIONS)
        moOperations.add(operation.meCode, integer(operation.mpcName));

    // One buffer serves every write: large enough for the largest block of
    // any file type, zeros until random data is asked for.
    std::size_t size = BLOCK_BUFFER_SIZE;
    // The file types must be known by now. A negative block size is raised to 0 first, because as
    // a size_t it would become a huge number.
    for (FileType const& type : moFileTypes.items())
        size = std::max<std::size_t>(size, static_cast<std::size_t>(std::max<std::int32_t>(type.miBlockSize, 0)));
    mtBlock.assign(size, 0);
}

// Returns eSucceeded when a limit was reached, eFailed when the random source failed, or the code
// of the operation that ended the run. Only the first way prints the closing statistics.
int DataMaker::run()
{
    prepare();
    std::int64_t lastWritten = 0;
    for (std::int64_t iteration = 0;; ++iteration) {
        std::int32_t const iterations = integer("Iterations");
        std::int32_t const capacity = integer("CapacityStop");
        // A limit of 0 is switched off. CapacityStop compares all bytes ever written, not the
        // space in use: with 5 the run stops at the first pass that finds 5242880 bytes or more,
        // so the last block may go past it.
        if ((iterations != 0 && iteration >= iterations) ||
            (capacity != 0 && moStatistics.miTotalWritten / MIB >= capacity))
            break;
        if (moLineTimer.elapsed() > integer("DisplayUpdateFrequency")) {
            // This rate covers only the bytes since the previous line. The interval is cut to
            // whole seconds, so 2100 ms count as 2.
            printFilesLine(rate(moStatistics.miTotalWritten - lastWritten,
                                static_cast<double>(moLineTimer.elapsed() / 1000)));
            lastWritten = moStatistics.miTotalWritten;
            moLineTimer.restart();
        }
        if (moBlockTimer.elapsed() > integer("DisplayUpdateFrequency2")) {
            printStatistics();
            moBlockTimer.restart();
        }
        int const index = moOperations.randomIndex(moRandom, moOut);
        // A negative index means that nothing was drawn; the pass does nothing but still counts as
        // an iteration.
        if (index >= 0) {
            int const code = perform(moOperations.at(index));
            if (code != eContinue)
                return code;
        }
        if (moRandom.failed())
            return eFailed;
    }
    printStatistics();
    return eSucceeded;
}

// Only createPath and createFile can end the run through their result; the other operations always
// let it go on.
int DataMaker::perform(OperationE operation)
{
    switch (operation) {
    case eCreatePath:
        return createPath();
    case eCreateFile:
        return createFile();
    case eRemoveFile:
        removeFile();
        break;
    case eGrowFile:
        growOrShrink(true);
        break;
    case eShrinkFile:
        growOrShrink(false);
        break;
    case eOpenFile:
        openFile();
        break;
    case eCloseFile:
        closeFile();
        break;
    case eSleep:
        // The count stands for seconds: printStatistics takes one second off the running time for
        // each sleep, so it must match the pause below.
        ++moStatistics.miSleeps;
        QThread::msleep(1000);
        break;
    case eRenamePath:
    case eRemovePath:
    case eRenameFile:
        break;
    }
    return eContinue;
}

int DataMaker::createPath()
{
    // Reaching the limit is no failure: the operation is passed over and the run goes on.
    if (moStatistics.miDirectories >= integer("MaxDirectories"))
        return eContinue;
    QString const name = newName(mtStrings.value(QStringLiteral("DirPrefix")));
    int const parentIndex = moDirectories.randomIndex(moRandom, moOut);
    if (parentIndex < 0) {
        moOut << "Create path couldnt file a directory, " << std::endl;
        return eSucceeded;
    }
    ++moStatistics.miDirectories;
    // The parent is copied because the list it lives in gets a new element below; its entry count
    // is then raised through the index.
    DirEntry const parent = moDirectories.at(parentIndex);
    DirEntry directory;
    directory.msPath = parent.msPath + QLatin1Char('/') + name;
    directory.miDepth = parent.miDepth + 1;
    // Deeper directories are drawn less often: depths 0 to 4 give their children the weights 70,
    // 69, 62, 43 and 6. From depth 5 the formula would turn negative (70 - 125 = -55), so the
    // weight is fixed at 1.
    std::int32_t const weight =
        parent.miDepth >= 5 ? 1 : 70 - parent.miDepth * parent.miDepth * parent.miDepth;
    moDirectories.add(directory, weight);
    ++moDirectories.at(parentIndex).miEntries;
    // mkpath also makes missing parents, so the first directory brings the test directory into
    // being with it.
    QDir().mkpath(directory.msPath);
    log(QStringLiteral("CREATE_DIR:%1 (%2) Weight: %3").arg(directory.msPath).arg(directory.miDepth).arg(weight));
    return eContinue;
}

int DataMaker::createFile()
{
    // The limit applies to files that exist now, as removeFile lowers this count again.
    if (moStatistics.miFiles >= integer("MaxFiles"))
        return eContinue;
    // Without a file type to draw there is nothing to create.
    if (moFileTypes.total() <= 0)
        return eContinue;
    ++moStatistics.miFiles;
    QString const name = newName(mtStrings.value(QStringLiteral("FilePrefix")));
    int const directoryIndex = moDirectories.randomIndex(moRandom, moOut);
    if (directoryIndex < 0) {
        moOut << "Create file couldnt file a directory, " << std::endl;
        return eSucceeded;
    }
    DirEntry& directory = moDirectories.at(directoryIndex);
    ++directory.miEntries;
    int const typeIndex = moFileTypes.randomIndex(moRandom, moOut);
    if (typeIndex < 0) {
        // Takes back the count made above, since no file comes of this pass.
        --moStatistics.miFiles;
        return eContinue;
    }
    FileEntry entry;
    entry.msPath = directory.msPath + QLatin1Char('/') + name;
    entry.moType = moFileTypes.at(typeIndex);
    entry.mpoFile.reset(new RawFile());
    entry.mpoFile->create(entry.msPath, RawFile::eReadWrite);
    // All files get the same weight, so none is preferred when one is drawn later.
    int const index = moFiles.add(entry, 10);
    ++moStatistics.miCreates;
    log(QStringLiteral("CREATE_FILE:%1 (%2)").arg(entry.msPath).arg(directory.miEntries));
    // Works on the entry in the list and not on the local one, because later operations look at
    // the handle kept there.
    openOrClose(moFiles.at(index));
    return eContinue;
}

void DataMaker::removeFile()
{
    int const index = moFiles.randomIndex(moRandom, moOut);
    if (index < 0)
        return;
    FileEntry& file = moFiles.at(index);
    --moStatistics.miFiles;
    // The handle is given up before the file is deleted, so the program itself no longer holds it
    // open.
    file.mpoFile.reset();
    // The freed space lets files grow again under MaxSpaceUsedMb; miTotalWritten keeps its value
    // because it counts work done.
    moStatistics.miSpaceUsed -= file.miSize;
    QFile::remove(file.msPath);
    log(QStringLiteral("REMOVE_FILE:") + file.msPath);
    ++moStatistics.miDeletes;
    // This must come last: `file` refers into the list and is still used by the log line.
    moFiles.remove(index);
}

// Expects the file to exist already; a newly made one is counted in miCreates instead of miOpens.
void DataMaker::reopen(FileEntry& file)
{
    ++moStatistics.miOpens;
    file.mpoFile.reset(new RawFile(file.msPath, RawFile::eReadWrite));
}

// Changes one drawn file by one block, opening it first if needed. The recorded size, the space in
// use and the file on disk are moved together, because later limits and shrinks work from the
// recorded figures.
void DataMaker::growOrShrink(bool grow)
{
    int const index = moFiles.randomIndex(moRandom, moOut);
    if (index < 0)
        return;
    FileEntry& file = moFiles.at(index);
    // A block size below 0 counts as 0; the buffer holds the largest one.
    std::int32_t const blockSize = std::max<std::int32_t>(file.moType.miBlockSize, 0);
    std::int64_t length = 0;
    if (file.moType.miFlags & FileType::eFixedBlockSize) {
        length = blockSize;
        log(QStringLiteral("Fixed block size"));
    } else {
        // The block size is the bound given to the generator, and a negative answer becomes a
        // length of 0.
        length = std::max<std::int64_t>(moRandom.generate(static_cast<std::uint32_t>(blockSize), moOut), 0);
        log(QStringLiteral("Variable block size"));
    }
    // Keeps the write inside mtBlock whatever length was drawn.
    length = std::min<std::int64_t>(length, static_cast<std::int64_t>(mtBlock.size()));
    if (!file.mpoFile) {
        log(QStringLiteral("Re-open file: ") + file.msPath);
        reopen(file);
    } else {
        log(QStringLiteral("File already open: ") + file.msPath);
    }
    if (grow) {
        // The space is checked before the block is added, so a run exactly at the limit still
        // grows once more and may pass it by one block. The 64-bit product matters: 4096 * 1048576
        // no longer fits in 32 bits.
        if (moStatistics.miSpaceUsed <= std::int64_t(integer("MaxSpaceUsedMb")) * MIB) {
            file.miSize += length;
            moStatistics.miSpaceUsed += length;
            moStatistics.miTotalWritten += length;
            // With RandomData at 0 the buffer keeps the zeros from prepare. Otherwise only the
            // part about to be written is filled anew.
            if (integer("RandomData") != 0)
                moRandom.fillRandom(mtBlock.data(), static_cast<std::size_t>(length), moOut);
            file.mpoFile->write(Extent(mtBlock.data(), static_cast<unsigned>(length)));
            ++moStatistics.miWriteOps;
            log(QStringLiteral("GROW_FILE:%1 by %2 bytes - total: %3").arg(file.msPath).arg(length).arg(file.miSize));
        }
    } else {
        // A file never shrinks below 0: with 3000 bytes and a length of 4096, the space in use
        // drops by 3000 and not by 4096.
        if (file.miSize > length) {
            file.miSize -= length;
            moStatistics.miSpaceUsed -= length;
        } else {
            moStatistics.miSpaceUsed -= file.miSize;
            file.miSize = 0;
        }
        file.mpoFile->truncate(static_cast<std::uint64_t>(file.miSize), false);
        ++moStatistics.miShrinks;
        log(QStringLiteral("SHRINK_FILE: %1 by %2 bytes - total: %3").arg(file.msPath).arg(length).arg(file.miSize));
    }
    openOrClose(file);
}

void DataMaker::openFile()
{
    int const index = moFiles.randomIndex(moRandom, moOut);
    if (index < 0)
        return;
    FileEntry& file = moFiles.at(index);
    // A null handle means closed. A file that is already open is left as it is, so it is neither
    // opened twice nor counted again.
    if (file.mpoFile)
        return;
    log(QStringLiteral("OPEN_FILE:") + file.msPath);
    reopen(file);
}

// Closes even files marked eAlwaysOpen, as that flag matters only in openOrClose; growOrShrink
// opens the file again when it needs it.
void DataMaker::closeFile()
{
    int const index = moFiles.randomIndex(moRandom, moOut);
    if (index < 0)
        return;
    FileEntry& file = moFiles.at(index);
    if (!file.mpoFile)
        return;
    log(QStringLiteral("CLOSE_FILE:") + file.msPath);
    file.mpoFile.reset();
}

void DataMaker::openOrClose(FileEntry& file)
{
    // The flag is tested first, so a file that always stays open uses up no random number. For
    // other files a draw of 0 leaves the handle open for the next operation.
    if ((file.moType.miFlags & FileType::eAlwaysOpen) || moRandom.generate(2, moOut) == 0) {
        log(QStringLiteral("Leave file open: ") + file.msPath);
        return;
    }
    log(QStringLiteral("Close file: ") + file.msPath);
    file.mpoFile.reset();
}

} // namespace Quarn::DataMaker
