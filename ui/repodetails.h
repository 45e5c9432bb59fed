#ifndef QUARN_UI_REPODETAILS_H
#define QUARN_UI_REPODETAILS_H

#include "ui/repotreemodel.h"

#include "baselibrary/xmllist.h"

#include <QDialog>

class QGridLayout;

// How full the disk volumes of one repository node are: one line per
// "Volume" of the node's volume list, built once; the dialog keeps the node's
// record for its lifetime.
class RepoDetailsDialog : public QDialog {
    Q_OBJECT
public:
    RepoDetailsDialog(QWidget* parent, ReplayStreamsPtr streams, Quarn::XmlList volumeList);

    QGridLayout* grid() const { return mpoGrid; }

private:
    ReplayStreamsPtr mpoStreams;
    QGridLayout* mpoGrid;
};

#endif
