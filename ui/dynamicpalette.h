#ifndef QUARN_UI_DYNAMICPALETTE_H
#define QUARN_UI_DYNAMICPALETTE_H

#include "ui/glowlist.h"

#include <QList>
#include <QString>

class QMimeData;

// The list from which node templates are dragged onto a canvas. Each item
// stands for one palette entry (an entry file naming two icons and a node
// template) and carries the entry's name, template bytes, details screen and
// help text in its data roles. Rows listed in mtGrayedRows are shown gray and
// never start a drag; the palette is never a drop target. GUI thread only.
class DynamicPalette : public GlowList {
    Q_OBJECT
public:
    static constexpr int uiNameRole = Qt::UserRole + 2;
    static constexpr int uiIconFileRole = Qt::UserRole + 3;
    static constexpr int uiTemplateRole = Qt::UserRole + 4;
    static constexpr int uiDetailsScreenRole = Qt::UserRole + 5;
    static constexpr int uiEntryFileRole = Qt::UserRole + 20;
    static constexpr int uiOrderRole = Qt::UserRole + 21;
    static constexpr int uiStateRole = Qt::UserRole + 22;
    static constexpr int uiInfoScreenRole = Qt::UserRole + 50;
    static constexpr int uiPrefixSize = 9;

    // Filled from the entry files of a palette folder.
    DynamicPalette(QString const& paletteFolder, QWidget* parent, bool ordered);
    // Empty; entries come through readPaletteEntry.
    DynamicPalette(QString const& entryFolder, QString const& entryFile, QWidget* parent, bool ordered);
    ~DynamicPalette() override;

    bool readPaletteEntry(QString const& displayName, QString const& name, QString const& entryFile,
                          QString const& helpText, QString const& detailsFile, int order,
                          QString const& folder = QString());
    bool hasEntry(QString const& name, QString const& entryFile) const;
    void sortEntries();
    void applyItemStates();
    void reload();
    void disconnectItemChanged();
    void connectItemChanged();
    QList<int> const& grayedRows() const { return mtGrayedRows; }
    // The "image/item" payload of a drag of the item.
    QMimeData* dragPayload(QListWidgetItem* item) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void paletteChangedItem(bool bFirstNode);
    void getDetailsScreen(QString rsUiFileName, QString rsTab);

public Q_SLOTS:
    void changedItem(QListWidgetItem* poCurrent, QListWidgetItem* poPrevious);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;

private:
    void setUpView();
    void readPaletteFolder();

    QString msPaletteFolder;
    QString msEntryFolder;
    QString msEntryFile;
    bool mbOrdered = false;
    QList<int> mtGrayedRows;
};

#endif
