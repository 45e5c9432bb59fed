// Renders the console's windows to PNG files so that a person can look at
// them. It starts a scratch one-node suite (the hub and node manager named
// on the command line, this machine its own master, an access password
// required), goes through the console's own start-up against it, and saves
// the password prompt, the main window on each of its pages (and the
// Statistics page after a search, the Restore page after a search and on
// its Browse tab with the timeline on), Restore Options, each menu of its
// menu bar, the settings dialog, the About box, the attachment viewer, the
// compile dialog after a compile and after a distribution, and each policy
// wizard's page into the folder named first.
//   consolescreens <folder> <hub program> <nodewarden program> <gui resources>
//                  <rulesbuilder program> <distributor program> [<width>x<height>]
// The size (1024x768 unless given) is the main window's.

#include "ui/aboutbox.h"
#include "ui/attributearea.h"
#include "ui/backuppage.h"
#include "ui/blockpage.h"
#include "ui/compiledialog.h"
#include "ui/dataflow.h"
#include "ui/dataflowattributearea.h"
#include "ui/dataflowtab.h"
#include "ui/definearea.h"
#include "ui/dynamicpalette.h"
#include "ui/addnotification.h"
#include "ui/filebox.h"
#include "ui/glowlist.h"
#include "ui/guisettings.h"
#include "ui/keldramgui.h"
#include "ui/logfielddata.h"
#include "ui/logmsgmodel.h"
#include "ui/logmsgviewer.h"
#include "ui/mainwindow.h"
#include "ui/mimicarea.h"
#include "ui/mirrorpage.h"
#include "ui/monitordf.h"
#include "ui/nodeauthorization.h"
#include "ui/notificationmanagement.h"
#include "ui/opendialog.h"
#include "ui/passworddialog.h"
#include "ui/policydef.h"
#include "ui/repositorymetricstab.h"
#include "ui/repotreemodel.h"
#include "ui/browsetab.h"
#include "ui/maindialog.h"
#include "ui/querytermwidget.h"
#include "ui/recoveryobject.h"
#include "ui/recoveryobjectmodel.h"
#include "ui/recoveryobjecttreeview.h"
#include "ui/restoresettingsdialog.h"
#include "ui/restorewidget.h"
#include "ui/searchtab.h"
#include "ui/calendarwriter.h"
#include "ui/schedulewriter.h"
#include "ui/settings.h"
#include "ui/statsviewer.h"
#include "ui/trackpage.h"
#include "ui/uipaths.h"
#include "ui/versionpage.h"

#include "baselibrary/authorization.h"
#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/contextfailure.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/results.h"
#include "baselibrary/xmllistnested.h"
#include "test/support/consolesuite.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTreeView>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

namespace {

// Used twice, and the two uses must agree: main stores it as the access password before the
// console runs, and the poll timer types it into the prompt.
QString const PASSWORD = QStringLiteral("screens");
// The size of the main window and of the pages shown on their own.
QSize gWindowSize(1024, 768);

// Shows the widget, lets pending events run so that layout and painting can catch up, grabs its
// pixels and writes them to folder/name.png. One line on standard output tells the result, flushed
// at once so that it is out even if a later step hangs. A false return means the image was not
// written. The widget stays visible; closing it is left to the caller.
bool save(QWidget* widget, QString const& folder, QString const& name)
{
    widget->show();
    QCoreApplication::processEvents();
    QString const path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    bool const saved = widget->grab().save(path, "PNG");
    std::printf("%s %s\n", saved ? "wrote" : "FAILED", qPrintable(path));
    std::fflush(stdout);
    return saved;
}

// Lower case with spaces turned into hyphens, so Log Manager becomes log-manager. Other characters
// are kept, which is why the menu loop strips the ampersand of a mnemonic before calling.
QString fileName(QString title)
{
    return title.toLower().replace(QLatin1Char(' '), QLatin1Char('-'));
}

MainWindow* shownMainWindow()
{
    // Only a visible window counts: one that has been constructed but not yet shown gives null,
    // and the poll timer then asks again at its next tick.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* const window = qobject_cast<MainWindow*>(widget);
        if (window && window->isVisible())
            return window;
    }
    return nullptr;
}

// One notification condition: a criterion, the action and one method.
Quarn::XmlList notificationCondition(QString const& name, QString const& value, unsigned type, unsigned comparator,
                                     bool bNotify)
{
    using Quarn::XmlList;
    auto list = [] {
        XmlList empty;
        empty.clear();
        return empty;
    };
    // The tree is built from the inside out: the criterion goes into the criteria list, the
    // handler into the handler list, and those two with the action into the condition. Each inner
    // list is complete before it is set into its parent, so the result does not depend on whether
    // set copies its argument.
    XmlList criterion = list();
    criterion.set(QStringLiteral("CriteriaName"), name, XmlList::eSetModify);
    criterion.set(QStringLiteral("CriteriaValue"), value, XmlList::eSetModify);
    criterion.set(QStringLiteral("CriteriaDataType"), type, XmlList::eSetModify);
    criterion.set(QStringLiteral("CriteriaComparator"), comparator, XmlList::eSetModify);
    XmlList criteria = list();
    criteria.set(QStringLiteral("Criteria"), criterion, XmlList::eSetCreate);
    XmlList action = list();
    // One argument sets the three flags and, below, the handler list. With true the first flag is
    // on, both ignore flags are off and the E-mail handler is listed; with false the flags are
    // reversed and the handler list stays empty.
    action.set(QStringLiteral("Notigy"), bNotify, XmlList::eSetModify);
    action.set(QStringLiteral("Ignore"), !bNotify, XmlList::eSetModify);
    action.set(QStringLiteral("IgnoreFurther"), !bNotify, XmlList::eSetModify);
    XmlList handler = list();
    handler.set(QStringLiteral("HandlerName"), QStringLiteral("E-mail"), XmlList::eSetModify);
    handler.set(QStringLiteral("HandlerFileName"), QStringLiteral("mail.cfg"), XmlList::eSetModify);
    XmlList handlers = list();
    if (bNotify)
        handlers.set(QStringLiteral("Handler"), handler, XmlList::eSetCreate);
    XmlList condition = list();
    condition.set(QStringLiteral("CriteriaList"), criteria, XmlList::eSetModify);
    condition.set(QStringLiteral("Action"), action, XmlList::eSetModify);
    condition.set(QStringLiteral("HandlerList"), handlers, XmlList::eSetModify);
    return condition;
}

// The shipped default policy in the saves folder, as scripts/run puts it
// there for a new home: this machine is its source and repository, and a
// demo tree under the home is protected.
bool copyDefaultPolicy(QString const& home)
{
    QString const saves = uiSavesPath();
    QDir().mkpath(saves);
    QString const machine = QString::fromLatin1(ConsoleSuite::MACHINE);
    QDir const shipped(QStringLiteral(QUARN_CONFIG_DIR "/saves"));
    // Each shipped file is read whole, its markers are filled in, and the result is written under
    // the same name, replacing a file already there. The first file that cannot be opened or
    // written ends the copy with false, and main then gives up before the console starts.
    for (QString const& name : shipped.entryList(QDir::Files)) {
        QFile in(shipped.filePath(name));
        if (!in.open(QIODevice::ReadOnly))
            return false;
        QString text = QString::fromUtf8(in.readAll());
        // The machine's full address replaces @NODE@, and only the part before the at sign
        // replaces @LABEL@: finance@0002 would give finance. Both paths are escaped because they
        // land in markup, where an ampersand in a folder name would otherwise break the file.
        text.replace(QStringLiteral("@NODE@"), machine)
            .replace(QStringLiteral("@LABEL@"), machine.section(QLatin1Char('@'), 0, 0))
            .replace(QStringLiteral("@DEMO@"), (home + QStringLiteral("/demo")).toHtmlEscaped())
            .replace(QStringLiteral("@SAVES@"), saves.toHtmlEscaped());
        QFile out(saves + QLatin1Char('/') + name);
        if (!out.open(QIODevice::WriteOnly) || out.write(text.toUtf8()) < 0)
            return false;
    }
    return true;
}

// The Notification Management dialog with two conditions, and the dialog
// that writes one, over the shipped notification fields.
bool saveNotificationScreens(QWidget* window, QString const& folder)
{
    QString const config = Quarn::FixedPath::config();
    for (char const* name : {"notificationfields.cfg", "notificationfieldgroups.cfg"}) {
        // QFile::copy refuses to overwrite, so an old file of the same name has to go first;
        // otherwise the dialogs would work from whatever was there before.
        QFile::remove(config + QLatin1Char('/') + QLatin1String(name));
        QFile::copy(QStringLiteral(QUARN_CONFIG_DIR "/") + QLatin1String(name), config + QLatin1Char('/') + QLatin1String(name));
    }
    QDir().mkpath(notificationConfigPath());
    // The handler that the second condition refers to: notificationCondition names the same
    // handler, E-mail, and the same file, mail.cfg, so a change to either has to be made in both
    // places.
    Quarn::Config mail(notificationConfigPath() + QStringLiteral("/mail.cfg"), QString());
    mail.clear();
    mail.set(QStringLiteral("HandlerName"), QStringLiteral("E-mail"), Quarn::XmlList::eSetModify);
    mail.set(QStringLiteral("Default"), true, Quarn::XmlList::eSetModify);
    mail.save();
    QDir().mkpath(notificationSavesPath());
    Quarn::Config conditions(NotificationFile::path(), QString());
    // Cleared first so that the file holds just the two conditions written here, one that ignores
    // and one that notifies. The key Notification occurs twice under the same parent, hence
    // eSetCreate; eSetModify serves for keys set once.
    conditions.clear();
    conditions.set(QStringLiteral("Notification"),
                   notificationCondition(QStringLiteral("Category"), QStringLiteral("Backup"), 1, 1, false),
                   Quarn::XmlList::eSetCreate);
    conditions.set(QStringLiteral("Notification"), notificationCondition(QStringLiteral("Level"), QStringLiteral("4"), 10, 3, true),
                   Quarn::XmlList::eSetCreate);
    conditions.save();
    QString const fields = config + QStringLiteral("/notificationfields.cfg");
    NotificationManagement management(fields, window);
    management.show();
    bool saved = save(&management, folder, QStringLiteral("notification-management"));
    AddNotification condition(fields, window, true);
    condition.show();
    // The call has to stand left of the && operator: the other way round, one failed picture would
    // short-circuit the next and that file would be absent. The same form recurs below, so a run
    // goes on after a failure and still reports it.
    saved = save(&condition, folder, QStringLiteral("notification-condition")) && saved;
    return saved;
}

// The Statistics page after a search: the scratch suite has no repository,
// so the search asks no one and the tree shows a sample answer of one
// repository node with a store, its snapshots and an inactive store.
bool saveStatisticsSearch(MainWindow* window, QString const& folder)
{
    using Quarn::XmlList;
    auto list = [] {
        XmlList empty;
        empty.clear();
        return empty;
    };
    QString const repository = QStringLiteral("repository@0001");
    QString const source = QStringLiteral("workstation@0002");
    window->navigation()->setCurrentRow(6);
    RepositoryMetricsTab* const tab = window->statsViewer()->repositoryTab();
    // The click comes before the sample is loaded, so that the tab has started its own search when
    // the rows go in; loading first would leave the rows open to whatever the search does to the
    // tree.
    tab->searchButton()->click();
    XmlList body = list();
    XmlList streams = list();
    streams.set(QStringLiteral("Machine"), repository, XmlList::eSetModify);
    streams.set(QStringLiteral("UsedData"), 734003200ull, XmlList::eSetModify);
    streams.set(QStringLiteral("TotalData"), 1073741824ull, XmlList::eSetModify);
    body.set(QStringLiteral("Streams"), streams, XmlList::eSetCreate);
    // The two stores differ through id: 1 is Documents 1, active, with 1200 files and 80
    // directories; 2 is Documents 2, inactive, with 600 and 40.
    for (unsigned id = 1; id <= 2; ++id) {
        XmlList instance = list();
        instance.set(QStringLiteral("Destination"), repository, XmlList::eSetModify);
        instance.set(QStringLiteral("Machine"), source, XmlList::eSetModify);
        instance.set(QStringLiteral("Store"), QStringLiteral("Documents %1").arg(id), XmlList::eSetModify);
        instance.set(QStringLiteral("InstanceType"), QStringLiteral("Filesystem"), XmlList::eSetModify);
        instance.set(QStringLiteral("ReplayId"), id, XmlList::eSetModify);
        instance.set(QStringLiteral("Active"), id == 1, XmlList::eSetModify);
        instance.set(QStringLiteral("FileCount"), 1200ull / id, XmlList::eSetModify);
        instance.set(QStringLiteral("DirectoryCount"), 80ull / id, XmlList::eSetModify);
        body.set(QStringLiteral("Instance"), instance, XmlList::eSetCreate);
    }
    struct SampleS {
        char const* mpcLabel;
        char const* mpcType;
        bool mbResync;
        bool mbAnalyzed;
    } const samples[] = {{"Nightly", "Policy", false, true}, {"Before upgrade", "User", false, false},
                         {"Nightly", "Policy", true, false}};
    // Each pass adds 86400 seconds, so the three snapshots are one day apart: 1765000000,
    // 1765086400 and 1765172800. They carry ReplayId 1 and the same Destination and Machine as the
    // first store, so the inactive second store has none.
    unsigned time = 1765000000;
    for (SampleS const& sample : samples) {
        XmlList snapshot = list();
        snapshot.set(QStringLiteral("Destination"), repository, XmlList::eSetModify);
        snapshot.set(QStringLiteral("Machine"), source, XmlList::eSetModify);
        snapshot.set(QStringLiteral("ReplayId"), 1u, XmlList::eSetModify);
        snapshot.set(QStringLiteral("Type"), QString::fromLatin1(sample.mpcType), XmlList::eSetModify);
        snapshot.set(QStringLiteral("Label"), QString::fromLatin1(sample.mpcLabel), XmlList::eSetModify);
        snapshot.set(QStringLiteral("NeedResync"), sample.mbResync, XmlList::eSetModify);
        snapshot.set(QStringLiteral("Analyzed"), sample.mbAnalyzed, XmlList::eSetModify);
        snapshot.set(QStringLiteral("LogicalSize"), 524288000ull, XmlList::eSetModify);
        snapshot.set(QStringLiteral("SourceTime"), time, XmlList::eSetModify);
        snapshot.set(QStringLiteral("FileCount"), 1150ull, XmlList::eSetModify);
        snapshot.set(QStringLiteral("DirectoryCount"), 78ull, XmlList::eSetModify);
        body.set(QStringLiteral("Snapshot"), snapshot, XmlList::eSetCreate);
        time += 86400;
    }
    tab->treeModel()->load(body);
    tab->expandTree();
    bool const saved = save(window, folder, QStringLiteral("main-8-statistics-search"));
    window->navigation()->setCurrentRow(1);
    return saved;
}

// A data-flow canvas under its section tabs: a source group, a source
// feeding a mirror and a repository, labels, a selected node, and the same
// canvas while the policy preview runs.
bool saveCanvasScreens(QString const& folder)
{
    QString const images = imagesPath();
    // Pastes its arguments into the markup unescaped, so a name with a quote, an ampersand or an
    // angle bracket would spoil the document. inner goes just before the closing tag and holds the
    // node's connections and details; an empty array gives a plain node.
    auto const node = [&images](int id, char const* type, char const* name, int x, int y, char const* icon,
                                QByteArray const& inner) {
        return QByteArray("<Node type=\"") + type + "\" name=\"" + name + "\"><Id value=\"" +
               QByteArray::number(id) + "\"/><Coords x=\"" + QByteArray::number(x) + "\" y=\"" +
               QByteArray::number(y) + "\"/><Icon name=\"" + images.toUtf8() + "/" + icon + "\"/><Label value=\"" +
               name + "\"/><ShowName at=\"south\"/>" + inner + "</Node>";
    };
    auto const link = [](char const* direction, int id) {
        return QByteArray("<Connection type=\"Flow\" direction=\"") + direction + "\" id=\"" +
               QByteArray::number(id) + "\"><Connect from=\"east\" to=\"west\"/></Connection>";
    };
    QByteArray const ticked = "<DetailsScreen><UiValues><Page><PolicyCheckBoxBackup type=\"QCheckBox\" "
                              "value=\"Checked\" policyname=\"Backup\"/></Page></UiValues></DetailsScreen>";
    // A connection is written at both of its ends: node 1 has direction from with id 2, and node 2
    // has to with id 1. A new link therefore needs two entries. Members of a group follow its node
    // inside a Group element whose ParentId is the group's id, here 4. The sections Branch and
    // Archive are empty.
    QByteArray const graph =
        "<root><Section id=\"Head office\">" +
        node(1, "ResourceNode", "Finance documents", 36, 52, "folder.png", ticked + link("from", 2)) +
        node(2, "DataMover", "Mirror", 228, 52, "navigate_plus.png", ticked + link("to", 1) + link("from", 3)) +
        node(3, "MirrorDestination", "Standby", 420, 52, "folder_green.png", ticked + link("to", 2)) +
        node(4, "ResourceGroup", "Office PCs", 36, 244, "folder_closed.png", QByteArray()) + "<Group ParentId=\"4\">" +
        node(5, "ResourceNode", "Desk 1", 132, 244, "document_plain.png", QByteArray()) +
        node(6, "ResourceNode", "Desk 2", 132, 340, "document_plain.png", QByteArray()) +
        "</Group></Section><Section id=\"Branch\"/><Section id=\"Archive\"/></root>";
    QTemporaryDir scratch;
    QString const path = scratch.filePath(QStringLiteral("screens.dfl"));
    QFile file(path);
    // Comparing with the full size also catches a partly written file. The file is closed next,
    // because loadGraph opens it by path and would not see data still in the buffer.
    if (!file.open(QIODevice::WriteOnly) || file.write(graph) != graph.size())
        return false;
    file.close();
    QDir().mkpath(uiSavesPath());
    // The ticked boxes above name the policy Backup, and this file supplies it under that name. It
    // lies in the saves folder that later steps share, so it is removed again after the preview
    // picture.
    QFile policy(uiSavesPath() + QStringLiteral("/Backup.plc"));
    if (policy.open(QIODevice::WriteOnly))
        policy.write("<root><Policy name=\"Backup\"/></root>");
    policy.close();

    QWidget page;
    page.resize(720, 480);
    auto* const layout = new QVBoxLayout(&page);
    auto* const tabs = new DataFlowTab(&page, MenuActionsList(), false);
    auto* const canvas = new DefineArea(QStringLiteral("datasource-palette"), &page, MenuActionsList(),
                                        QStringLiteral("Data flow"), false, true, true, true, true, true, true, false,
                                        true, false, true);
    layout->addWidget(tabs);
    layout->addWidget(canvas, 1);
    if (!canvas->loadGraph(path))
        return false;
    for (QString const& section : {QStringLiteral("Head office"), QStringLiteral("Branch"), QStringLiteral("Archive")})
        tabs->addTab(section);
    canvas->showSection(QStringLiteral("Head office"));
    canvas->setActive(true);
    // Node 2 sits at 228, 52, so the point 230, 60 is 2 right of and 8 below its position and
    // selects Mirror. Moving the node in the graph text means moving this point as well.
    canvas->graph().selectNodeAt(QPoint(230, 60), false, QStringLiteral("Head office"));
    bool saved = save(&page, folder, QStringLiteral("canvas-sections"));

    canvas->animatePolicy();
    QElapsedTimer clock;
    clock.start();
    // Waits for two things: a frame of the preview and at least 400 milliseconds. A frame that
    // comes after 100 ms still lets the loop run to 400; one that comes at 900 ends it there.
    // Without a frame the loop gives up after 5 seconds and the picture is taken all the same.
    while (clock.elapsed() < 5000 && (canvas->animationFrame().size() < 1 || clock.elapsed() < 400))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    saved = save(&page, folder, QStringLiteral("canvas-preview")) && saved;
    canvas->animatePolicy();
    QFile::remove(uiSavesPath() + QStringLiteral("/Backup.plc"));
    return saved;
}

// A real drag of the data-source palette's first entry onto a canvas: the
// press starts the drag and the pointer then travels over the canvas and is
// let go there, inside the drag's own event loop. The canvas is saved with
// the dropped node selected.
bool saveCanvasDrag(QString const& folder)
{
    QWidget window;
    window.resize(720, 420);
    auto* const layout = new QHBoxLayout(&window);
    auto* const palette = new DynamicPalette(imagesPath() + QStringLiteral("/datasource-palette"), &window, false);
    palette->setObjectName(QStringLiteral("datasource-palette"));
    palette->setFixedWidth(180);
    auto* const canvas = new DefineArea(QStringLiteral("datasource-palette"), &window, MenuActionsList(),
                                        QStringLiteral("Data flow"), false, true, true, true, true, true, true, false,
                                        true, false, true);
    layout->addWidget(palette);
    layout->addWidget(canvas, 1);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window) || palette->count() == 0) {
        std::fprintf(stderr, "consolescreens: no palette window to drag from (%d entries)\n", palette->count());
        return false;
    }
    canvas->addSection(QStringLiteral("Head office"));
    canvas->setActive(true);
    // Attached before the press: the signal may come while mousePress is still running, inside the
    // drag's event loop, and a spy made afterwards would miss it.
    QSignalSpy added(canvas, &DefineArea::addedNode);
    QPoint const start = palette->visualItemRect(palette->item(0)).center();
    QPoint const target(200, 150);
    // The moves are queued as timers before the press because the drag's loop may hold mousePress
    // until the drop, and only events fired from inside that loop can steer it. Step 1 comes after
    // 160 ms at 150, 150 and step 6 after 460 ms at the target, 200, 150. The release at 600 ms
    // has to stay later than the last move. With the canvas as context, a timer is dropped if the
    // canvas is gone.
    for (int step = 1; step <= 6; ++step) {
        QTimer::singleShot(100 + 60 * step, canvas, [canvas, target, step] {
            QTest::mouseMove(canvas, target - QPoint(60 - 10 * step, 0));
        });
    }
    QTimer::singleShot(600, canvas, [canvas, target] { QTest::mouseRelease(canvas, Qt::LeftButton, {}, target); });
    // Should the release not reach the drag, Escape ends it.
    QTimer::singleShot(5000, canvas, [canvas] { QTest::keyClick(canvas, Qt::Key_Escape); });
    QTest::mousePress(palette->viewport(), Qt::LeftButton, {}, start);
    QElapsedTimer clock;
    clock.start();
    // Covers a drop that is reported only after mousePress has returned. The 6 seconds reach
    // beyond the Escape at 5, so a stuck drag gets the key before the waiting stops.
    while (added.isEmpty() && clock.elapsed() < 6000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    bool const dropped = !added.isEmpty();
    if (!dropped)
        std::fprintf(stderr, "consolescreens: the palette drag did not reach the canvas\n");
    return save(&window, folder, QStringLiteral("canvas-drag")) && dropped;
}

// The attachment viewer over an entry with a text, a picture and a page.
bool saveAttachmentViewer(QWidget* window, QString const& folder)
{
    QString const machine = QString::fromLatin1(ConsoleSuite::MACHINE);
    // The files go into a folder named after the machine inside the attachment folder, since
    // FileBox is given bare file names and the machine separately. The names in its list must
    // match the ones written here.
    QString const blob = FileBox::attachmentFolder() + QLatin1Char('/') + machine;
    QDir().mkpath(blob);
    QFile text(blob + QStringLiteral("/1283250000_1.txt"));
    if (text.open(QIODevice::WriteOnly))
        text.write("Backup of /data finished with 3 files skipped:\n  /data/a.lock\n  /data/b.lock\n  /data/c.lock\n");
    text.close();
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(QColor(80, 140, 200));
    picture.save(blob + QStringLiteral("/1283250000_2.png"));
    QFile page(blob + QStringLiteral("/1283250000.html"));
    if (page.open(QIODevice::WriteOnly))
        page.write("<html><body><h3>Backup report</h3><p>3 files skipped.</p></body></html>");
    page.close();
    FileBox box(window, {"1283250000.html", "1283250000_1.txt", "1283250000_2.png"}, machine, QStringLiteral("42"));
    box.show();
    return save(&box, folder, QStringLiteral("attachment-viewer"));
}

// The Monitor page over a distributed flow whose nodes carry badges and
// gauges (the records put in place as the central director's feeds would),
// with the badge legend under the pointer, and again with a group opened
// into the panel of its members.
bool saveMonitorScreens(MainWindow* window, QString const& folder)
{
    MonitorDataFlow* const page = window->monitorPage();
    if (!page)
        return false;
    QString const distributed = distributedPath();
    QDir().mkpath(distributed);
    auto const node = [](int id, char const* type, char const* name, int x, int y, char const* icon,
                         QByteArray const& inner) {
        return QByteArray("<Node type=\"") + type + "\" name=\"" + name + "\"><Id value=\"" + QByteArray::number(id) +
               "\"/><Coords x=\"" + QByteArray::number(x) + "\" y=\"" + QByteArray::number(y) + "\"/><Icon name=\"" +
               icon + "\"/><Label value=\"" + name + "\"/><ShowName at=\"south\"/>" + inner + "</Node>";
    };
    auto const link = [](char const* direction, int id) {
        return QByteArray("<Connection type=\"Flow\" direction=\"") + direction + "\" id=\"" +
               QByteArray::number(id) + "\"><Connect from=\"east\" to=\"west\"/></Connection>";
    };
    // Nodes 1 and 6 both feed node 2, which feeds node 3; each link again stands at both ends.
    // Node 4 is a group whose members are not listed here: they come from the file named after it,
    // Office PCs.res, so its name and that file name have to agree.
    QByteArray const flow =
        "<root><CanvasSize x=\"1400\" y=\"700\"/><Section id=\"Head office\">" +
        node(1, "ResourceNode", "finance@0002", 60, 60, "server-node.png", link("from", 2)) +
        node(6, "ResourceNode", "hr@0009", 60, 124, "server-node.png", link("from", 2)) +
        node(2, "DataMover", "Continuous", 220, 60, "continuous.png",
             link("to", 1) + link("to", 6) + link("from", 3)) +
        node(3, "RepositoryDestination", "vault@0003", 380, 60, "repository.png", link("to", 2)) +
        node(4, "ResourceGroup", "Office PCs", 60, 220, "desktop-group.png", QByteArray()) +
        "</Section><Section id=\"Branch\">" + node(5, "ResourceNode", "branch@0006", 60, 60, "server-node.png", {}) +
        "</Section></root>";
    QFile file(distributed + QStringLiteral("/dataflow.dfl"));
    if (!file.open(QIODevice::WriteOnly) || file.write(flow) != flow.size())
        return false;
    file.close();
    QFile group(distributed + QStringLiteral("/Office PCs.res"));
    if (!group.open(QIODevice::WriteOnly))
        return false;
    group.write("<root><Group name=\"Office PCs\" type=\"Mixed\"><Node name=\"desk1@0004\" type=\"Laptop\"/>"
                "<Node name=\"desk2@0005\" type=\"Workstation\"/><Node name=\"desk3@0007\" type=\"Server\"/>"
                "</Group></root>");
    group.close();
    window->navigation()->setCurrentRow(3);
    // Monitoring is stopped before the flow is loaded, so that live feeds do not mix with the
    // records placed by hand below.
    page->stopMonitoring();
    if (!page->loadDataFlow())
        return false;
    MimicArea* const mimic = page->mimic();
    MimicArea::NodeDetails running;
    // The base record that most of the others are copied from. Its gauges give easy fractions: 45
    // million of 100 million outgoing, 35 of 100 for the local cache and 80 of 100 for the remote
    // one. Fields not named here keep the type's defaults.
    running.miState = 1;
    running.muiNetOutMax = 100000000ULL;
    running.muiNetOutValue = 45000000ULL;
    running.muiCacheLocalMax = 100;
    running.muiCacheLocalValue = 35;
    running.miCacheLocalState = 1;
    running.muiCacheRemoteMax = 100;
    running.muiCacheRemoteValue = 80;
    MimicArea::NodeDetails finance = running;
    finance.miLog = 1;
    finance.miNeedsResync = 1;
    finance.miPaused = 1;
    mimic->showDetails(QStringLiteral("finance@0002"), 1, finance);
    mimic->showDetails(QStringLiteral("hr@0009"), 6, running);
    MimicArea::NodeDetails vault = running;
    vault.muiNetInMax = 10000000ULL;
    vault.muiNetInValue = 2500000ULL;
    mimic->showDetails(QStringLiteral("vault@0003"), 3, vault);
    // The desks have no node of their own in the flow, so their records go to node 4, the group.
    // One variable serves desk1 and desk3: miAsync has to be put back to 0 before the third record
    // is shown, or desk3 would carry both states. desk2 gets an untouched record.
    MimicArea::NodeDetails desk = running;
    desk.miAsync = 1;
    mimic->showDetails(QStringLiteral("desk1@0004"), 4, desk);
    MimicArea::NodeDetails stopped;
    mimic->showDetails(QStringLiteral("desk2@0005"), 4, stopped);
    desk.miAsync = 0;
    desk.miResyncState = 1;
    mimic->showDetails(QStringLiteral("desk3@0007"), 4, desk);
    MimicArea::NodeDetails branch = running;
    branch.miStopped = 1;
    mimic->showDetails(QStringLiteral("branch@0006"), 5, branch);
    // The pointer over the badged node shows the legend.
    QMouseEvent over(QEvent::MouseMove, QPointF(75, 75), mimic->mapToGlobal(QPointF(75, 75)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    // Sent straight to the widget, so the call returns after the event has been handled and no
    // real pointer is needed. The point 75, 75 lies 15 right of and 15 below the position of
    // finance@0002, 60, 60.
    QCoreApplication::sendEvent(mimic, &over);
    QCoreApplication::processEvents();
    bool saved = save(window, folder, QStringLiteral("main-3-monitor-badges"));
    // The group opened into its members' panel (the mimic moved its row
    // 32 down, below the second source's).
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(75, 267), mimic->mapToGlobal(QPointF(75, 267)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // The group stands at 60, 220 in the file and 32 lower on the mimic, at 252; the press at 75,
    // 267 is again 15 right and 15 down. It comes before expandGroup, which takes no argument that
    // would name the group.
    QCoreApplication::sendEvent(mimic, &press);
    mimic->expandGroup();
    QElapsedTimer clock;
    clock.start();
    // Waits until the panel has reached scale 0.5. That number has an exact float form, so the
    // comparison holds once the animation arrives at that very value; otherwise the wait ends
    // after 5 seconds.
    while (clock.elapsed() < 5000 && mimic->expandScaleNow() != 0.5F)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    mimic->repaint();
    QCoreApplication::processEvents();
    QMouseEvent member(QEvent::MouseMove, QPointF(90, 216), mimic->mapToGlobal(QPointF(90, 216)), Qt::NoButton,
                       Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(mimic, &member);
    QCoreApplication::processEvents();
    saved = save(window, folder, QStringLiteral("main-3-monitor-group")) && saved;
    mimic->closeGroupMonitor();
    page->stopMonitoring();
    window->navigation()->setCurrentRow(1);
    return saved;
}

// The node authorization page with three machines (this one and two that
// its node manager describes), and a group.
bool saveNodeAuthorization(QString const& folder)
{
    using Quarn::XmlList;
    // A box the page opens would hold the run: report and close it.
    QTimer boxes;
    boxes.setInterval(20);
    // A message box runs an event loop of its own, and timers keep firing in it, so the 20 ms tick
    // finds the box as the active modal widget, prints its text and closes it; the blocked call in
    // the page then goes on. A box does not make the step fail.
    QObject::connect(&boxes, &QTimer::timeout, [] {
        if (auto* const box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            std::fprintf(stderr, "consolescreens: node authorization box: %s\n", qPrintable(box->text()));
            box->close();
        }
    });
    boxes.start();
    NodeAuthorization page;
    page.resize(gWindowSize);
    // The node manager's answer first (this machine alone), so that the
    // machines described below are added to it rather than replaced.
    QElapsedTimer waited;
    waited.start();
    // Up to 30 seconds for the first entry. If none comes, the step goes on with the machines
    // described below.
    while (page.authorizedList()->count() == 0 && waited.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    XmlList body = Quarn::emptyXmlList();
    struct Machine {
        char const* mpcName;
        char const* mpcLevel;
        char const* mpcChassis;
        bool mbAuthorized;
    } const machines[] = {{"alpha@0002", "Server", "Server/Workstation", true},
                          {"beta@0003", "Workstation", "Laptop", false}};
    for (Machine const& machine : machines) {
        XmlList item = Quarn::emptyXmlList();
        item.set(QStringLiteral("Name"), QLatin1String(machine.mpcName), XmlList::eSetModify);
        XmlList details = Quarn::emptyXmlList();
        details.set(QStringLiteral("Address"), QStringLiteral("192.0.2.7"), XmlList::eSetCreate);
        item.set(QStringLiteral("Details"), details, XmlList::eSetModify);
        XmlList states = Quarn::emptyXmlList();
        states.set(QStringLiteral("Authorized"), machine.mbAuthorized, XmlList::eSetModify);
        states.set(QStringLiteral("HubState"), QStringLiteral("Connected"), XmlList::eSetModify);
        item.set(QStringLiteral("States"), states, XmlList::eSetModify);
        XmlList capabilities = Quarn::emptyXmlList();
        capabilities.set(QStringLiteral("Filter"), true, XmlList::eSetModify);
        item.set(QStringLiteral("Capabilities"), capabilities, XmlList::eSetModify);
        XmlList os = Quarn::emptyXmlList();
        os.set(QStringLiteral("OsName"), QStringLiteral("Linux"), XmlList::eSetModify);
        os.set(QStringLiteral("OsLevel"), QLatin1String(machine.mpcLevel), XmlList::eSetModify);
        os.set(QStringLiteral("ChassisName"), QLatin1String(machine.mpcChassis), XmlList::eSetModify);
        item.set(QStringLiteral("OsDetails"), os, XmlList::eSetModify);
        item.set(QStringLiteral("Version"), QStringLiteral("2.2"), XmlList::eSetModify);
        body.set(QStringLiteral("Machine"), item, XmlList::eSetCreate);
    }
    // The message is made here and given straight to the page's handler instead of travelling
    // through the hub. Its source is the node manager of this machine and its destination this
    // program.
    Quarn::MsgAddress const nodeWarden(Quarn::Context::address().machine(), QStringLiteral("NodeWarden"),
                                       QStringLiteral("NodeWarden"));
    page.handleNodeInfoChanged(Quarn::Msg(Quarn::Authorization(), nodeWarden, Quarn::Context::address(),
                                          QStringLiteral("NodeMgrNotifyNodeInfoPost"), body));
    page.groupNameEdit()->setText(QStringLiteral("Servers"));
    page.groupDescriptionEdit()->setText(QStringLiteral("The rack in room 2"));
    // The group is added first, from the two fields filled above; the machines are then selected
    // and put into it. Each call relies on the one before.
    page.addGroup();
    page.authorizedList()->selectAll();
    page.addNodesToGroup();
    return save(&page, folder, QStringLiteral("node-authorization"));
}

// Every window of the main window's time: its pages, the settings dialog
// and the About box. False when one could not be saved.
// The policy page with a folder classification and a tracking operation
// on its canvases and the classification's form open; then, saved as
// Backup1 and given to this node, the compile dialog once the compiler has
// reported.
bool savePolicyScreens(MainWindow* window, QString const& folder)
{
    PolicyDef* const page = window->policyDef();
    if (!page)
        return false;
    window->navigation()->setCurrentRow(1);
    // The shipped policy as the page opens it, its first operation's form
    // shown; then the Open dialog with the policy picked.
    DefineArea* const operations = page->operationArea();
    // The selection is changed on the graph directly and not by a click, so the form is refreshed
    // by an explicit call. An area without nodes is left with nothing selected. The offset of 2, 2
    // puts the point just inside the node.
    operations->graph().clearSelection(QString());
    if (operations->nodeCount() > 0) {
        operations->graph().selectNodeAt(nodeCoords(operations->graph().nodeAt(0, QString())) + QPoint(2, 2), false,
                                         QString());
        operations->refreshDetailsScreen();
        page->showOperationAttributes();
    }
    bool saved = save(window, folder, QStringLiteral("policy-demo"));
    {
        // Declared before the dialog, which is given a pointer to it, so that it is destroyed
        // after the dialog. The inner block ends the dialog before a new policy is begun.
        QString openName;
        OpenDialog dialog(page, QStringLiteral(".plc"), &openName, true);
        dialog.resize(560, 320);
        if (dialog.list()->count() > 0)
            dialog.list()->setCurrentRow(0);
        saved = save(&dialog, folder, QStringLiteral("open-dialog")) && saved;
    }
    // A new policy for the drawing below.
    page->newFile(true);
    // Does by code what a drop from the palette would: finds the entry by its name role, parses
    // the node template it carries and adds the node at 20, 20. A name that is not in the palette
    // and a refused node both give false. On success the new node is selected and its form
    // refreshed, so the caller can fill the fields at once.
    auto const drop = [](DefineArea* area, DynamicPalette* palette, QString const& name) {
        for (int row = 0; row < palette->count(); ++row) {
            if (palette->item(row)->data(DynamicPalette::uiNameRole).toString() != name)
                continue;
            QDomDocument nodeTemplate;
            nodeTemplate.setContent(palette->item(row)->data(DynamicPalette::uiTemplateRole).toByteArray());
            if (area->graph().addNode(nodeTemplate, QPoint(20, 20), true, true, false, QString()) < 0)
                return false;
            area->workspaceChanged();
            // The new node is taken as the last one, hence nodeCount() - 1. Its position is read
            // back from the node instead of assumed to be 20, 20, so the selection still hits if
            // the graph placed it elsewhere.
            QDomElement const node = area->graph().nodeAt(area->nodeCount() - 1, QString());
            area->graph().clearSelection(QString());
            area->graph().selectNodeAt(nodeCoords(node) + QPoint(2, 2), false, QString());
            area->refreshDetailsScreen();
            return true;
        }
        return false;
    };
    if (!drop(page->operationArea(), page->operationPalette(), QStringLiteral("Log")))
        return false;
    if (auto* const title = page->operationAttributes()->findChild<QLineEdit*>(QStringLiteral("titleLineEdit")))
        title->setText(QStringLiteral("Finance changes"));
    page->operationArea()->recordAttributes(false);
    if (!drop(page->classificationArea(), page->classificationPalette(), QStringLiteral("Folders and files")))
        return false;
    if (auto* const include = page->classificationAttributes()->findChild<QTextEdit*>(QStringLiteral("pathIncludeTextEdit")))
        include->setPlainText(QStringLiteral("/data/finance"));
    page->classificationArea()->recordAttributes(false);
    page->showClassificationAttributes();
    saved = save(window, folder, QStringLiteral("policy-page")) && saved;

    // Order matters: description and name are set first because saveAsDefinition takes no
    // arguments. The name has to be Backup1, since the assignment written next refers to
    // Backup1.plc in the saves folder.
    page->setDescription(QStringLiteral("Finance changes"));
    page->setSaveAsName(QStringLiteral("Backup1"));
    page->saveAsDefinition();
    QString const saves = uiSavesPath();
    QFile assignments(saves + QStringLiteral("/policy-assignments.pla"));
    QFile flow(saves + QStringLiteral("/dataflow.dfl"));
    if (!assignments.open(QIODevice::WriteOnly) || !flow.open(QIODevice::WriteOnly))
        return false;
    // Gives the policy to this machine's source node. The two values go into one arg call, which
    // replaces both markers in a single pass, so a percent sign in the first value is not taken
    // for a marker.
    assignments.write(QStringLiteral("<PolicyAssignments><Node type=\"ResourceNode\" name=\"%1\">"
                                     "<Policy><Details filename=\"%2/Backup1.plc\"/></Policy></Node>"
                                     "</PolicyAssignments>")
                          .arg(QString::fromLatin1(ConsoleSuite::MACHINE), saves)
                          .toUtf8());
    flow.write("<DataFlow/>");
    // Closed before the dialog is made, so that both files are complete on disk when the compiler
    // runs.
    assignments.close();
    flow.close();
    CompileDialog dialog(window);
    dialog.resize(640, 400);
    dialog.show();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 60000 && !dialog.compilerFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    saved = save(&dialog, folder, QStringLiteral("compile-dialog")) && dialog.compilerFinished() && saved;
    // "Distribute Rules", and the dialog again once the node manager has
    // reported the new rules active on this node.
    bool distributed = false;
    // A disabled button means no attempt: distributed stays false, the dialog's output goes to
    // standard error, and the picture is still taken but the step fails.
    if (dialog.distributeButton()->isEnabled()) {
        dialog.distributeButton()->click();
        // Uses the machine name without its at sign and number. contains compares whole lines, so
        // this text has to match the reported line exactly; a changed wording there would run into
        // the 60-second limit and fail the step.
        QString const activated = QStringLiteral("Activated new rules on '%1'")
                                      .arg(QString::fromLatin1(ConsoleSuite::MACHINE).section(QLatin1Char('@'), 0, 0));
        clock.restart();
        while (clock.elapsed() < 60000 && !distributed) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            distributed = dialog.outputLines().contains(activated);
        }
    }
    if (!distributed)
        std::fprintf(stderr, "consolescreens: the distribution did not end:\n%s\n",
                     qPrintable(dialog.outputLines().join(QLatin1Char('\n'))));
    saved = save(&dialog, folder, QStringLiteral("compile-dialog-distributed")) && distributed && saved;
    dialog.close();
    return saved;
}

// One machine of a node manager's answer to a wizard page's request.
struct MachineS {
    char const* mpcName;
    char const* mpcLevel;
    char const* mpcChassis;
};

// The body of a node manager's answer of those machines, each with its
// level and chassis.
Quarn::XmlList nodeReplyBody(std::initializer_list<MachineS> machines)
{
    using Quarn::XmlList;
    // Builds one Machine entry for each element, holding Name and an OsDetails list with OsLevel
    // and ChassisName. Names are not compared, so one given twice, as in the list of mirrors, is
    // set twice. An empty argument gives a body without machines.
    XmlList body = Quarn::emptyXmlList();
    for (MachineS const& machine : machines) {
        XmlList entry = Quarn::emptyXmlList();
        entry.set(QStringLiteral("Name"), QLatin1String(machine.mpcName), XmlList::eSetModify);
        XmlList os = Quarn::emptyXmlList();
        os.set(QStringLiteral("OsLevel"), QLatin1String(machine.mpcLevel), XmlList::eSetModify);
        os.set(QStringLiteral("ChassisName"), QLatin1String(machine.mpcChassis), XmlList::eSetModify);
        entry.set(QStringLiteral("OsDetails"), os, XmlList::eSetModify);
        body.set(QStringLiteral("Machine"), entry, XmlList::eSetCreate);
    }
    return body;
}

// Each policy wizard's page as the Tools menu opens it over the working
// data flow: the local node manager's own answer first, then the machines
// of a larger suite added to it, and the paths and names an administrator
// would type. Each wizard is closed unfinished.
bool saveWizardScreens(MainWindow* window, QString const& folder)
{
    DataFlow* const flow = window->dataFlow();
    if (!flow)
        return false;
    Quarn::XmlList const sources = nodeReplyBody({{ConsoleSuite::MACHINE, "Server", "Physical"},
                                                  {"finance@0002", "Server", "Physical"},
                                                  {"desk1@0004", "Workstation", "Laptop"}});
    Quarn::XmlList const repositories = nodeReplyBody({{ConsoleSuite::MACHINE, "Server", "Physical"}});
    Quarn::XmlList const mirrors =
        nodeReplyBody({{"standby@0003", "Server", "Physical"}, {"standby@0003", "Server", "Virtual"}});
    // The lists are searched by name without the number part, so this machine is looked for by the
    // text before the at sign; in the same way finance and desk1, not the full addresses, are
    // chosen further down.
    QString const here = QString::fromLatin1(ConsoleSuite::MACHINE).section(QLatin1Char('@'), 0, 0);
    // The node manager's own answer, which lists this machine.
    auto const answered = [&here](QComboBox* list) {
        // Waits up to 10 seconds for the real answer. The prepared replies are applied only
        // afterwards, so that the real one does not arrive later and disturb them. A missing
        // answer is not an error here: the step goes on with the prepared machines.
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 10000 && list->findText(here) < 0)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    };
    auto const choose = [](QComboBox* list, QString const& text) {
        // findText gives -1 for a text not in the list; the choice then stays as it was instead of
        // being cleared, which setCurrentIndex(-1) would do.
        int const row = list->findText(text);
        if (row >= 0)
            list->setCurrentIndex(row);
    };
    auto const shoot = [&folder](Wizard* wizard, QString const& name) {
        // At least 640 by 480 in each direction: a hint of 500 by 600 becomes 640 by 600. The
        // wizard is closed and deleted here, so the caller must not use its pointer after the call
        // and has to fill in the fields before it.
        wizard->resize(wizard->sizeHint().expandedTo(QSize(640, 480)));
        bool const saved = save(wizard, folder, name);
        wizard->close();
        delete wizard;
        return saved;
    };
    // The wizard pages are offered the sections of the flow as it stands now. saveMainWindow runs
    // saveDataFlowScreens earlier, so that is the flow drawn there when that step succeeded.
    QString const section = flow->currentSectionId();
    QList<QString> const sections = flow->sectionIds();
    QString const finance = QStringLiteral("finance");
    bool saved = true;
    {
        auto* const wizard = new BlockWizard(window);
        auto* const page = new BlockPage(section, sections, nullptr);
        wizard->addPage(page);
        wizard->show();
        answered(page->sourceList());
        page->applyNodeReply(BlockPage::COOKIE, sources);
        choose(page->sourceList(), finance);
        page->pathEdit()->setText(QStringLiteral("/data/finance/private/"));
        page->trackBox()->setChecked(true);
        saved = shoot(wizard, QStringLiteral("wizard-block")) && saved;
    }
    {
        auto* const wizard = new TrackWizard(window);
        auto* const page = new TrackPage(section, sections, nullptr);
        wizard->addPage(page);
        wizard->show();
        answered(page->sourceList());
        page->applyNodeReply(TrackPage::COOKIE, sources);
        choose(page->sourceList(), finance);
        page->pathEdit()->setText(QStringLiteral("/data/finance/"));
        saved = shoot(wizard, QStringLiteral("wizard-track")) && saved;
    }
    {
        auto* const wizard = new MirrorWizard(window);
        auto* const page = new MirrorPage(section, sections, nullptr);
        wizard->addPage(page);
        wizard->show();
        answered(page->sourceList());
        // Two replies, two cookies: the cookie tells the page which of its requests a reply
        // answers, here the sources first and the mirror destinations second. Pages with a single
        // list, such as the block page, have one cookie.
        page->applyNodeReply(MirrorPage::FILTER_COOKIE, sources);
        page->applyNodeReply(MirrorPage::MIRROR_COOKIE, mirrors);
        choose(page->sourceList(), finance);
        choose(page->destinationList(), QStringLiteral("Make new destination"));
        page->sourceDirEdit()->setText(QStringLiteral("/data/finance/"));
        page->newDestinationEdit()->setText(QStringLiteral("Finance standby"));
        page->destinationDirEdit()->setText(QStringLiteral("/standby/finance/"));
        saved = shoot(wizard, QStringLiteral("wizard-replication")) && saved;
    }
    {
        auto* const wizard = new VersionWizard(window);
        auto* const page = new VersionPage(section, sections, nullptr);
        wizard->addPage(page);
        wizard->show();
        answered(page->sourceList());
        page->applyNodeReply(VersionPage::FILTER_COOKIE, sources);
        page->applyNodeReply(VersionPage::REPOSITORY_COOKIE, repositories);
        choose(page->sourceList(), finance);
        choose(page->storeList(), QStringLiteral("Make new store"));
        page->sourceDirEdit()->setText(QStringLiteral("/data/finance/"));
        page->newStoreEdit()->setText(QStringLiteral("Daily"));
        page->storeDirEdit()->setText(QStringLiteral("daily"));
        saved = shoot(wizard, QStringLiteral("wizard-version")) && saved;
    }
    {
        auto* const wizard = new BackupWizard(window);
        auto* const page = new BackupPage(section, sections, nullptr);
        wizard->addPage(page);
        wizard->show();
        answered(page->sourceList());
        page->applyNodeReply(BackupPage::FILTER_COOKIE, sources);
        page->applyNodeReply(BackupPage::REPOSITORY_COOKIE, repositories);
        // A laptop is taken as the source here instead of the finance server, which is why the
        // sources above include desk1.
        choose(page->sourceList(), QStringLiteral("desk1"));
        choose(page->storeList(), QStringLiteral("Make new store"));
        page->sourceDirEdit()->setText(QStringLiteral("/home/"));
        page->newStoreEdit()->setText(QStringLiteral("Laptops"));
        page->storeDirEdit()->setText(QStringLiteral("laptops"));
        saved = shoot(wizard, QStringLiteral("wizard-backup")) && saved;
    }
    return saved;
}

// The Schedule Manager on a schedule of a weekday trigger, a monthly
// exclusion and a backup window on a calendar, and the calendar's editor.
bool saveScheduleScreens(QString const& folder)
{
    QString const saves = uiSavesPath();
    // The calendar is written first: the schedule's backup window refers to Holidays.cal by name,
    // and the editor at the end opens the same calendar. Its dates are texts of eight digits:
    // year, month, day. The key Date repeats, hence eSetCreate.
    Quarn::Config calendar(saves + QStringLiteral("/Holidays.cal"), QString());
    calendar.clear();
    Quarn::XmlList dates;
    for (char const* date : {"20991224", "20991225", "20991231"})
        dates.set(QStringLiteral("Date"), QString::fromLatin1(date), Quarn::XmlList::eSetCreate);
    calendar.set(QStringLiteral("Calendar"), dates, Quarn::XmlList::eSetCreate);
    bool saved = calendar.save();
    // Fills in one element. Only the weekly trigger below has a start time and a duration; the
    // other three pass an invalid QTime and 0.
    auto const element = [](int kind, int rule, QStringList const& values, QTime start, unsigned duration) {
        ScheduleElementPtr result(new ScheduleElement);
        result->miKind = kind;
        result->miRecurrence = rule;
        result->mtValues = values;
        result->moStartTime = start;
        result->muDuration = duration;
        return result;
    };
    bool skipped = false;
    saved = writeScheduleFile(saves + QStringLiteral("/Nightly.sch"),
                              {element(ScheduleElement::eKindTrigger, ScheduleElement::eWeekly,
                                       {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
                                        QStringLiteral("4"), QStringLiteral("5")},
                                       QTime(7, 30), 5400),
                               element(ScheduleElement::eKindExclude, ScheduleElement::eMonthly,
                                       {QStringLiteral("1"), QStringLiteral("15"), QStringLiteral("0")}, QTime(), 0),
                               element(ScheduleElement::eKindBackupWindow, ScheduleElement::eCalendarDates,
                                       {QStringLiteral("Holidays.cal")}, QTime(), 0),
                               element(ScheduleElement::eKindTrigger, ScheduleElement::eManualTrigger,
                                       {QStringLiteral("nightly")}, QTime(), 0)},
                              skipped) &&
            saved;
    // Both windows are given the bare name, without .sch or .cal, and no parent. They are opened
    // after the files have been written, so that there is something stored for them to show.
    auto* const manager = new ScheduleWriter(QStringLiteral("Nightly"), nullptr);
    manager->resize(900, 640);
    manager->show();
    saved = save(manager, folder, QStringLiteral("schedule-manager")) && saved;
    manager->close();
    auto* const editor = new CalendarWriter(QStringLiteral("Holidays"), nullptr);
    editor->show();
    saved = save(editor, folder, QStringLiteral("calendar-editor")) && saved;
    editor->close();
    return saved;
}

// The data-flow page over a drawn flow (this machine through a mover to
// its repository, with a policy ticked on the source and a second store),
// with the source's and then the repository's attribute pages shown.
bool saveDataFlowScreens(MainWindow* window, QString const& folder)
{
    DataFlow* const page = window->dataFlow();
    if (!page)
        return false;
    QString const saves = uiSavesPath();
    QByteArray const machine = ConsoleSuite::MACHINE;
    auto const node = [](int id, char const* type, QByteArray const& name, int x, char const* icon,
                         QByteArray const& inner, QByteArray const& screen) {
        return QByteArray("<Node type=\"") + type + "\" name=\"" + name + "\"><Id value=\"" + QByteArray::number(id) +
               "\"/><Coords x=\"" + QByteArray::number(x) + "\" y=\"60\"/><Icon name=\"" + icon +
               "\"/><Label value=\"Dynamic\"/><ShowName at=\"bottom\"/>" + inner + screen + "</Node>";
    };
    auto const link = [](char const* direction, int id) {
        return QByteArray("<Connection type=\"Flow\" direction=\"") + direction + "\" id=\"" +
               QByteArray::number(id) + "\"><Connect from=\"east\" to=\"west\"/></Connection>";
    };
    // One fragment serves the source, the mover and the store, so the policy is ticked in all
    // three places under one name. Weekly has to agree with the policy file and the assignment
    // written below.
    QByteArray const policyBox = "<PolicyCheckBoxWeekly type=\"QCheckBox\" value=\"Checked\" policyname=\"Weekly\"/>";
    QByteArray const flow =
        "<root><CanvasSize x=\"5000\" y=\"2000\"/><Section id=\"Data Flow 1\">" +
        node(1, "ResourceNode", machine, 60, "server-node.png", link("from", 2),
             "<DetailsScreen filename=\"./images/datasource-palette/source.ui\"><UiValues><Policiestoassignlocally>" +
                 policyBox + "</Policiestoassignlocally></UiValues></DetailsScreen>") +
        node(2, "DataMover", "Continuous", 220, "continuous.png", link("to", 1) + link("from", 3) +
             "<HasSchedule value=\"False\"/>",
             "<DetailsScreen filename=\"./images/datamover-palette/mover.ui\"><CompatibleOperation type=\"Backup\"/>"
             "<UiValues><Policiestoroute>" + policyBox + "</Policiestoroute></UiValues></DetailsScreen>") +
        node(3, "RepositoryDestination", machine, 380, "repository.png", link("to", 2),
             "<DetailsScreen filename=\"./images/datadestination-palette/repository.ui\"><ExtendedScreen "
             "name=\"Repository Store\" filename=\"./images/datadestination-palette/repository-store.ui\" "
             "extension=\".sto\" type=\"Store\"/><CompatibleOperation type=\"Backup\"/><UiValues>"
             "<Store name=\"Offsite\" filename=\"000000002-Offsite.sto\">" + policyBox +
             "<OperationCheckBoxWeekly1 type=\"QCheckBox\" value=\"Checked\" policyname=\"Weekly\" "
             "operationnodeid=\"1\"/></Store></UiValues></DetailsScreen>") +
        "</Section></root>";
    // The files lean on one another: the flow names 000000002-Offsite.sto, the assignment names
    // Weekly.plc, and that policy names Weekly.opr. A file that is renamed has to be renamed in
    // the one that points to it too. The paths of the last two are built from the saves folder at
    // run time.
    QList<QPair<QString, QByteArray>> const files{
        {QStringLiteral("/dataflow.dfl"), flow},
        {QStringLiteral("/000000002-Offsite.sto"),
         "<root><Store name=\"Offsite\"><destinationPathLineEdit type=\"QLineEdit\" value=\"offsite\"/>"
         "<fastResyncCheckBox type=\"QCheckBox\" value=\"Checked\"/></Store></root>"},
        {QStringLiteral("/Weekly.plc"), "<root><Policy name=\"Weekly\"><Operation><Details filename=\"" +
                                            saves.toUtf8() + "/Weekly.opr\"/></Operation></Policy>"
                                            "<Description value=\"Copies the week's work to the repository.\"/></root>"},
        {QStringLiteral("/Weekly.opr"), "<root><Node type=\"DataOperation\" defaultname=\"Backup\" name=\"Backup\">"
                                        "<Id value=\"1\"/><Label value=\"Weekly backup\"/></Node></root>"},
        {QStringLiteral("/policy-assignments.pla"),
         "<root><Node type=\"ResourceNode\" name=\"" + machine + "\"><Policy name=\"Weekly\"><Details filename=\"" +
             saves.toUtf8() + "/Weekly.plc\"/></Policy></Node></root>"}};
    // Replaces files of the same name, among them the dataflow.dfl and the policy-assignments.pla
    // that savePolicyScreens wrote, so that step has to run first. out is closed at the end of
    // each pass, before the page loads anything.
    for (auto const& file : files) {
        QFile out(saves + file.first);
        if (!out.open(QIODevice::WriteOnly) || out.write(file.second) != file.second.size())
            return false;
    }
    // Rows and page numbers are different counts, so the row is found by trying each until page 2
    // is current. If none matches, the last row stays selected and the step goes on.
    for (int row = 0; row < window->navigation()->count(); ++row) {
        window->navigation()->setCurrentRow(row);
        if (window->currentPageNumber() == 2)
            break;
    }
    page->loadPolicyAssignment();
    if (!page->loadWorkingFlow(true))
        return false;
    page->attributeArea()->loadStoreList(QStringList(), QStringList());
    DefineArea* const canvas = page->canvas();
    // Takes a node's x and selects 10 right of and 10 below its position, y being 60 for the three
    // nodes: x 60 gives the point 70, 70. The selection is made on the graph and not by a click,
    // hence the explicit refresh and update.
    auto const select = [canvas](int x) {
        canvas->graph().clearSelection(canvas->currentSection());
        canvas->graph().selectNodeAt(QPoint(x + 10, 70), false, canvas->currentSection());
        canvas->refreshDetailsScreen();
        canvas->update();
    };
    select(60);
    bool saved = save(window, folder, QStringLiteral("main-2-dataflow-drawn"));
    select(380);
    // More than one attribute page is required, as the store should have one beside the
    // repository's own. With fewer, the picture is skipped and the step fails.
    saved = page->attributeArea()->count() > 1 && save(window, folder, QStringLiteral("main-2-dataflow-store")) && saved;
    canvas->clearSelectionInSection();
    return saved;
}

// The master's catalogue proxy as the restore page meets it, on a thread of
// its own (the scratch suite has no catalogue): each search gets one page of
// sample records and the end of the search. A query that names "report"
// gets versions of a few files, any other a policy's snapshots on several
// days. The thread ends when the object goes.
class CatalogProxyStandIn {
public:
    ~CatalogProxyStandIn()
    {
        // The flag comes first and then the join: the thread looks at the flag between two
        // receives, so the wait lasts about as long as one of them. An object whose start was not
        // called has no thread to join.
        mbStop = true;
        if (mThread.joinable())
            mThread.join();
    }

    bool start()
    {
        // The thread reports through the promise whether it got its context, and start blocks on
        // the future until then, so a search sent after a true result finds the proxy attached.
        std::promise<bool> attached;
        std::future<bool> done = attached.get_future();
        mThread = std::thread([this, &attached] {
            bool const ran = Quarn::Context::run(
                [this, &attached] {
                    attached.set_value(true);
                    while (!mbStop) {
                        // Comes back without a message after a time limit, so that mbStop is
                        // looked at again. A timeout goes round the loop; another error ends the
                        // thread's work. Messages other than MetadataSearchReq are dropped without
                        // an answer.
                        Quarn::Msg const request = Quarn::Msg::receive(1);
                        if (!request.isValid()) {
                            if (request.lastError() == Quarn::eMsgResultTimeout)
                                continue;
                            return;
                        }
                        if (request.name() == QStringLiteral("MetadataSearchReq"))
                            answer(request);
                    }
                },
                Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay,
                QStringLiteral("CatalogProxy"), QStringLiteral("CatalogProxy"), QStringLiteral("CatalogStore"));
            if (!ran)
                attached.set_value(false);
        });
        return done.get();
    }

private:
    // Builds the records for one request and sends two messages back to its source: a page with
    // the records packed as raw data, then the end of the search. Both carry the request's cookie,
    // by which the asking side can tell which search they belong to.
    static void answer(Quarn::Msg const& request)
    {
        using Quarn::XmlList;
        QString const machine = QString::fromLatin1(ConsoleSuite::MACHINE);
        Quarn::Results results;
        auto add = [&results](QList<QPair<QString, QString>> const& fields) {
            Quarn::Results::Result result;
            for (auto const& field : fields)
                result.add(field.first, field.second);
            results.add(result);
        };
        // The term is looked for in the serialised request and not in a parsed field, so report
        // anywhere in it selects the file records. The restore step searches for report on one tab
        // and for Nightly on the other, and so gets both kinds of answer.
        if (request.body().toBinary().contains("report")) {
            struct FileS {
                char const* mpcName;
                char const* mpcFolder;
                unsigned long long mulSize;
                unsigned muiDaysAgo;
            } const files[] = {{"report-2025-q3.xlsx", "/srv/finance/reports", 482133, 9},
                               {"report-2025-q3.xlsx", "/srv/finance/reports", 486920, 2},
                               {"report-summary.docx", "/srv/finance/reports", 73728, 5},
                               {"yearly-report.pdf", "/srv/finance/archive", 2311205, 30},
                               {"report-notes.txt", "/home/ana/notes", 1904, 1}};
            int n = 0;
            for (FileS const& file : files) {
                ++n;
                // Days are counted back from a fixed time: 9 days ago gives 1765000000 - 777600 =
                // 1764222400. The repository time is 600 seconds later. The fixed base keeps these
                // times the same from run to run.
                unsigned const time = 1765000000u - file.muiDaysAgo * 86400u;
                // Records 1 and 2 are versions of the same file, so record 2 gets family F1 as
                // well; the others get F3, F4 and F5. ObjId and EventSeqNum follow n and so differ
                // for each record.
                add({{"RecordType", "1"},
                     {"FileName", QString::fromUtf8(file.mpcName)},
                     {"FileLocation", QString::fromUtf8(file.mpcFolder)},
                     {"FileSize", QString::number(file.mulSize)},
                     {"FileModTime", QString::number(time)},
                     {"FileModTimeRepos", QString::number(time + 600)},
                     {"Machine", machine},
                     {"FamilyId", QStringLiteral("F%1").arg(n == 2 ? 1 : n)},
                     {"StoreId", "S1"},
                     {"EventSeqNum", QString::number(n)},
                     {"ObjId", QStringLiteral("v-%1").arg(n)}});
            }
        } else {
            // day % 3 is 2 for days 2 and 5, so the six snapshots are four Nightly and two Weekly,
            // each a day older than the one before.
            for (int day = 0; day < 6; ++day)
                add({{"RecordType", "3"},
                     {"PolicyName", day % 3 == 2 ? "Weekly" : "Nightly"},
                     {"Machine", machine},
                     {"ClientTime", QString::number(1765000000u - static_cast<unsigned>(day) * 86400u)},
                     {"ObjId", QStringLiteral("snap-%1").arg(day)},
                     {"ResyncReqd", "0"}});
        }
        XmlList body;
        body.set(QStringLiteral("status"), 6, XmlList::eSetModify);
        body.set(QStringLiteral("MetadataSearchHits"), static_cast<unsigned>(results.resultList().size()),
                 XmlList::eSetModify);
        body.set(QStringLiteral("StoreAddr"), Quarn::Context::address().toXml(), XmlList::eSetModify);
        Quarn::Msg page(request.source(), QStringLiteral("MetadataSearchReply"), body);
        page.setCookie(request.getCookie());
        page.rawData(results.pack());
        page.send(true);
        XmlList finish;
        finish.set(QStringLiteral("searchErrors"), 0u, XmlList::eSetModify);
        // Sent after the page, so that the records are on their way before the search is declared
        // over; searchErrors of 0 reports no errors.
        Quarn::Msg end(request.source(), QStringLiteral("RequestorSearchFinished"), finish);
        end.setCookie(request.getCookie());
        end.send(true);
    }

    std::thread mThread;
    // Atomic because the GUI thread sets it while the proxy's thread reads it.
    std::atomic<bool> mbStop{false};
};

// Runs the event loop until the tab's search has ended; false when it did
// not within a minute.
bool searched(BaseSearchTab* tab)
{
    // Searching and cancelling both count as not ended. The status text is compared at the end, so
    // a search that stopped for another reason gives false too, not just one that takes more than
    // a minute; the text has to follow the tab's wording.
    QElapsedTimer clock;
    clock.start();
    while (tab->isSearching() || tab->isCancelling()) {
        if (clock.elapsed() > 60000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return tab->statusText() == QStringLiteral("Search complete!");
}

// The Restore page with a search's results (some checked, one selected),
// Restore Options for the checked files, and the Browse tab's snapshots
// grouped under their policies with the timeline on.
bool saveRestoreScreens(MainWindow* window, QString const& folder)
{
    // Started before the first search and kept for the whole function, since both tabs search. As
    // a local object it ends its thread on each way out.
    CatalogProxyStandIn proxy;
    if (!proxy.start())
        return false;
    for (int row = 0; row < window->navigation()->count(); ++row) {
        window->navigation()->setCurrentRow(row);
        if (window->currentPageNumber() == 6)
            break;
    }
    RestoreWidget* const page = window->adminRestore()->restoreWidget();
    SearchTab* const search = page->searchTab();
    page->tabWidget()->setCurrentWidget(search);
    search->termWidget()->setInputData(QStringLiteral("report"));
    search->searchButton()->click();
    // A failed search is printed but does not end the step: the remaining pictures are still
    // taken, and saved carries the failure to the end.
    bool saved = searched(search);
    if (!saved)
        std::printf("FAILED the restore search did not complete: %s\n", qPrintable(search->statusText()));
    RecoveryObjectModel* const model = search->dataModel().get();
    RecoveryObject& root = model->root();
    // The finance reports are checked, and the newest version selected.
    QList<RecoveryObject*> checked;
    for (int i = 0; i < root.childCount(); ++i) {
        RecoveryObject* const object = root.child(i);
        if (object->fullPath().startsWith(QStringLiteral("/srv/finance/reports/"))) {
            model->setData(model->indexOf(object), Qt::Checked, Qt::CheckStateRole);
            checked << object;
        }
    }
    RecoveryObjectTreeView* const results = search->treeView();
    // 1 % size picks the second checked object when there are two or more and the first when there
    // is one: 1 % 3 is 1, 1 % 1 is 0. The test for an empty list also avoids a division by zero.
    // proxyIndexOf is used because the view shows a proxy over the model.
    if (!checked.isEmpty())
        results->setCurrentIndex(results->proxyIndexOf(checked.at(1 % checked.size())));
    saved = save(window, folder, QStringLiteral("main-6-restore-results")) && saved;

    RestoreSettingsDialog options(window);
    options.initialise(checked);
    // The second machine if there is one, else the first. Below, the last source map entry is
    // taken; with an empty list count - 1 is -1, which Qt reads as no selection.
    options.machineCombo()->setCurrentIndex(options.machineCombo()->count() > 1 ? 1 : 0);
    options.customLocationRadio()->setChecked(true);
    options.sourceMapCombo()->setCurrentIndex(options.sourceMapCombo()->count() - 1);
    options.destinationEdit()->setText(QStringLiteral("/srv/restored"));
    saved = save(&options, folder, QStringLiteral("restore-options")) && saved;
    options.close();

    BrowseTab* const browse = page->browseTab();
    page->tabWidget()->setCurrentWidget(browse);
    browse->termWidget()->setInputData(QStringLiteral("Nightly"));
    browse->searchButton()->click();
    saved = searched(browse) && saved;
    browse->groupedCheck()->setChecked(true);
    browse->timelineCheck()->setChecked(true);
    // Policies and machines open; the snapshots are not browsed.
    browse->treeView()->expandToDepth(1);
    saved = save(window, folder, QStringLiteral("main-6-restore-browse-timeline")) && saved;
    page->tabWidget()->setCurrentWidget(search);
    window->navigation()->setCurrentRow(1);
    return saved;
}


// The Log Manager page with entries as the log keeper sends them: a search
// request and a restore request with their attachment, a warning and an
// error of a resynchronisation, a distribution.
bool saveLogScreens(MainWindow* window, QString const& folder)
{
    LogMsgViewer* const viewer = window->logViewer();
    if (!viewer || !viewer->model())
        return false;
    for (int row = 0; row < window->navigation()->count(); ++row) {
        window->navigation()->setCurrentRow(row);
        if (window->currentPageNumber() == 5)
            break;
    }
    struct EntryS {
        char const* mpcLevel;
        char const* mpcCategory;
        char const* mpcLog;
        bool mbAttachment;
    } const entries[] = {
        {"1", "Catalogstore", "Search request received from main ui (Attachment 1) *** Attachment count: 1 ***", true},
        {"2", "Repository", "Restore request received from main ui, (Attachment 1) *** Attachment count: 1 ***", true},
        {"2", "Resynchronization", "Completed a synchronization of 'finance' to 'Documents' on 'vault'", false},
        {"3", "Resynchronization", "Files/directories in flux performing a resynchronization of 'finance' to "
                                   "'Documents' on 'vault'",
         false},
        {"4", "Replication", "Lost the connection to the repository on 'vault'", false},
        {"2", "Node Manager", "Rules distribution started at 12:42 Sun January 3 2027", false},
    };
    LogFieldData const& fields = *viewer->fieldData();
    QList<LogMsgObjectPtr> rows;
    // Counted up before use, so the entries get 1041 to 1046. MasterDate follows from it: the
    // first lies at now - 600 + 60, 540 seconds ago, and the last at now - 600 + 360, 240 seconds
    // ago, with a minute between neighbours.
    unsigned sequence = 1040;
    qint64 const now = QDateTime::currentSecsSinceEpoch();
    for (EntryS const& entry : entries) {
        LogMsgObjectPtr const row = LogMsgObjectPtr::create();
        auto set = [&](char const* name, QString const& value) {
            // Values are stored by numeric field id, looked up in the viewer's field data; a name
            // without a field there gives a negative id and is left out.
            int const id = fields.fieldId(QLatin1String(name));
            if (id >= 0)
                row->mtValues.insert(id, value);
        };
        set("SequenceNumber", QString::number(++sequence));
        set("MasterDate", QString::number(now - 600 + 60 * static_cast<int>(sequence - 1040)));
        set("Source", QStringLiteral("finance@0002"));
        set("Category", QLatin1String(entry.mpcCategory));
        set("Level", QLatin1String(entry.mpcLevel));
        set("Log", QString::fromUtf8(entry.mpcLog));
        if (entry.mbAttachment)
            set("ContextFileList", QStringLiteral("1283250000.txt;"));
        // Prepending puts the entry with the highest sequence number first, so the model gets the
        // rows newest first.
        rows.prepend(row);
    }
    viewer->model()->appendLogs(rows);
    QCoreApplication::processEvents();
    bool const saved = save(window, folder, QStringLiteral("main-5-log-manager-entries"));
    window->navigation()->setCurrentRow(1);
    return saved;
}

// Takes the pictures in an order that matters. The pages come first, before samples are loaded
// into them. savePolicyScreens has to precede saveDataFlowScreens, which overwrites its flow and
// assignment files, and saveWizardScreens runs after both because its pages offer the sections of
// the drawn flow. A failed step does not stop the ones after it.
bool saveMainWindow(MainWindow* window, QString const& folder)
{
    bool saved = true;
    window->resize(gWindowSize);
    for (int row = 0; row < window->navigation()->count(); ++row) {
        window->navigation()->setCurrentRow(row);
        int const number = window->currentPageNumber();
        saved = save(window, folder,
                     QStringLiteral("main-%1-%2").arg(number).arg(fileName(MainWindow::pageTitle(number)))) &&
                saved;
    }
    saved = saveStatisticsSearch(window, folder) && saved;
    saved = saveRestoreScreens(window, folder) && saved;
    saved = saveLogScreens(window, folder) && saved;
    window->navigation()->setCurrentRow(1);
    // Each menu of the menu bar, opened under its title.
    for (QAction* entry : window->menuBar()->actions()) {
        QMenu* const menu = entry->menu();
        if (!menu)
            continue;
        // popup returns at once, where exec would block until the menu is closed. The position is
        // the lower left corner of the menu's title, turned into screen coordinates. A title of
        // &File is saved as menu-file.
        menu->popup(window->mapToGlobal(window->menuBar()->actionGeometry(entry).bottomLeft()));
        saved = save(menu, folder, QStringLiteral("menu-") + fileName(entry->text().remove(QLatin1Char('&')))) && saved;
        menu->close();
    }
    Settings settings(window);
    saved = save(&settings, folder, QStringLiteral("settings")) && saved;
    settings.close();
    AboutBox about(QPixmap(imagesPath() + QStringLiteral("/about.png")), QStringLiteral("About Keldram"),
                   QStringLiteral("Quarn Keldram Ver 2.2.11698 RC0610\n2010-08-05 09:11:08"), window);
    saved = save(&about, folder, QStringLiteral("about")) && saved;
    about.close();
    saved = saveNotificationScreens(window, folder) && saved;
    saved = saveCanvasScreens(folder) && saved;
    saved = saveMonitorScreens(window, folder) && saved;
    saved = saveCanvasDrag(folder) && saved;
    saved = saveAttachmentViewer(window, folder) && saved;
    saved = savePolicyScreens(window, folder) && saved;
    saved = saveDataFlowScreens(window, folder) && saved;
    saved = saveNodeAuthorization(folder) && saved;
    saved = saveScheduleScreens(folder) && saved;
    saved = saveWizardScreens(window, folder) && saved;
    return saved;
}

} // namespace

// Prepares a scratch home, starts the suite in it and runs the real console, while a timer works
// the console from inside its event loop. Returns 2 for a wrong command line, 1 for a failed
// preparation, a failed picture or a console that ended otherwise than by closing, and 0 when none
// of these happened.
int main(int argc, char** argv)
{
    // Starts as -1 by -1, so a size argument without exactly one x, such as 800 alone, fails the
    // minimum check below. A part that is no number becomes 0 and fails it too, while 800x600
    // passes.
    QSize size;
    if (argc == 8) {
        QStringList const sides = QString::fromLatin1(argv[7]).split(QLatin1Char('x'));
        if (sides.size() == 2)
            size = QSize(sides.at(0).toInt(), sides.at(1).toInt());
    }
    if ((argc != 7 && argc != 8) || (argc == 8 && (size.width() < 640 || size.height() < 480))) {
        std::fprintf(stderr, "Usage: consolescreens <folder> <hub program> <nodewarden program> <gui resources> "
                             "<rulesbuilder program> <distributor program> [<width>x<height>]\n");
        return 2;
    }
    if (argc == 8)
        gWindowSize = size;
    QString const rulesBuilder = QString::fromLocal8Bit(argv[5]);
    QString const folder = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QString const hub = QString::fromLocal8Bit(argv[2]);
    QString const nodeWarden = QString::fromLocal8Bit(argv[3]);
    QString const resources = QString::fromLocal8Bit(argv[4]);
    if (!QDir().mkpath(folder))
        return 1;

    // Declared before the suite so that it is destroyed after it: the folder, with what the suite
    // wrote there, is removed only when the suite object is gone.
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return 1;
    ConsoleSuite suite(scratch.path(), resources);
    // The rules compiler on request, and this node allowed to capture (in
    // its profile and the master's copy, which the compiler reads).
    suite.node().addService(QStringLiteral("rulesbuilder"), rulesBuilder, 0);
    // A stand-in distributor, which takes the rules the node manager hands
    // this node and reports them active.
    suite.node().addService(QStringLiteral("Distributor"), QString::fromLocal8Bit(argv[6]), 2);
    {
        Quarn::XmlList quarn;
        // Read, extended and written back, so that the other settings under this key survive;
        // writing a new list with only Filter in it would drop them.
        suite.node().profile().get(quarn, QStringLiteral("Quarn"));
        Quarn::XmlList allowed = HubNode::emptyList();
        allowed.set(QStringLiteral("Allowed"), true, Quarn::XmlList::eSetModify);
        quarn.set(QStringLiteral("Filter"), allowed, Quarn::XmlList::eSetModify);
        suite.node().profile().set(QStringLiteral("Quarn"), quarn, Quarn::XmlList::eSetModify);
        QString const profiles = suite.home() + QStringLiteral("/db/master/profiles");
        QDir().mkpath(profiles);
        // The master's copy is named after the machine. The inner block closes the file before the
        // suite starts, so it is complete when it is read.
        QFile copy(profiles + QLatin1Char('/') + QLatin1String(ConsoleSuite::MACHINE) + QStringLiteral(".cfg"));
        if (!copy.open(QIODevice::WriteOnly) || copy.write(suite.node().profile().toBinary()) < 0)
            return 1;
    }
    // The scratch environment has to be in force before the fixed paths are set up and before the
    // suite's programs start, because child programs inherit the environment as it is at that
    // moment.
    suite.enterEnvironment();
    Quarn::FixedPath::initialize();
    // Chosen before the application object exists, so the widgets are drawn in this style whatever
    // the desktop would suggest.
    QApplication::setStyle(QStringLiteral("windows"));
    QApplication application(argc, argv);
    if (!suite.start(hub, nodeWarden)) {
        std::fprintf(stderr, "consolescreens: the scratch suite did not start\n");
        return 1;
    }

    // The field files the log, report and restore pages read when the window
    // opens.
    QString const config = suite.home() + QStringLiteral("/db/config");
    QDir().mkpath(config);
    for (char const* name : {"logfields.cfg", "notificationfields.cfg", "backupsearchfields.cfg",
                             "snapshotsearchfields.cfg", "snapshotbrowsefields.cfg", "restorelogfields.cfg"}) {
        QString const target = config + QLatin1Char('/') + QLatin1String(name);
        QFile::remove(target);
        QFile::copy(QStringLiteral(QUARN_CONFIG_DIR "/") + QLatin1String(name), target);
    }

    if (!copyDefaultPolicy(suite.home())) {
        std::fprintf(stderr, "consolescreens: the default policy could not be put in the saves folder\n");
        return 1;
    }

    bool saved = true;
    bool prompted = false;
    bool done = false;
    QTimer poll;
    poll.setInterval(20);
    // Drives the console from within: it first answers the password prompt, then waits until no
    // modal widget is left and the main window is visible, and takes the pictures in one go. It
    // fires in whatever event loop is active, the prompt's own included, which is how it reaches a
    // dialog that blocks console.run.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // saveMainWindow processes events, so this timer fires again in the middle of it; without
        // the flag, set before the call, the pictures would be started again from inside.
        if (done)
            return;
        auto* const prompt = qobject_cast<PasswordDialog*>(QApplication::activeModalWidget());
        if (prompt && prompt->isVisible() && !prompted) {
            // Set before save for the same reason: save processes events while the prompt is still
            // the modal widget, and a nested tick would answer it a second time.
            prompted = true;
            saved = save(prompt, folder, QStringLiteral("password-prompt")) && saved;
            prompt->passwordEdit()->setText(PASSWORD);
            prompt->okButton()->click();
            return;
        }
        // Covers the prompt while it is closing and another dialog at start-up; under a modal
        // widget the main window would be blocked for input.
        if (QApplication::activeModalWidget())
            return;
        MainWindow* const window = shownMainWindow();
        if (!window)
            return;
        done = true;
        saved = saveMainWindow(window, folder) && saved;
        window->close();
    });
    poll.start();

    // Starts as a failure, so a context that never runs the function below cannot look like
    // success.
    int result = KeldramGUI::eExitFailed;
    // Comes back when the console has ended. The password and the demand for it are set before the
    // console object is made, so that its start-up already finds them. The variables are captured
    // by reference and outlive the call.
    bool const ran = Quarn::Context::run(
        [&] {
            GuiSettings::setAccessPassword(PASSWORD);
            GuiSettings::setRequirePassword(true);
            KeldramGUI console;
            console.setOptions(QString(), false, true);
            result = console.run();
        },
        Quarn::Context::eContextAttached, 0, QStringLiteral("keldram"));
    // Stopped before the results are judged, so that the returns below leave no suite running.
    suite.stop();
    if (!ran) {
        std::fprintf(stderr, "consolescreens: no context: %s\n", qPrintable(Quarn::ContextFailure::detail()));
        return 1;
    }
    // Both flags are needed: a console that never asked for the password would otherwise pass on
    // its pictures alone.
    if (!prompted || !done) {
        std::fprintf(stderr, "consolescreens: the console did not open its window (exit %d)\n", result);
        return 1;
    }
    return saved && result == KeldramGUI::eExitClosed ? 0 : 1;
}
