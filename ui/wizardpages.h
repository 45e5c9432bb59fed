#ifndef QUARN_UI_WIZARDPAGES_H
#define QUARN_UI_WIZARDPAGES_H

// What the one-source wizard pages share: their list of sources (the node
// groups of the saves folder and the machines the local node manager
// names), the request for those machines, the proposed names of a new
// section and a new policy, the policy-name check and the red message
// labels. Texts shown to the administrator stay with the pages, which
// translate them in their own context. GUI thread only.

#include "baselibrary/msg.h"
#include "baselibrary/xmllist.h"

#include <QList>
#include <QString>
#include <QtGlobal>
#include <qnamespace.h>

#include <functional>

class QComboBox;
class QLabel;

// Data roles of a source list entry.
int const SOURCE_NAME_ROLE = Qt::UserRole + 8;
int const SOURCE_TEMPLATE_ROLE = Qt::UserRole + 13;
int const SOURCE_FILE_ROLE = Qt::UserRole + 14;

// Appends one entry per readable group file of the saves folder, in the
// listing's order: text the group's name, roles the name, its template and
// the file's full path.
void addGroupSources(QComboBox* list);
// Asks the local node manager, without waiting, for the authorised
// machines that may capture, under `cookie`; a failed send is only traced.
void requestCaptureNodes(QString const& cookie);
// Appends the machines of a node manager's reply that are not listed yet
// (by whole name, case-sensitively), shown up to their first '@'. Agentless
// sources, which cannot take a path operation, are left out.
void addMachineSources(QComboBox* list, Quarn::XmlList const& body);
// True for a reply that comes from this machine's own node manager.
bool fromLocalNodeManager(Quarn::Msg const& msg);
// Takes a node manager's reply to one of a page's `cookies`: a reply from
// another machine is refused and traced under `pageName`, one from this
// machine's node manager goes to `apply` and is handled. A reply to another
// request is not handled.
Quarn::MsgResult takeNodeReply(Quarn::Msg const& msg, QList<QString> const& cookies, char const* pageName,
                               std::function<void(QString const&, Quarn::XmlList const&)> const& apply);

// The first pattern.arg(n), n = 1, 2, ..., not among the ids.
QString firstFreeName(QString const& pattern, QList<QString> const& ids);
// The trimmed base, or base + " (n)" with the first n whose ".plc" file is
// not in the saves folder when the base's is.
QString freePolicyName(QString const& base);

enum PolicyNameStateE { ePolicyNameFree, ePolicyNameIllegal, ePolicyNameTaken };
// A name with characters a definition name may not hold is illegal; one
// whose ".plc" or ".opr" file is in the saves folder is taken.
PolicyNameStateE policyNameState(QString const& name);

// The path ending in the path separator.
QString completedPath(QString path);
// Red, right-aligned message text.
void makeAlertLabel(QLabel* label);

#endif
