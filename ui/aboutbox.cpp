/*
 * Builds a small dialog completely in its constructor; the OK button closes it with the accepted
 * result.
 */
#include "ui/aboutbox.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

AboutBox::AboutBox(QPixmap const& pixmap, QString const& title, QString const& text, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("AboutBox"));
    setWindowTitle(title);
    setFixedSize(300, 150);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The parent given here owns the label, so nothing needs deleting by hand.
    auto* const picture = new QLabel(this);
    picture->setPixmap(pixmap);
    auto* const label = new QLabel(text, this);
    label->setAlignment(Qt::AlignCenter);
    // The box keeps its fixed size: a line wider than the text column
    // wraps instead of being cut at both ends.
    label->setWordWrap(true);
    auto* const ok = new QPushButton(tr("OK"), this);
    ok->setFixedSize(100, 30);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* const layout = new QGridLayout(this);
    layout->setHorizontalSpacing(20);
    layout->setVerticalSpacing(10);
    layout->setContentsMargins(5, 5, 5, 5);
    // The picture spans both rows of column 0, which leaves column 1 for the text with the button
    // beneath it.
    layout->addWidget(picture, 0, 0, 2, 1);
    layout->addWidget(label, 0, 1);
    // It needs no parent: addLayout below hands it to the grid.
    auto* const buttons = new QHBoxLayout();
    buttons->addWidget(ok, 0, Qt::AlignCenter);
    layout->addLayout(buttons, 1, 1);
}
