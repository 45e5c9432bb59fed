/*
 * Turns each state change of the box into two signals, one with the policy name and one with the
 * keywords. The box also holds links to child boxes and a parent, but the constructor does not
 * connect propagateStateToChildren or setParentState; whoever links the boxes calls or connects
 * them.
 */
#include "ui/policycheckbox.h"

#include <QEnterEvent>

PolicyCheckBox::PolicyCheckBox(QString const& text, QString const& policyName, QString const& keywords,
                               QAbstractButton* parentCheckBox, QWidget* parent)
    : QCheckBox(text, parent), msPolicyName(policyName), msKeywords(keywords), mpoParentCheckBox(parentCheckBox)
{
    // The qualified name picks the base signal with one argument, which this class's own
    // stateChanged hides. Both slots also run when code changes the state, and the policy name
    // goes out before the keywords.
    connect(this, &QCheckBox::stateChanged, this, &PolicyCheckBox::changedState);
    connect(this, &QCheckBox::stateChanged, this, &PolicyCheckBox::checkBoxClicked);
}

void PolicyCheckBox::addLinkedButton(QCheckBox* box)
{
    if (box)
        mtLinked.append(box);
}

void PolicyCheckBox::setPolicyName(QString const& name)
{
    if (!name.isEmpty())
        msPolicyName = name;
}

void PolicyCheckBox::setKeywords(QString const& keywords)
{
    if (!keywords.isEmpty())
        msKeywords = keywords;
}

void PolicyCheckBox::setParentCheckBox(QAbstractButton* button)
{
    if (button)
        mpoParentCheckBox = button;
}

void PolicyCheckBox::changedState(int iState)
{
    Q_EMIT stateChanged(iState, msPolicyName);
}

void PolicyCheckBox::checkBoxClicked()
{
    Q_EMIT setOperationTabState(msKeywords, isChecked());
}

void PolicyCheckBox::propagateStateToChildren()
{
    for (QCheckBox* box : std::as_const(mtLinked)) {
        if (box->isEnabled())
            box->setCheckState(checkState());
    }
}

void PolicyCheckBox::setParentState()
{
    // A missing parent, or one of another class, ends the call here. A partly checked box does not
    // count.
    auto* const parentBox = qobject_cast<PolicyCheckBox*>(mpoParentCheckBox);
    if (!parentBox)
        return;
    bool anyChecked = false;
    for (QCheckBox const* box : parentBox->linkedButtons())
        anyChecked = anyChecked || box->checkState() == Qt::Checked;
    parentBox->setChecked(anyChecked);
}

void PolicyCheckBox::enterEvent(QEnterEvent* event)
{
    Q_EMIT mouseEntered(msPolicyName);
    event->accept();
}

void PolicyCheckBox::leaveEvent(QEvent* event)
{
    Q_EMIT mouseLeft();
    event->accept();
}
