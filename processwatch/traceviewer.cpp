/*
 * Shows the trace of one process live in a table. The constructor attaches to the buffer, builds
 * the window and starts a timer; each tick reads new records into moDump, and takeEntries and
 * storeEntry move them on into mtEntries and, if they pass the display filter, into the table. Two
 * filters work apart: moFilter decides what is read from the buffer, while the filter combo boxes
 * decide which stored entries are visible. With alignment on, the viewer reports the time of its
 * top row with timeInView and follows times that arrive in scrollToTime.
 */
#include "processwatch/traceviewer.h"

#include "processwatch/processwatch.h"

#include "baselibrary/trace.h"
#include "baselibrary/traceposition.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTime>
#include <QTimer>

namespace Quarn {

namespace {

int const POLL_MS = 10;
// Lies outside the level numbers 0 to 4, so it cannot match a real level.
int const ALL_LEVELS = 99;
unsigned const APPLICATION_MODULE = 1024;

struct ModuleS {
    char const* mpcName;
    unsigned muiId;
};

// Id 0 stands for all modules in passes() and setReadLevel(). The ids have gaps (10 is followed by
// 1023), so code takes the id from the item data and not from the index.
ModuleS const MODULES[] = {
    {"All modules", 0}, {"APPLICATION", 1024}, {"SHARED MEMORY", 2}, {"XML LIST", 3},
    {"TCP SOCKET", 4},  {"NET ADDRESS", 5},    {"MSG", 6},           {"CONTEXT", 7},
    {"SPAWN", 8},       {"MSG PACKET", 9},     {"DATA CHANNEL", 10}, {"HUB", 1023},
};

void fillModules(QComboBox* combo)
{
    for (ModuleS const& module : MODULES)
        combo->addItem(QString::fromLatin1(module.mpcName), module.muiId);
}

} // namespace

TraceViewer::TraceViewer(QWidget* parent, SharedMemoryId const& buffer, QString const& title, QString const& id)
    : QDialog(parent),
      moBufferUser(buffer),
      moDump(moBufferUser.address(), moBufferUser.size(), nullptr, nullptr, nullptr),
      moFilter(TraceNormal),
      msId(id),
      mpoWatch(parent),
      moNormalBrush(QColor(230, 230, 250)),
      moVerboseBrush(QColor(250, 200, 230)),
      moDebugBrush(QColor(250, 220, 190)),
      moOtherBrush(QColor(200, 250, 230))
{
    mpoTable = new QTableWidget(0, 6, this);
    QGroupBox* const settings = new QGroupBox(tr("Trace Settings"), this);
    mpoPause = new QPushButton(tr("Pause"), this);
    mpoClose = new QPushButton(tr("Close"), this);
    mpoAlways = new QRadioButton(tr("Always"), settings);
    mpoNormal = new QRadioButton(tr("Normal"), settings);
    mpoDebug = new QRadioButton(tr("Debug"), settings);
    mpoVerbose = new QRadioButton(tr("Verbose"), settings);
    mpoSettingsModules = new QComboBox(settings);
    QGroupBox* const filters = new QGroupBox(tr("Trace Filter"), this);
    mpoFilterModules = new QComboBox(filters);
    mpoFilterLevels = new QComboBox(filters);
    mpoScrollToSelected = new QCheckBox(tr("Scroll To Selected Line"), filters);
    mpoScrollToSelected->setChecked(true);
    mpoAlign = new QCheckBox(tr("Align Windows"), filters);
    mpoAutoScroll = new QCheckBox(tr("Auto scroll"), filters);
    mpoTimer = new QTimer(this);
    if (parent == nullptr) {
        mpoAlign->setChecked(false);
        mpoAlign->setEnabled(false);
    }
    setWindowTitle(tr("Trace viewer for ") + title + tr(" Id ") + id);

    // Filled before the signals are connected: the first item added to an empty combo box changes
    // its current index, which would otherwise call changedModule() or filter() on a half-built
    // window.
    fillModules(mpoSettingsModules);
    fillModules(mpoFilterModules);
    mpoFilterLevels->addItem(QStringLiteral("All levels"), ALL_LEVELS);
    mpoFilterLevels->addItem(QStringLiteral("Always"), 0);
    mpoFilterLevels->addItem(QStringLiteral("Normal"), 2);
    mpoFilterLevels->addItem(QStringLiteral("Verbose"), 3);
    mpoFilterLevels->addItem(QStringLiteral("Debug"), 4);

    QGridLayout* const settingsLayout = new QGridLayout(settings);
    settingsLayout->addWidget(mpoAlways, 0, 0);
    settingsLayout->addWidget(mpoNormal, 1, 0);
    settingsLayout->addWidget(mpoDebug, 2, 0);
    settingsLayout->addWidget(mpoVerbose, 3, 0);
    settingsLayout->addWidget(mpoSettingsModules, 4, 0);
    QGridLayout* const filterLayout = new QGridLayout(filters);
    filterLayout->addWidget(mpoFilterModules, 0, 0);
    filterLayout->addWidget(mpoFilterLevels, 1, 0);
    filterLayout->addWidget(mpoScrollToSelected, 2, 0);
    filterLayout->addWidget(mpoAlign, 3, 0);
    filterLayout->addWidget(mpoAutoScroll, 4, 0);
    QGridLayout* const layout = new QGridLayout(this);
    layout->addWidget(mpoTable, 0, 0, 8, 4);
    layout->addWidget(mpoPause, 0, 4);
    layout->addWidget(settings, 1, 4, 3, 1);
    layout->addWidget(filters, 4, 4, 2, 1);
    layout->addWidget(mpoClose, 7, 4);
    layout->setRowStretch(6, 1);
    layout->setColumnStretch(1, 1);

    mpoTable->setHorizontalHeaderLabels({tr("Time"), tr("Level"), tr("Module"), tr("File"), tr("Line"), tr("Message")});
    mpoTable->setShowGrid(false);
    mpoTable->verticalHeader()->hide();
    mpoTable->setAlternatingRowColors(true);
    mpoTable->verticalHeader()->setDefaultSectionSize(mpoTable->font().pointSize() + 4);
    mpoTable->horizontalHeader()->setStretchLastSection(true);
    mpoTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    mpoTable->setSelectionMode(QAbstractItemView::SingleSelection);
    mpoTable->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    for (int column = 0; column < 5; ++column)
        mpoTable->resizeColumnToContents(column);

    toggleAlignWindow();
    // clicked, unlike toggled, is not sent by setChecked(), so checking the default button below
    // does not write to moFilter.
    connect(mpoAlways, &QRadioButton::clicked, this, &TraceViewer::changedFilterAlways);
    connect(mpoNormal, &QRadioButton::clicked, this, &TraceViewer::changedFilterNormal);
    connect(mpoVerbose, &QRadioButton::clicked, this, &TraceViewer::changedFilterVerbose);
    connect(mpoDebug, &QRadioButton::clicked, this, &TraceViewer::changedFilterDebug);
    connect(mpoPause, &QPushButton::clicked, this, &TraceViewer::pauseOrResumeTrace);
    connect(mpoSettingsModules, &QComboBox::currentIndexChanged, this, &TraceViewer::changedModule);
    connect(mpoFilterModules, &QComboBox::currentIndexChanged, this, &TraceViewer::filter);
    connect(mpoFilterLevels, &QComboBox::currentIndexChanged, this, &TraceViewer::filter);
    connect(mpoTable, &QTableWidget::currentCellChanged, this,
            [this](int row, int column, int, int) { traceLineSelected(row, column); });
    connect(mpoAlign, &QCheckBox::clicked, this, &TraceViewer::toggleAlignWindow);
    connect(mpoClose, &QPushButton::clicked, this, &QDialog::close);

    int const level = static_cast<int>(moFilter.getLevel(APPLICATION_MODULE));
    QTRACE(eTraceApplication, TraceNormal, << "Get level" << level);
    if (QRadioButton* const button = readLevelButton(level))
        button->setChecked(true);
    else
        QMessageBox::critical(this, tr("Error"), tr("Cannot determint default trace level"), QMessageBox::Ok);

    // Without a usable dump the window is neither shown nor polled, and polling() stays false.
    if (!moDump)
        return;
    takeEntries();
    resize(800, 600);
    show();
    connect(mpoTimer, &QTimer::timeout, this, &TraceViewer::update);
    mpoTimer->start(POLL_MS);
}

TraceViewer::~TraceViewer() = default;

QRadioButton* TraceViewer::readLevelButton(int level) const
{
    switch (level) {
    case TraceAlways:
        return mpoAlways;
    case TraceNormal:
        return mpoNormal;
    case TraceVerbose:
        return mpoVerbose;
    case TraceDebug:
        return mpoDebug;
    default:
        return nullptr;
    }
}

bool TraceViewer::polling() const
{
    return mpoTimer->isActive();
}

// Milliseconds counted from the day of the month, or -1 for malformed text. "05123045.7" is day 5,
// 12:30:45 and 700 ms: 432000000 + 45045000 + 700 = 477045700. The text has no month, so values
// compare within one month.
qint64 TraceViewer::timeValue(QString const& text)
{
    // Day, hour, minute, second, a point, then one to three digits of the
    // second (a record in a trace buffer keeps tenths).
    if (text.size() < 10 || text.size() > 12 || text[8] != QLatin1Char('.'))
        return -1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (i != 8 && !text[i].isDigit())
            return -1;
    }
    int const day = text.left(2).toInt();
    QTime const time(text.mid(2, 2).toInt(), text.mid(4, 2).toInt(), text.mid(6, 2).toInt());
    if (day < 1 || day > 31 || !time.isValid())
        return -1;
    int milliseconds = text.mid(9).toInt();
    // Scales the fraction to milliseconds: ".7" has one digit and becomes 70, then 700; ".25"
    // becomes 250.
    for (qsizetype digits = text.size() - 9; digits < 3; ++digits)
        milliseconds *= 10;
    // 64 bits are needed: from day 25 on the product exceeds a signed 32-bit int.
    return qint64(day) * 86400000 + time.msecsSinceStartOfDay() + milliseconds;
}

// Reading resumes where the last call stopped. moFilter goes along with each call, so a new read
// level counts from the next tick.
void TraceViewer::update()
{
    TracePosition from = moDump.next();
    moDump.update(&moFilter, &from, nullptr);
    if (moDump)
        takeEntries();
}

void TraceViewer::takeEntries()
{
    while (moDump.entryCount() != 0)
        storeEntry(moDump.popEntry());
    for (int column = 0; column < 5; ++column)
        mpoTable->resizeColumnToContents(column);
}

// The level must be equal, it is not a threshold: with "Verbose" chosen, Debug and Normal entries
// are both hidden.
bool TraceViewer::passes(TraceDumpEntry const& entry) const
{
    unsigned const module = mpoFilterModules->currentData().toUInt();
    int const level = mpoFilterLevels->currentData().toInt();
    return (module == 0 || module == entry.getModuleId()) &&
           (level == ALL_LEVELS || level == static_cast<int>(entry.getLevel()));
}

void TraceViewer::storeEntry(std::shared_ptr<TraceDumpEntry> const& entry)
{
    if (!entry)
        return;
    // Stored even if it does not pass now, so that filter() can bring it up after a change of the
    // combo boxes.
    mtEntries.append(entry);
    if (passes(*entry))
        showEntry(*entry);
}

void TraceViewer::showEntry(TraceDumpEntry const& entry)
{
    int const row = mpoTable->rowCount();
    QScrollBar* const bar = mpoTable->verticalScrollBar();
    bool const selected = mpoScrollToSelected->isChecked() && entry.getSequence() == muiSelectedSequence;
    // Must be read before insertRow(), as the new row can raise the maximum and the bar would no
    // longer count as being at the bottom.
    bool const atBottom = bar->value() == bar->maximum();
    mpoTable->insertRow(row);
    QBrush const* brush = &moOtherBrush;
    if (entry.getLevel() == TraceNormal)
        brush = &moNormalBrush;
    else if (entry.getLevel() == TraceVerbose)
        brush = &moVerboseBrush;
    else if (entry.getLevel() == TraceDebug)
        brush = &moDebugBrush;
    QString const texts[] = {entry.getTime(),       QString::number(static_cast<int>(entry.getLevel())),
                             entry.getModuleName(), entry.getSourceFile(),
                             QString::number(entry.getSourceLine()), entry.getMessage()};
    for (int column = 0; column < 6; ++column) {
        QTableWidgetItem* const item = new QTableWidgetItem(texts[column]);
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        item->setBackground(*brush);
        if (column == 0)
            item->setData(SEQUENCE_ROLE, entry.getSequence());
        mpoTable->setItem(row, column, item);
    }
    // The selected entry takes precedence over auto scroll. Auto scroll follows new rows only if
    // the view was at the end, so a user who has scrolled up keeps the place.
    if (selected) {
        bar->setValue(row);
        mpoTable->setCurrentCell(row, 0);
    } else if (mpoAutoScroll->isChecked() && atBottom) {
        bar->setValue(bar->maximum());
    }
}

// Rebuilds the table from mtEntries. Emptying it reports a current row of -1, for which
// traceLineSelected() keeps the old sequence number; with "Scroll To Selected Line" checked,
// showEntry() can thus find the selected entry again while the rows are added.
void TraceViewer::filter()
{
    mpoTable->setRowCount(0);
    for (std::shared_ptr<TraceDumpEntry> const& entry : std::as_const(mtEntries)) {
        if (passes(*entry))
            showEntry(*entry);
    }
}

// Changes just this viewer's moFilter, not the levels stored in the process's trace buffer. Module
// 0 is spread over 1 to TRACE_MODULE_COUNT.
void TraceViewer::setReadLevel(TraceLevelE level, unsigned module)
{
    if (module == 0) {
        for (unsigned each = 1; each <= TRACE_MODULE_COUNT; ++each)
            moFilter.setLevel(level, each);
    } else {
        moFilter.setLevel(level, module);
    }
    QTRACE(eTraceApplication, TraceNormal,
           << "Have set level to" << static_cast<int>(moFilter.getLevel(module == 0 ? APPLICATION_MODULE : module)));
}

void TraceViewer::changedFilterAlways()
{
    setReadLevel(TraceAlways, mpoSettingsModules->currentData().toUInt());
}

void TraceViewer::changedFilterNormal()
{
    setReadLevel(TraceNormal, mpoSettingsModules->currentData().toUInt());
}

void TraceViewer::changedFilterVerbose()
{
    setReadLevel(TraceVerbose, mpoSettingsModules->currentData().toUInt());
}

void TraceViewer::changedFilterDebug()
{
    setReadLevel(TraceDebug, mpoSettingsModules->currentData().toUInt());
}

// The checked level is carried over to the newly chosen module, not read from it: with Debug
// checked, a switch to HUB sets module 1023 to Debug at once.
void TraceViewer::changedModule(int iIndex)
{
    unsigned const module = mpoSettingsModules->itemData(iIndex).toUInt();
    // These values all have a button. One without, such as 1, would make readLevelButton() return
    // null, which is dereferenced here.
    for (int level : {0, 2, 3, 4}) {
        if (readLevelButton(level)->isChecked()) {
            setReadLevel(static_cast<TraceLevelE>(level), module);
            return;
        }
    }
}

// The button text is the state, so the comparison and both setText() calls must use the same
// strings. Pausing stops just the timer; moDump keeps its position, and reading goes on from there
// after Resume.
void TraceViewer::pauseOrResumeTrace()
{
    if (mpoPause->text() == tr("Pause")) {
        mpoPause->setText(tr("Resume"));
        mpoTimer->stop();
    } else {
        mpoPause->setText(tr("Pause"));
        mpoTimer->start(POLL_MS);
    }
}

void TraceViewer::traceLineSelected(int iRow, int)
{
    QTableWidgetItem const* const item = mpoTable->item(iRow, 0);
    if (item != nullptr)
        muiSelectedSequence = item->data(SEQUENCE_ROLE).toUInt();
}

// Disconnects first in both cases, because a second connect() would make the slot run twice for
// each signal. If the parent is not a ProcessWatch, the viewer still reports its time but follows
// no others.
void TraceViewer::toggleAlignWindow()
{
    ProcessWatch* const watch = qobject_cast<ProcessWatch*>(mpoWatch);
    QScrollBar* const bar = mpoTable->verticalScrollBar();
    disconnect(bar, &QScrollBar::valueChanged, this, &TraceViewer::scrollBarValueChanged);
    if (watch != nullptr)
        disconnect(watch, &ProcessWatch::scrollToTime, this, &TraceViewer::scrollToTime);
    if (!mpoAlign->isChecked())
        return;
    connect(bar, &QScrollBar::valueChanged, this, &TraceViewer::scrollBarValueChanged);
    if (watch != nullptr)
        connect(watch, &ProcessWatch::scrollToTime, this, &TraceViewer::scrollToTime);
}

// The bar counts rows, not pixels, because the table scrolls per item; the value is thus the top
// row. msId lets a receiver of the signal see where it came from.
void TraceViewer::scrollBarValueChanged(int iValue)
{
    QTableWidgetItem const* const item = mpoTable->item(iValue, 0);
    Q_EMIT timeInView(item != nullptr ? item->text() : QString(), msId);
}

void TraceViewer::scrollToRow(int row)
{
    mpoTable->verticalScrollBar()->setValue(row);
}

// Moves to the row nearest in time, unless the time came from this viewer itself. The bar is
// disconnected meanwhile, so that following another window does not send out a timeInView in
// reply.
void TraceViewer::scrollToTime(QString rsTime, QString rsId)
{
    QScrollBar* const bar = mpoTable->verticalScrollBar();
    disconnect(bar, &QScrollBar::valueChanged, this, &TraceViewer::scrollBarValueChanged);
    if (rsId != msId) {
        // Times compare in the form the trace writer stores them.
        qint64 const target = timeValue(rsTime);
        auto timeOf = [this](int row) {
            QTableWidgetItem const* const item = mpoTable->item(row, 0);
            return item != nullptr ? timeValue(item->text()) : qint64(-1);
        };
        // Expects rows in ascending time and stops at the first pair that reaches the target. With
        // rows at 100, 400 and 1000 ms, a target of 600 picks the row at 400; 700 is equally far
        // from both neighbours, and the tie goes to the later row. With fewer than two rows the
        // loop does not run.
        for (int i = 0; i < mpoTable->rowCount() - 1; ++i) {
            qint64 const here = timeOf(i);
            qint64 const next = timeOf(i + 1);
            if (next >= target) {
                scrollToRow(next - target <= target - here ? i + 1 : i);
                break;
            }
            scrollToRow(i);
        }
    }
    if (mpoAlign->isChecked())
        connect(bar, &QScrollBar::valueChanged, this, &TraceViewer::scrollBarValueChanged);
}

// The timer stops before killed is sent, so reading has ended by the time receivers hear of it.
// The Close button also ends up here through close().
void TraceViewer::closeEvent(QCloseEvent* event)
{
    mpoTimer->stop();
    Q_EMIT killed(this);
    event->accept();
}

} // namespace Quarn
