#ifndef QUARN_UI_POLICYDEF_H
#define QUARN_UI_POLICYDEF_H

#include "ui/loadandsave.h"

class AttributeArea;
class DefineArea;
class DynamicPalette;
class QAction;
class QScrollArea;
class QStackedWidget;

// The policy page: a classification drawn from the classification palette
// and an operation chain from the operation palette, each node's form in the
// attribute panel below, kept as the policy's three work files (N.plc, N.cls
// and N.opr) through the document base. The operation canvas is the base's
// first canvas, the classification canvas its second; neither may be empty
// on save. The attribute stack shows the page of the canvas last clicked,
// and exactly one canvas is active. GUI thread only.
class PolicyDef : public LoadAndSave {
    Q_OBJECT
public:
    explicit PolicyDef(QWidget* parent = nullptr);
    ~PolicyDef() override;

    void refreshPalettes();

    DefineArea* operationArea() const { return mpoOperationArea; }
    DefineArea* classificationArea() const { return mpoClassificationArea; }
    DynamicPalette* operationPalette() const { return mpoOperationPalette; }
    DynamicPalette* classificationPalette() const { return mpoClassificationPalette; }
    AttributeArea* operationAttributes() const { return mpoOperationAttributes; }
    AttributeArea* classificationAttributes() const { return mpoClassificationAttributes; }
    QStackedWidget* attributeStack() const { return mpoAttributeStack; }
    int classificationPage() const { return miClassificationPage; }
    int operationPage() const { return miOperationPage; }
    QAction* descriptionAction() const { return mpoDescriptionAction; }

Q_SIGNALS:
    void launchScheduleManager(QString rsScheduleName);
    void changedScheduleList();
    void selectSchedule(QString rsScheduleName);

public Q_SLOTS:
    void showOperationAttributes();
    void showClassificationAttributes();
    void hideAttributes();
    void showAttributes();
    void loadSize();
    void reset();
    void displayDescription();

protected:
    // Policy names become object names on the nodes' forms in encoded form:
    // a name whose encoded form another saved policy has is refused.
    QString refuseSaveAsName(QString const& name) const override;

private:
    void connectSide(DefineArea* area, QScrollArea* scroll, AttributeArea* attributes, DynamicPalette* palette,
                     QAction* deleteAction);

    TitledFrame* mpoOperationFrame = nullptr;
    QScrollArea* mpoOperationScroll = nullptr;
    DefineArea* mpoOperationArea = nullptr;
    TitledFrame* mpoOperationPaletteFrame = nullptr;
    DynamicPalette* mpoOperationPalette = nullptr;
    AttributeArea* mpoOperationAttributes = nullptr;
    TitledFrame* mpoClassificationFrame = nullptr;
    QScrollArea* mpoClassificationScroll = nullptr;
    DefineArea* mpoClassificationArea = nullptr;
    TitledFrame* mpoClassificationPaletteFrame = nullptr;
    DynamicPalette* mpoClassificationPalette = nullptr;
    AttributeArea* mpoClassificationAttributes = nullptr;
    QStackedWidget* mpoAttributeStack = nullptr;
    int miClassificationPage = 0;
    int miOperationPage = 1;
    int miOperationArea = 0;
    int miClassificationArea = 1;
    QAction* mpoDeleteOperationNode = nullptr;
    QAction* mpoDeleteClassificationNode = nullptr;
    QAction* mpoDescriptionAction = nullptr;
};

#endif
