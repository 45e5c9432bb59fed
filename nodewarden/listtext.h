#ifndef NODEWARDEN_LISTTEXT_H
#define NODEWARDEN_LISTTEXT_H

#include "baselibrary/xmllist.h"

#include <QString>

// The text under which the node manager traces a list: item names with their
// values, nested lists in braces, string values as their length only (a body
// may carry a secret, so no string value is ever traced).
QString listText(Quarn::XmlList const& list);

#endif
