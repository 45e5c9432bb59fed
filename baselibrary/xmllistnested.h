#ifndef QUARN_BASELIBRARY_XMLLISTNESTED_H
#define QUARN_BASELIBRARY_XMLLISTNESTED_H

#include "baselibrary/xmllist.h"

#include <QString>

// Reading the lists nested in a list, for code that treats a missing or
// mistyped item as an empty list rather than as an error.
namespace Quarn {

// A valid list with no items (a default XmlList is not yet valid).
XmlList emptyXmlList();

// The list item `name` of `list`; an empty list when it is missing or is not
// a list.
XmlList nestedXmlList(XmlList const& list, QString const& name);

// Whether `list` has a list item `name`.
bool hasNestedXmlList(XmlList const& list, QString const& name);

} // namespace Quarn

#endif
