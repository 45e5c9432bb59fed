#include "rulesbuilder/foreigndestparams.h"

#include "rulesbuilder/compiler.h"

#include "baselibrary/trace.h"

using Quarn::eTraceApplication;

namespace {

// The inner line edit of a spin box, saved beside the spin box itself.
QString const SPIN_BOX_LINE_EDIT = QStringLiteral("qt_spinbox_lineedit");
// The form's second entry of the password; the first is enough.
QString const CONFIRM_PASSWORD = QStringLiteral("authConfirmPassword");

} // namespace

ForeignDestParams::ForeignDestParams() : mbValid(false), mpoCompiler(nullptr)
{
}

ForeignDestParams::ForeignDestParams(QDomElement const& element, Compiler* compiler)
    : mbValid(false), mpoCompiler(compiler)
{
    QString const name = element.isNull() ? QString() : element.attribute(QStringLiteral("name"));
    if (element.isNull()) {
        if (mpoCompiler != nullptr)
            mpoCompiler->error(QStringLiteral("Error 10157: No settings found for foreign node '") + name +
                               QLatin1Char('\''));
        return;
    }
    mtSettings.append(QStringLiteral("Store=") + name);
    bool read = false;
    for (QDomElement widget = element.firstChildElement(); !widget.isNull(); widget = widget.nextSiblingElement()) {
        QString const type = widget.attribute(QStringLiteral("type"));
        QString const tag = widget.tagName();
        qsizetype const cut = type.isEmpty() ? -1 : tag.indexOf(type.mid(1));
        QString const key = cut < 0 ? tag : tag.left(cut);
        QString value = widget.attribute(QStringLiteral("value"));
        if (type == QStringLiteral("QLineEdit") || type == QStringLiteral("QComboBox") ||
            type == QStringLiteral("QDateTimeEdit")) {
            if (key.startsWith(SPIN_BOX_LINE_EDIT))
                continue;
        } else if (type == QStringLiteral("QSpinBox")) {
        } else if (type == QStringLiteral("QCheckBox") || type == QStringLiteral("QRadioButton")) {
            value = value.compare(QStringLiteral("Checked"), Qt::CaseInsensitive) == 0 ? QStringLiteral("true")
                                                                                       : QStringLiteral("false");
        } else {
            if (mpoCompiler != nullptr)
                mpoCompiler->warning(
                    QStringLiteral("Warning 10158: Unsupported setting type found for foreign node '") + name +
                    QLatin1Char('\''));
            continue;
        }
        if (key.compare(CONFIRM_PASSWORD, Qt::CaseInsensitive) == 0) {
            QTRACE(eTraceApplication, TraceVerbose, << "Foreign destination setting left out:" << key);
            continue;
        }
        // Values may be credentials: only their length is traced.
        QTRACE(eTraceApplication, TraceVerbose,
               << "Foreign destination setting" << key << "length" << static_cast<int>(value.size()));
        mtSettings.append(key + QLatin1Char('=') + value);
        read = true;
    }
    mbValid = read;
    if (!mbValid)
        QTRACE(eTraceApplication, TraceTesting, << "Foreign destination" << name << "has no settings");
}
