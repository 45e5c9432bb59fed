#ifndef QUARN_LOGKEEPER_LOGKEEPERMESSAGES_H
#define QUARN_LOGKEEPER_LOGKEEPERMESSAGES_H

#include <QString>

// The names of the log keeper's messages and of the body items they carry, as
// they travel between the hubs' loggers, the viewers, monitoring and the log
// keeper's own threads. The internal names are sent only by the log keeper's
// threads and timer.
class LogKeeperMessages {
public:
    // The log keeper's context name and the name of its index.
    static inline QString const CONTEXT_NAME = QStringLiteral("LogKeeper");
    static inline QString const INDEX_NAME = QStringLiteral("LogMessageIndex");

    // Records.
    static inline QString const LOCAL_WRITE_LOG = QStringLiteral("LogKeeperLocalWriteLog");
    static inline QString const WRITE_LOG = QStringLiteral("LogKeeperWriteLog");
    static inline QString const BUFFERED_WRITE_LOG = QStringLiteral("LogKeeperBufferedWriteLog");

    // Changes made through the writer.
    static inline QString const UPDATE = QStringLiteral("LogKeeperUpdate");
    static inline QString const PURGE = QStringLiteral("Purge");
    static inline QString const PURGED_LOGS = QStringLiteral("LogKeeperPurgedLogs");

    // Error counts for monitoring.
    static inline QString const ERROR_LOG_UPDATE_REGISTER = QStringLiteral("LogKeeperErrorLogUpdateRegister");
    static inline QString const ERROR_LOG_UPDATE_UNREGISTER = QStringLiteral("LogKeeperErrorLogUpdateUnregister");
    static inline QString const ERROR_LOG_UPDATE_REPLY = QStringLiteral("LogKeeperErrorLogUpdateReply");
    static inline QString const RECOUNT_ERRORS = QStringLiteral("LogKeeperRecountErrors");

    // Notifications.
    static inline QString const CHANGE_NOTIFICATION_CRITERIA = QStringLiteral("LogKeeperChangeNotificationCriteria");

    // Readers.
    static inline QString const START_READER_REQUEST = QStringLiteral("LogKeeperStartReaderRequest");
    static inline QString const START_READER_REPLY = QStringLiteral("LogKeeperStartReaderReply");
    static inline QString const CHANGE_FILTER_POST = QStringLiteral("LogKeeperChangeFilterPost");
    static inline QString const REQUEST_RETURN_FIELDS = QStringLiteral("LogKeeperRequestReturnFields");
    static inline QString const ACKED = QStringLiteral("LogKeeperAcked");
    static inline QString const CANCEL_GET_LOG = QStringLiteral("LogKeeperCancelGetLog");
    static inline QString const LOG_POST = QStringLiteral("LogKeeperLogPost");
    static inline QString const LIVE_LOG = QStringLiteral("LogKeeperLiveLog");
    static inline QString const FINISHED_SENDING_MESSAGES = QStringLiteral("LogKeeperFinishedSendingMessages");
    static inline QString const FINISHED_UPDATE = QStringLiteral("LogKeeperFinishedUpdate");

    // Between the log keeper's own threads and its timer.
    static inline QString const TRACE_TIMER = QStringLiteral("TraceTimer");
    static inline QString const INTERNAL_LIVE_LOG = QStringLiteral("InternalLiveLog");
    static inline QString const INTERNAL_FINISHED_UPDATE = QStringLiteral("InternalFinishedUpdate");
    static inline QString const INTERNAL_CHANGE_NOTIFICATION_CRITERIA =
        QStringLiteral("InternalChangeNotificationCriteria");
    static inline QString const REGISTER_ERROR_LOG_UPDATE = QStringLiteral("RegisterErrorLogUpdate");
    static inline QString const UNREGISTER_ERROR_LOG_UPDATE = QStringLiteral("UnregisterErrorLogUpdate");
    static inline QString const INTERNAL_REQUEST_POST = QStringLiteral("InternalRequestPost");
    static inline QString const INTERNAL_DELIVER_RECORDS = QStringLiteral("InternalDeliverRecords");

    // Names of the family that the log keeper neither reads nor sends.
    static inline QString const VIEWER_EXITED = QStringLiteral("LogKeeperViewerExited");
    static inline QString const CLEAR_ITEM = QStringLiteral("LogKeeperClearItem");

    // Body items.
    static inline QString const ITEM_BUFFER = QStringLiteral("buffer");
    static inline QString const ITEM_ARG = QStringLiteral("Arg");
    static inline QString const ITEM_DATA_SIZE = QStringLiteral("DataSize");
    static inline QString const ITEM_DATA_SIZE_PREFIX = QStringLiteral("DataSizePrfix");
    static inline QString const ITEM_PURGE_BEFORE_DATE = QStringLiteral("PurgeBeforeDate");
    static inline QString const ITEM_NODE_NAME = QStringLiteral("LogKeeperNodeName");
    static inline QString const ITEM_ERROR_COUNT = QStringLiteral("LogKeeperErrorCount");
    static inline QString const ITEM_UNCLEARED_ERROR_COUNT = QStringLiteral("LogKeeperUnclearedErrorCount");
    static inline QString const ITEM_REQUESTOR_ADDRESS = QStringLiteral("RequestorAddress");
    static inline QString const ITEM_SUPPRESS_CONNECTION = QStringLiteral("SuppressConnection");
    static inline QString const ITEM_SUPPRESS_CONNECTION_TRUE = QStringLiteral("SuppressConnectionTrue");
    static inline QString const ITEM_UNACK_LOGS_ONLY = QStringLiteral("UnackLogsOnly");
    static inline QString const ITEM_FROM_NUMBER = QStringLiteral("FromNumber");
    static inline QString const ITEM_TO_NUMBER = QStringLiteral("ToNumber");
    static inline QString const ITEM_FROM_DATE = QStringLiteral("FromDate");
    static inline QString const ITEM_KEYWORDS = QStringLiteral("Keywords");
    static inline QString const ITEM_PID = QStringLiteral("PID");
};

#endif
