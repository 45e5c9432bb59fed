#include "rulesbuilder/dataclassification.h"

#include "rulesbuilder/path.h"

#include "baselibrary/trace.h"

#include <QDateTime>

#include <limits>

using Quarn::eTraceApplication;

namespace {

QString const PLUS = QStringLiteral("+");
QString const MINUS = QStringLiteral("-");
QString const CHECKED = QStringLiteral("Checked");
QString const TEXT_EDIT = QStringLiteral("QTextEdit");
QString const LINE_EDIT = QStringLiteral("QLineEdit");
QString const CHECK_BOX = QStringLiteral("QCheckBox");
QString const PARAMETER_PATH = QStringLiteral("path");
QString const PARAMETER_FILENAME = QStringLiteral("filename");
QString const PARAMETER_APP = QStringLiteral("app");

// The non-empty parts of a text split at the separator, white space trimmed.
QStringList lines(QString const& text, QChar separator)
{
    QStringList result;
    for (QString const& part : text.split(separator, Qt::SkipEmptyParts)) {
        QString const trimmed = part.trimmed();
        if (!trimmed.isEmpty())
            result.append(trimmed);
    }
    return result;
}

// Folder separators of either form: the path terms are ordered by depth.
qsizetype depthOf(QString const& path)
{
    return path.count(QLatin1Char('\\')) + path.count(QLatin1Char('/'));
}

// The first child of the Attributes element with that tag.
QDomElement sibling(QDomElement const& control, QString const& tag)
{
    return control.parentNode().firstChildElement(tag);
}

} // namespace

// ---------------------------------------------------------------- DataSet

DataSet::DataSet(int id)
    : miId(id), mbHasNewerThan(false), mbHasOlderThan(false), mbHasApplication(false), miPathKind(0),
      mbOsRestricted(false), mbLinux(false), mbWin2003(false), mbWinXp(false), mbWinVista(false), mbWin2008(false),
      mbWin7(false)
{
}

int DataSet::osKind() const
{
    if (mbOsRestricted) {
        bool const windows = mbWin2003 || mbWinXp || mbWinVista || mbWin2008 || mbWin7;
        if (windows && !mbLinux)
            return ePathWindows;
        if (mbLinux && !windows)
            return ePathLinux;
    }
    return miPathKind;
}

// ------------------------------------------------------ DataClassification

DataClassification::DataClassification(QString const& path, Compiler* compiler)
    : UiWorkFile(path, compiler), muiCrc(fileCrc(path)), miFilterType(eFilterNone)
{
}

DataClassification::~DataClassification() = default;

QString DataClassification::quotedName() const
{
    return QLatin1Char('\'') + baseName() + QLatin1Char('\'');
}

int DataClassification::read()
{
    if (!UiWorkFile::read()) {
        warning(QStringLiteral("Warning 10025: Failed to read data classification ") + quotedName());
        return 0;
    }
    QTRACE(eTraceApplication, TraceTesting, << "Read data classification file: " << path() << " CRC " << muiCrc);
    for (QDomElement head = firstHeadNode(); !head.isNull(); head = nextHeadNode(head)) {
        auto set = std::make_unique<DataSet>(elementId(head));
        bool first = true;
        for (QDomElement const& box : andChain(head)) {
            QTRACE(eTraceApplication, TraceTesting,
                   << (first ? "Add class Id " : "  AND Id ") << elementId(box) << "Type " << nameOf(box));
            first = false;
            readBox(*set, box);
        }
        if (set->mtTerms.isEmpty() && miFilterType == eFilterFileSystem)
            warning(QStringLiteral("Warning 10024: Policy ") + quotedName() +
                    QStringLiteral(" contains data set with no selections."));
        mtDataSets.push_back(std::move(set));
    }
    return dataSetCount();
}

int DataClassification::filterTypeOf(QDomElement const& box)
{
    QDomElement const filter = box.firstChildElement(QStringLiteral("FilterType"));
    if (filter.isNull())
        return eFilterFileSystem;
    QString const value = filter.attribute(QStringLiteral("value"));
    if (value == QStringLiteral("filesystem"))
        return eFilterFileSystem;
    if (value == QStringLiteral("exchange"))
        return eFilterExchange;
    error(QStringLiteral("10160: Data classification ") + quotedName() +
          QStringLiteral(" requires an unknown data filter type") + value);
    return eFilterFileSystem;
}

void DataClassification::readBox(DataSet& set, QDomElement const& box)
{
    QString const id = QString::number(elementId(box));
    QDomElement const values = uiValues(box);
    QDomElement const translation = uiTranslation(box);

    int const boxFilterType = filterTypeOf(box);
    if (miFilterType == eFilterNone)
        miFilterType = boxFilterType;
    else if (miFilterType != boxFilterType)
        error(QStringLiteral("Error 10159: Data classification ") + quotedName() +
              QStringLiteral(" contains elements for incompatible filter types"));

    if (values.isNull()) {
        QTRACE(eTraceApplication, TraceTesting, << "No user selections found in data element" << nameOf(box));
        warning(QStringLiteral("Warning 10026: Data classification ") + quotedName() + QStringLiteral(" Element ") +
                id + QStringLiteral(" contains no user selections"));
        return;
    }
    if (translation.isNull()) {
        QTRACE(eTraceApplication, TraceTesting, << "No compiler translations found in data class");
        warning(QStringLiteral("Warning 10027: Data classification ") + quotedName() + QStringLiteral(" Element ") +
                id + QStringLiteral(" contains no compiler translations"));
        return;
    }

    QDomElement const attributes = values.firstChildElement(QStringLiteral("Attributes"));
    for (QDomElement control = attributes.firstChildElement(); !control.isNull();
         control = control.nextSiblingElement()) {
        QString const name = control.tagName();
        QString const widgetClass = control.attribute(QStringLiteral("type"));
        QString const value = control.attribute(QStringLiteral("value"));

        QDomElement entry = translation.firstChildElement(name);
        if (entry.isNull()) {
            if (name != QStringLiteral("includeRadioButton") && name != QStringLiteral("excludeRadioButton"))
                QTRACE(eTraceApplication, TraceTesting, << "Ignore" << "control" << name);
            continue;
        }
        for (; !entry.isNull(); entry = entry.nextSiblingElement(name)) {
            QString const mode = entry.attribute(QStringLiteral("value"));
            QString const parameter = entry.attribute(QStringLiteral("param"));
            QString const exclude = entry.attribute(QStringLiteral("exclude"));
            QString sign = PLUS;
            if (exclude == QStringLiteral("True")) {
                sign = MINUS;
            } else if (!exclude.isEmpty() && exclude != QStringLiteral("False")) {
                for (QDomElement other = attributes.firstChildElement(exclude); !other.isNull();
                     other = other.nextSiblingElement(exclude)) {
                    if (other.attribute(QStringLiteral("value")) == CHECKED) {
                        sign = MINUS;
                        break;
                    }
                }
            }
            QTRACE(eTraceApplication, TraceTesting, << "Process" << name << "using" << mode);

            if (mode == QStringLiteral("Process Widgets Value")) {
                processWidget(set, control, sign, parameter);
            } else if (mode == QStringLiteral("Use Widgets Value")) {
                if (parameter.isEmpty()) {
                    QTRACE(eTraceApplication, TraceTesting, << "Unknown file parameter for " << name);
                    warning(QStringLiteral("Warning 10028: Data classification ") + quotedName() +
                            QStringLiteral(" Element") + id + QStringLiteral(" contains null file parameter"));
                } else if (widgetClass == LINE_EDIT || widgetClass == TEXT_EDIT) {
                    if (!value.isEmpty()) {
                        QChar const separator = widgetClass == LINE_EDIT ? QLatin1Char(';') : QLatin1Char('\n');
                        for (QString const& part : lines(value, separator))
                            addTerm(set, sign, parameter, part);
                    }
                } else if (widgetClass == QStringLiteral("QSpinBox") || widgetClass == QStringLiteral("QSlider") ||
                           widgetClass == QStringLiteral("QDateTimeEdit") ||
                           widgetClass == QStringLiteral("QComboBox") || widgetClass == CHECK_BOX) {
                    if (!value.isEmpty())
                        addTerm(set, sign, parameter, value);
                } else {
                    QTRACE(eTraceApplication, TraceTesting, << "Unknown control type");
                    warning(QStringLiteral("Warning 10029: Data classification ") + quotedName() +
                            QStringLiteral(" Element ") + id + QStringLiteral(" contains unknown control type: ") +
                            widgetClass);
                }
            } else if (widgetClass == CHECK_BOX) {
                if (value == CHECKED && !mode.isEmpty())
                    addTerm(set, sign, parameter, mode);
            } else if (widgetClass == LINE_EDIT) {
                if (!mode.isEmpty())
                    addTerm(set, sign, parameter, mode);
            } else {
                QTRACE(eTraceApplication, TraceTesting, << "Unexpected control type");
                warning(QStringLiteral("Warning 10030: Data classification ") + quotedName() +
                        QStringLiteral(" Element") + id + QStringLiteral(" contains unexpected control type: ") +
                        widgetClass);
            }
        }
    }
}

void DataClassification::processWidget(DataSet& set, QDomElement const& control, QString const& sign,
                                       QString const& parameter)
{
    QString const name = control.tagName();
    QString const widgetClass = control.attribute(QStringLiteral("type"));
    bool const checked = control.attribute(QStringLiteral("value")) == CHECKED;
    QTRACE(eTraceApplication, TraceTesting, << "Process compound control" << name);

    if (name == QStringLiteral("pathIncludeTextEdit") || name == QStringLiteral("pathExcludeTextEdit")) {
        addFolders(set, control, sign, parameter);
    } else if (name == QStringLiteral("filesIncludeTextEdit") || name == QStringLiteral("filesExcludeTextEdit")) {
        if (widgetClass == TEXT_EDIT) {
            for (QString const& line : lines(control.attribute(QStringLiteral("value")), QLatin1Char('\n')))
                addTerm(set, sign, parameter, line);
        } else {
            QTRACE(eTraceApplication, TraceTesting,
                   << "Unknown control type" << "for" << name << "in data class (TextEdit expected)");
            warning(QStringLiteral("Warning 10145: Data classification '") + baseName() +
                    QStringLiteral(" contains unexpected control type: ") + widgetClass +
                    QStringLiteral("(TextEdit expected)"));
        }
    } else if (name == QStringLiteral("lessThanRadioButton") && checked) {
        addAge(set, control, sign, true, true);
    } else if (name == QStringLiteral("sinceRadioButton") && checked) {
        addAge(set, control, sign, true, false);
    } else if (name == QStringLiteral("moreThanRadioButton") && checked) {
        addAge(set, control, sign, false, true);
    } else if (name == QStringLiteral("beforeRadioButton") && checked) {
        addAge(set, control, sign, false, false);
    } else if (name == QStringLiteral("linuxCheckBox") && checked) {
        set.mbOsRestricted = set.mbLinux = true;
    } else if (name == QStringLiteral("win2003CheckBox") && checked) {
        set.mbOsRestricted = set.mbWin2003 = true;
    } else if (name == QStringLiteral("winXpCheckBox") && checked) {
        set.mbOsRestricted = set.mbWinXp = true;
    } else if (name == QStringLiteral("winVistaCheckBox") && checked) {
        set.mbOsRestricted = set.mbWinVista = true;
    } else if (name == QStringLiteral("win2008CheckBox") && checked) {
        set.mbOsRestricted = set.mbWin2008 = true;
    } else if (name == QStringLiteral("win7CheckBox") && checked) {
        set.mbOsRestricted = set.mbWin7 = true;
    } else {
        QTRACE(eTraceApplication, TraceTesting, << "Unknown compund control type" << name);
    }
}

void DataClassification::addFolders(DataSet& set, QDomElement const& control, QString const& sign,
                                    QString const& parameter)
{
    QString const widgetClass = control.attribute(QStringLiteral("type"));
    if (widgetClass != TEXT_EDIT) {
        QTRACE(eTraceApplication, TraceTesting,
               << "Unknown control type" << "for" << control.tagName() << "in data class (TextEdit expected)");
        warning(QStringLiteral("Warning 10031: Data classification '") + baseName() +
                QStringLiteral(" contains unexpected control type: ") + widgetClass +
                QStringLiteral("(TextEdit expected)"));
        return;
    }
    int expectedKind = set.osKind();
    for (QString const& line : lines(control.attribute(QStringLiteral("value")), QLatin1Char('\n'))) {
        Path const path(line);
        bool const placed = path.kind() == ePathWindows || path.kind() == ePathLinux;
        if (placed && expectedKind != 0 && expectedKind != path.kind()) {
            error(QStringLiteral("Error 10101: Data classification ") + quotedName() +
                  QStringLiteral(" contains a path item entry incorrect for the selected OS"));
        } else if (placed && set.miPathKind != 0 && set.miPathKind != path.kind()) {
            error(QStringLiteral("Error 10102: Data classification ") + quotedName() +
                  QStringLiteral(" contains a path item incompatible paths"));
        } else if (!path.isValid()) {
            if (path.tooManyWildcards())
                error(QStringLiteral("Error 10146: Data classification ") + quotedName() +
                      QStringLiteral(" contains a path containing too many wildcards: ") + line);
            else if (!path.wildcardUsageOk())
                error(QStringLiteral("Error 10147: Data classification ") + quotedName() +
                      QStringLiteral(" contains a path with incorrect wildcard usage: ") + line);
            else
                error(QStringLiteral("Error 10103: Data classification ") + quotedName() +
                      QStringLiteral(" contains a path item with an invalid path: ") + line);
        } else {
            if (path.kind() != ePathVariable) {
                expectedKind = path.kind();
                set.miPathKind = path.kind();
            }
            addTerm(set, sign, parameter, path.withTrailingSeparator());
        }
    }
}

// An age filter: newer or older, by a period before now or by a date.
void DataClassification::addAge(DataSet& set, QDomElement const& control, QString const& sign, bool newer,
                                bool period)
{
    bool& already = newer ? set.mbHasNewerThan : set.mbHasOlderThan;
    if (already) {
        int const number = newer ? (period ? 10016 : 10018) : (period ? 10020 : 10022);
        error(QStringLiteral("Error %1: Data set in classification ").arg(number) + quotedName() +
              (newer ? QStringLiteral(" contains two 'newer than' age filters")
                     : QStringLiteral(" contains two 'older than' age filters")));
        return;
    }
    QString value;
    bool complete = false;
    if (period) {
        QDomElement const count = sibling(control, QStringLiteral("timeSpinBox"));
        QDomElement const units = sibling(control, QStringLiteral("unitsComboBox"));
        if (!count.isNull() && !units.isNull()) {
            value = QString::number(
                secondsOf(count.attribute(QStringLiteral("value")), units.attribute(QStringLiteral("value"))));
            complete = true;
        }
    } else {
        QDomElement const date = sibling(control, QStringLiteral("dateTimeEdit"));
        quint32 seconds = 0;
        if (!date.isNull() && dateSeconds(date.attribute(QStringLiteral("value")), seconds)) {
            value = QString::number(seconds);
            complete = true;
        }
    }
    if (!complete) {
        int const number = newer ? (period ? 10017 : 10019) : (period ? 10021 : 10023);
        error(QStringLiteral("Error %1: Data classification ").arg(number) + quotedName() +
              (newer ? QStringLiteral(" contains incomplete 'newer than' age filter")
                     : QStringLiteral(" contains incomplete 'older than' age filter")));
        return;
    }
    QString const parameter = period ? (newer ? QStringLiteral("inside") : QStringLiteral("outside"))
                                     : (newer ? QStringLiteral("newer") : QStringLiteral("older"));
    addTerm(set, sign, parameter, value);
    already = true;
}

void DataClassification::checkFileName(QString const& value)
{
    if (value.contains(QLatin1Char('/')) || value.contains(QLatin1Char('\\')))
        error(QStringLiteral("Error 10178: Data classification ") + quotedName() +
              QStringLiteral(" contains a file name containing an illegal character: ") + value);
    if (value.count(QLatin1Char('*')) > 2) {
        error(QStringLiteral("Error 10166: Data classification ") + quotedName() +
              QStringLiteral(" contains a file name containing too many wildcards: ") + value);
        return;
    }
    // Two asterisks need a "." between them.
    for (qsizetype star = value.indexOf(QLatin1Char('*')); star >= 0;) {
        qsizetype const next = value.indexOf(QLatin1Char('*'), star + 1);
        qsizetype const dot = value.indexOf(QLatin1Char('.'), star + 1);
        if (next >= 0 && (dot < 0 || dot > next)) {
            error(QStringLiteral("Error 10167: Data classification ") + quotedName() +
                  QStringLiteral(" contains a file name with incorrect wildcard usage: ") + value);
            return;
        }
        star = next;
    }
}

void DataClassification::addTerm(DataSet& set, QString const& sign, QString const& parameter, QString const& value)
{
    QString const term = sign + parameter + QLatin1Char('=') + value;
    if (parameter == PARAMETER_PATH) {
        qsizetype const depth = depthOf(value);
        qsizetype at = 0;
        for (; at < set.mtTerms.size(); ++at) {
            QString const& existing = set.mtTerms.at(at);
            if (existing.mid(1, 4) != PARAMETER_PATH || depthOf(existing.mid(6)) > depth)
                break;
        }
        set.mtTerms.insert(at, term);
    } else if (parameter == PARAMETER_FILENAME) {
        checkFileName(value);
        if (sign == MINUS)
            set.mtTerms.append(term);
        else
            set.mtTerms.prepend(term);
    } else if (parameter == PARAMETER_APP) {
        set.mtTerms.append(term);
        set.mbHasApplication = true;
    } else {
        set.mtTerms.append(term);
    }
    if (set.mbHasApplication && set.mtTerms.size() > 1)
        error(QStringLiteral("Error 10168: Data classification ") + quotedName() +
              QStringLiteral(" cannot contain any classifications 'and'ed with an application"));
}

quint32 DataClassification::secondsOf(QString const& count, QString const& units)
{
    bool ok = false;
    quint32 const number = count.toUInt(&ok);
    quint32 multiplier = 0;
    if (units == QStringLiteral("Second(s)"))
        multiplier = 1;
    else if (units == QStringLiteral("Minute(s)"))
        multiplier = 60;
    else if (units == QStringLiteral("Hour(s)"))
        multiplier = 3600;
    else if (units == QStringLiteral("Day(s)"))
        multiplier = 86400;
    else if (units == QStringLiteral("Week(s)"))
        multiplier = 604800;
    // A period beyond what 32 bits hold means "any age": it saturates
    // rather than wrapping round to a short one.
    quint64 const seconds = static_cast<quint64>(ok ? number : 0u) * multiplier;
    return seconds > std::numeric_limits<quint32>::max() ? std::numeric_limits<quint32>::max()
                                                         : static_cast<quint32>(seconds);
}

bool DataClassification::dateSeconds(QString const& text, quint32& seconds)
{
    QDateTime const date = QDateTime::fromString(text.trimmed(), Qt::ISODate);
    if (!date.isValid())
        return false;
    qint64 const since = date.toSecsSinceEpoch();
    if (since < 0 || since > static_cast<qint64>(std::numeric_limits<quint32>::max()))
        return false;
    seconds = static_cast<quint32>(since);
    return true;
}

// ------------------------------------------------------------- queries

bool DataClassification::appliesToOs(int index, int osType, int osVersion) const
{
    DataSet const& set = dataSet(index);
    if (!set.mbOsRestricted)
        return true;
    if (set.mbLinux && osType == ePathLinux)
        return true;
    if (osType != ePathWindows)
        return false;
    return (set.mbWinXp && osVersion == 0x30) || (set.mbWin2003 && osVersion == 0x40) ||
           (set.mbWinVista && osVersion == 0x80) || (set.mbWin2008 && osVersion == 0xF0) ||
           (set.mbWin7 && osVersion == 0x100);
}

bool DataClassification::pathKindMatches(int index, int kind) const
{
    int const pathKind = dataSet(index).miPathKind;
    return pathKind == kind || pathKind == 0;
}

bool DataClassification::hasOtherTerms(int index) const
{
    for (QString const& term : dataSet(index).mtTerms) {
        QString const bare = term.startsWith(PLUS) || term.startsWith(MINUS) ? term.mid(1) : term;
        if (!bare.startsWith(QStringLiteral("path=")) && !bare.startsWith(QStringLiteral("filename=")) &&
            !bare.startsWith(QStringLiteral("fstype=")))
            return true;
    }
    return false;
}

int DataClassification::findTerm(int index, QString const& key, int start) const
{
    QStringList const& terms = dataSet(index).mtTerms;
    QString const include = PLUS + key + QLatin1Char('=');
    QString const exclude = MINUS + key + QLatin1Char('=');
    for (qsizetype i = start < 0 ? 0 : start; i < terms.size(); ++i) {
        if (terms.at(i).startsWith(include) || terms.at(i).startsWith(exclude))
            return static_cast<int>(i);
    }
    return -1;
}

void DataClassification::writeTerms(int index, QTextStream& out) const
{
    for (QString const& term : dataSet(index).mtTerms)
        out << term << '\n';
}

bool DataClassification::toXmlList(Quarn::XmlList& list) const
{
    for (auto const& set : mtDataSets) {
        Quarn::XmlList terms;
        for (QString const& term : set->mtTerms) {
            qsizetype const equals = term.indexOf(QLatin1Char('='));
            if (term.startsWith(MINUS) || equals < 0)
                continue;
            QString key = term.left(equals);
            if (key.startsWith(PLUS))
                key.remove(0, 1);
            if (key == PARAMETER_PATH || key == PARAMETER_FILENAME || key == PARAMETER_APP)
                terms.set(key, term.mid(equals + 1), Quarn::XmlList::eSetCreate);
        }
        list.set(QStringLiteral("DataSet"), terms, Quarn::XmlList::eSetCreate);
    }
    return true;
}

bool DataClassification::includePaths(int index, QStringList& paths) const
{
    QString const prefix = QStringLiteral("+path=");
    for (QString const& term : dataSet(index).mtTerms) {
        if (term.startsWith(prefix)) {
            QString const folder = term.mid(prefix.size());
            if (!paths.contains(folder))
                paths.append(folder);
        }
    }
    return true;
}

void DataClassification::dump() const
{
    for (auto const& set : mtDataSets) {
        QTRACE(eTraceApplication, TraceTesting, << "Data set Id" << set->miId);
        if (set->mbOsRestricted)
            QTRACE(eTraceApplication, TraceTesting,
                   << "  OS Linux" << set->mbLinux << "2003" << set->mbWin2003 << "XP" << set->mbWinXp << "Vista"
                   << set->mbWinVista << "2008" << set->mbWin2008 << "7" << set->mbWin7);
        for (QString const& term : set->mtTerms)
            QTRACE(eTraceApplication, TraceTesting, << "  " << term);
    }
}
