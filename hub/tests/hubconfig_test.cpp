#include "hub/hubconfig.h"

#include "hubtesthome.h"

#include "baselibrary/config.h"

#include <QFileInfo>

using Quarn::ConfigLocal;
using Quarn::XmlList;

namespace {

class HubConfigTest : public HubHomeTest {};

TEST_F(HubConfigTest, MissingFileIsCreatedEmptyAndDefaultsApply)
{
    HubConfig config;
    EXPECT_TRUE(QFileInfo::exists(configPath("hub.cfg")));
    EXPECT_EQ(config.processCount(), 100u);
    EXPECT_EQ(config.traceSize(), 8192u);
    EXPECT_EQ(config.nextId(), 100u);
    EXPECT_EQ(HubConfig::portId(), 30304u);
    EXPECT_EQ(HubConfig::networkBufferSize(config.config()), 65536u);
    ConfigLocal onDisk("hub.cfg");
    EXPECT_TRUE(onDisk.isValid());
    EXPECT_TRUE(onDisk.isEmpty());
}

TEST_F(HubConfigTest, UnreadableFileIsReplacedByAnEmptyList)
{
    QFile file(configPath("hub.cfg"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<quarnxmllist><item name=");
    file.close();
    HubConfig config;
    EXPECT_EQ(config.traceSize(), 8192u);
    ConfigLocal onDisk("hub.cfg");
    EXPECT_TRUE(onDisk.isValid());
    EXPECT_TRUE(onDisk.isEmpty());
}

TEST_F(HubConfigTest, ValuesAreTakenOnlyAsUint32)
{
    XmlList list = emptyList();
    list.set("Process Count", 10u, XmlList::eSetModify);
    list.set("Trace Size", "4096", XmlList::eSetModify);
    list.set("Next Id", 250u, XmlList::eSetModify);
    list.set("Port Id", 4000u, XmlList::eSetModify);
    list.set("NetworkBufferSize", -1, XmlList::eSetModify);
    writeConfig("hub.cfg", list);
    HubConfig config;
    EXPECT_EQ(config.processCount(), 10u);
    EXPECT_EQ(config.traceSize(), 8192u);
    EXPECT_EQ(config.nextId(), 250u);
    EXPECT_EQ(HubConfig::portId(), 4000u);
    EXPECT_EQ(HubConfig::networkBufferSize(config.config()), 65536u);
}

TEST_F(HubConfigTest, NextIdIsWrittenOverTheListReadAtStart)
{
    XmlList list = emptyList();
    list.set("Trace Size", 4096u, XmlList::eSetModify);
    writeConfig("hub.cfg", list);
    HubConfig config;
    ASSERT_TRUE(config.saveNextId(101));
    ConfigLocal onDisk("hub.cfg");
    EXPECT_EQ(uint32Of(onDisk, "Next Id"), 101u);
    EXPECT_EQ(uint32Of(onDisk, "Trace Size"), 4096u);
}

TEST_F(HubConfigTest, NextIdSurvivesAnotherWritersSave)
{
    HubConfig config;
    ASSERT_TRUE(config.saveNextId(101));
    {
        ConfigLocal other("hub.cfg");
        other.set("Next Id", 5000u, XmlList::eSetModify);
        other.set("Port Id", 31000u, XmlList::eSetModify);
        ASSERT_TRUE(other.save());
    }
    // Our save is refused at first (the file's version moved on); the id
    // still reaches the file, over the other writer's list.
    ASSERT_TRUE(config.saveNextId(102));
    ConfigLocal onDisk("hub.cfg");
    EXPECT_EQ(uint32Of(onDisk, "Next Id"), 102u);
    EXPECT_EQ(uint32Of(onDisk, "Port Id"), 31000u);
    EXPECT_EQ(config.nextId(), 102u);
    ASSERT_TRUE(config.saveNextId(103));
    EXPECT_EQ(uint32Of(ConfigLocal("hub.cfg"), "Next Id"), 103u);
}

XmlList program(char const* executable, unsigned order, int optional)
{
    XmlList entry;
    entry.clear();
    entry.set("WindowsProcessName", executable, XmlList::eSetModify);
    entry.set("ServiceStartOrder", order, XmlList::eSetModify);
    if (optional >= 0)
        entry.set("ServiceOptional", optional != 0, XmlList::eSetModify);
    return entry;
}

TEST_F(HubConfigTest, StartOfDayEntriesInFileOrderWithLogicalNames)
{
    XmlList list = emptyList();
    list.set("NodeWarden", program("bin/nodewarden", 5, -1), XmlList::eSetCreate);
    list.set("Loose", "not a program", XmlList::eSetCreate);
    list.set("Console", program("bin/console", 0, 1), XmlList::eSetCreate);
    list.set("LogKeeper", program("bin/logkeeper", 5, 1), XmlList::eSetCreate);
    writeConfig("programinformation.cfg", list);

    HubProgramInformation programs;
    QList<XmlList> entries = programs.startOfDayEntries();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(stringOf(entries[0], "LogicalProcessName"), "NodeWarden");
    EXPECT_EQ(stringOf(entries[1], "LogicalProcessName"), "LogKeeper");
    bool optional = true;
    EXPECT_FALSE(entries[0].get(optional, "ServiceOptional"));
    EXPECT_EQ(HubProgramInformation::displayName(entries[1]), "LogKeeper");

    XmlList console;
    ASSERT_TRUE(programs.programEntry("Console", console));
    EXPECT_EQ(stringOf(console, "WindowsProcessName"), "bin/console");
    EXPECT_TRUE(stringOf(console, "LogicalProcessName").isEmpty());
    EXPECT_FALSE(programs.programEntry("", console));
    EXPECT_FALSE(programs.programEntry("Missing", console));
    EXPECT_FALSE(programs.programEntry("Loose", console));
}

TEST_F(HubConfigTest, DisplayNameFallsBackToTheExecutable)
{
    XmlList entry = program("bin/x", 1, -1);
    EXPECT_EQ(HubProgramInformation::displayName(entry), "bin/x");
}

} // namespace
