#ifndef QUARN_UI_DISPLAYCHECKBOX_H
#define QUARN_UI_DISPLAYCHECKBOX_H

#include <QCheckBox>

// A check box that only shows a state: the mouse neither toggles nor
// highlights it; the program sets its state.
class DisplayCheckBox : public QCheckBox {
    Q_OBJECT
public:
    DisplayCheckBox(QString const& text, QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
};

#endif
