/*
 * Finds the ids of the fields the restore code reads by walking the inherited moFieldData once, in
 * the constructor, and keeps each in its own member. After that the accessors are plain reads that
 * pass through checked(), which traces a missing field but still hands back the negative id. A
 * caller that can meet a field file without the field must therefore test the result itself.
 */
#include "ui/restorefielddata.h"

#include "ui/uitrace.h"

#include "baselibrary/trace.h"

#include <QCoreApplication>

// The caller has already tested the condition, so the check is given a constant false and the
// expression serves as its text.
void restoreAssertTrace(char const* expression)
{
    QUARN_UI_CHECK(false, expression);
}

namespace {

// Returns the id unchanged in both cases: 0 is a valid id and passes silently, while -1 is traced
// and then returned.
int checked(int id, char const* expression)
{
    if (id < 0)
        restoreAssertTrace(expression);
    return id;
}

} // namespace

RestoreFieldData::RestoreFieldData(QString const& fileName) : QueryBuilderFieldData(fileName)
{
    // This field is recognised by its display name, which is translated text, so the name to
    // compare with is translated too, under the context "QueryBuilderFieldData". With another
    // context the comparison could fail in a translated console.
    QString const repository = QCoreApplication::translate("QueryBuilderFieldData", "Repository");
    // A later match overwrites an earlier one. If a file defines both FileName and dir_entry_name,
    // or both FileModTime and ClientTime, the entry visited last supplies the id.
    for (auto it = moFieldData.constBegin(); it != moFieldData.constEnd(); ++it) {
        int const id = it.key();
        QString const& name = it.value().luceneName;
        // The order of the tests matters around the display name: an entry shown as the repository
        // is taken there and is not tested against the names further down, whatever its
        // luceneName.
        if (name == QLatin1String("FileSize"))
            miSizeField = id;
        else if (name == QLatin1String("EventSeqNum"))
            miSeqNumField = id;
        else if (it.value().displayName == repository)
            miRepositoryNameField = id;
        else if (name == QLatin1String("RecordType"))
            miRecordTypeField = id;
        else if (name == QLatin1String("PolicyName"))
            miPolicyNameField = id;
        else if (name == QLatin1String("FileName") || name == QLatin1String("dir_entry_name"))
            miNameField = id;
        else if (name == QLatin1String("FileModTime"))
            miMTimeField = id;
        else if (name == QLatin1String("FileModTimeRepos"))
            miMTimeReposField = id;
        else if (name == QLatin1String("ClientTime"))
            miMTimeField = id;
        else if (name == QLatin1String("FamilyId"))
            miFamilyIdField = id;
        else if (name == QLatin1String("ObjId"))
            miIdField = id;
        else if (name == QLatin1String("FileLocation"))
            miDirectoryField = id;
        else if (name == QLatin1String("ResyncReqd"))
            miResyncReqdField = id;
        else if (name == QLatin1String("Machine"))
            miSourceNameField = id;
        else if (name == QLatin1String("StoreLocationId"))
            miStoreLocationIdField = id;
        else if (name == QLatin1String("FilterType"))
            miFilterTypeField = id;
        else if (name == QLatin1String("StoreName"))
            miStoreNameField = id;
        else if (name == QLatin1String("StoreId"))
            miStoreIdField = id;
    }
}

RestoreFieldData::~RestoreFieldData() = default;

// The text handed to checked() is written by hand in each accessor, so it has to be changed along
// with the member it names.
int RestoreFieldData::directoryField() const { return checked(miDirectoryField, "miDirectoryField >= 0"); }
int RestoreFieldData::familyIdField() const { return checked(miFamilyIdField, "miFamilyIdField >= 0"); }
int RestoreFieldData::idField() const { return checked(miIdField, "miIdField >= 0"); }
int RestoreFieldData::mTimeField() const { return checked(miMTimeField, "miMTimeField >= 0"); }
int RestoreFieldData::mTimeReposField() const { return checked(miMTimeReposField, "miMTimeReposField >= 0"); }
int RestoreFieldData::nameField() const { return checked(miNameField, "miNameField >= 0"); }
int RestoreFieldData::policyNameField() const { return checked(miPolicyNameField, "miPolicyNameField >= 0"); }
int RestoreFieldData::recordTypeField() const { return checked(miRecordTypeField, "miRecordTypeField >= 0"); }
int RestoreFieldData::repositoryNameField() const
{
    return checked(miRepositoryNameField, "miRepositoryNameField >= 0");
}
int RestoreFieldData::resyncReqdField() const { return checked(miResyncReqdField, "miResyncReqdField >= 0"); }
int RestoreFieldData::seqNumField() const { return checked(miSeqNumField, "miSeqNumField >= 0"); }
int RestoreFieldData::sizeField() const { return checked(miSizeField, "miSizeField >= 0"); }
int RestoreFieldData::sourceNameField() const { return checked(miSourceNameField, "miSourceNameField >= 0"); }
int RestoreFieldData::storeNameField() const { return checked(miStoreNameField, "miStoreNameField >= 0"); }
int RestoreFieldData::filterTypeField() const { return checked(miFilterTypeField, "miFilterTypeField >= 0"); }
int RestoreFieldData::storeIdField() const { return checked(miStoreIdField, "miStoreIdField >= 0"); }
