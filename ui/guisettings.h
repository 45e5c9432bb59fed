#ifndef QUARN_UI_GUISETTINGS_H
#define QUARN_UI_GUISETTINGS_H

// The console's settings over "ui.cfg" in the saves folder, the master state
// and the console's access password. Every console screen reads and writes
// its settings only through these functions, on the GUI thread (no locks).
//
// One process-wide list is loaded on first use and saved when the process
// ends; the password writers, the destination counter and the two caps are
// saved at once (temporary file, sync, rename), so a crash loses none of
// them. The file is 0640 and group-owned when the suite has an administrator
// group, 0600 otherwise; its content is never traced.
//
// The password is kept as PBKDF2-HMAC-SHA-256 (hash, salt, iterations); an
// earlier clear form ("AccessPassword", Base64 of the text) is still
// accepted, and its first successful check replaces it by the hashed form.

#include "baselibrary/config.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/xmllist.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QSharedPointer>
#include <QString>

class NodeGroupModel;
class NodeModel;
class NodeProxyModel;
class QHeaderView;
class QTableView;
class QTreeView;

namespace GuiSettings {

// The full path of the settings file.
QString uiConfigPath();
Quarn::Config& uiConfig();
// Writes the list now; false when the file could not be written.
bool saveNow();
// Drops the loaded list (saving it first) so that the next call loads the
// file again.
void reloadConfig();

QString locale();
QByteArray clientWindowGeometry();
void saveClientWindowGeometry(QByteArray const& geometry);
QString restoreDifferentiatorFormat();
unsigned passwordTimeout();
int monitorGroupRowWidth();
QRegularExpression dirNamePosixRegExp();
QRegularExpression dirNameWinRegExp();
QRegularExpression dirDelimRegExp();
unsigned searchResultsUpdateRate();
unsigned restoreResultCap();
void setRestoreResultCap(unsigned cap);
unsigned logCap();
void setLogCap(unsigned cap);
unsigned logDecrement();
bool debugMode();
bool rapidFireMode();
int passwordAttempts();
unsigned nextDestinationCount();

void restoreHeaderState(QString const& key, QHeaderView* header);
void saveHeaderState(QString const& key, QHeaderView* header);
void restoreTreeHeaderState(QTreeView* view);
void saveTreeHeaderState(QTreeView* view);
void restoreTableHeaderState(QTableView* view);
void saveTableHeaderState(QTableView* view);

Quarn::XmlList passwordSettings();
void setPasswordSettings(Quarn::XmlList const& settings);
bool requirePassword();
void setRequirePassword(bool on);
bool checkAccessPassword(QString const& entered);
bool hasAccessPassword();
void setAccessPassword(QString const& password);
// The PBKDF2 iteration count given to new passwords.
unsigned passwordIterations();

void setMaster(Quarn::MachineName const& master);
bool isMaster();
Quarn::MachineName masterName();
Quarn::MsgAddress catalogProxyAddress();
// Whether a message comes from the catalogue proxy this console addresses.
bool fromCatalogProxy(Quarn::MsgAddress const& source);

// The process's one node list, its filter view and its node-group list: each
// made at its first request with the master flag (so ask after the master is
// known) and refreshed once. releaseSharedModels() drops the process's
// references; the next request makes new ones.
QSharedPointer<NodeModel> sharedNodeModel();
QSharedPointer<NodeProxyModel> sharedNodeProxyModel();
QSharedPointer<NodeGroupModel> sharedNodeGroupModel();
void releaseSharedModels();

} // namespace GuiSettings

#endif
