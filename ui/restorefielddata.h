#ifndef QUARN_UI_RESTOREFIELDDATA_H
#define QUARN_UI_RESTOREFIELDDATA_H

#include "ui/querybuilderfielddata.h"

#include <QString>

// The field definitions of one restore screen, with the ids of the catalogue
// fields the restore code reads found once by name. An id is -1 when the file
// has no such field; it never changes after construction. The accessors
// (all but storeLocationIdField) trace an assertion line when asked for a
// field the file lacks. GUI thread only.
class RestoreFieldData : public QueryBuilderFieldData {
public:
    explicit RestoreFieldData(QString const& fileName);
    ~RestoreFieldData() override;

    int directoryField() const;
    int familyIdField() const;
    int idField() const;
    int mTimeField() const;
    int mTimeReposField() const;
    int nameField() const;
    int policyNameField() const;
    int recordTypeField() const;
    int repositoryNameField() const;
    int resyncReqdField() const;
    int seqNumField() const;
    int sizeField() const;
    int sourceNameField() const;
    int storeLocationIdField() const { return miStoreLocationIdField; }
    int storeNameField() const;
    int filterTypeField() const;
    int storeIdField() const;

private:
    int miDirectoryField = -1;
    int miFamilyIdField = -1;
    int miIdField = -1;
    int miMTimeField = -1;
    int miMTimeReposField = -1;
    int miNameField = -1;
    int miPolicyNameField = -1;
    int miRecordTypeField = -1;
    int miRepositoryNameField = -1;
    int miResyncReqdField = -1;
    int miSeqNumField = -1;
    int miSizeField = -1;
    int miSourceNameField = -1;
    int miStoreLocationIdField = -1;
    int miStoreNameField = -1;
    int miFilterTypeField = -1;
    int miStoreIdField = -1;
};

// Writes the console's assertion trace line for a failed expression.
void restoreAssertTrace(char const* expression);

#endif
