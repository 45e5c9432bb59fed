#ifndef QUARN_UI_TESTS_POLICYPAGETEST_H
#define QUARN_UI_TESTS_POLICYPAGETEST_H

// The policy page as its tests drive it: its dialogs answered by the test,
// message boxes recorded and answered, palette entries dropped on its
// canvases and their forms filled through its own attribute panels.

#include "ui/attributearea.h"
#include "ui/definearea.h"
#include "ui/dynamicpalette.h"
#include "ui/policydef.h"
#include "ui/saveasdialog.h"
#include "ui/tests/consoletest.h"
#include "ui/tests/graphtesthelpers.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>

#include <functional>

namespace PolicyPage {

// The page with its dialogs answered by the test.
class Page : public PolicyDef {
public:
    std::function<int(QDialog&)> mfDialog;

protected:
    int runDialog(QDialog& dialog) override { return mfDialog ? mfDialog(dialog) : QDialog::Rejected; }
};

// Records every message box ("title: text") and answers it: with the button
// `mfAnswer` names for its text, else its default button.
struct Boxes {
    QStringList mtTexts;
    std::function<QMessageBox::StandardButton(QString const&)> mfAnswer;
    ModalAnswerer moAnswerer{[this](QWidget* modal) {
        auto* const box = qobject_cast<QMessageBox*>(modal);
        if (!box)
            return false;
        mtTexts << box->windowTitle() + QStringLiteral(": ") + box->text();
        QMessageBox::StandardButton choice = mfAnswer ? mfAnswer(box->text()) : QMessageBox::NoButton;
        QAbstractButton* button = choice != QMessageBox::NoButton ? box->button(choice) : nullptr;
        if (!button)
            button = box->defaultButton() ? static_cast<QAbstractButton*>(box->defaultButton())
                                          : box->buttons().value(0);
        button->click();
        return true;
    }};
};

inline QDomDocument templateNamed(DynamicPalette* palette, QString const& name)
{
    for (int row = 0; row < palette->count(); ++row) {
        if (palette->item(row)->data(DynamicPalette::uiNameRole).toString() == name)
            return GraphTest::parse(palette->item(row)->data(DynamicPalette::uiTemplateRole).toByteArray());
    }
    ADD_FAILURE() << name.toStdString();
    return QDomDocument();
}

// Drops the palette entry on the canvas, as a drop does, and selects it.
inline void drop(DefineArea* area, DynamicPalette* palette, QString const& name)
{
    QDomDocument const nodeTemplate = templateNamed(palette, name);
    int const before = area->nodeCount();
    ASSERT_GE(area->graph().addNode(nodeTemplate, QPoint(20, 20), true, true, false, QString()), 0);
    ASSERT_EQ(area->nodeCount(), before + 1);
    area->workspaceChanged();
    QDomElement const node = area->graph().nodeAt(area->nodeCount() - 1, QString());
    area->graph().clearSelection(QString());
    ASSERT_TRUE(area->graph().selectNodeAt(nodeCoords(node) + QPoint(2, 2), false, QString()));
    area->refreshDetailsScreen();
}

// The finance policy: a folder classification and an operation (Version
// unless told), filled in through the page's own attribute panels.
inline void drawFinance(PolicyDef& page, QString const& operation = QStringLiteral("Version"))
{
    drop(page.classificationArea(), page.classificationPalette(), QStringLiteral("Folders and files"));
    auto* const include = page.classificationAttributes()->findChild<QTextEdit*>(QStringLiteral("pathIncludeTextEdit"));
    ASSERT_NE(include, nullptr);
    include->setPlainText(QStringLiteral("/data/finance"));
    page.classificationArea()->recordAttributes(false);
    drop(page.operationArea(), page.operationPalette(), operation);
    auto* const title = page.operationAttributes()->findChild<QLineEdit*>(QStringLiteral("titleLineEdit"));
    ASSERT_NE(title, nullptr);
    title->setText(QStringLiteral("Finance versions"));
    page.operationArea()->recordAttributes(false);
}

// Answers the save-as dialog with a name and a description.
inline std::function<int(QDialog&)> saveAsAnswer(QString const& name, QString const& description)
{
    return [name, description](QDialog& dialog) {
        auto* const saveAs = dynamic_cast<SaveAsDialog*>(&dialog);
        if (!saveAs)
            return int(QDialog::Rejected);
        saveAs->descriptionEdit()->setPlainText(description);
        saveAs->nameEdit()->setText(name);
        saveAs->saveButton()->click();
        return dialog.result();
    };
}

} // namespace PolicyPage

#endif
