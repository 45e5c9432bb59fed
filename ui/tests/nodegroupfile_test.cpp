// The node group files the Node Manager page writes, byte for byte and as
// the rules compiler reads them, and the monitor's store records.

#include "ui/nodegroupfile.h"
#include "ui/stores.h"

#include "baselibrary/xmllistnested.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {

using Member = NodeGroupFile::Member;

// A file that cannot be opened reads as an empty array, so a caller sees no difference between a
// missing file and an empty one.
QByteArray readAll(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST(NodeGroupFile, GroupTypeIsCommonOrMixed)
{
    struct Case {
        QStringList types;
        char const* group;
    };
    // A type shared by all members is the group's type, and two different ones give Mixed, as in
    // Server, Server, Workstation. Unknown gives Mixed even when it is the only type. A member
    // with an empty type wipes what came before it: Laptop, empty, Server ends as Server, and
    // Laptop, empty ends as empty.
    Case const cases[] = {{{}, ""},
                          {{QStringLiteral("Server"), QStringLiteral("Server")}, "Server"},
                          {{QStringLiteral("Server"), QStringLiteral("Server"), QStringLiteral("Workstation")}, "Mixed"},
                          {{QStringLiteral("Unknown")}, "Mixed"},
                          {{QStringLiteral("Unknown"), QStringLiteral("Unknown")}, "Mixed"},
                          {{QStringLiteral("Laptop"), QString(), QStringLiteral("Server")}, "Server"},
                          {{QStringLiteral("Laptop"), QString()}, ""}};
    for (Case const& c : cases) {
        // The members all get the same name, since the expected result depends on the types and
        // their order alone.
        QList<Member> members;
        for (QString const& type : c.types)
            members.append({QStringLiteral("n@1"), type});
        EXPECT_EQ(NodeGroupFile::groupType(members), QLatin1String(c.group)) << c.types.join(QLatin1Char(',')).toStdString();
    }
}

TEST(NodeGroupFile, FileIsByteExactAndReplacedWhole)
{
    QTemporaryDir folder;
    QList<Member> const members{{QStringLiteral("alpha@0002"), QStringLiteral("Server")},
                                {QStringLiteral("beta@0003"), QStringLiteral("Laptop")},
                                {QStringLiteral("gamma@0004"), QStringLiteral("Server")}};
    // The description holds characters that XML reserves and two from outside ASCII, so the
    // comparison with the golden file covers escaping and encoding as well as layout.
    ASSERT_TRUE(NodeGroupFile::write(QStringLiteral("Servers"), members, QStringLiteral("Rack \"A\" & <B> – café"),
                                     folder.path()));
    QString const path = folder.filePath(QStringLiteral("Servers.res"));
    EXPECT_EQ(NodeGroupFile::path(QStringLiteral("Servers"), folder.path()), path);
    EXPECT_EQ(readAll(path).toStdString(),
              readAll(QStringLiteral(QUARN_SOURCE_DIR "/ui/tests/golden/Servers.res")).toStdString());
    // The content is first written under this temporary name, which must be gone once the write
    // has succeeded.
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".tmp")));
    // The file tells every protected machine's group: it is not the
    // others' to read.
    QFileDevice::Permissions const others = QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    EXPECT_EQ(QFile::permissions(path) & others, QFileDevice::Permissions());
    // An empty group: no type, no members; a file others could read is no
    // more.
    ASSERT_TRUE(QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ReadOther));
    // This write replaces a file that others can read by now. The old permissions must not carry
    // over to the new file, or a group file once opened up would stay so.
    ASSERT_TRUE(NodeGroupFile::write(QStringLiteral("Servers"), {}, QString(), folder.path()));
    // Group closes itself when it has no members, while Description is written even when its value
    // is empty.
    EXPECT_EQ(readAll(path).toStdString(), "<root>\n    <Group name=\"Servers\" type=\"\"/>\n"
                                           "    <Description value=\"\"/>\n</root>\n");
    EXPECT_EQ(QFile::permissions(path) & others, QFileDevice::Permissions());
}

TEST(NodeGroupFile, UnwritableFolderFailsAndKeepsTheOldFile)
{
    QTemporaryDir folder;
    ASSERT_TRUE(NodeGroupFile::write(QStringLiteral("Kept"), {}, QStringLiteral("old"), folder.path()));
    QByteArray const before = readAll(NodeGroupFile::path(QStringLiteral("Kept"), folder.path()));
    // The temporary file cannot be made (a folder holds its name), nor a
    // file in a folder that is not there.
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("Kept.res.tmp")));
    // A folder in the place of the temporary file stops the open whatever rights the user has, so
    // the case also holds for root, which a read-only folder would not stop.
    EXPECT_FALSE(NodeGroupFile::write(QStringLiteral("Kept"), {}, QStringLiteral("new"), folder.path()));
    // write() reports failure for a missing folder and does not create it.
    EXPECT_FALSE(NodeGroupFile::write(QStringLiteral("Other"), {}, QStringLiteral("new"),
                                      folder.filePath(QStringLiteral("absent"))));
    EXPECT_EQ(readAll(NodeGroupFile::path(QStringLiteral("Kept"), folder.path())), before);
}

TEST(Stores, FreshAndPartlyFilledRecords)
{
    // Each stage reads into a new Stores, so no value seen in one check can be left over from an
    // earlier read.
    Stores fresh;
    Quarn::XmlList empty = Quarn::emptyXmlList();
    readStores(fresh, empty);
    EXPECT_TRUE(fresh.sourceNode.isEmpty() && fresh.sourceName.isEmpty() && fresh.storeName.isEmpty() &&
                fresh.storeType.isEmpty());
    EXPECT_FALSE(fresh.needsResync || fresh.resyncing || fresh.validating);

    Quarn::XmlList item = Quarn::emptyXmlList();
    item.set(QStringLiteral("SourceNode"), QStringLiteral("alpha@0002"), Quarn::XmlList::eSetModify);
    item.set(QStringLiteral("SourceName"), QStringLiteral("docs"), Quarn::XmlList::eSetModify);
    item.set(QStringLiteral("StoreName"), QStringLiteral("store1"), Quarn::XmlList::eSetModify);
    item.set(QStringLiteral("StoreType"), QStringLiteral("Mirror"), Quarn::XmlList::eSetModify);
    Stores texts;
    readStores(texts, item);
    EXPECT_EQ(texts.sourceNode, QStringLiteral("alpha@0002"));
    EXPECT_EQ(texts.storeType, QStringLiteral("Mirror"));
    EXPECT_FALSE(texts.needsResync || texts.resyncing || texts.validating);

    item.set(QStringLiteral("StoreResycing"), true, Quarn::XmlList::eSetModify);
    item.set(QStringLiteral("StoreValidating"), true, Quarn::XmlList::eSetModify);
    Stores flags;
    readStores(flags, item);
    // No key for this flag was set, so it stays false while the other two turn true: the flags are
    // read independently of each other.
    EXPECT_FALSE(flags.needsResync);
    EXPECT_TRUE(flags.resyncing);
    EXPECT_TRUE(flags.validating);
}
