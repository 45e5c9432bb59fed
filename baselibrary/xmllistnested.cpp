#include "baselibrary/xmllistnested.h"

namespace Quarn {

XmlList emptyXmlList()
{
    XmlList list;
    list.clear();
    return list;
}

XmlList nestedXmlList(XmlList const& list, QString const& name)
{
    XmlList out = emptyXmlList();
    if (hasNestedXmlList(list, name))
        list.get(out, name);
    return out;
}

bool hasNestedXmlList(XmlList const& list, QString const& name)
{
    XmlListIterator const it = list.first(name);
    return !it.isNull() && it.type() == XmlList::eTypeList;
}

} // namespace Quarn
