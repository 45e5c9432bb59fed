#ifndef QUARN_UI_DISTRIBUTEDCOPIES_H
#define QUARN_UI_DISTRIBUTEDCOPIES_H

#include <QString>

// The copies of the console's work files taken when a distribution has
// completed: the data flow ("dataflow.dfl"), the policy assignments
// ("policy-assignments.pla") and the node groups ("*.res") of the working
// folder go into its "distributed" subfolder, which afterwards holds exactly
// the groups of the working folder.
//
// Every new copy is written in full (under a temporary name, flushed to disk)
// before any old copy is replaced, so a failure leaves the distributed folder
// as it was, and a crash leaves each copy either old or new. Only plain files
// are copied; links are neither followed nor copied.

// The working folder's "distributed" subfolder.
QString distributedPath(QString const& workingFolder);

// Takes the copies from `workingFolder` (the console's saves folder unless
// given); false when a work file could not be read or a copy not written.
bool saveDistributedCopies(QString const& workingFolder = QString());

#endif
