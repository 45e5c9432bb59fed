#include "processwatch/filtertraceviewer.h"
#include "processwatch/processwatch.h"
#include "processwatch/tests/attachedhub.h"
#include "processwatch/tests/testapplication.h"

#include "filterdriver/fuse/tests/capturedaemon.h"
#include "test/support/hubnode.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msghandlerattached.h"

#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <memory>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using Quarn::FilterMessageS;
using Quarn::ProcessWatch;
using Quarn::WindowsFilterTraceViewer;

namespace {

// The title and text of the next message box, which is then closed.
struct BoxS {
    QString msTitle;
    QString msText;
};

void catchBox(BoxS& box)
{
    QTimer::singleShot(0, [&box] {
        QMessageBox* const shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (shown == nullptr)
            return;
        box.msTitle = shown->windowTitle();
        box.msText = shown->text();
        shown->accept();
    });
}

QByteArray reply(std::uint32_t command, std::uint32_t status, std::uint32_t length, QByteArray const& data)
{
    QByteArray bytes = FilterMessageS::request(command, status, data, 0);
    char out[4];
    qToLittleEndian(length, out);
    bytes.replace(16, 4, QByteArray(out, 4));
    return bytes;
}

// A debug port of one connection that answers requests with the replies
// given, in order, and records the reply sizes that the requests asked for.
class StandInPort {
public:
    StandInPort(QString const& path, QList<QByteArray> replies) : mtReplies(std::move(replies))
    {
        miListen = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        QByteArray const name = QFile::encodeName(path);
        std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
        mbListening = ::bind(miListen, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      ::listen(miListen, 1) == 0;
        moThread = std::thread([this] { serve(); });
    }

    ~StandInPort()
    {
        ::shutdown(miListen, SHUT_RDWR);
        moThread.join();
        ::close(miListen);
    }

    bool listening() const { return mbListening; }
    QList<std::uint32_t> const& replySizes() const { return mtSizes; }

private:
    void serve()
    {
        int const client = ::accept(miListen, nullptr, nullptr);
        if (client < 0)
            return;
        for (QByteArray const& answer : std::as_const(mtReplies)) {
            char request[4096];
            ssize_t const got = ::recv(client, request, sizeof request, 0);
            if (got < 24)
                break;
            mtSizes.append(qFromLittleEndian<std::uint32_t>(request + 20));
            ::send(client, answer.constData(), static_cast<size_t>(answer.size()), MSG_NOSIGNAL);
        }
        ::close(client);
    }

    int miListen = -1;
    bool mbListening = false;
    QList<QByteArray> mtReplies;
    QList<std::uint32_t> mtSizes;
    std::thread moThread;
};

} // namespace

TEST(FilterMessageTest, RequestsCarryTheHeaderThenTheData)
{
    QByteArray const request = FilterMessageS::request(12, 0, "VERBOSE", 4096);
    ASSERT_EQ(request.size(), 31);
    EXPECT_EQ(request.left(24).toHex(), QByteArray("0000000000000000"
                                                   "0c000000"
                                                   "00000000"
                                                   "07000000"
                                                   "00100000"));
    EXPECT_EQ(request.mid(24), "VERBOSE");
    FilterMessageS header;
    EXPECT_FALSE(FilterMessageS::read(request.left(23), header));
    ASSERT_TRUE(FilterMessageS::read(reply(23, 1, 1500, QByteArray()), header));
    EXPECT_EQ(header.muiCommand, 23u);
    EXPECT_EQ(header.muiStatus, 1u);
    EXPECT_EQ(header.muiLength, 1500u);
}

TEST(FilterTraceViewerTest, ALongLineGrowsTheBufferAndLinesSplitIntoThreeColumns)
{
    testApplication();
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    QByteArray const longLine = "18113000.123 CAPTUREFILTER:QfCreate:120  Created " + QByteArray(1400, 'x') + " end";
    StandInPort port(directory.filePath(QStringLiteral("QFilterDebug")),
                     {reply(23, 1, static_cast<std::uint32_t>(longLine.size() + 1), QByteArray()),
                      reply(23, 3, static_cast<std::uint32_t>(longLine.size() + 1), longLine + '\0'),
                      reply(23, 3, 12, QByteArray("two  pieces\0", 12)), reply(23, 2, 0, QByteArray())});
    ASSERT_TRUE(port.listening());
    WindowsFilterTraceViewer viewer(nullptr, directory.path());
    EXPECT_TRUE(viewer.windowTitle().isEmpty());
    EXPECT_FALSE(viewer.saveButton()->isEnabled());
    viewer.show();
    viewer.getTrace();
    viewer.close();
    EXPECT_FALSE(viewer.polling());
    ASSERT_EQ(port.replySizes().size(), 4);
    EXPECT_EQ(port.replySizes()[0], 1024u);
    EXPECT_EQ(port.replySizes()[1], static_cast<std::uint32_t>(longLine.size() + 1 + 24));
    ASSERT_EQ(viewer.table()->rowCount(), 2);
    EXPECT_EQ(viewer.table()->item(0, 0)->text(), QStringLiteral("18113000.123"));
    EXPECT_EQ(viewer.table()->item(0, 1)->text(), QStringLiteral("CAPTUREFILTER:QfCreate:120"));
    EXPECT_EQ(viewer.table()->item(0, 2)->text(), QStringLiteral("Created"));
    EXPECT_EQ(viewer.table()->item(0, 0)->flags(), Qt::ItemIsEnabled);
    EXPECT_EQ(viewer.table()->item(1, 1)->text(), QStringLiteral("pieces"));
    EXPECT_TRUE(viewer.table()->item(1, 2)->text().isEmpty());
}

// The window against the real capture daemon (over a tree of its own), as
// root only.
class FilterTraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!captureDaemonPossible())
            GTEST_SKIP() << "needs root and /dev/fuse";
        testApplication();
        ASSERT_TRUE(moDir.isValid());
        std::string attached;
        ASSERT_TRUE(moHub.attach(moDir.filePath(QStringLiteral("alpha")), attached)) << attached;
        ASSERT_TRUE(QDir().mkpath(moDir.filePath(QStringLiteral("capture"))));
        mpoDaemon.reset(new CaptureDaemon(moDir.filePath(QStringLiteral("capture")).toStdString()));
        mpoDaemon->setControl("DebugLevel=NONE\nDebugToFile=FALSE\n");
        std::string failure;
        ASSERT_TRUE(mpoDaemon->start(failure)) << failure;
        mpoWindow.reset(new ProcessWatch());
        mpoWindow->setFilterPortDirectory(QString::fromStdString(mpoDaemon->home() + "/runtime/capturefilter"));
    }

    void TearDown() override
    {
        mpoWindow.reset();
        if (mpoDaemon)
            mpoDaemon->stop(SIGTERM);
        mpoDaemon.reset();
    }

    BoxS setLevel(QString const& level)
    {
        mpoWindow->filterLevelCombo()->setCurrentIndex(mpoWindow->filterLevelCombo()->findText(level));
        BoxS box;
        catchBox(box);
        mpoWindow->setFilterTraceButton()->click();
        return box;
    }

    QTemporaryDir moDir;
    AttachedHub moHub;
    std::unique_ptr<CaptureDaemon> mpoDaemon;
    std::unique_ptr<ProcessWatch> mpoWindow;
};

TEST_F(FilterTraceTest, TheLevelIsSetAndTheDebugLinesAreListed)
{
    BoxS const set = setLevel(QStringLiteral("VERBOSE"));
    EXPECT_EQ(set.msTitle, QStringLiteral("Set filter trace level"));

    mpoWindow->viewFilterTraceButton()->click();
    QList<WindowsFilterTraceViewer*> const viewers = mpoWindow->findChildren<WindowsFilterTraceViewer*>();
    ASSERT_EQ(viewers.size(), 1);
    WindowsFilterTraceViewer& viewer = *viewers.first();
    EXPECT_TRUE(viewer.polling());
    // Operations under the mount while the viewer polls (and so holds the
    // debug port) give debug lines: they go on until the first lines are
    // listed, however late the viewer's first poll comes.
    std::atomic<bool> stop{false};
    std::string const tree = mpoDaemon->tree();
    std::thread operations([&stop, &tree] {
        for (int made = 0; !stop.load(); ++made)
            std::ofstream(tree + "/made" + std::to_string(made % 20) + ".txt") << "data";
    });
    EXPECT_TRUE(QTest::qWaitFor([&viewer] { return viewer.table()->rowCount() > 0; }, 30000));
    stop = true;
    operations.join();
    ASSERT_GT(viewer.table()->rowCount(), 0);
    EXPECT_EQ(viewer.table()->item(0, 0)->text().size(), 12) << viewer.table()->item(0, 0)->text().toStdString();
    EXPECT_TRUE(viewer.table()->item(0, 1)->text().startsWith(QStringLiteral("CAPTUREFILTER:")));

    // Closed, the viewer lets the port go: another client is served.
    viewer.close();
    EXPECT_FALSE(viewer.polling());
    PortClient debug;
    ASSERT_EQ(debug.connect(mpoDaemon->portPath("QFilterDebug")), 0);
    EXPECT_EQ(debug.request(23, std::string(), 1024, 1).meOutcome, PortClient::eReceived);
}

TEST_F(FilterTraceTest, AStoppedDaemonCannotBeReached)
{
    ASSERT_EQ(mpoDaemon->stop(SIGTERM), 0);
    mpoDaemon.reset();
    BoxS const failed = setLevel(QStringLiteral("NORMAL"));
    EXPECT_EQ(failed.msTitle, QStringLiteral("Error"));
    EXPECT_EQ(failed.msText, QStringLiteral("Could not connect to filter"));
}
