#ifndef QUARN_UI_POLICYCHECKBOX_H
#define QUARN_UI_POLICYCHECKBOX_H

#include <QCheckBox>
#include <QList>

class QAbstractButton;

// A check box that stands for a policy: it names its policy when its state
// changes, switches the operation pages named by its keywords, passes its
// state to the enabled boxes linked to it and checks its parent while any
// of the parent's linked boxes is fully checked.
class PolicyCheckBox : public QCheckBox {
    Q_OBJECT
public:
    PolicyCheckBox(QString const& text, QString const& policyName, QString const& keywords,
                   QAbstractButton* parentCheckBox = nullptr, QWidget* parent = nullptr);

    void addLinkedButton(QCheckBox* box);
    QList<QCheckBox*> const& linkedButtons() const { return mtLinked; }
    void setPolicyName(QString const& name);
    void setKeywords(QString const& keywords);
    void setParentCheckBox(QAbstractButton* button);
    QString const& policyName() const { return msPolicyName; }
    QString const& keywords() const { return msKeywords; }

Q_SIGNALS:
    void stateChanged(int iState, QString sPolicyName);
    void setOperationTabState(QString sKeywords, bool bChecked);
    void mouseEntered(QString sPolicyName);
    void mouseLeft();

public Q_SLOTS:
    void checkBoxClicked();
    void changedState(int iState);
    void propagateStateToChildren();
    void setParentState();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QString msPolicyName;
    QString msKeywords;
    QList<QCheckBox*> mtLinked;
    QAbstractButton* mpoParentCheckBox;
};

#endif
