#include "processwatch/settracedialog.h"

#include "baselibrary/trace.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>

namespace Quarn {

namespace {

char const* const LEVEL_NAMES[] = {"Always", "Testing", "Normal", "Verbose", "Debug"};

} // namespace

SetTraceDialog::SetTraceDialog(QList<SharedMemoryId> const& buffers, QList<QPair<QString, QString>> const& processes,
                               QWidget* parent)
    : QDialog(parent)
{
    QGroupBox* const processGroup = new QGroupBox(tr("Process Information"), this);
    QLabel* const nameCaption = new QLabel(tr("Process Name:"), processGroup);
    QLabel* const idCaption = new QLabel(tr("Process Id:"), processGroup);
    mpoProcesses = new QComboBox(processGroup);
    mpoIdValue = new QLabel(processGroup);
    mpoModules = new QComboBox(this);
    mpoLevelGroup = new QButtonGroup(this);
    mpoLevelGroup->setExclusive(true);
    for (int level = 0; level < 5; ++level) {
        QRadioButton* const button = new QRadioButton(tr(LEVEL_NAMES[level]), this);
        mtLevels.append(button);
        mpoLevelGroup->addButton(button, level);
    }
    mpoSet = new QPushButton(tr("Set Trace"), this);
    mpoClose = new QPushButton(tr("Close"), this);

    for (SharedMemoryId const& buffer : buffers)
        mtBufferUsers.append(SharedMemoryUser(buffer));
    for (QPair<QString, QString> const& process : processes)
        mpoProcesses->addItem(process.first, process.second);
    mpoModules->addItem(QStringLiteral("All modules"), 0u);
    for (QPair<QString, unsigned> const& module : Trace::moduleList())
        mpoModules->addItem(module.first, module.second);

    QGridLayout* const processLayout = new QGridLayout(processGroup);
    processLayout->addWidget(nameCaption, 0, 0);
    processLayout->addWidget(mpoProcesses, 0, 1);
    processLayout->addWidget(idCaption, 1, 0);
    processLayout->addWidget(mpoIdValue, 1, 1);
    QGridLayout* const layout = new QGridLayout(this);
    layout->addWidget(processGroup, 0, 0, 1, 2);
    layout->addWidget(mpoModules, 1, 0);
    for (int level = 0; level < 5; ++level)
        layout->addWidget(mtLevels[level], 1 + level, 1);
    layout->addWidget(mpoSet, 6, 0);
    layout->addWidget(mpoClose, 6, 1);
    setWindowTitle(tr("Set trace level"));

    connect(mpoClose, &QPushButton::clicked, this, &QDialog::accept);
    connect(mpoSet, &QPushButton::clicked, this, &SetTraceDialog::setTraceLevel);
    connect(mpoModules, &QComboBox::currentIndexChanged, this, &SetTraceDialog::displayCurrentTrace);
    connect(mpoProcesses, &QComboBox::currentIndexChanged, this, &SetTraceDialog::processSelectionChanged);
    processSelectionChanged(mpoProcesses->currentIndex());
}

SetTraceDialog::~SetTraceDialog() = default;

void SetTraceDialog::processSelectionChanged(int iNewIndex)
{
    mpoIdValue->setText(mpoProcesses->itemData(iNewIndex).toString());
}

void SetTraceDialog::displayCurrentTrace(int iIndex)
{
    unsigned const module = mpoModules->itemData(iIndex).toUInt();
    if (module != 0 && mtBufferUsers.size() == 1) {
        int const level = static_cast<int>(Trace::getLevel(mtBufferUsers.first().address(), module));
        if (level >= 0 && level < mtLevels.size())
            mtLevels[level]->setChecked(true);
        return;
    }
    // No one level to show: none is checked.
    mpoLevelGroup->setExclusive(false);
    for (QRadioButton* const button : mtLevels)
        button->setChecked(false);
    mpoLevelGroup->setExclusive(true);
}

void SetTraceDialog::setTraceLevel()
{
    unsigned const module = mpoModules->currentData().toUInt();
    int const level = mpoLevelGroup->checkedId();
    if (level < 0) {
        QMessageBox::warning(this, tr("Failed to set level"), tr("No trace level selected to set"), QMessageBox::Ok);
        return;
    }
    for (SharedMemoryUser const& user : mtBufferUsers)
        Trace::setLevel(user.address(), static_cast<TraceLevelE>(level), module);
}

} // namespace Quarn
