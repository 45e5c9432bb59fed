#include "ui/repodetails.h"

#include "baselibrary/convertabledatasize.h"
#include "baselibrary/trace.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

RepoDetailsDialog::RepoDetailsDialog(QWidget* parent, ReplayStreamsPtr streams, Quarn::XmlList volumeList)
    : QDialog(parent), mpoStreams(std::move(streams)), mpoGrid(new QGridLayout(this))
{
    setWindowTitle(tr("Repository Details"));
    mpoGrid->addWidget(new QLabel(tr("Repository Disk Utilitation"), this), 0, 0);
    // Row 1 stays empty between the heading and the volumes.
    int row = 2;
    for (Quarn::XmlListIterator it = volumeList.first(); !it.isNull(); it.next()) {
        if (it.type() != Quarn::XmlList::eTypeList || it.name() != QLatin1String("Volume")) {
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "unexpected item" << it.name());
            continue;
        }
        Quarn::XmlList volume;
        volumeList.get(volume, it);
        QString name;
        volume.get(name, QStringLiteral("Name"));
        unsigned long long free = 0;
        unsigned long long capacity = 0;
        volume.get(free, QStringLiteral("Free"));
        volume.get(capacity, QStringLiteral("Capacity"));
        mpoGrid->addWidget(new QLabel(tr("Repository Volume '%1' has %2 free of %3")
                                          .arg(name, Quarn::ConvertableDataSize::normalised(free),
                                               Quarn::ConvertableDataSize::normalised(capacity)),
                                      this),
                           row++, 0);
    }
    auto* const ok = new QPushButton(tr("OK"), this);
    ok->setObjectName(QStringLiteral("OkButton"));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    mpoGrid->addWidget(ok, row, 1);
    mpoGrid->setRowStretch(row + 1, 10);
    mpoGrid->setColumnStretch(2, 10);
}
