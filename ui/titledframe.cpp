/*
 * Builds a panel with a title strip over a working area and keeps the strip's visibility in step
 * with what it holds. The constructor creates the children, lets the menu entry decide what the
 * actions button does, and lays them out. Later caption changes and the first icon go through
 * showTitleStrip, which decides again whether the title label shows. The icon label lies in no
 * layout but floats over the strip, so its stacking order matters.
 */
#include "ui/titledframe.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

TitledFrame::TitledFrame(QString const& title, QString const& iconPath, QWidget* parent, int workingAreaFrameShape,
                         bool keepWidget, bool noValues, bool valuesRequired, QString const& pageName,
                         bool actionsButtonVisible, MenuActionsList const& menus, bool titleRow)
    : QFrame(parent), mpoTitleLabel(nullptr), mpoIconLabel(nullptr), mpoWorkingArea(nullptr), mbKeepWidget(keepWidget),
      mbNoValues(noValues), mbValuesRequired(valuesRequired), msPageName(pageName), mpoActionsMenu(nullptr),
      mpoActionsButton(nullptr), mbActionsButtonVisible(actionsButtonVisible)
{
    setObjectName(QStringLiteral("TitledFrame"));
    mpoTitleLabel = new QLabel(title, this);
    mpoTitleLabel->setObjectName(QStringLiteral("FrameTitle"));
    mpoWorkingArea = new QFrame(this);
    mpoWorkingArea->setObjectName(QStringLiteral("WorkingArea"));
    mpoActionsButton = new QPushButton(tr("Actions"), this);
    mpoActionsButton->setObjectName(QStringLiteral("FrameTitle"));
    if (!iconPath.isEmpty()) {
        makeIconLabel();
        mpoIconLabel->setPixmap(QPixmap(iconPath));
    }

    QList<QAction*> const* actions = findMenuActions(QStringLiteral("definition_frame_menu"), menus);
    // Two or more actions become a popup menu; a single one lends the button its icon and text and
    // gets its clicks. With no entry, an empty one or a null single action, the button keeps its
    // Actions caption and gets no menu.
    if (actions && actions->size() >= 2) {
        mpoActionsMenu = new QMenu(this);
        addMenuActions(mpoActionsMenu, actions);
        mpoActionsButton->setMenu(mpoActionsMenu);
    } else if (actions && actions->size() == 1 && actions->first()) {
        QAction* const action = actions->first();
        mpoActionsButton->setIcon(action->icon());
        mpoActionsButton->setText(action->text());
        connect(mpoActionsButton, &QPushButton::clicked, action, &QAction::triggered);
    }
    mpoActionsButton->setVisible(mbActionsButtonVisible);

    mpoTitleLabel->setFrameShape(QFrame::StyledPanel);
    mpoTitleLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    mpoTitleLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    mpoWorkingArea->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    mpoWorkingArea->setFrameShape(static_cast<QFrame::Shape>(workingAreaFrameShape));

    auto* const layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (titleRow) {
        auto* const row = new QHBoxLayout();
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        row->addWidget(mpoTitleLabel);
        row->addWidget(mpoActionsButton);
        layout->addLayout(row);
    } else {
        // Remembered so that a later setCaption does not bring the title label back through
        // showTitleStrip.
        mbTitleRowHidden = true;
        mpoTitleLabel->hide();
        mpoActionsButton->hide();
        if (mpoIconLabel)
            mpoIconLabel->hide();
    }
    layout->addWidget(mpoWorkingArea);
    if (mpoIconLabel)
        mpoIconLabel->raise();
    showTitleStrip();
}

void TitledFrame::showTitleStrip()
{
    // An empty strip says nothing: it shows once there is a caption, an
    // icon or the actions button in it.
    if (!mbTitleRowHidden)
        mpoTitleLabel->setVisible(!mpoTitleLabel->text().isEmpty() || mpoIconLabel || mbActionsButtonVisible);
}

void TitledFrame::makeIconLabel()
{
    // A child of the frame with fixed geometry: 16 by 16 pixels, 5 in from the left and top.
    // Scaled contents fit a picture of another size into that square.
    mpoIconLabel = new QLabel(this);
    mpoIconLabel->setGeometry(5, 5, 16, 16);
    mpoIconLabel->setScaledContents(true);
    mpoIconLabel->raise();
}

void TitledFrame::setCaption(QString const& caption)
{
    mpoTitleLabel->setText(caption);
    showTitleStrip();
}

QString TitledFrame::caption() const
{
    return mpoTitleLabel->text();
}

void TitledFrame::changeCaption(QString sNewCaption)
{
    setCaption(sNewCaption);
}

void TitledFrame::setIcon(QIcon const& icon)
{
    if (!mpoIconLabel) {
        makeIconLabel();
        // A child made after its parent became visible stays hidden until it is shown explicitly.
        mpoIconLabel->show();
        showTitleStrip();
    }
    mpoIconLabel->setPixmap(icon.pixmap(16, 16, QIcon::Normal, QIcon::Off));
}
