/*
 * Keeps an XML document with one entry per source and, under it, the policies checked for that
 * source. assignNode builds a fresh entry from the source's occurrences, collects names through
 * addPolicy and puts the entry where the old one stood. removeNode drops an entry once the last
 * node of its source is gone. QDomElement values are handles into the shared tree, so changes made
 * through them show in the document at once.
 */
#include "ui/policyassignment.h"

#include "ui/definitionfiles.h"
#include "ui/uipaths.h"

#include "baselibrary/fixedpath.h"

#include <QFile>
#include <QMessageBox>
#include <QObject>

namespace {

QString const NODE = QStringLiteral("Node");
QString const TYPE = QStringLiteral("type");
QString const NAME = QStringLiteral("name");
int const INDENT = 4;

// Every element under `parent`, in document order.
QList<QDomElement> descendantsOf(QDomElement const& parent)
{
    // Walks depth first: for children a (holding b) and c the result is a, b, c. The parent itself
    // is not in the list.
    QList<QDomElement> out;
    for (QDomElement child = parent.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        out.append(child);
        out.append(descendantsOf(child));
    }
    return out;
}

} // namespace

PolicyAssignment::PolicyAssignment()
{
    reset();
}

PolicyAssignment::PolicyAssignment(QString const& file)
{
    // Comes before load so that a file that cannot be read leaves an empty root, which assignNode
    // and removeNode need.
    reset();
    load(file);
}

void PolicyAssignment::reset()
{
    moDocument = QDomDocument();
    moDocument.appendChild(moDocument.createElement(QStringLiteral("root")));
}

bool PolicyAssignment::isSourceType(QString const& type)
{
    // The match is exact and case-sensitive. assignNode ignores a node of another type without any
    // report.
    return type == QLatin1String("ResourceNode") || type == QLatin1String("ResourceGroup") ||
           type == QLatin1String("ForeignSource");
}

bool PolicyAssignment::load(QString const& file)
{
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly))
        return false;
    // Parsed aside: a broken file must not take the current entries with it.
    QDomDocument parsed;
    if (!parsed.setContent(input.readAll()) || parsed.documentElement().isNull())
        return false;
    moDocument = parsed;
    return true;
}

QByteArray PolicyAssignment::toBytes() const
{
    return moDocument.toByteArray(INDENT);
}

bool PolicyAssignment::save(QString const& file)
{
    // Written as a whole so that a reader never meets half a document.
    if (!writeWorkFile(file, toBytes())) {
        // The user is told here, in a modal box that holds the caller until it is closed; the
        // caller only has to act on the false.
        QMessageBox::critical(nullptr, QObject::tr("Error saving"), QObject::tr("Failed to write to file"));
        return false;
    }
    return true;
}

void PolicyAssignment::addPolicy(QString const& policyName, QDomElement& entry)
{
    // Several nodes of a source may have the same policy checked. With P1 and P2 on one node and
    // P2 and P3 on another, the entry ends with P1, P2, P3.
    for (QDomElement child = entry.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        if (child.attribute(NAME) == policyName)
            return;
    }
    QDomElement policy = moDocument.createElement(QStringLiteral("Policy"));
    policy.setAttribute(NAME, policyName);
    QDomElement details = moDocument.createElement(QStringLiteral("Details"));
    details.setAttribute(QStringLiteral("filename"),
                         Quarn::FixedPath::uiSaves() + QLatin1Char('/') + policyName + QStringLiteral(".plc"));
    policy.appendChild(details);
    entry.appendChild(policy);
}

void PolicyAssignment::assignNode(QDomElement const& node, QDomElement const& occurrences)
{
    if (node.isNull() || !isSourceType(node.attribute(TYPE)))
        return;
    QString const type = node.attribute(TYPE);
    QString const name = node.attribute(NAME);
    QDomElement root = moDocument.documentElement();
    QDomElement old;
    for (QDomElement child = root.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        if (child.attribute(TYPE) == type && child.attribute(NAME) == name) {
            old = child;
            break;
        }
    }
    QDomElement entry = moDocument.createElement(NODE);
    entry.setAttribute(TYPE, type);
    entry.setAttribute(NAME, name);
    bool placed = false;
    for (QDomElement occurrence = occurrences.firstChildElement(); !occurrence.isNull();
         occurrence = occurrence.nextSiblingElement()) {
        // Compares the name only: the caller passes occurrences of a single type, as the type is
        // not tested again here.
        if (occurrence.attribute(NAME) != name)
            continue;
        QDomElement const values =
            occurrence.firstChildElement(QStringLiteral("DetailsScreen")).firstChildElement(QStringLiteral("UiValues"));
        for (QDomElement tab = values.firstChildElement(); !tab.isNull(); tab = tab.nextSiblingElement()) {
            for (QDomElement const& widget : descendantsOf(tab)) {
                // The tag is matched by its beginning, so names with a suffix count too. Any value
                // other than Checked adds nothing.
                if (widget.tagName().startsWith(QLatin1String("PolicyCheckBox")) &&
                    widget.attribute(QStringLiteral("value")) == QLatin1String("Checked"))
                    addPolicy(widget.attribute(QStringLiteral("policyname")), entry);
            }
            if (placed)
                continue;
            // Done once, at the first tab found: after the swap, old is no longer a child of root
            // and could not be replaced again. Policies of later tabs still reach the placed entry
            // through its handle. A source with tabs but no checked policy gets an empty entry;
            // without any tab, root stays untouched.
            if (!old.isNull())
                root.replaceChild(entry, old);
            else
                root.appendChild(entry);
            placed = true;
        }
    }
}

void PolicyAssignment::removeNode(QDomElement const& node, bool bDeletedLastNode)
{
    if (node.isNull() || !bDeletedLastNode)
        return;
    QDomElement root = moDocument.documentElement();
    for (QDomElement child = root.firstChildElement(NODE); !child.isNull(); child = child.nextSiblingElement(NODE)) {
        if (child.attribute(NAME) == node.attribute(NAME) && child.attribute(TYPE) == node.attribute(TYPE)) {
            // Returning at once matters, since a removed child has no siblings left to step to.
            // One removal is enough because the pair of type and name is unique.
            root.removeChild(child);
            return;
        }
    }
}
