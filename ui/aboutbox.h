#ifndef QUARN_UI_ABOUTBOX_H
#define QUARN_UI_ABOUTBOX_H

#include <QDialog>

class QPixmap;

// The console's About dialog: a picture beside a centred text and an OK
// button, at a fixed 300 by 150.
class AboutBox : public QDialog {
    Q_OBJECT
public:
    AboutBox(QPixmap const& pixmap, QString const& title, QString const& text, QWidget* parent = nullptr);
};

#endif
