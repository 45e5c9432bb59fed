#ifndef QUARN_UI_MEMORYSIZEWIDGET_H
#define QUARN_UI_MEMORYSIZEWIDGET_H

#include <QWidget>

class QComboBox;
class QSpinBox;

// Entry of a data size as a whole amount and a unit (bytes to terabytes, each
// 1024 of the one before). The pair always stands for amount × 1024^unit
// bytes; a fresh widget means one megabyte. Takes Tab focus itself and hands
// it to the amount (Tab) or the unit (Backtab).
class MemorySizeWidget : public QWidget {
    Q_OBJECT

public:
    MemorySizeWidget();
    ~MemorySizeWidget() override;

    qint64 getSize() const;
    // Shown in the largest unit the size reaches; fractions of it are lost.
    void setSize(quint64 bytes);

    QSpinBox* numberBox() const { return mpoNumber; }
    QComboBox* unitBox() const { return mpoUnit; }

protected:
    void focusInEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    QSpinBox* mpoNumber;
    QComboBox* mpoUnit;
};

#endif
