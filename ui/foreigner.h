#ifndef QUARN_UI_FOREIGNER_H
#define QUARN_UI_FOREIGNER_H

#include <QHash>
#include <QIcon>
#include <QString>

#include <boost/shared_ptr.hpp>

// One foreign-node type: a kind of agentless node (a file share, a cloud
// store, other hardware) installed in the console's foreign-node palette.
// The key is the display name without blanks, which is also the "Type" by
// which the node manager names the node's kind.
struct Foreigner {
    QString msName;
    QString msKey;
    QString msDefinition;
    QString msIconFile;
    QIcon moIcon;
    QString msTemplate;
    QString msDetailsScreen;
};
using ForeignerPointer = boost::shared_ptr<Foreigner>;

// The process-wide registry of foreign-node types by key. Entries are added
// or replaced by loadForeignNodeTypes and never removed; everything runs on
// the GUI thread, so nothing is locked.
QHash<QString, ForeignerPointer>& foreignNodeTypes();

// The palette folder: imagesPath() + "/foreignnodes-palette/".
QString foreignNodePaletteFolder();

// Reads "foreignnodes.xml" of the palette folder and registers every type
// whose definition, icon and template are sound. Returns the display names
// of the palette's items in palette order, registered or not.
QStringList loadForeignNodeTypes(QString const& paletteFolder = foreignNodePaletteFolder());

#endif
