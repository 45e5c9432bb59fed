#ifndef MONITOR_COMMON_STATREPLY_H
#define MONITOR_COMMON_STATREPLY_H

// The words every program of live monitoring shares: context and message
// names, request kinds, and the statistics text record in which each value
// travels from a producer (node metrics, the distributor, a resynchronisation
// sender) through the directors to a console:
//
//   <request id>%<node>%<key>:<value>|<key>:<value>;
//
// Everything here is stateless; a record built by one program is read by
// another, so every program compiles these same definitions.

#include <QString>

#include <boost/shared_ptr.hpp>

namespace StatReply {

inline constexpr char const* CENTRAL_DIRECTOR_NAME = "CentralDirector";
inline constexpr char const* NODE_METRICS_NAME = "NodeMetrics";
inline constexpr char const* STATS_GROUP = "Stats";

inline constexpr char const* MONITOR_STAT_REQUEST = "MonitorStatRequest";
inline constexpr char const* MONITOR_STAT_REQUEST_CONFIRM = "MonitorStatRequestConfirm";
inline constexpr char const* MONITOR_STAT_CANCEL_REQUEST = "MonitorStatCancelRequest";
inline constexpr char const* MONITOR_STAT_VALUE_FEED = "MonitorStatValueFeed";
inline constexpr char const* MONITOR_STAT_ICONIC_ONE_OFF = "MonitorStatIconicOneOff";
inline constexpr char const* MONITOR_STAT_NODE_NOT_FOUND = "MonitorStatNodeNotFound";
inline constexpr char const* STAT_FEED = "StatFeed";

// Setting up the channels between node metrics, the local director and the
// central director.
inline constexpr char const* LC_DATACHANNEL_REQUEST = "LCDatachannelRequest";
inline constexpr char const* LC_DATACHANNEL_REPLY = "LCDatachannelReply";
inline constexpr char const* LC_DETAILS = "LCDetails";
inline constexpr char const* CC_DETAILS = "CCDetails";
inline constexpr char const* LC_CONNECT_REQUEST = "LCConnectRequest";
inline constexpr char const* NODE_STAT_CONNECT_REQUEST = "NodeStatConnectRequest";
inline constexpr char const* NODE_STAT_CONNECT_REPLY = "NodeStatConnectReply";
inline constexpr char const* NODE_STAT_CONNECT_DETAILS = "NodeStatConnectDetails";

// The request id the node administration tool gives its one-off "Iconic" ask.
inline constexpr char const* ONE_OFF_REQUEST_ID = "FakeId";

// Every record travels as one data-channel buffer of this size at most.
inline constexpr unsigned RECORD_BUFFER_SIZE = 2048;

inline constexpr char const* REQUEST_NODE_NAME_ITEM = "MonitorStatRequestNodeNameItem";
inline constexpr char const* REQUEST_STRING_ITEM = "MonitorRequestStringItem";
inline constexpr char const* REQUEST_NODE_ID_LIST = "MonitorRequestNodeIdList";
inline constexpr char const* REQUEST_ID_ITEM = "MonitorStatRequestIdItem";
inline constexpr char const* REQUEST_VALUE_FEED_ITEM = "MonitorRequestValueFeedItem";
inline constexpr char const* STAT_FEED_VALUE = "StatFeedValue";

inline constexpr char const* KIND_ICONIC = "Iconic";
inline constexpr char const* KIND_NET_IN = "NetIn";
inline constexpr char const* KIND_NET_OUT = "NetOut";
inline constexpr char const* KIND_CACHE_LOCAL = "CacheL";
inline constexpr char const* KIND_CACHE_REMOTE = "CacheR";
inline constexpr char const* KIND_RESYNC_PROGRESS = "ResyncProgress";

// Keys of the resynchronisation sender's progress records and of the console's
// statistics screens.
inline constexpr char const* KEY_SCREEN = "SCRN";
inline constexpr char const* KEY_CURRENT_DIRECTORY = "CURDIR";
inline constexpr char const* KEY_CURRENT_FILES = "CURFLS";
inline constexpr char const* KEY_CURRENT_DATA = "CURDATA";
inline constexpr char const* KEY_MAXIMUM_FILES = "MAXFLS";
inline constexpr char const* KEY_MAXIMUM_DATA = "MAXDATA";
inline constexpr char const* KEY_ERROR = "ERR";
inline constexpr char const* KEY_MINIMUM = "MIN";
inline constexpr char const* KEY_MAXIMUM = "MAX";
inline constexpr char const* KEY_VALUE = "VALUE";

inline constexpr char const* FLAG_SET = "1";
inline constexpr char const* FLAG_CLEAR = "0";

}

// The badge values of one node, from the keys of the same names.
struct IconicReply
{
    QString msResync;
    QString msResyncReq;
    QString msAsync;
    QString msStopped;
    QString msPaused;
    QString msRestore;
    QString msLog;
    QString msRules;
    QString msState;
    QString msId;
};

// Network figures of a node: "Max", "Min", "Val".
struct NetworkReply
{
    QString msMax;
    QString msMin;
    QString msVal;
};

// Cache figures of a node: "Max", "Min", "Val", "State".
struct CacheReply
{
    QString msMax;
    QString msMin;
    QString msVal;
    QString msState;
};

// The record's header: id, "%", node, ";"; empty when either is empty.
QString startReply(QString const& id, QString const& node);

// Adds one key:value pair; a record that is empty stays empty. The final pair
// is added with last set, which closes the record with ";".
void appendReplyValue(QString& record, QString const& key, QString const& value, bool last);

// Reads the id, node and values of a record (the text before its first ";",
// split at "%"); leaves the outputs as they are when the record is empty or
// splits into more than three parts.
void splitReplyKey(QString const& record, QString& id, QString& node, QString& values);

// Splits a text at "%" into one or two parts; any other count, or an empty
// text, leaves both outputs as they are.
void splitReplyPair(QString const& text, QString& first, QString& second);

// Typed views of a values text ("key:value|key:value"): pairs that do not split
// into exactly a key and a value, and keys the view lacks, are skipped.
boost::shared_ptr<IconicReply> parseIconicReply(QString const& values);
boost::shared_ptr<NetworkReply> parseNetworkReply(QString const& values);
boost::shared_ptr<CacheReply> parseCacheReply(QString const& values);

// How a flag is written into a record: "1" or "0".
QString boolText(bool flag);

#endif
