/*
 * Lays out the policy editor and wires its two sides, classification and operation, each made of a
 * palette, a canvas and an attribute area. connectSide gives both sides the same wiring, while the
 * constructor adds what differs, such as schedules for the operation side and the description for
 * the classification side. The attribute areas share one stack, so a click on a canvas raises its
 * page and makes that canvas the active one. A new screen sets the canvas sizes again and clears
 * the palette selections.
 */
#include "ui/policydef.h"

#include "ui/attributearea.h"
#include "ui/definearea.h"
#include "ui/dynamicpalette.h"
#include "ui/titledframe.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QIcon>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

MenuActionsList menuOf(QString const& name, QList<QAction*> const& actions)
{
    // Wraps the actions in a list of exactly one menu, the form that TitledFrame and addDefineArea
    // take.
    auto menu = boost::shared_ptr<MenuActions>(new MenuActions);
    menu->msMenuName = name;
    menu->mtActions = actions;
    return MenuActionsList{menu};
}

// A frame of the page's outer splitter around one widget, without margins.
QFrame* enclosure(QWidget* inner)
{
    auto* const frame = new QFrame;
    frame->setObjectName(QStringLiteral("EnclosureFrame"));
    auto* const layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(inner);
    return frame;
}

void fill(TitledFrame* frame, QWidget* inner)
{
    // A widget can hold only one layout, so call this once for each frame; a second layout on the
    // same working area would be refused by Qt.
    auto* const layout = new QVBoxLayout(frame->workingArea());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(inner);
}

} // namespace

PolicyDef::PolicyDef(QWidget* parent)
    : LoadAndSave(tr("Policy"), QStringLiteral(".plc"), parent, QStringLiteral("Policy"), false)
{
    // The actions must exist before the frames and canvases below, because menuOf stores their
    // pointers in the menus handed over there.
    mpoDescriptionAction = new QAction(QIcon(imagesPath() + QStringLiteral("/description.png")), QString(), this);
    mpoDeleteOperationNode = new QAction(tr("Delete"), this);
    mpoDeleteClassificationNode = new QAction(tr("Delete"), this);

    mpoTitleFrame = new TitledFrame(tr("Policy"), QString(), nullptr, QFrame::NoFrame, false, false, false, QString(),
                                    true, menuOf(QStringLiteral("definition_frame_menu"), {mpoDescriptionAction}));
    mpoTitleFrame->setObjectName(QStringLiteral("DefinePane"));

    // The operation canvas first, then the classification canvas.
    mpoOperationScroll = new QScrollArea;
    // The flags match those of the classification call except for the ninth, which is false here
    // and true there. Keep the position in mind when changing either list.
    miOperationArea = addDefineArea(QStringLiteral("OperationPalette"), QStringLiteral(".opr"),
                                    QStringLiteral("Operation"), tr("Operation Workspace"), nullptr,
                                    menuOf(QStringLiteral("node_menu"), {mpoDeleteOperationNode}), QStringLiteral("Attributes"), true, false, false,
                                    false, false, false, false, true, false, false, false);
    mpoOperationArea = defineArea(miOperationArea);
    mpoClassificationScroll = new QScrollArea;
    miClassificationArea = addDefineArea(QStringLiteral("DynamicPalette"), QStringLiteral(".cls"),
                                         QStringLiteral("Classification"), tr("Classification Workspace"), nullptr,
                                         menuOf(QStringLiteral("node_menu"), {mpoDeleteClassificationNode}), QStringLiteral("Attributes"), true,
                                         false, false, false, false, false, false, true, true, false, false);
    mpoClassificationArea = defineArea(miClassificationArea);
    // The scroll area takes ownership of the canvas and shows it through its viewport, so the
    // canvas can be far larger than the pane.
    mpoOperationScroll->setWidget(mpoOperationArea);
    mpoClassificationScroll->setWidget(mpoClassificationArea);

    mpoOperationFrame = new TitledFrame(tr("Operation"), QString(), nullptr, QFrame::NoFrame);
    mpoOperationFrame->setObjectName(QStringLiteral("OperationPane"));
    // Caps the whole pane, frame included; the canvas inside falls back to a width of 168.
    mpoOperationFrame->setMaximumWidth(185);
    fill(mpoOperationFrame, mpoOperationScroll);
    mpoClassificationFrame = new TitledFrame(tr("Classification"), QString(), nullptr, QFrame::NoFrame);
    mpoClassificationFrame->setObjectName(QStringLiteral("DefinePane"));
    fill(mpoClassificationFrame, mpoClassificationScroll);

    mpoOperationPalette = new DynamicPalette(imagesPath() + QStringLiteral("/operations-palette"), nullptr, false);
    mpoOperationPalette->setObjectName(QStringLiteral("OperationPalette"));
    mpoOperationPaletteFrame = new TitledFrame(tr("Operation Palette"), QString(), nullptr, QFrame::NoFrame);
    mpoOperationPaletteFrame->setObjectName(QStringLiteral("OperationPalettePane"));
    fill(mpoOperationPaletteFrame, mpoOperationPalette);
    mpoClassificationPalette =
        new DynamicPalette(imagesPath() + QStringLiteral("/classification-palette"), nullptr, false);
    mpoClassificationPalette->setObjectName(QStringLiteral("DynamicPalette"));
    mpoClassificationPaletteFrame = new TitledFrame(tr("Classification Palette"), QString(), nullptr, QFrame::NoFrame);
    mpoClassificationPaletteFrame->setObjectName(QStringLiteral("PalettePane"));
    fill(mpoClassificationPaletteFrame, mpoClassificationPalette);

    mpoOperationAttributes = new AttributeArea;
    mpoOperationAttributes->setObjectName(QStringLiteral("AttributePane"));
    mpoClassificationAttributes = new AttributeArea;
    mpoClassificationAttributes->setObjectName(QStringLiteral("AttributePane"));
    mpoAttributeStack = new QStackedWidget;
    // The page numbers are kept as returned, so the switching methods do not depend on the order
    // in which the pages are added. The classification page goes in first and is thus the stack's
    // current page from the start.
    miClassificationPage = mpoAttributeStack->addWidget(mpoClassificationAttributes);
    miOperationPage = mpoAttributeStack->addWidget(mpoOperationAttributes);

    // Canvases beside each other in the title frame; the attribute stack
    // below; the palettes on either side.
    auto* const canvases = new QSplitter(Qt::Horizontal);
    canvases->addWidget(mpoClassificationFrame);
    canvases->addWidget(mpoOperationFrame);
    // The index follows the order of addWidget: 0 is the classification pane, 1 the operation
    // pane. Extra width goes to pane 0. Leaving out the handle, a splitter 1225 wide gives it 1040
    // and the operation pane its 185.
    canvases->setStretchFactor(0, 1);
    canvases->setStretchFactor(1, 0);
    canvases->setSizes({740, 185});
    fill(mpoTitleFrame, canvases);
    auto* const main = new QSplitter(Qt::Vertical);
    main->addWidget(mpoTitleFrame);
    main->addWidget(mpoAttributeStack);
    // QSplitter shares out the real height in this proportion, so the attribute stack starts with
    // four sevenths of it.
    main->setSizes({300, 400});
    auto* const outer = new QSplitter(Qt::Horizontal);
    outer->addWidget(enclosure(mpoClassificationPaletteFrame));
    outer->addWidget(enclosure(main));
    outer->addWidget(enclosure(mpoOperationPaletteFrame));
    // Only the middle part takes up extra width; the palettes on both sides keep theirs when the
    // window grows.
    outer->setStretchFactor(1, 1);
    auto* const layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(outer);
    // setTabOrder needs both widgets in the same window, so these calls follow the layout. Each
    // call starts from the widget the previous one ended with; a changed order has to keep that
    // chain.
    setTabOrder(mpoClassificationPalette, mpoClassificationScroll);
    setTabOrder(mpoClassificationScroll, mpoOperationScroll);
    setTabOrder(mpoOperationScroll, mpoOperationPalette);
    setTabOrder(mpoOperationPalette, mpoAttributeStack);

    connectSide(mpoOperationArea, mpoOperationScroll, mpoOperationAttributes, mpoOperationPalette,
                mpoDeleteOperationNode);
    connectSide(mpoClassificationArea, mpoClassificationScroll, mpoClassificationAttributes, mpoClassificationPalette,
                mpoDeleteClassificationNode);
    connect(mpoOperationArea, &DefineArea::myClicked, this, &PolicyDef::showOperationAttributes);
    connect(mpoClassificationArea, &DefineArea::myClicked, this, &PolicyDef::showClassificationAttributes);
    connect(this, &LoadAndSave::newScreen, this, &PolicyDef::loadSize);
    connect(this, &LoadAndSave::newScreen, this, &PolicyDef::reset);
    connect(mpoDescriptionAction, &QAction::triggered, this, &PolicyDef::displayDescription);
    // The description dialog appears in the classification attributes whichever canvas is active,
    // which is why displayDescription raises that page first. The attribute area is the context
    // object, so the connection ends with it.
    connect(this, &LoadAndSave::displayDescriptionDialog, mpoClassificationAttributes,
            [this](QWidget* poDialog, QString const& rsTitle, QDomElement oUiValues) {
                mpoClassificationAttributes->displayWidget(poDialog, rsTitle, oUiValues);
            });
    connect(mpoOperationAttributes, &AttributeArea::launchScheduleManager, this, &PolicyDef::launchScheduleManager);
    // Connections made with SIGNAL and SLOT are matched by text at run time. A renamed or retyped
    // signal or slot still compiles, and the connection then fails with no more than a warning on
    // the console.
    connect(this, SIGNAL(changedScheduleList()), mpoOperationAttributes, SLOT(loadSchedule()));
    connect(this, SIGNAL(selectSchedule(QString)), mpoOperationAttributes, SLOT(selectSchedule(QString)));

    updateTitle(QString(), false);
    loadSize();
    // Called directly because no canvas has been clicked yet: it makes the classification canvas
    // active and the operation canvas inactive from the start.
    showClassificationAttributes();
}

PolicyDef::~PolicyDef() = default;

// Attributes make a round trip: the canvas sends a node's details to the attribute area and later
// asks for them with getAttributes; the area answers with its attributes signal, which ends in
// saveAttributes. Connect only partners of the same side, or one canvas would store the other's
// values.
void PolicyDef::connectSide(DefineArea* area, QScrollArea* scroll, AttributeArea* attributes, DynamicPalette* palette,
                            QAction* deleteAction)
{
    // Scrolling in either direction repaints the whole canvas, not just the strip that comes into
    // view. qOverload picks the update without arguments, so the scroll value is dropped.
    connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, area, qOverload<>(&QWidget::update));
    connect(scroll->horizontalScrollBar(), &QScrollBar::valueChanged, area, qOverload<>(&QWidget::update));
    connect(area, &DefineArea::detailsScreen, attributes,
            [attributes](QDomElement oDetailsScreen, QString const& rsTitle, bool) {
                attributes->load(oDetailsScreen, rsTitle);
            });
    connect(area, SIGNAL(getAttributes(QString, bool)), attributes, SLOT(getAttributes(QString, bool)));
    connect(attributes, &AttributeArea::attributes, area, &DefineArea::saveAttributes);
    connect(area, &DefineArea::changed, this, &LoadAndSave::defineAreaChanged);
    connect(attributes, &AttributeArea::loadedPreview, area, &DefineArea::otherPreviewLoaded);
    connect(palette, &DynamicPalette::paletteChangedItem, area, qOverload<>(&DefineArea::recordAttributes));
    connect(palette, &DynamicPalette::getDetailsScreen, attributes,
            [attributes](QString const& file, QString const& tab) { attributes->loadPreview(file, tab); });
    connect(attributes, &AttributeArea::titleChanged, area, &DefineArea::changeTitle);
    connect(attributes, &AttributeArea::attributesChanged, area, &DefineArea::attributesChanged);
    // Reaches both attribute areas, since each save of the page emits saveStarted once for both
    // sides. savedAttributes below comes from the side's own canvas and reaches only its own area.
    connect(this, SIGNAL(saveStarted()), attributes, SLOT(finishedEditingLabel()));
    connect(area, SIGNAL(savedAttributes(QDomElement)), attributes, SLOT(savedChanges()));
    connect(deleteAction, &QAction::triggered, area, &DefineArea::deleteNode);
    // Both sides end in the same two slots and the same stack, so either canvas can hide or show
    // the attributes of both.
    connect(area, &DefineArea::hideAttributeArea, this, &PolicyDef::hideAttributes);
    connect(area, &DefineArea::showAttributeArea, this, &PolicyDef::showAttributes);
}

void PolicyDef::showOperationAttributes()
{
    // Page and active canvas change together here and in showClassificationAttributes. Setting one
    // without the other would show attributes that do not belong to the active canvas.
    mpoAttributeStack->setCurrentIndex(miOperationPage);
    mpoOperationArea->setActive(true);
    mpoClassificationArea->setActive(false);
}

void PolicyDef::showClassificationAttributes()
{
    mpoAttributeStack->setCurrentIndex(miClassificationPage);
    mpoClassificationArea->setActive(true);
    mpoOperationArea->setActive(false);
}

void PolicyDef::hideAttributes()
{
    // Hides the stack but keeps its current page and the active canvas, so showAttributes brings
    // back the same page unless a canvas was clicked in between.
    mpoAttributeStack->hide();
}

void PolicyDef::showAttributes()
{
    mpoAttributeStack->show();
}

void PolicyDef::loadSize()
{
    // A stored size counts only if both sides are positive: 3000 x 0 is dropped as a whole and the
    // fallback used, never 3000 with a fallback height. Runs at construction and again for each
    // new screen.
    auto const size = [](DefineArea* area, int width, int height) {
        QSize const stored = area->canvasSize();
        if (stored.width() > 0 && stored.height() > 0)
            area->setCanvasSize(stored.width(), stored.height());
        else
            area->setCanvasSize(width, height);
    };
    size(mpoClassificationArea, 5000, 2000);
    size(mpoOperationArea, 168, 2000);
}

void PolicyDef::reset()
{
    // Both palettes lose focus and selection, so no item of the previous screen stays current in
    // either one.
    for (DynamicPalette* palette : {mpoClassificationPalette, mpoOperationPalette}) {
        palette->clearFocus();
        palette->setCurrentItem(nullptr);
    }
}

void PolicyDef::displayDescription()
{
    showClassificationAttributes();
    // Neither canvas keeps a selected node while the page shows the description, which belongs to
    // the policy as a whole.
    mpoClassificationArea->clearSelectionInSection();
    mpoOperationArea->clearSelectionInSection();
    editDescription();
}

void PolicyDef::refreshPalettes()
{
    mpoClassificationPalette->applyItemStates();
    mpoOperationPalette->applyItemStates();
}

QString PolicyDef::refuseSaveAsName(QString const& name) const
{
    // encodeSpecialCharacters changes its argument in place, so it works on copies; the plain
    // names are still needed for the comparison and the message.
    QString encoded = name;
    encodeSpecialCharacters(encoded);
    for (QFileInfo const& file :
         QDir(uiSavesPath()).entryInfoList({QStringLiteral("*.plc")}, QDir::Files | QDir::NoDotAndDotDot)) {
        // completeBaseName cuts only the last suffix: Web.v2.plc gives Web.v2, where baseName
        // would give Web and compare the wrong name.
        QString const other = file.completeBaseName();
        // The policy's own file is passed over, so saving under a name that already exists is not
        // refused here.
        if (other == name)
            continue;
        QString otherEncoded = other;
        encodeSpecialCharacters(otherEncoded);
        // Both names go into a single arg call, which fills the places in one pass; with chained
        // calls, a %2 inside the first name would be replaced by the second.
        if (otherEncoded == encoded)
            return tr("Failed to save definition %1\nThe policy %2 has a name that the nodes cannot tell apart from "
                      "this one")
                .arg(name, other);
    }
    return QString();
}
