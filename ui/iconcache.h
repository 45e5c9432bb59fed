#ifndef QUARN_UI_ICONCACHE_H
#define QUARN_UI_ICONCACHE_H

// The console's shared images: each is loaded from the images folder at its
// first request and kept, one object for the whole process, until exit. A
// missing file gives a null icon or pixmap, cached like any other. GUI
// thread only.

#include <QIcon>
#include <QPixmap>
#include <QString>

#include <boost/shared_ptr.hpp>

boost::shared_ptr<QIcon> keldramIcon();
boost::shared_ptr<QIcon> logInformationIcon();
boost::shared_ptr<QIcon> logErrorIcon();
boost::shared_ptr<QIcon> logWarningIcon();
boost::shared_ptr<QIcon> logUnknownIcon();
boost::shared_ptr<QIcon> laptopNodeUpIcon();
boost::shared_ptr<QIcon> laptopNodeDownIcon();
boost::shared_ptr<QIcon> workstationNodeUpIcon();
boost::shared_ptr<QIcon> workstationNodeDownIcon();
boost::shared_ptr<QIcon> workstationVmNodeUpIcon();
boost::shared_ptr<QIcon> workstationVmNodeDownIcon();
boost::shared_ptr<QIcon> serverNodeUpIcon();
boost::shared_ptr<QIcon> serverNodeDownIcon();
boost::shared_ptr<QIcon> serverVmNodeUpIcon();
boost::shared_ptr<QIcon> serverVmNodeDownIcon();
boost::shared_ptr<QIcon> drNodeUpIcon();
boost::shared_ptr<QIcon> drNodeDownIcon();
boost::shared_ptr<QIcon> masterNodeIcon();
boost::shared_ptr<QIcon> unknownNodeIcon();
boost::shared_ptr<QIcon> serverGroupIcon();
boost::shared_ptr<QIcon> laptopGroupIcon();
boost::shared_ptr<QIcon> workstationGroupIcon();
boost::shared_ptr<QIcon> mixedGroupIcon();
boost::shared_ptr<QIcon> documentIcon();
boost::shared_ptr<QIcon> folderClosedIcon();
boost::shared_ptr<QIcon> folderIcon();
boost::shared_ptr<QIcon> folderGreenIcon();
boost::shared_ptr<QIcon> folderRedIcon();
boost::shared_ptr<QIcon> formBlueIcon();
boost::shared_ptr<QIcon> repositoryTreeIcon();
boost::shared_ptr<QIcon> storeTreeIcon();
boost::shared_ptr<QIcon> formGreenIcon();
boost::shared_ptr<QIcon> formYellowIcon();

boost::shared_ptr<QPixmap> checkboxPixmap();
boost::shared_ptr<QPixmap> checkboxUncheckedDeletePixmap();
boost::shared_ptr<QPixmap> checkboxUncheckedPixmap();
boost::shared_ptr<QPixmap> checkboxUncheckedGearwheelPixmap();
boost::shared_ptr<QPixmap> installGraphicPixmap();
// Kept scaled to 60 by 60.
boost::shared_ptr<QPixmap> wizardLeftPixmap();
boost::shared_ptr<QPixmap> waitPixmap();
boost::shared_ptr<QPixmap> asyncBadgePixmap();
boost::shared_ptr<QPixmap> needsResyncBadgePixmap();
boost::shared_ptr<QPixmap> stoppedReplicationBadgePixmap();
boost::shared_ptr<QPixmap> restoreBadgePixmap();
boost::shared_ptr<QPixmap> resyncingBadgePixmap();
boost::shared_ptr<QPixmap> stoppedFilterBadgePixmap();
boost::shared_ptr<QPixmap> validatingBadgePixmap();

// The icon of a node group kind; the mixed group's for any other kind.
boost::shared_ptr<QIcon> groupKindIcon(QString const& groupKind);

// The images folder's files of every accessor above, for the tools that make them.
QStringList iconCacheFiles();

#endif
