#ifndef QUARN_LOGKEEPER_LOGFIELDS_H
#define QUARN_LOGKEEPER_LOGFIELDS_H

#include "baselibrary/lucenecomm.h"

#include <QString>
#include <QStringList>

// The fields of a system log record in the log keeper's index, and the one set
// of field options that the log keeper, its writer and its readers give the
// search server. The option texts are handed over as they stand; a field that
// is not listed takes the default "A3" (its words). Tags are stored as
// "LogTag" followed by the tag's name.
class LogFields {
public:
    static inline QString const SEQUENCE_NUMBER = QStringLiteral("SequenceNumber");
    static inline QString const MASTER_DATE = QStringLiteral("MasterDate");
    static inline QString const LOCAL_DATE = QStringLiteral("LocalDate");
    static inline QString const SOURCE = QStringLiteral("Source");
    static inline QString const CATEGORY = QStringLiteral("Category");
    static inline QString const LEVEL = QStringLiteral("Level");
    static inline QString const LOG = QStringLiteral("Log");
    static inline QString const ACKED = QStringLiteral("Acked");
    static inline QString const ATTACHMENTS = QStringLiteral("Attachments");
    static inline QString const CONTEXT_FILE_LIST = QStringLiteral("ContextFileList");
    static inline QString const TOKEN_INFO = QStringLiteral("TokenInfo");
    static inline QString const IMMUTABLE = QStringLiteral("Immutable");
    static inline QString const HISTORICAL = QStringLiteral("Historical");
    static inline QString const BUILD_NUMBER = QStringLiteral("BuildNumber");
    static inline QString const ERROR_CLEAR = QStringLiteral("ErrorClear");

    // The prefix of a tag's field and body item.
    static inline QString const TAG_PREFIX = QStringLiteral("LogTag");
    // The tag that makes a record immutable instead of being stored.
    static inline QString const TAG_IMMUTABLE = QStringLiteral("Immutable");

    // Options of every field that is not listed.
    static inline QString const DEFAULT_OPTIONS = QStringLiteral("A3");

    // The options of the log's index fields and tags.
    static Quarn::LuceneComm::FieldOptions options();

    // The fields that the log keeper fills itself; a sender's body item of one
    // of these names is not taken.
    static QStringList const& keeperFields();
    static bool isKeeperField(QString const& name);
};

#endif
