#ifndef QUARN_UISCREEN_H
#define QUARN_UISCREEN_H

#include <QDomDocument>
#include <QDomElement>
#include <QString>

namespace Quarn {

// A screen of the log daemon's user interface: its definition, read from a
// definition file, and a set of attribute values, held as one XML document:
// a "root" element holding "LogKeeperUiScreenDefinition" (the nodes of the
// definition file) and then "LogKeeperUiScreenAttributes" (a deep copy of the
// attribute element). When the definition file cannot be parsed, "root" has no
// children. Copies share the document, as Qt DOM copies do.
class UiScreen : public QDomDocument {
public:
    UiScreen(QString const& definitionFile, QDomElement const& attributes);

    // The "LogKeeperUiScreenDefinition" element; null when there is none.
    QDomElement definition() const;
    // The "LogKeeperUiScreenAttributes" element; null when there is none.
    QDomElement attributes() const;
    // Puts a deep copy of element in the attribute element, in place of what it
    // held; adds the attribute element when the screen has none.
    void setAttributeValues(QDomElement const& element);
};

} // namespace Quarn

#endif
