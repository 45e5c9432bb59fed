#ifndef RULESBUILDER_RESOURCES_H
#define RULESBUILDER_RESOURCES_H

#include "rulesbuilder/uiworkfile.h"

#include "baselibrary/machinename.h"

#include <QList>

// One member of a resource group, by machine name as the file writes it.
struct ResourceNode {
    Quarn::MachineName moNode;
};

// The reader of a resource-group work file ("<group>.res"): the group's
// member nodes in file order. The group is named by the file's base name
// whatever its "Group" element says; members are neither checked nor
// de-duplicated here.
class Resources : public UiWorkFile {
public:
    Resources(QString const& path, Compiler* compiler);
    ~Resources() override;

    // Reads the members; their number (0 when the file cannot be read or
    // holds no group).
    int read();
    void dump() const;

    // The file's checksum as it was when the reader was made.
    quint32 crc() const { return muiCrc; }
    QList<ResourceNode> const& members() const { return mtMembers; }

private:
    quint32 muiCrc;
    QList<ResourceNode> mtMembers;
};

#endif
