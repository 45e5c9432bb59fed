/*
 * Hands out the console's icons and pixmaps, each loaded from the images folder at its first
 * request and kept for the rest of the process. Each accessor owns a static slot and passes it
 * with a file name to cachedIcon() or cachedPixmap(), except wizardLeftPixmap(), which fills its
 * slot itself because it scales the picture. groupKindIcon() selects among the group accessors,
 * and iconCacheFiles() repeats the file names used here as a list. The slots are filled without a
 * lock, and pixmaps need a running QGuiApplication, so the accessors belong on the GUI thread.
 */
#include "ui/iconcache.h"

#include "ui/uipaths.h"

#include <QFileInfo>
#include <QStringList>

namespace {

// Fills the caller's slot through the reference, so the next call with the same slot returns the
// same object. The result is a non-null pointer even when the file is missing; test the icon with
// isNull(), not the pointer. All callers share one QIcon, so a change made through the pointer
// shows everywhere.
boost::shared_ptr<QIcon> cachedIcon(boost::shared_ptr<QIcon>& slot, char const* file)
{
    // A null icon fills the slot as well, so a file that was missing at the first request is not
    // looked for again in this process.
    if (!slot)
    {
        // The two parts are joined without a separator, so each file name has to begin with a
        // slash. The folder is asked for at the first request, not at program start.
        QString const path = imagesPath() + QLatin1String(file);
        // A missing file gives a null icon, as it does a null pixmap.
        slot.reset(QFileInfo::exists(path) ? new QIcon(path) : new QIcon());
    }
    return slot;
}

// Needs no test for the file, because QPixmap is null by itself when loading fails, whereas a
// QIcon made from a missing path is not. The empty result is kept like a loaded one.
boost::shared_ptr<QPixmap> cachedPixmap(boost::shared_ptr<QPixmap>& slot, char const* file)
{
    if (!slot)
        slot.reset(new QPixmap(imagesPath() + QLatin1String(file)));
    return slot;
}

} // namespace

// The pattern for the accessors that follow: the static slot belongs to one function and one file.
// Two files sharing a slot would both give whichever was asked for first. To add an icon, write a
// function with its own slot and add the file name to iconCacheFiles().
boost::shared_ptr<QIcon> keldramIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/Keldram.png");
}

boost::shared_ptr<QIcon> logInformationIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/LV_Information.png");
}

boost::shared_ptr<QIcon> logErrorIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/LV_Error.png");
}

boost::shared_ptr<QIcon> logWarningIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/LV_Warning.png");
}

// Loads a picture of its own, so an entry of unknown severity can still show an icon that is not
// null.
boost::shared_ptr<QIcon> logUnknownIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/LV_Unknown.png");
}

// The up and down pictures of a node kind are separate files in separate slots. Nothing here
// follows a node's state, so the caller has to ask for the other icon when the state changes.
boost::shared_ptr<QIcon> laptopNodeUpIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/nodes/laptop-node-up.png");
}

boost::shared_ptr<QIcon> laptopNodeDownIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/nodes/laptop-node-down.png");
}

boost::shared_ptr<QIcon> workstationNodeUpIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/nodes/workstation-node-up.png");
}

boost::shared_ptr<QIcon> workstationNodeDownIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/nodes/workstation-node-down.png");
}

boost::shared_ptr<QIcon> workstationVmNodeUpIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/nodes/workstation-vm-node-up.png");
}

boost::shared_ptr<QIcon> workstationVmNodeDownIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/nodes/workstation-vm-node-down.png");
}

boost::shared_ptr<QIcon> serverNodeUpIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/nodes/server-node-up.png");
}

boost::shared_ptr<QIcon> serverNodeDownIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/nodes/server-node-down.png");
}

boost::shared_ptr<QIcon> serverVmNodeUpIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/nodes/server-vm-node-up.png");
}

boost::shared_ptr<QIcon> serverVmNodeDownIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/nodes/server-vm-node-down.png");
}

boost::shared_ptr<QIcon> drNodeUpIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/nodes/dr-node-up.png");
}

boost::shared_ptr<QIcon> drNodeDownIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/nodes/dr-node-down.png");
}

boost::shared_ptr<QIcon> masterNodeIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/nodes/node-master.png");
}

// A real picture and not the null icon that stands for a missing file, so a node of unknown kind
// remains visible in a list.
boost::shared_ptr<QIcon> unknownNodeIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/nodes/node-unknown.png");
}

// This and the three group icons below are the possible results of groupKindIcon(); they can also
// be asked for directly.
boost::shared_ptr<QIcon> serverGroupIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/nodes/server-group.png");
}

boost::shared_ptr<QIcon> laptopGroupIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/nodes/laptop-group.png");
}

boost::shared_ptr<QIcon> workstationGroupIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/nodes/workstation-group.png");
}

boost::shared_ptr<QIcon> mixedGroupIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/nodes/mixed-group.png");
}

boost::shared_ptr<QIcon> documentIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/document_plain.png");
}

// Separate from folderIcon(), with its own file and slot, so replacing one picture leaves the
// other unchanged.
boost::shared_ptr<QIcon> folderClosedIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/folder_closed.png");
}

boost::shared_ptr<QIcon> folderIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/folder.png");
}

boost::shared_ptr<QIcon> folderGreenIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/folder_green.png");
}

boost::shared_ptr<QIcon> folderRedIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/folder_red.png");
}

boost::shared_ptr<QIcon> formBlueIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/form_blue.png");
}

boost::shared_ptr<QIcon> repositoryTreeIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/repositorytree.png");
}

boost::shared_ptr<QIcon> storeTreeIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/storetree.png");
}

boost::shared_ptr<QIcon> formGreenIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/form_green.png");
}

boost::shared_ptr<QIcon> formYellowIcon()
{
    static boost::shared_ptr<QIcon> slot;
    return cachedIcon(slot, "/form_yellow.png");
}

// The pixmap accessors work like the icon ones but give the picture at its file size; a QIcon
// would choose or scale a size when painted.
boost::shared_ptr<QPixmap> checkboxPixmap()
{
    static boost::shared_ptr<QPixmap> slot;
    return cachedPixmap(slot, "/checkbox.png");
}

boost::shared_ptr<QPixmap> checkboxUncheckedDeletePixmap()
{
    static boost::shared_ptr<QPixmap> slot;
    return cachedPixmap(slot, "/checkbox_unchecked_delete.png");
}

boost::shared_ptr<QPixmap> checkboxUncheckedPixmap()
{
    static boost::shared_ptr<QPixmap> slot;
    return cachedPixmap(slot, "/checkbox_unchecked.png");
}

boost::shared_ptr<QPixmap> checkboxUncheckedGearwheelPixmap()
{
    static boost::shared_ptr<QPixmap> slot;
    return cachedPixmap(slot, "/checkbox_unchecked_gearwheel.png");
}

boost::shared_ptr<QPixmap> installGraphicPixmap()
{
    static boost::shared_ptr<QPixmap> slot;
    // The space and the capitals are part of the file name, and a case-sensitive file system finds
    // the file only under this exact spelling.
    return cachedPixmap(slot, "/Install GFX.png");
}

// Does not use cachedPixmap(), because the slot has to hold the scaled picture and not the one in
// the file. Scaling happens once, at the first request.
boost::shared_ptr<QPixmap> wizardLeftPixmap()
{
    static boost::shared_ptr<QPixmap> slot;
    if (!slot) {
        QPixmap const loaded(imagesPath() + QStringLiteral("/wizardleft.png"));
        // The aspect ratio is ignored, so the result is 60 by 60 whatever the file holds: a 120 by
        // 240 picture is halved in width and quartered in height. A picture that failed to load is
        // not scaled, since Qt prints a warning for scaling a null pixmap.
        slot.reset(new QPixmap(loaded.isNull() ? QPixmap()
                                               : loaded.scaled(60, 60, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
    }
    return slot;
}

boost::shared_ptr<QPixmap> waitPixmap()
{
    static boost::shared_ptr<QPixmap> slot;
    return cachedPixmap(slot, "/wait.png");
}

boost::shared_ptr<QPixmap> asyncBadgePixmap()
{
    static boost::shared_ptr<QPixmap> slot;
    return cachedPixmap(slot, "/asyncbadge.png");
}

boost::shared_ptr<QPixmap> needsResyncBadgePixmap()
{
    static boost::shared_ptr<QPixmap> slot;
    return cachedPixmap(slot, "/needsresyncbadge.png");
}

boost::shared_ptr<QPixmap> stoppedReplicationBadgePixmap()
{
    static boost::shared_ptr<QPixmap> slot;
    return cachedPixmap(slot, "/stoppedreplicationbadge.png");
}

boost::shared_ptr<QPixmap> restoreBadgePixmap()
{
    static boost::shared_ptr<QPixmap> slot;
    return cachedPixmap(slot, "/restorebadge.png");
}

boost::shared_ptr<QPixmap> resyncingBadgePixmap()
{
    static boost::shared_ptr<QPixmap> slot;
    return cachedPixmap(slot, "/resyncingbadge.png");
}

boost::shared_ptr<QPixmap> stoppedFilterBadgePixmap()
{
    static boost::shared_ptr<QPixmap> slot;
    return cachedPixmap(slot, "/stoppedfilterbadge.png");
}

boost::shared_ptr<QPixmap> validatingBadgePixmap()
{
    static boost::shared_ptr<QPixmap> slot;
    return cachedPixmap(slot, "/validatingbadge.png");
}

// Chooses the icon by an exact, case-sensitive match. The virtual kinds share the icon of their
// physical kind, so "ServerVirtual" gives the server group, although single virtual nodes have
// pictures of their own. Any other text, the empty one and "laptop" in lower case included, gives
// the mixed group.
boost::shared_ptr<QIcon> groupKindIcon(QString const& groupKind)
{
    if (groupKind == QLatin1String("Laptop"))
        return laptopGroupIcon();
    if (groupKind == QLatin1String("Workstation") || groupKind == QLatin1String("WorkstationVirtual"))
        return workstationGroupIcon();
    if (groupKind == QLatin1String("Server") || groupKind == QLatin1String("ServerVirtual"))
        return serverGroupIcon();
    return mixedGroupIcon();
}

// Lists the files in the order of the accessors above, each relative to imagesPath() and with its
// leading slash. The list is kept by hand: it is not built from the accessors, so adding, renaming
// or dropping a picture means changing both places. Calling it loads nothing and fills no slot.
QStringList iconCacheFiles()
{
    return QStringList{
        QStringLiteral("/Keldram.png"),
        QStringLiteral("/LV_Information.png"),
        QStringLiteral("/LV_Error.png"),
        QStringLiteral("/LV_Warning.png"),
        QStringLiteral("/LV_Unknown.png"),
        QStringLiteral("/nodes/laptop-node-up.png"),
        QStringLiteral("/nodes/laptop-node-down.png"),
        QStringLiteral("/nodes/workstation-node-up.png"),
        QStringLiteral("/nodes/workstation-node-down.png"),
        QStringLiteral("/nodes/workstation-vm-node-up.png"),
        QStringLiteral("/nodes/workstation-vm-node-down.png"),
        QStringLiteral("/nodes/server-node-up.png"),
        QStringLiteral("/nodes/server-node-down.png"),
        QStringLiteral("/nodes/server-vm-node-up.png"),
        QStringLiteral("/nodes/server-vm-node-down.png"),
        QStringLiteral("/nodes/dr-node-up.png"),
        QStringLiteral("/nodes/dr-node-down.png"),
        QStringLiteral("/nodes/node-master.png"),
        QStringLiteral("/nodes/node-unknown.png"),
        QStringLiteral("/nodes/server-group.png"),
        QStringLiteral("/nodes/laptop-group.png"),
        QStringLiteral("/nodes/workstation-group.png"),
        QStringLiteral("/nodes/mixed-group.png"),
        QStringLiteral("/document_plain.png"),
        QStringLiteral("/folder_closed.png"),
        QStringLiteral("/folder.png"),
        QStringLiteral("/folder_green.png"),
        QStringLiteral("/folder_red.png"),
        QStringLiteral("/form_blue.png"),
        QStringLiteral("/repositorytree.png"),
        QStringLiteral("/storetree.png"),
        QStringLiteral("/form_green.png"),
        QStringLiteral("/form_yellow.png"),
        QStringLiteral("/checkbox.png"),
        QStringLiteral("/checkbox_unchecked_delete.png"),
        QStringLiteral("/checkbox_unchecked.png"),
        QStringLiteral("/checkbox_unchecked_gearwheel.png"),
        QStringLiteral("/Install GFX.png"),
        QStringLiteral("/wizardleft.png"),
        QStringLiteral("/wait.png"),
        QStringLiteral("/asyncbadge.png"),
        QStringLiteral("/needsresyncbadge.png"),
        QStringLiteral("/stoppedreplicationbadge.png"),
        QStringLiteral("/restorebadge.png"),
        QStringLiteral("/resyncingbadge.png"),
        QStringLiteral("/stoppedfilterbadge.png"),
        QStringLiteral("/validatingbadge.png"),
    };
}
