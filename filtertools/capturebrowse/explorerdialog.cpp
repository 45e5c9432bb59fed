#include "filtertools/capturebrowse/explorerdialog.h"

#include "filtertools/capturebrowse/columncontextmenu.h"
#include "filtertools/capturebrowse/fileopsmodel.h"
#include "filtertools/capturebrowse/ratiodelegate.h"

#include <QAction>
#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QSortFilterProxyModel>
#include <QTableWidget>
#include <QTreeView>
#include <QVBoxLayout>

namespace {

const QString FILE_FILTER = QStringLiteral("Analysis files (*.xml);;Filter logs (*.log)");
const QString ANALYSER = QStringLiteral("capturestats");
constexpr int NAME_COLUMN_WIDTH = 200;

} // namespace

ExplorerDialog::ExplorerDialog(QWidget* parent)
    : QMainWindow(parent), mpoModel(new FileOpsModel(this)), mpoProxy(new QSortFilterProxyModel(this))
{
    mpoProxy->setSourceModel(mpoModel);
    mpoProxy->setSortRole(Qt::UserRole);

    auto* frame = new QFrame(this);
    auto* layout = new QVBoxLayout(frame);
    mpoTree = new QTreeView(frame);
    mpoTree->setModel(mpoProxy);
    layout->addWidget(mpoTree);
    mpoInformation = new QTableWidget(frame);
    mpoInformation->setColumnCount(1);
    mpoInformation->hide();
    layout->addWidget(mpoInformation);
    setCentralWidget(frame);

    mpoTree->sortByColumn(0, Qt::AscendingOrder);
    mpoTree->setAlternatingRowColors(true);
    mpoTree->setUniformRowHeights(true);
    mpoTree->setSortingEnabled(true);
    mpoTree->header()->setStretchLastSection(false);
    mpoDelegate = new RatioDelegate(mpoTree->itemDelegate(), this);
    mpoTree->setItemDelegateForColumn(1, mpoDelegate);
    mpoTree->setItemDelegateForColumn(3, mpoDelegate);

    mpoColumnMenu = new ColumnContextMenu();
    mpoColumnMenu->setParent(this, Qt::Popup);
    mpoColumnMenu->setHeader(mpoTree->header());

    setWindowTitle(QStringLiteral("Capture Browse"));
    resize(1024, 768);
    QMenu* fileMenu = menuBar()->addMenu(QStringLiteral("&File"));
    connect(fileMenu->addAction(QStringLiteral("&Load")), &QAction::triggered, this, &ExplorerDialog::promptLoad);
    connect(fileMenu->addAction(QStringLiteral("&Merge")), &QAction::triggered, this, &ExplorerDialog::promptMerge);

    connect(mpoTree->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](QModelIndex const& current, QModelIndex const&) { updateInformationTable(current); });
    connect(mpoModel, &QAbstractItemModel::layoutChanged, this, &ExplorerDialog::resizeInformationTable);
    connect(mpoModel, &QAbstractItemModel::columnsInserted, this, &ExplorerDialog::resizeInformationTable);
    connect(mpoModel, &QAbstractItemModel::columnsRemoved, this, &ExplorerDialog::resizeInformationTable);
    connect(mpoModel, &QAbstractItemModel::rowsInserted, this, &ExplorerDialog::resizeInformationTable);
    connect(mpoModel, &QAbstractItemModel::rowsRemoved, this, &ExplorerDialog::resizeInformationTable);
    resizeInformationTable();
}

ExplorerDialog::~ExplorerDialog() = default;

void ExplorerDialog::promptLoad()
{
    QString const name = QFileDialog::getOpenFileName(this, QString(), QString(), FILE_FILTER);
    if (name.isEmpty())
        return;
    mpoModel->clear();
    loadFile(name);
}

void ExplorerDialog::promptMerge()
{
    QString const name = QFileDialog::getOpenFileName(this, QString(), QString(), FILE_FILTER);
    if (!name.isEmpty())
        loadFile(name);
}

bool ExplorerDialog::loadFile(QString const& name)
{
    bool done = false;
    if (name.endsWith(QStringLiteral(".xml"), Qt::CaseSensitive)) {
        QFile file(name);
        if (file.open(QIODevice::ReadOnly)) {
            mpoModel->load(&file);
            done = true;
        } else {
            QMessageBox::warning(this, QStringLiteral("Could not open file"),
                                 QStringLiteral("%1: %2").arg(name, file.errorString()));
        }
    } else if (name.endsWith(QStringLiteral(".log"), Qt::CaseSensitive)) {
        QProcess analyser;
        analyser.setProgram(QCoreApplication::applicationDirPath() + QLatin1Char('/') + ANALYSER);
        analyser.setArguments({name});
        analyser.start(QIODevice::ReadWrite);
        if (analyser.waitForStarted(-1)) {
            analyser.closeWriteChannel();
            mpoModel->load(&analyser);
            analyser.waitForFinished(-1);
            done = analyser.state() == QProcess::NotRunning;
            if (done && (analyser.exitStatus() != QProcess::NormalExit || analyser.exitCode() != 0))
                QMessageBox::warning(this, QStringLiteral("Analysis failed"),
                                     QString::fromLocal8Bit(analyser.readAllStandardError()).trimmed());
        } else {
            QMessageBox::critical(this, QStringLiteral("Could not launch analyser"),
                                  QStringLiteral("capturestats.exe was not launched successfully."), QMessageBox::Ok);
        }
    }
    mpoDelegate->setMaximum(static_cast<double>(mpoModel->grandTotalWrites()));
    if (done) {
        mpoTree->setColumnWidth(0, NAME_COLUMN_WIDTH);
        int const columns = mpoModel->columnCount();
        for (int column = 1; column < columns; ++column)
            mpoTree->resizeColumnToContents(column);
        for (int column = FileOpsModel::FIXED_COLUMNS; column < columns; ++column)
            mpoTree->hideColumn(column);
    }
    mpoTree->viewport()->update();
    return done;
}

void ExplorerDialog::updateInformationTable(QModelIndex const& index)
{
    QModelIndex const source = mpoProxy->mapToSource(index);
    if (!source.isValid())
        return;
    mpoInformation->clearContents();
    int const columns = mpoModel->columnCount();
    for (int column = source.column(); column < columns; ++column) {
        QString const text = mpoModel->index(source.row(), column, source.parent()).data(Qt::DisplayRole).toString();
        mpoInformation->setItem(column, 0, new QTableWidgetItem(text));
    }
}

void ExplorerDialog::resizeInformationTable()
{
    int const columns = mpoModel->columnCount();
    mpoInformation->setRowCount(columns);
    mpoInformation->setColumnCount(1);
    QStringList labels;
    for (int column = 0; column < columns; ++column)
        labels << mpoModel->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
    mpoInformation->setVerticalHeaderLabels(labels);
}
