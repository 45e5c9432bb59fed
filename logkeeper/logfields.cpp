/*
 * Keeps the option texts of the log's fields and tags in two tables, turns them once into the
 * FieldOptions for the search server, and answers which names a sender may not fill. The option
 * texts are passed on unread, so a mistyped one is not noticed here.
 */
#include "logkeeper/logfields.h"

namespace {

struct Entry {
    char const* name;
    char const* options;
};

Entry const FIELDS[] = {{"SequenceNumber", "A1V2N"}, {"MasterDate", "A1V3N"}, {"LocalDate", "A1V3N"},
                        {"Source", "A1"},            {"Category", "A2"},      {"Level", "A1V4"},
                        {"Log", "A4"},               {"Acked", "A1V5"},       {"Attachments", "A1V5"},
                        {"ContextFileList", ""},     {"TokenInfo", ""},       {"Immutable", "A1V5"},
                        {"Historical", "V5"},        {"BuildNumber", ""},     {"ErrorClear", "A4"}};

// Names stand here without the "LogTag" prefix and go to addTag(), not add(). "Immutable" is in
// both tables, as a field and as a tag.
Entry const TAGS[] = {{"AuditUserAction", "A2"},
                      {"AuditUserName", "A4"},
                      {"AuditProcess", "A2"},
                      {"AuditOpTime", "A1V3N"},
                      {"AuditFileLocation", "A8"},
                      {"AuditFileLocationElements", "A6U"},
                      {"AuditNewFileLocation", "A8"},
                      {"AuditNewFileLocationElements", "A6U"},
                      {"ProxyStoreMachine", "A1"},
                      {"ProxyStoreProcName", "A4"},
                      {"ProxyStoreAction", "A1V4"},
                      {"RestoreInstigator", "A4"},
                      {"GroupName", "A2"},
                      {"GroupNode", "A1"},
                      {"GroupAction", "A1"},
                      {"ProcessName", "A2"},
                      {"ProcessState", "A1"},
                      {"Immutable", "A1V5"}};

Quarn::LuceneComm::FieldOptions buildOptions()
{
    Quarn::LuceneComm::FieldOptions options(LogFields::DEFAULT_OPTIONS);
    for (Entry const& entry : FIELDS)
        options.add(QString::fromLatin1(entry.name), QString::fromLatin1(entry.options));
    for (Entry const& entry : TAGS)
        options.addTag(QString::fromLatin1(entry.name), QString::fromLatin1(entry.options));
    return options;
}

} // namespace

Quarn::LuceneComm::FieldOptions LogFields::options()
{
    // Built once, on the first call, even if several threads make it; callers get a copy.
    static Quarn::LuceneComm::FieldOptions const options = buildOptions();
    return options;
}

QStringList const& LogFields::keeperFields()
{
    // Source, Category, Level and LocalDate are not in this list, so a sender's items of those
    // names pass the check.
    static QStringList const fields = {SEQUENCE_NUMBER, MASTER_DATE, ACKED,       ATTACHMENTS,
                                       CONTEXT_FILE_LIST, TOKEN_INFO, ERROR_CLEAR, IMMUTABLE};
    return fields;
}

bool LogFields::isKeeperField(QString const& name)
{
    // Compares whole names, case included: "Acked" is a keeper field, "acked" is not.
    return keeperFields().contains(name);
}
