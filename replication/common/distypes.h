#ifndef REPLICATION_COMMON_DISTYPES_H
#define REPLICATION_COMMON_DISTYPES_H

// Enumerations shared by the distribution rules, their streams and policies.

// How a policy's captured operations reach the distributor.
enum CommsModeE { eCommsJournaled = 0, eCommsSync = 1, eCommsAsync = 2, eCommsAny = 3 };

// Which capture filter produces a policy's operations.
enum FilterTypeE { eFilterInvalid = 0, eFilterFilesystem = 1, eFilterExchange = 2 };

// How a stream's dispatcher moves entries.
enum DispatchKindE { eDispatchNone = 0, eDispatchContinuous = 1, eDispatchBatch = 2 };

#endif
